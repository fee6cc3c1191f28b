// "record", first part: the portal screen-cast session.
#pragma once

#include <cstdint>

// What the session keeps from the portal (main thread only).
struct session_state {
	int32_t fps;            // 1..120, from --fps
	char *handle;           // the session object path, or null
	char *restore_token;    // from Start, or null
	uint32_t source;        // 1 monitor, 2 window, 4 virtual, 0 unknown
	int32_t x, y;           // place of the first stream on the desktop
	int32_t width, height;
	bool placed;            // both position and size were reported
	bool closed;            // the desktop ended the session, or the portal left
};

extern session_state session;

// Reads --fps the way the command line gives it: a decimal integer, 1..120,
// anything else 30.
int32_t parse_fps(const char *text);

// CreateSession, SelectSources, Start and OpenPipeWireRemote. Returns -1
// with the PipeWire descriptor and node id set, else the exit status after
// its line; 0 without a line when the caller left (portal_leave) during a
// request, the session then closed.
int open_session(int argc, char **argv, int *fd, uint32_t *node);
// Closes the portal session (2 s limit, errors ignored).
void close_session();
