// The monitor table from GDK's numbers and the coordinate options: the table's
// cases include those the fuzz target found (a monitor without area, a box
// beyond 32 bits).
#include "picker/cutout.h"
#include "picker/desktop.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using picker::desk;
using picker::Rect;

// Holds the picker's screen table, picture size limit and coordinate parsing to tables of inputs
// and expected results. Each TableCase is one run of ScreenTable: the test fills the global desk
// with marker values, calls set_screens, then compares desk with the case's numbers, or with the
// markers when the call must refuse. A refused table therefore has to leave the earlier one in
// place. The picture size and coordinate tests loop over local arrays instead.
struct TableCase {
	const char *name;
	std::vector<Rect> monitors;
	int pic_w, pic_h;
	bool ok;
	Rect box;           // when ok
	double sx, sy;      // when ok
};

void PrintTo(const TableCase &c, std::ostream *os)
{
	*os << c.name;
}

class ScreenTable : public testing::TestWithParam<TableCase> {};

TEST_P(ScreenTable, BoxAndScales)
{
	const TableCase &c = GetParam();
	// No accepted case gives this box, a count of 3 or a scale of 9.0, so a refused call that
	// still writes part of its result shows.
	const Rect earlier{-5, -6, 7, 8};
	desk.box = earlier;
	desk.screen_count = 3;
	desk.scale_x = desk.scale_y = 9.0;
	bool ok = picker::set_screens(c.monitors.data(), static_cast<int>(c.monitors.size()), c.pic_w, c.pic_h);
	ASSERT_EQ(ok, c.ok);
	const Rect want = ok ? c.box : earlier;
	EXPECT_EQ(desk.box.x, want.x);
	EXPECT_EQ(desk.box.y, want.y);
	EXPECT_EQ(desk.box.width, want.width);
	EXPECT_EQ(desk.box.height, want.height);
	EXPECT_EQ(desk.scale_x, ok ? c.sx : 9.0);
	EXPECT_EQ(desk.scale_y, ok ? c.sy : 9.0);
	// Monitors left out of the box still count here: negative_width_left_out expects two entries
	// although its box spans only the first.
	int kept = ok ? std::min(static_cast<int>(c.monitors.size()), picker::max_screens) : 3;
	ASSERT_EQ(desk.screen_count, kept);
	for (int i = 0; ok && i < kept; i++)
		EXPECT_EQ(desk.screens[i].x, c.monitors[i].x) << "monitor " << i << " keeps its place in the table";
}

std::vector<Rect> row(int n)
{
	std::vector<Rect> r;
	for (int i = 0; i < n; i++)
		r.push_back({i * 100, 0, 100, 50});
	return r;
}

// Scales are picture size over box size: 3840 over 1920 gives 2.0. The limit on the span is exact:
// from INT_MIN to -11 + 10 it is 2147483647 and fits, while to -1 + 10 it is 2147483657 and the
// table is refused. With seventeen monitors the box stays 1600 wide, the span of the first
// sixteen.
INSTANTIATE_TEST_SUITE_P(
	Cases, ScreenTable,
	testing::Values(
		TableCase{"one", {{0, 0, 1920, 1080}}, 3840, 2160, true, {0, 0, 1920, 1080}, 2.0, 2.0},
		TableCase{"two_offset", {{-1280, -200, 1280, 1024}, {0, 0, 1920, 1080}}, 3200, 1280, true,
			  {-1280, -200, 3200, 1280}, 1.0, 1.0},
		TableCase{"none", {}, 100, 100, false, {}, 0, 0},
		// Found by fuzzing: a monitor with no area made the box empty or negative.
		TableCase{"only_without_area", {{0, 1080, 1920, 0}}, 2561, 1, false, {}, 0, 0},
		TableCase{"negative_width_left_out", {{0, 0, 1920, 1080}, {1920, 0, -62976, 16777215}}, 1920, 1080,
			  true, {0, 0, 1920, 1080}, 1.0, 1.0},
		TableCase{"empty_monitor_left_out", {{0, 0, 0, 0}, {100, 100, 640, 480}}, 640, 480, true,
			  {100, 100, 640, 480}, 1.0, 1.0},
		// Found by fuzzing: a span past 32 bits was cut to a wrong box.
		TableCase{"span_of_int32_max", {{INT_MIN, 0, 10, 10}, {-1, 0, 10, 10}}, 100, 100, false, {}, 0, 0},
		TableCase{"span_just_fits", {{INT_MIN, 0, 10, 10}, {-11, 0, 10, 10}}, 100, 100, true,
			  {INT_MIN, 0, INT_MAX, 10}, 100 / double(INT_MAX), 10.0},
		TableCase{"far_apart", {{INT_MIN, 0, 10, 10}, {INT_MAX - 10, 0, 10, 10}}, 100, 100, false, {}, 0, 0},
		TableCase{"sixteen_kept", row(16), 1600, 50, true, {0, 0, 1600, 50}, 1.0, 1.0},
		TableCase{"seventeenth_dropped", row(17), 1600, 50, true, {0, 0, 1600, 50}, 1.0, 1.0}),
	[](const testing::TestParamInfo<TableCase> &p) { return std::string(p.param.name); });

// 16384 x 16384 is exactly 2^28 and passes, one more row or column fails. 40000 x 8 has few pixels
// but fails on its side alone.
TEST(PictureSize, SidesTo32767AndPixelsTo2To28)
{
	struct {
		int width, height;
		bool fits;
	} cases[] = {
		{1, 1, true}, {800, 600, true},
		{32767, 1, true}, {32768, 1, false}, {1, 32767, true}, {1, 32768, false},
		{16384, 16384, true}, {16384, 16385, false}, {16385, 16384, false},
		{32767, 8192, true}, {32767, 8193, false}, {8192, 32767, true}, {8193, 32767, false},
		{32767, 32767, false}, {60000, 60000, false}, {40000, 8, false},
		{0, 10, false}, {10, 0, false}, {-1, -1, false}, {INT_MAX, INT_MAX, false}, {INT_MIN, INT_MIN, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(picker::picture_size_fits(c.width, c.height), c.fits) << c.width << " x " << c.height;
}

// 4294967306 is 2^32 + 10 and gives 10. The twenty-digit numbers first stop at the ends of 64
// bits, whose low halves are all ones (-1) and all zeros (0).
TEST(Coordinate, ReadsAsStrtolToThirtyTwoBits)
{
	struct {
		const char *text;
		int32_t want;
	} cases[] = {
		{"0", 0}, {"17", 17}, {"-5", -5}, {"+9", 9}, {" 12", 12}, {"12abc", 12}, {"abc", 0}, {"", 0},
		{"0x10", 0}, {"010", 10}, {"\t-7", -7}, {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
		// past 32 bits: the low 32 bits of strtol's value (which stops at 64 bits)
		{"2147483648", INT32_MIN}, {"-2147483649", INT32_MAX}, {"4294967306", 10},
		{"99999999999999999999", -1}, {"-99999999999999999999", 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(picker::coordinate(c.text), c.want) << '"' << c.text << '"';
}

} // namespace
