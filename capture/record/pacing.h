// The frame schedule of a segment: frame k belongs at t0 + k / fps.
#pragma once

#include <cstdint>

// Which frame to write now, given `due` (the latest frame whose time has
// come) and `next` (the next frame not yet written): `next` while frames are
// owed, `due` once more than two seconds' worth are owed (the backlog is
// dropped), -1 while the next frame's time has not come.
int64_t frame_to_write(int64_t due, int64_t next, int fps);
