// "record": the writer thread of a segment, which feeds the encoder's pipe
// the newest picture of frames.h at a constant rate.
#pragma once

#include <pthread.h>

#include <atomic>

// Starts the writer on the pipe `fd` (non-blocking) at `fps` frames a
// second, counted from its start, until `*stop` is set; `stop` outlives the
// thread. False when the thread cannot start.
bool start_writer(pthread_t *thread, int fd, int fps, const std::atomic<bool> *stop);
