// The two rules of a segment that need no encoder: which frame the writer
// sends next, and how an argument file splits into the program's arguments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/record/arguments.h"
#include "capture/record/pacing.h"

namespace {

struct pacing_case {
	const char *name;
	int64_t due, next;
	int fps;
	int64_t want;
};

void PrintTo(const pacing_case &c, std::ostream *os)
{
	*os << c.name;
}

class Pacing : public testing::TestWithParam<pacing_case> {};

TEST_P(Pacing, PicksTheFrame)
{
	const pacing_case &c = GetParam();
	EXPECT_EQ(frame_to_write(c.due, c.next, c.fps), c.want);
}

INSTANTIATE_TEST_SUITE_P(
	Cases, Pacing,
	testing::Values(
		pacing_case{"first_frame_at_once", 0, 0, 30, 0},
		pacing_case{"waits_for_the_next", 4, 5, 30, -1},
		pacing_case{"on_time", 5, 5, 30, 5},
		pacing_case{"owed_frames_in_order", 20, 5, 30, 5},
		// A stall of one second owes 30 frames: caught up one by one.
		pacing_case{"one_second_behind", 40, 10, 30, 10},
		// Exactly two seconds' worth owed (due + 1 - next = 60): still in order.
		pacing_case{"two_seconds_owed", 69, 10, 30, 10},
		// One more: the backlog goes, the current frame is next.
		pacing_case{"one_past_two_seconds", 70, 10, 30, 70},
		pacing_case{"three_seconds_behind", 100, 10, 30, 100},
		pacing_case{"one_fps_limit", 1, 0, 1, 0},
		pacing_case{"one_fps_past_limit", 2, 0, 1, 2},
		pacing_case{"fps_120_limit", 239, 0, 120, 0},
		pacing_case{"fps_120_past_limit", 240, 0, 120, 240}),
	[](const testing::TestParamInfo<pacing_case> &p) { return std::string(p.param.name); });

struct arguments_case {
	const char *name;
	std::string content;
	std::vector<std::string> want;
};

void PrintTo(const arguments_case &c, std::ostream *os)
{
	*os << c.name;
}

class Arguments : public testing::TestWithParam<arguments_case> {};

TEST_P(Arguments, SplitsAtZeroBytes)
{
	const arguments_case &c = GetParam();
	EXPECT_EQ(split_arguments(c.content.data(), c.content.size()), c.want);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
	Cases, Arguments,
	testing::Values(
		arguments_case{"empty_file", ""s, {}},
		arguments_case{"path_without_final_zero", "/usr/bin/ffmpeg"s, {"/usr/bin/ffmpeg"}},
		arguments_case{"path_with_final_zero", "/usr/bin/ffmpeg\0"s, {"/usr/bin/ffmpeg"}},
		arguments_case{"empty_argument_between", "/bin/prog\0\0word\0"s, {"/bin/prog", "", "word"}},
		arguments_case{"last_without_zero", "/bin/prog\0-i\0pipe:0"s, {"/bin/prog", "-i", "pipe:0"}},
		arguments_case{"one_zero_byte", "\0"s, {""}},
		arguments_case{"two_zero_bytes", "\0\0"s, {"", ""}},
		arguments_case{"bytes_kept_as_they_are", "/bin/p\0a b\n\xff\0"s, {"/bin/p", "a b\n\xff"}}),
	[](const testing::TestParamInfo<arguments_case> &p) { return std::string(p.param.name); });

} // namespace
