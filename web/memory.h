// The web process's memory, watched from a thread of the program's own: a
// page that allocates in one loop never lets WebKit's own check run.
#pragma once

#include "bounds.h"

#include <glib.h>

#include <cstdint>

// Starts the watch: the resident memory of each of WebKit's web processes
// is read every 100 ms, more often as it nears page_memory_kill MiB (every
// page_memory_interval ms at the end), and one that has more is killed
// (WebKit reports it as crashed).
void memory_watch_start();
// Stops the watch and waits for its thread.
void memory_watch_stop();

// Microseconds until the next sample when the largest web process has
// `resident` bytes.
gint64 sample_wait(int64_t resident);

// Resident memory of a process from its /proc/PID/statm text (bytes);
// -1 when the text has no such field.
int64_t statm_resident(const char *text, long page_size);
