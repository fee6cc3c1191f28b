// Timing log for the benchmarks: with GLIMSEL_PICKER_TIMES set to a non-empty
// value, marks go to standard error as "glimsel-picker-time WHAT [SCREEN] NS"
// (CLOCK_MONOTONIC nanoseconds, or a duration for "draw"). Nothing else changes.
#pragma once

#include <cstdint>

namespace picker {

bool timing_on();
int64_t timing_now();
void timing_mark(const char *what, int screen = -1);
void timing_span(const char *what, int screen, int64_t since);

} // namespace picker
