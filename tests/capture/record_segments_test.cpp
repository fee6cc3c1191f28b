// The rules of a segment that need no encoder: which frame the writer sends
// next, when the end of a segment interrupts and kills its encoder, and how
// an argument file splits into the program's arguments.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "capture/record/arguments.h"
#include "capture/record/commands.h"
#include "capture/record/encoder.h"
#include "capture/record/pacing.h"

namespace {

struct pacing_case {
	const char *name;
	// Frame numbers: the one the clock has reached and the one the writer would send next.
	int64_t due, next;
	int fps;
	// The frame to send now, or -1 when the next one is not due yet.
	int64_t want;
};

// googletest finds this overload through the argument's type and prints the case name instead of
// the raw bytes.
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

// The backlog is due + 1 - next and may reach 2 x fps before frames are dropped. At 1 fps, due 1
// owes two frames and is still in order, while due 2 owes three and jumps to 2. At 120 fps the
// last case in order is due 239, with 240 owed.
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

// Waiting for an encoder after its input closed, look by look (100 ms
// apart): SIGINT once, after the 11th look (one second of sleeps), SIGKILL
// after the 120th.
TEST(EncoderEnd, InterruptsAfterASecondThenKills)
{
	std::string got;
	for (int polls = 1; polls <= 122; polls++)
		got += "wik"[(int)step_after(polls)];
	EXPECT_EQ(got, std::string(10, 'w') + "i" + std::string(109, 'w') + "kk");
}

struct arguments_case {
	const char *name;
	// A std::string because the content holds zero bytes, which would end a plain C string.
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
	// Pointer and length are passed together, so zero bytes inside the content do not cut it
	// short.
	EXPECT_EQ(split_arguments(c.content.data(), c.content.size()), c.want);
}

using namespace std::string_literals;

// The s suffix keeps the zero bytes of each literal; built from a plain literal, the string would
// stop at the first one. A zero byte ends an argument rather than separating two, so one zero
// gives one empty argument, two give two, and an empty file gives none. A last argument without
// its zero still counts.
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

namespace {

struct command_case {
	const char *name;
	const char *line;
	command_kind kind;
	// Empty for any kind other than segment.
	const char *path;
};

void PrintTo(const command_case &c, std::ostream *os)
{
	*os << c.name;
}

class Commands : public testing::TestWithParam<command_case> {};

TEST_P(Commands, ReadsTheTrimmedLine)
{
	const command_case &c = GetParam();
	command got = parse_command(c.line);
	EXPECT_EQ(got.kind, c.kind);
	EXPECT_EQ(got.path, c.path);
}

// The line is trimmed first, then matched with regard to case. After the word segment exactly one
// space is dropped and the rest is the path, so two spaces leave " /a". With spaces alone after
// it, trimming leaves the bare word, which is no command.
INSTANTIATE_TEST_SUITE_P(
	Cases, Commands,
	testing::Values(
		command_case{"segment", "segment /tmp/a.args\n", command_kind::segment, "/tmp/a.args"},
		command_case{"segment_one_byte_path", "segment x", command_kind::segment, "x"},
		command_case{"second_space_kept", "segment  /a\n", command_kind::segment, " /a"},
		command_case{"spaces_inside_kept", "segment a b\n", command_kind::segment, "a b"},
		command_case{"trimmed_both_ends", " \t segment /a \r\n", command_kind::segment, "/a"},
		command_case{"every_ascii_space_trimmed", "\v\fend\f\v\r\n", command_kind::end, ""},
		command_case{"word_alone", "segment\n", command_kind::none, ""},
		command_case{"word_and_spaces", "segment   \n", command_kind::none, ""},
		command_case{"tab_after_word", "segment\t/a\n", command_kind::none, ""},
		command_case{"word_glued", "segment/a\n", command_kind::none, ""},
		command_case{"end", "end\n", command_kind::end, ""},
		command_case{"end_without_line_end", "end", command_kind::end, ""},
		command_case{"end_and_more", "end now\n", command_kind::none, ""},
		command_case{"end_upper_case", "End\n", command_kind::none, ""},
		command_case{"quit", "quit\r\n", command_kind::quit, ""},
		command_case{"quit_with_spaces", "  quit  \n", command_kind::quit, ""},
		command_case{"quit_inside", "please quit\n", command_kind::none, ""},
		command_case{"empty", "", command_kind::none, ""},
		command_case{"blank", " \n", command_kind::none, ""},
		// Non-ASCII white space is part of the path.
		command_case{"nbsp_kept", "segment /a\xc2\xa0\n", command_kind::segment, "/a\xc2\xa0"}),
	[](const testing::TestParamInfo<command_case> &p) { return std::string(p.param.name); });

} // namespace

namespace {

// What read_command gives for the bytes in the pipe, one letter per call
// until the first end: s segment, e end, q quit, n no command, . nothing yet, E end.
struct reading_case {
	const char *name;
	std::string bytes;
	bool closed; // the writer closed its end
	// The letters expected, in order of the calls.
	const char *want;
};

void PrintTo(const reading_case &c, std::ostream *os)
{
	*os << c.name;
}

class Reading : public testing::TestWithParam<reading_case> {};

TEST_P(Reading, GivesEachLineThenTheEnd)
{
	const reading_case &c = GetParam();
	int ends[2];
	ASSERT_EQ(pipe(ends), 0);
	// Everything is in the pipe before the first read, so the outcome does not depend on timing.
	// The cases are a few bytes long and fit the pipe's buffer, so the write does not block.
	ASSERT_EQ(write(ends[1], c.bytes.data(), c.bytes.size()), (ssize_t)c.bytes.size());
	if (c.closed)
		close(ends[1]);
	GIOChannel *input = open_commands(ends[0]);
	std::string got;
	// The longest expected text has four letters; the limit stops a reader that never reports the
	// end, and the comparison then fails.
	while (got.size() < 8) {
		command cmd = {command_kind::none, {}};
		read_status status = read_command(input, &cmd);
		if (status == read_status::end) {
			got += 'E';
			break;
		}
		// With the writer still open no more bytes will come, so one such answer ends the loop.
		// With it closed the end must follow, and the added dot makes the case fail, as no closed
		// case expects one.
		if (status == read_status::nothing) {
			got += '.';
			if (!c.closed)
				break;
			continue;
		}
		// Indexes the letters by the enum's value, so command_kind must keep the order none,
		// segment, end, quit.
		got += "nseq"[(int)cmd.kind];
	}
	// The channel is released before the test closes the descriptor beneath it.
	g_io_channel_unref(input);
	close(ends[0]);
	if (!c.closed)
		close(ends[1]);
	EXPECT_EQ(got, c.want);
}

// A line without its end waits while the writer is open ("e.") but counts once it has closed
// ("eqE"). A carriage return with a line feed is one line end, otherwise an n would appear between
// e and q. Bytes that are not UTF-8 end the input for good: the quit after \xff is not delivered,
// nor the end after the cut sequence.
INSTANTIATE_TEST_SUITE_P(
	Cases, Reading,
	testing::Values(
		reading_case{"lines_in_one_write", "segment /a\nend\nquit\n", true, "seqE"},
		reading_case{"last_line_without_end", "end\nquit", true, "eqE"},
		reading_case{"carriage_returns_end_lines", "end\rend\r\nquit\n", true, "eeqE"},
		reading_case{"partial_line_waits", "end\nqui", false, "e."},
		// Lines before it count, even when read in one go.
		reading_case{"not_utf8_ends_the_input", "end\n\xff\nquit\n", true, "eE"},
		reading_case{"utf8_in_a_line", "segment /\xc3\xa9t\xc3\xa9\nend\n", true, "seE"},
		reading_case{"cut_utf8_sequence", "segment /\xc3\nend\n", true, "E"},
		reading_case{"empty_input", "", true, "E"},
		reading_case{"other_lines", "hello\n\nend\n", true, "nneE"}),
	[](const testing::TestParamInfo<reading_case> &p) { return std::string(p.param.name); });

} // namespace
