// "record", first part: the portal screen-cast session.
#pragma once

#include <cstdint>

// What the session keeps from the portal, read by the stream and segments.
extern int32_t record_fps;           // 1..120, from --fps
extern char *session_handle;         // the session object path
extern char *restore_token;          // from Start, or null
extern uint32_t stream_source;       // 1 monitor, 2 window, 4 virtual, 0 unknown
extern int32_t stream_x, stream_y;   // place of the first stream on the desktop
extern int32_t stream_w, stream_h;
extern bool stream_placed;           // both position and size were reported

// Reads --fps the way the command line gives it: a decimal integer, 1..120,
// anything else 30.
int32_t parse_fps(const char *text);

int run_record(int argc, char **argv);
// Closes the portal session (2 s limit, errors ignored).
void close_session();
