/*
 * Checks the picker's arithmetic without a window or the shared desk: mapping a desktop area onto
 * picture pixels, cutting a drag to one screen, finding the screen under a point and placing a
 * label beside a selection. Each function gets its input as arguments, so a case is a row of
 * numbers with the expected answer. The mapping and drag rows run as parameterized tests named
 * after the row; the others are loops over local tables. Many rows sit exactly on an edge or at
 * the 32-bit limits, where a change in rounding, comparison or integer width would show first.
 */
#include "picker/geometry.h"

#include <gtest/gtest.h>

#include <climits>

using picker::Rect;

namespace {

struct MapCase {
	const char *name;
	Rect desktop;
	int pic_w, pic_h;
	Rect area;
	bool ok;
	Rect box; // when ok
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of MapCase. Without it a failure would show the raw bytes of the struct.
std::ostream &operator<<(std::ostream &os, const MapCase &c)
{
	return os << c.name;
}

class MapArea : public testing::TestWithParam<MapCase> {};

TEST_P(MapArea, Box)
{
	const MapCase &c = GetParam();
	// The scales are derived from the row's sizes, so a row cannot contradict itself: 3840 / 1920
	// gives 2 for the first case.
	double sx = c.pic_w / static_cast<double>(c.desktop.width);
	double sy = c.pic_h / static_cast<double>(c.desktop.height);
	Rect box{-7, -7, -7, -7};
	bool ok = picker::map_area(c.desktop, sx, sy, c.pic_w, c.pic_h, c.area, &box);
	ASSERT_EQ(ok, c.ok);
	if (ok) {
		EXPECT_EQ(box.x, c.box.x);
		EXPECT_EQ(box.y, c.box.y);
		EXPECT_EQ(box.width, c.box.width);
		EXPECT_EQ(box.height, c.box.height);
	} else {
		EXPECT_EQ(box.x, -7) << "a failed mapping leaves the box alone";
	}
}

const Rect hd{0, 0, 1920, 1080};
const Rect wide{0, 0, 3200, 1080};
// Reaches from (-1280, -200) to (1920, 1080), so desktop (0, 0) is picture pixel (1280, 200) at
// scale 1.
const Rect offset{-1280, -200, 3200, 1280};

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores. Areas are cut at the picture's edges before the 2 x 2 minimum applies:
// partly_left_top runs from -50 to 50 and from -60 to 40, which leaves 50 x 40, while
// one_left_at_right keeps a single column and fails. In min_x_reaching_in the far edge is INT_MIN
// + 1 + INT_MAX = 0, still left of a desktop that starts at 1000.
INSTANTIATE_TEST_SUITE_P(
	Cases, MapArea,
	testing::Values(
		MapCase{"scale2_area", hd, 3840, 2160, {10, 20, 100, 50}, true, {20, 40, 200, 100}},
		MapCase{"scale1_identity", wide, 3200, 1080, {100, 200, 300, 400}, true, {100, 200, 300, 400}},
		MapCase{"exactly_2x2", wide, 3200, 1080, {5, 5, 2, 2}, true, {5, 5, 2, 2}},
		MapCase{"width_1_fails", wide, 3200, 1080, {5, 5, 1, 10}, false, {}},
		MapCase{"height_1_fails", wide, 3200, 1080, {5, 5, 10, 1}, false, {}},
		MapCase{"empty_fails", wide, 3200, 1080, {5, 5, 0, 0}, false, {}},
		MapCase{"negative_size_fails", wide, 3200, 1080, {50, 50, -10, -10}, false, {}},
		MapCase{"partly_left_top", wide, 3200, 1080, {-50, -60, 100, 100}, true, {0, 0, 50, 40}},
		MapCase{"partly_right_bottom", wide, 3200, 1080, {3190, 1070, 100, 100}, true, {3190, 1070, 10, 10}},
		MapCase{"two_left_at_right", wide, 3200, 1080, {3198, 0, 100, 100}, true, {3198, 0, 2, 100}},
		MapCase{"one_left_at_right", wide, 3200, 1080, {3199, 0, 100, 100}, false, {}},
		MapCase{"wholly_outside", wide, 3200, 1080, {4000, 0, 100, 100}, false, {}},
		MapCase{"scale2_last_pixel", hd, 3840, 2160, {1919, 1079, 1, 1}, true, {3838, 2158, 2, 2}},
		MapCase{"scale2_past_corner", hd, 3840, 2160, {1919, 1079, 5, 5}, true, {3838, 2158, 2, 2}},
		MapCase{"offset_desktop_origin", offset, 3200, 1280, {-1280, -200, 10, 10}, true, {0, 0, 10, 10}},
		MapCase{"offset_desktop_zero", offset, 3200, 1280, {0, 0, 4, 4}, true, {1280, 200, 4, 4}},
		// 0.5: 2.5 and 7.5 round away from zero (3, 8), not to even.
		MapCase{"halves_round_up", {0, 0, 200, 200}, 100, 100, {5, 5, 10, 10}, true, {3, 3, 5, 5}},
		// 1.5: edges 4.5 and 6 give 5 and 6, one pixel, though 1 x 1.5 rounds to 2.
		MapCase{"edges_rounded_apart_fail", {0, 0, 100, 100}, 150, 150, {3, 3, 1, 1}, false, {}},
		// 1.5: edges 1.5 and 6 give 2 and 6, four pixels, though 3 x 1.5 rounds to 5.
		MapCase{"edges_rounded_apart_ok", {0, 0, 100, 100}, 150, 150, {1, 1, 3, 3}, true, {2, 2, 4, 4}},
		// x + width overflows 32 bits: the far edge is beyond the picture.
		MapCase{"overflow_far_edge", hd, 1920, 1080, {100, 0, INT_MAX, INT_MAX}, true, {100, 0, 1820, 1080}},
		MapCase{"overflow_max_x", hd, 1920, 1080, {INT_MAX, 0, INT_MAX, 100}, false, {}},
		MapCase{"overflow_min_x", {1000, 0, 1920, 1080}, 1920, 1080, {INT_MIN, 0, INT_MAX, 100}, false, {}},
		MapCase{"min_x_reaching_in", {1000, 0, 1920, 1080}, 1920, 1080, {INT_MIN + 1, 0, INT_MAX, 100}, false, {}},
		MapCase{"huge_both_ways", hd, 1920, 1080, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, false, {}}),
	[](const testing::TestParamInfo<MapCase> &i) { return std::string(i.param.name); });

TEST(MapArea, OverflowWithOffsetDesktop)
{
	// x - desktop.x overflows 32 bits (INT_MAX + 1280); the edge lies far right.
	Rect box;
	EXPECT_FALSE(picker::map_area(offset, 1.0, 1.0, 3200, 1280, {INT_MAX - 10, 0, 100, 100}, &box));
	// The area starts left of the desktop by more than 32 bits can hold and ends inside.
	ASSERT_TRUE(picker::map_area(offset, 1.0, 1.0, 3200, 1280, {INT_MIN, -200, INT_MAX, 100}, &box));
	// The near edge is cut to 0, so the width equals the far edge in picture pixels.
	EXPECT_EQ(box.x, 0);
	EXPECT_EQ(box.width, 1279); // INT_MIN + INT_MAX = -1, plus 1280
	EXPECT_EQ(box.height, 100);
}

// The two points are the ends of a drag in either order. The wanted span is in desktop
// coordinates, not relative to the screen.
struct SpanCase {
	const char *name;
	int32_t x0, y0, x1, y1;
	Rect screen, want;
};

std::ostream &operator<<(std::ostream &os, const SpanCase &c)
{
	return os << c.name;
}

class SpanIn : public testing::TestWithParam<SpanCase> {};

TEST_P(SpanIn, Rect)
{
	const SpanCase &c = GetParam();
	Rect r = picker::span_in(c.x0, c.y0, c.x1, c.y1, c.screen);
	EXPECT_EQ(r.x, c.want.x);
	EXPECT_EQ(r.y, c.want.y);
	EXPECT_EQ(r.width, c.want.width);
	EXPECT_EQ(r.height, c.want.height);
}

const Rect right_screen{1920, 0, 1920, 1080};

// The ends are sorted, then cut to the screen. In cut_at_left_edge x runs from 1800 to 2100 and is
// cut to 1920, so the width is 180, and y from 100 to 300 stays whole. A drag that misses the
// screen is known by its zero size, not its position: wholly_right keeps x = 5000.
INSTANTIATE_TEST_SUITE_P(
	Cases, SpanIn,
	testing::Values(SpanCase{"forward", 2020, 50, 2220, 250, right_screen, {2020, 50, 200, 200}},
			SpanCase{"backward", 2220, 250, 2020, 50, right_screen, {2020, 50, 200, 200}},
			SpanCase{"mixed", 2220, 50, 2020, 250, right_screen, {2020, 50, 200, 200}},
			SpanCase{"point", 2000, 10, 2000, 10, right_screen, {2000, 10, 0, 0}},
			SpanCase{"cut_at_left_edge", 2100, 300, 1800, 100, right_screen, {1920, 100, 180, 200}},
			SpanCase{"cut_at_right_bottom", 1800, 100, 4000, 2000, hd, {1800, 100, 120, 980}},
			SpanCase{"to_the_edge", 3830, 1070, 3840, 1080, right_screen, {3830, 1070, 10, 10}},
			SpanCase{"wholly_left", -100, -100, -50, -50, hd, {0, 0, 0, 0}},
			SpanCase{"wholly_right", 5000, 10, 6000, 20, hd, {5000, 10, 0, 10}},
			SpanCase{"extremes", INT_MIN, INT_MIN, INT_MAX, INT_MAX, hd, {0, 0, 1920, 1080}},
			SpanCase{"extremes_backward", INT_MAX, INT_MAX, INT_MIN, INT_MIN, right_screen,
				 {1920, 0, 1920, 1080}}),
	[](const testing::TestParamInfo<SpanCase> &i) { return std::string(i.param.name); });

TEST(ScreenIndexAt, FirstScreenHoldingThePoint)
{
	// The second screen is shorter than the first, the third lies at negative coordinates and the
	// fourth is inside the first.
	const Rect screens[] = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}, {-800, -600, 800, 600}, {100, 100, 50, 50}};
	struct {
		int32_t x, y;
		int want;
	} cases[] = {
		{0, 0, 0},          {1919, 1079, 0},  {1920, 0, 1},    {3199, 1023, 1}, {3200, 0, 0},
		{1920, 1024, 0},    {1920, 1023, 1},  {-1, -1, 2},     {-800, -600, 2}, {-801, -600, 0},
		{0, -1, 0},         {120, 120, 0}, // inside screens 0 and 3: the first wins
		{INT_MAX, INT_MAX, 0}, {INT_MIN, INT_MIN, 0},
	};
	// The right and bottom edges belong to the next screen: x = 1919 is on screen 0 and x = 1920
	// on screen 1. A point on no screen, such as (3200, 0), also gives 0, so the result alone
	// cannot tell a miss from a hit on screen 0.
	for (const auto &c : cases)
		EXPECT_EQ(picker::screen_index_at(screens, 4, c.x, c.y), c.want) << c.x << "," << c.y;
	// The point lies on screens[1], but with a count of 1 that entry is not looked at and the
	// answer falls back to 0.
	EXPECT_EQ(picker::screen_index_at(screens, 1, 1920, 0), 0) << "only the first count screens";
}

TEST(LabelTop, BelowAboveOrInside)
{
	// window 1080 high, text 17 high: below fits while ry + rh + 8 + 17 + 8 <= 1080
	struct {
		double ry, rh;
		double want;
	} cases[] = {
		{100, 200, 308},     // below: 100 + 200 + 8
		{100, 947, 1055},    // 1055 + 25 = 1080: still below
		{100, 948, 69},      // one more: above, 100 - 17 - 14
		{35, 1020, 4},       // above, exactly at 4: stays
		{34, 1021, 40},      // above would be 3: inside, 34 + 6
		{0, 1080, 6},        // the whole height: inside the top
		{500, 0, 508},       // empty height
	};
	// Below is tried first, then above if that leaves a top of at least 4, then inside. All the
	// values are small whole numbers, which a double holds exactly, so comparing with EXPECT_EQ is
	// sound.
	for (const auto &c : cases)
		EXPECT_EQ(picker::label_top(c.ry, c.rh, 17, 1080), c.want) << c.ry << " " << c.rh;
}

} // namespace
