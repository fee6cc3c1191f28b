/*
 * Writes timing lines to standard error: either the current monotonic clock, or the time elapsed
 * since a start value the caller took earlier from timing_now(). The environment is read on the
 * first call of timing_on() and the answer kept, so setting the variable later changes nothing.
 */
#include "picker/timing.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace picker {

bool timing_on()
{
	static const bool on = [] {
		const char *v = std::getenv("GLIMSEL_PICKER_TIMES");
		return v && *v;
	}();
	return on;
}

int64_t timing_now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

static void log_time(const char *what, int screen, int64_t ns)
{
	// A negative screen, the default for a mark, leaves the number out of the line.
	if (screen >= 0)
		std::fprintf(stderr, "glimsel-picker-time %s %d %lld\n", what, screen, static_cast<long long>(ns));
	else
		std::fprintf(stderr, "glimsel-picker-time %s %lld\n", what, static_cast<long long>(ns));
}

void timing_mark(const char *what, int screen)
{
	if (timing_on())
		log_time(what, screen, timing_now());
}

void timing_span(const char *what, int screen, int64_t since)
{
	if (timing_on())
		log_time(what, screen, timing_now() - since);
}

} // namespace picker
