// "record", second part: the PipeWire video stream. Its pictures go to
// frames.h.
#pragma once

#include <cstdint>

// The word that names a SPA video format value, or null outside the eight.
const char *format_word(uint32_t format);

// Opens the stream on the portal's PipeWire descriptor (taken over) towards
// `node`. False after the error line.
bool open_stream(int fd, uint32_t node);
// The stream failed or disconnected, or its source went away; never cleared.
bool stream_closed();
// Disconnects the stream.
void close_stream();
