// "record", first part: the portal screen-cast session.
#pragma once

#include <cstdint>
#include <string>

// The portal's source types, cursor modes and persist modes (bit values).
enum source_type : uint32_t { source_unknown = 0, source_monitor = 1, source_window = 2, source_virtual = 4 };
enum cursor_mode : uint32_t { cursor_hidden = 1, cursor_embedded = 2, cursor_metadata = 4 };
enum persist_mode : uint32_t { persist_none = 0, persist_while_running = 1, persist_until_revoked = 2 };

// How the session's set-up ended.
enum class session_start {
	ready,     // the PipeWire descriptor and node are there
	ended,     // cancelled (after its line) or the caller left: exit 0
	failed,    // after the error line: exit 2
};

// Reads --fps the way the command line gives it: a decimal integer, 1..120,
// anything else 30.
int32_t parse_fps(const char *text);

// CreateSession, SelectSources, Start and OpenPipeWireRemote, one step
// each. `ready` with the PipeWire descriptor and the first stream's node.
// When the caller left (portal_leave) during a request, `ended` without a
// line, the session then closed.
session_start open_session(int argc, char **argv, int *fd, uint32_t *node);
// The frame rate of every segment, from --fps (1..120, default 30).
int32_t session_fps();
// The desktop ended the session, or the portal left; never cleared.
bool session_closed();
// The members of the ready line that the session gives: the restore token,
// then the source and the place when known.
std::string session_members();
// Closes the portal session (2 s limit, errors ignored).
void close_session();
