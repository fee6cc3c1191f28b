// "record", third part: recording segments, each an encoder process fed by
// a writer thread.
#pragma once

// Starts the encoder named in the argument file at `path` and the writer
// that feeds it the newest picture `fps` times a second; prints
// {"state":"segment"} or an error line.
void start_segment(const char *path, int fps);
// Ends the running segment; its code (0..255, 128 for a signal), -1 when
// none runs.
int end_segment();
