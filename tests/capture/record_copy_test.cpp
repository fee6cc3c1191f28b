// The region copy of "record": which source pixels land where in the held
// frame, and that nothing outside the picture or the mapping is read. The
// plane is allocated at its exact size, so a read past it also trips ASan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "capture/record/copy.h"

namespace {

// Pixel (x, y) of the picture: four bytes, none of them zero.
std::vector<unsigned char> pixel(int x, int y)
{
	// The masks keep the first two bytes between 1 and 128, so pixel (7, 5) is 08 06 a5 5a.
	// Positions repeat after 128 columns or rows, far beyond the 8x6 pictures used here.
	// RegionCopy recognises a source pixel by the 0xa5 in its third byte, so no filler byte (0xdd,
	// 0xee, 0x77) may take that value.
	return {(unsigned char)(1 + (x & 0x7f)), (unsigned char)(1 + (y & 0x7f)), 0xa5, 0x5a};
}

// What a frame pixel must hold where the source has nothing to give.
const std::vector<unsigned char> zero = {0, 0, 0, 0};

// A mapped plane: `offset` bytes of 0xdd, then rows `stride` bytes apart,
// each `width` pixels followed by 0xee padding, cut or extended to `size`.
struct plane_spec {
	uint32_t width, height;
	int32_t stride; // as the producer says; <= 0 means width x 4
	// Bytes before the first row. It may lie past the end of the mapping, as in
	// offset_past_the_mapping with 200 against a size of 100.
	uint32_t offset;
	size_t size;    // 0: exactly what the rows need
};

// Builds the plane and stores its length in *size. A pixel that does not fit whole in its row or
// in the mapping is not written: with a size of 191 bytes, pixel (7, 5) would need bytes 188 to
// 191, one too many, so its place stays 0xee.
std::vector<unsigned char> make_plane(const plane_spec &p, size_t *size)
{
	// Widened to size_t before the multiplications below: with a stride of 1 << 30, row 5 starts
	// at an offset that 32 bits cannot hold.
	size_t stride = p.stride > 0 ? (size_t)p.stride : (size_t)p.width * 4;
	*size = p.size ? p.size : p.offset + stride * p.height;
	std::vector<unsigned char> bytes(*size, 0xee);
	// The offset can exceed the mapping, and without the min this memset would write past the
	// vector.
	memset(bytes.data(), 0xdd, std::min<size_t>(p.offset, *size));
	for (uint32_t y = 0; y < p.height; y++)
		for (uint32_t x = 0; x < p.width && (x + 1) * 4 <= stride; x++) {
			size_t at = p.offset + y * stride + x * 4;
			if (at + 4 > *size)
				continue;
			auto px = pixel((int)x, (int)y);
			memcpy(bytes.data() + at, px.data(), 4);
		}
	return bytes;
}

// Frame pixel (col, row) holds source pixel (x, y); x -1 means all zero.
struct spot {
	// For an x of -1 the y is ignored.
	int col, row, x, y;
};

struct copy_case {
	const char *name;
	plane_spec plane;
	// In picture coordinates; its corner lands on frame pixel (0, 0). With the region {2, 1, 4,
	// 4}, frame pixel (3, 3) holds source pixel (5, 4).
	crop_region region;
	// Need not match the region: a 3x2 region in a 4x4 frame gives six source pixels and ten zero
	// ones.
	int frame_width, frame_height;
	std::vector<spot> spots;
	// For mapping_ends_inside_last_row the 172 bytes hold five rows of 32 and 12 bytes of the
	// sixth, so 5 x 8 + 3 = 43 pixels.
	int copied; // frame pixels that hold a source pixel
};

// Named, not dumped as bytes, in test listings.
void PrintTo(const copy_case &c, std::ostream *os)
{
	*os << c.name;
}

class RegionCopy : public testing::TestWithParam<copy_case> {};

// Three checks complete each other. The pass over the frame shows that each pixel is either a
// source pixel or zero, the count catches pixels lost or copied in excess, and the spots catch the
// right number of pixels taken from the wrong place.
TEST_P(RegionCopy, CopiesOnlyWhatLiesInside)
{
	const copy_case &c = GetParam();
	size_t size;
	std::vector<unsigned char> bytes = make_plane(c.plane, &size);
	// The stride goes in as the case gives it, zero or negative included, so copy_region has to
	// work out the row length itself. make_plane resolved only its own copy.
	plane_view plane = {bytes.data(), size, c.plane.offset, c.plane.stride, c.plane.width, c.plane.height};
	// Stale bytes in the frame must all be overwritten.
	std::vector<unsigned char> frame((size_t)c.frame_width * c.frame_height * 4 + 4, 0x77);
	copy_region(frame.data(), c.frame_width, c.frame_height, plane, c.region, same_pixels, all_rows(c.frame_height));

	// The buffer is four bytes longer than the frame's pixels, and its last byte must keep the
	// stale value. For empty_frame those four bytes are the whole buffer.
	EXPECT_EQ(frame.back(), 0x77) << "wrote past the frame";
	int copied = 0;
	for (int r = 0; r < c.frame_height; r++)
		for (int col = 0; col < c.frame_width; col++) {
			const unsigned char *p = frame.data() + ((size_t)r * c.frame_width + col) * 4;
			// Leftover 0x77, the 0xdd before the rows and the 0xee padding all fail here, being
			// neither zero nor marked with 0xa5.
			ASSERT_TRUE(p[2] == 0xa5 || (p[0] | p[1] | p[2] | p[3]) == 0)
				<< "pixel " << col << "," << r << " holds neither a picture pixel nor zero";
			copied += p[2] == 0xa5;
		}
	EXPECT_EQ(copied, c.copied);
	for (const spot &s : c.spots) {
		const unsigned char *p = frame.data() + ((size_t)s.row * c.frame_width + s.col) * 4;
		// The first two bytes carry the column and row, so a pixel shifted by one in either
		// direction differs.
		EXPECT_EQ(std::vector<unsigned char>(p, p + 4), s.x < 0 ? zero : pixel(s.x, s.y))
			<< "frame pixel " << s.col << "," << s.row;
	}
}

// Picture 8x6 unless said otherwise.
INSTANTIATE_TEST_SUITE_P(
	Cases, RegionCopy,
	testing::Values(
		copy_case{"whole_picture", {8, 6, 0, 0, 0}, {0, 0, 8, 6}, 8, 6,
			  {{0, 0, 0, 0}, {7, 5, 7, 5}, {3, 2, 3, 2}}, 48},
		copy_case{"inner_region", {8, 6, 0, 0, 0}, {2, 1, 4, 4}, 4, 4,
			  {{0, 0, 2, 1}, {3, 3, 5, 4}}, 16},
		copy_case{"region_to_the_last_pixel", {8, 6, 0, 0, 0}, {4, 2, 4, 4}, 4, 4,
			  {{3, 3, 7, 5}}, 16},
		copy_case{"one_past_the_right_edge", {8, 6, 0, 0, 0}, {5, 0, 4, 2}, 4, 2,
			  {{2, 0, 7, 0}, {3, 0, -1, 0}, {3, 1, -1, 0}}, 6},
		copy_case{"one_past_the_bottom", {8, 6, 0, 0, 0}, {0, 3, 2, 4}, 2, 4,
			  {{1, 2, 1, 5}, {0, 3, -1, 0}}, 6},
		copy_case{"negative_x", {8, 6, 0, 0, 0}, {-1, 0, 4, 2}, 4, 2,
			  {{0, 0, -1, 0}, {1, 0, 0, 0}, {3, 1, 2, 1}}, 6},
		copy_case{"negative_y", {8, 6, 0, 0, 0}, {0, -2, 2, 4}, 2, 4,
			  {{0, 1, -1, 0}, {0, 2, 0, 0}, {1, 3, 1, 1}}, 4},
		copy_case{"left_of_the_picture", {8, 6, 0, 0, 0}, {-4, 0, 4, 2}, 4, 2, {{3, 0, -1, 0}}, 0},
		copy_case{"right_of_the_picture", {8, 6, 0, 0, 0}, {8, 0, 4, 2}, 4, 2, {{0, 0, -1, 0}}, 0},
		copy_case{"mapped_rows_below_the_picture", {8, 6, 0, 0, 8 * 4 * 8}, {0, 4, 8, 4}, 8, 4,
			  {{7, 1, 7, 5}, {0, 2, -1, 0}}, 16},
		copy_case{"below_the_picture", {8, 6, 0, 0, 0}, {0, 6, 4, 2}, 4, 2, {{0, 0, -1, 0}}, 0},
		copy_case{"wider_and_taller", {8, 6, 0, 0, 0}, {0, 0, 12, 10}, 12, 10,
			  {{7, 5, 7, 5}, {8, 0, -1, 0}, {0, 6, -1, 0}}, 48},
		copy_case{"huge_region", {8, 6, 0, 0, 0}, {-2147483647 - 1, 2147483647, 4294967295u, 4294967295u},
			  4, 2, {{0, 0, -1, 0}}, 0},
		copy_case{"region_smaller_than_frame", {8, 6, 0, 0, 0}, {0, 0, 3, 2}, 4, 4,
			  {{2, 1, 2, 1}, {3, 0, -1, 0}, {0, 2, -1, 0}}, 6},
		copy_case{"padded_rows", {8, 6, 40, 0, 0}, {6, 0, 3, 2}, 3, 2,
			  {{1, 1, 7, 1}, {2, 1, -1, 0}}, 4},
		copy_case{"stride_zero_means_width", {8, 6, 0, 0, 0}, {0, 1, 8, 2}, 8, 2,
			  {{0, 0, 0, 1}, {7, 1, 7, 2}}, 16},
		copy_case{"negative_stride_means_width", {8, 6, -32, 0, 0}, {0, 1, 8, 2}, 8, 2,
			  {{7, 1, 7, 2}}, 16},
		copy_case{"stride_shorter_than_a_row", {8, 6, 16, 0, 0}, {0, 0, 8, 2}, 8, 2,
			  {{3, 1, 3, 1}, {4, 1, -1, 0}}, 8},
		copy_case{"chunk_offset", {8, 6, 0, 12, 0}, {0, 0, 8, 6}, 8, 6, {{0, 0, 0, 0}, {7, 5, 7, 5}}, 48},
		copy_case{"mapping_ends_inside_last_row", {8, 6, 0, 0, 8 * 4 * 5 + 12}, {0, 0, 8, 6}, 8, 6,
			  {{2, 5, 2, 5}, {3, 5, -1, 0}, {7, 4, 7, 4}}, 43},
		copy_case{"mapping_ends_one_byte_short", {8, 6, 0, 0, 8 * 4 * 6 - 1}, {0, 0, 8, 6}, 8, 6,
			  {{6, 5, 6, 5}, {7, 5, -1, 0}}, 47},
		copy_case{"offset_past_the_mapping", {8, 6, 0, 200, 100}, {0, 0, 8, 6}, 8, 6, {{0, 0, -1, 0}}, 0},
		copy_case{"stride_past_the_mapping", {8, 6, 1 << 30, 0, 64}, {0, 0, 8, 6}, 8, 6,
			  {{7, 0, 7, 0}, {0, 1, -1, 0}}, 8},
		copy_case{"empty_frame", {8, 6, 0, 0, 0}, {0, 0, 8, 6}, 0, 0, {}, 0}),
	[](const testing::TestParamInfo<copy_case> &p) { return std::string(p.param.name); });

struct region_case {
	const char *name;
	std::vector<unsigned char> meta; // empty: no crop record at all
	// Kept apart from the length of meta: longer_record says 24 while meta holds 16 bytes, and
	// none says 16 with no record behind it.
	uint32_t size;                   // the record's length as the buffer says
	crop_region want;
};

// Lays out a crop record as x, y, width and height at bytes 0, 4, 8 and 12, in the machine's own
// byte order.
std::vector<unsigned char> record(int32_t x, int32_t y, uint32_t w, uint32_t h)
{
	std::vector<unsigned char> bytes(16);
	memcpy(bytes.data(), &x, 4);
	memcpy(bytes.data() + 4, &y, 4);
	memcpy(bytes.data() + 8, &w, 4);
	memcpy(bytes.data() + 12, &h, 4);
	return bytes;
}

// Named, not dumped as bytes, in test listings.
void PrintTo(const region_case &c, std::ostream *os)
{
	*os << c.name;
}

class RegionPick : public testing::TestWithParam<region_case> {};

TEST_P(RegionPick, TakesTheCropOnlyWhenItIsWhole)
{
	const region_case &c = GetParam();
	// data() of an empty vector need not be null, so the absent record is passed as nullptr
	// explicitly.
	crop_region got = pick_region(c.meta.empty() ? nullptr : c.meta.data(), c.size, 640, 480);
	EXPECT_EQ(got.x, c.want.x);
	EXPECT_EQ(got.y, c.want.y);
	EXPECT_EQ(got.width, c.want.width);
	EXPECT_EQ(got.height, c.want.height);
}

// A missing, short or zero-sized record gives the whole 640x480 picture, while a whole record that
// lies outside the picture gives an empty region of four zeros. The rest is cut to the picture: x
// 10 with width 1281 leaves 640 - 10 = 630 columns, and x -8 with width 9 leaves one. From the
// smallest x, -2147483648 + 4294967295 ends at 2147483647, which still covers the picture but
// overflows if added in 32 signed bits.
INSTANTIATE_TEST_SUITE_P(
	Cases, RegionPick,
	testing::Values(region_case{"none", {}, 16, {0, 0, 640, 480}},
			region_case{"crop", record(10, 3, 621, 471), 16, {10, 3, 621, 471}},
			region_case{"crop_to_the_last_pixel", record(639, 479, 1, 1), 16, {639, 479, 1, 1}},
			region_case{"crop_above_is_cut", record(10, -3, 1281, 721), 16, {10, 0, 630, 480}},
			region_case{"crop_larger_than_the_picture", record(0, 0, 10000, 10000), 16, {0, 0, 640, 480}},
			region_case{"crop_one_past_the_right_edge", record(640, 0, 8, 8), 16, {0, 0, 0, 0}},
			region_case{"crop_one_past_the_bottom", record(0, 480, 8, 8), 16, {0, 0, 0, 0}},
			region_case{"crop_ends_at_the_left_edge", record(-8, 0, 8, 8), 16, {0, 0, 0, 0}},
			region_case{"crop_one_column_in", record(-8, -8, 9, 9), 16, {0, 0, 1, 1}},
			region_case{"crop_at_the_largest_numbers", record(2147483647, 2147483647, 4294967295u, 4294967295u),
				    16, {0, 0, 0, 0}},
			region_case{"crop_from_the_smallest_numbers", record(-2147483647 - 1, -2147483647 - 1,
									     4294967295u, 4294967295u),
				    16, {0, 0, 640, 480}},
			region_case{"longer_record", record(1, 2, 3, 4), 24, {1, 2, 3, 4}},
			region_case{"fifteen_bytes", record(1, 2, 3, 4), 15, {0, 0, 640, 480}},
			region_case{"zero_width", record(1, 2, 0, 4), 16, {0, 0, 640, 480}},
			region_case{"zero_height", record(1, 2, 3, 0), 16, {0, 0, 640, 480}}),
	[](const testing::TestParamInfo<region_case> &p) { return std::string(p.param.name); });

struct size_case {
	const char *name;
	crop_region region;
	// When false, only the refusal is checked and the three fields below are ignored.
	bool fits;
	int32_t width, height;
	// Width x height x 4, taken after rounding.
	size_t bytes;
};

// Named, not dumped as bytes, in test listings.
void PrintTo(const size_case &c, std::ostream *os)
{
	*os << c.name;
}

class FrameSize : public testing::TestWithParam<size_case> {};

TEST_P(FrameSize, RoundsDownToEven)
{
	const size_case &c = GetParam();
	// Start values that no fitting case expects, so a call that returns true without setting an
	// output fails below.
	int32_t width = -1, height = -1;
	size_t bytes = 1;
	// An assertion that ends the test, because the outputs mean nothing once the answer itself is
	// wrong.
	ASSERT_EQ(frame_size(c.region, &width, &height, &bytes), c.fits);
	if (!c.fits)
		return;
	EXPECT_EQ(width, c.width);
	EXPECT_EQ(height, c.height);
	EXPECT_EQ(bytes, c.bytes);
}

// Each side is rounded down on its own, so 3x3 becomes 2x2 with 16 bytes, and a side of 1 becomes
// 0 and is refused. A width of 0x80000000 is even but does not fit int32_t, while 0x7fffffff
// rounds to 0x7ffffffe and passes. Its byte count, 17179869168, needs more than 32 bits, hence the
// ull in the expected value.
INSTANTIATE_TEST_SUITE_P(
	Cases, FrameSize,
	testing::Values(size_case{"even", {0, 0, 1280, 720}, true, 1280, 720, 1280u * 720 * 4},
			size_case{"odd", {5, 5, 1281, 721}, true, 1280, 720, 1280u * 720 * 4},
			size_case{"one_pixel", {0, 0, 1, 1}, false, 0, 0, 0},
			size_case{"one_row", {0, 0, 64, 1}, false, 0, 0, 0},
			size_case{"one_column", {0, 0, 1, 64}, false, 0, 0, 0},
			size_case{"three_by_one", {0, 0, 3, 1}, false, 0, 0, 0},
			size_case{"two_by_two", {0, 0, 2, 2}, true, 2, 2, 16},
			size_case{"three_by_three", {0, 0, 3, 3}, true, 2, 2, 16},
			size_case{"largest_offered", {0, 0, 16384, 16384}, true, 16384, 16384, 16384ull * 16384 * 4},
			size_case{"too_wide_for_int", {0, 0, 0x80000000u, 2}, false, 0, 0, 0},
			size_case{"widest_int", {0, 0, 0x7fffffffu, 2}, true, 0x7ffffffe, 2, 0x7ffffffeull * 2 * 4}),
	[](const testing::TestParamInfo<size_case> &p) { return std::string(p.param.name); });

// The four bytes of a pixel in format `word` whose red, green, blue and
// fourth byte are 0x11, 0x22, 0x33 and 0x44.
std::vector<unsigned char> coloured(const std::string &word)
{
	// Both '0' and 'a' give 0x44, so the fourth byte can be followed whether or not it carries
	// alpha: "bgr0" becomes 33 22 11 44. The word must have four letters.
	std::vector<unsigned char> p(4);
	for (size_t i = 0; i < 4; i++)
		p[i] = word[i] == 'r' ? 0x11 : word[i] == 'g' ? 0x22 : word[i] == 'b' ? 0x33 : 0x44;
	return p;
}

// Combined with itself below, this gives 64 pairs, including each format to itself.
const std::string words[] = {"rgb0", "bgr0", "0rgb", "0bgr", "rgba", "bgra", "argb", "abgr"};

class PixelMap : public testing::TestWithParam<std::tuple<std::string, std::string>> {};

// Checks a mapping through copy_region rather than by its table: a plane filled with one colour in
// the source format must come out as that colour in the target format.
TEST_P(PixelMap, KeepsEveryColourInItsPlace)
{
	const std::string &from = std::get<0>(GetParam()), &to = std::get<1>(GetParam());
	pixel_map map;
	ASSERT_TRUE(map_pixels(from.c_str(), to.c_str(), &map));
	// '0' and 'a' name the same byte here, so rgb0 to rgba must count as the same layout although
	// the words differ.
	std::string a = from, b = to;
	std::replace(a.begin(), a.end(), 'a', '0');
	std::replace(b.begin(), b.end(), 'a', '0');
	EXPECT_EQ(map.same, a == b);
	// A 3x2 picture with 4 bytes of row padding, converted whole.
	std::vector<unsigned char> plane(2 * 16);
	// The rows start at bytes 0 and 16. Bytes 12 to 15 of each stay zero, so a copy that strayed
	// into the padding would not give the expected colour.
	for (size_t i = 0; i < 3; i++) {
		auto p = coloured(from);
		memcpy(plane.data() + i * 4, p.data(), 4);
		memcpy(plane.data() + 16 + i * 4, p.data(), 4);
	}
	plane_view view = {plane.data(), plane.size(), 0, 16, 3, 2};
	std::vector<unsigned char> frame(2 * 2 * 4, 0x77);
	// The region starts at column 1 and is wider than both the frame and what is left of the
	// picture. The 2x2 frame takes columns 1 and 2, so each of its pixels has a source.
	copy_region(frame.data(), 2, 2, view, {1, 0, 3, 2}, map, all_rows(2));
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(std::vector<unsigned char>(frame.begin() + (long)i * 4, frame.begin() + (long)i * 4 + 4),
			  coloured(to))
			<< "pixel " << i;
}

INSTANTIATE_TEST_SUITE_P(Pairs, PixelMap, testing::Combine(testing::ValuesIn(words), testing::ValuesIn(words)),
			 [](const testing::TestParamInfo<std::tuple<std::string, std::string>> &p) {
				 std::string name = std::get<0>(p.param) + "_to_" + std::get<1>(p.param);
				 // rgb0 to bgra is listed as rgbx_to_bgra. Names in a suite must be unique, and
				 // they stay so because no format word contains an x.
				 std::replace(name.begin(), name.end(), '0', 'x');
				 return name;
			 });

TEST(PixelMapping, MovesTheBytesItNames)
{
	pixel_map map;
	ASSERT_TRUE(map_pixels("bgr0", "rgb0", &map));
	// from[i] is the source position of target byte i: red comes first in rgb0 and sits at
	// position 2 in bgr0, so from[0] is 2.
	EXPECT_EQ(std::vector<int>(map.from, map.from + 4), (std::vector<int>{2, 1, 0, 3}));
	ASSERT_TRUE(map_pixels("argb", "bgra", &map));
	EXPECT_EQ(std::vector<int>(map.from, map.from + 4), (std::vector<int>{3, 2, 1, 0}));
	ASSERT_TRUE(map_pixels("0rgb", "rgba", &map));
	// This pair fixes the direction of the table. The two above are their own inverses, but this
	// one read backwards would be {3, 0, 1, 2}.
	EXPECT_EQ(std::vector<int>(map.from, map.from + 4), (std::vector<int>{1, 2, 3, 0}));
	EXPECT_FALSE(map.same);
	ASSERT_TRUE(map_pixels("rgb0", "rgba", &map));
	// The same map was just filled with same false, so the flag has to be set on each call.
	EXPECT_TRUE(map.same);
	// Wrong words on either side: too short, too long, an unknown letter, a colour twice, a fourth
	// byte twice with blue missing, nothing at all, and a line end in the fourth place.
	for (const char *bad : {"rgb", "rgb00", "rgbx", "rrgb", "rg0a", "", "bgr\n"}) {
		EXPECT_FALSE(map_pixels(bad, "rgba", &map)) << bad;
		EXPECT_FALSE(map_pixels("rgba", bad, &map)) << bad;
	}
	EXPECT_FALSE(map_pixels(nullptr, "rgba", &map));
}

TEST(RowBand, LeavesOtherRowsAlone)
{
	std::vector<unsigned char> plane(4 * 4 * 4, 0x11);
	plane_view view = {plane.data(), plane.size(), 0, 0, 4, 4};
	std::vector<unsigned char> frame(4 * 4 * 4, 0x77);
	// The band includes its first row and excludes its end, so {1, 3} touches rows 1 and 2.
	copy_region(frame.data(), 4, 4, view, {0, 0, 4, 4}, same_pixels, {1, 3});
	// Byte row x 16 + 15 is the last of its row, so a row copied only in part fails too.
	for (size_t row = 0; row < 4; row++)
		EXPECT_EQ(frame[row * 16 + 15], row == 1 || row == 2 ? 0x11 : 0x77) << "row " << row;
	// A band reaching outside the frame is cut to it.
	std::fill(frame.begin(), frame.end(), 0x77);
	copy_region(frame.data(), 4, 4, view, {0, 0, 4, 4}, same_pixels, {-5, 100});
	// The whole 4x4 frame of 4 bytes per pixel: 64 bytes.
	EXPECT_EQ(std::count(frame.begin(), frame.end(), 0x11), 64);
}

// Found by fuzzing: a frame without columns (no memory at all) but with rows
// made the copy clear rows at a null pointer.
TEST(RegionCopyEdges, FrameWithoutColumnsOrRowsIsLeftAlone)
{
	// There is no expectation in this test; it passes when the calls return without touching the
	// null frame. The plane is valid and its picture overlaps the region, so only the frame's size
	// can stop the copy.
	std::vector<unsigned char> plane(8 * 6 * 4, 0x11);
	plane_view view = {plane.data(), plane.size(), 0, 0, 8, 6};
	copy_region(nullptr, 0, 4, view, {0, 0, 8, 6}, same_pixels, all_rows(4));
	copy_region(nullptr, 4, 0, view, {0, 0, 8, 6}, same_pixels, all_rows(0));
	// Two negative sizes have a positive product, so a check on the product alone would let this
	// through. The band is given directly and is not empty.
	copy_region(nullptr, -4, -4, view, {0, 0, 8, 6}, same_pixels, {0, 4});
}

struct damage_case {
	const char *name;
	std::vector<unsigned char> meta; // empty: no damage block at all
	crop_region region;
	// False when there is no usable record: no block, one shorter than a record, or a list whose
	// first record is already the terminator. Damage that misses the region is still known and
	// gives the empty band {0, 0}.
	bool known;
	// Frame rows, counted from the top of the region: damage to picture rows 0 to 8 with a region
	// starting at row 8 gives {0, 1}. Several records join into one band, so rows 10 to 11 and 30
	// to 33 give {10, 34}, the gap included.
	row_band want;
};

// Packs the regions one after another as a damage block. The extra bytes at the end stay 0xff, so
// half a record taken for a whole one would not look like a terminator.
std::vector<unsigned char> records(std::initializer_list<crop_region> list, size_t extra = 0)
{
	std::vector<unsigned char> bytes(list.size() * sizeof(crop_region) + extra, 0xff);
	size_t at = 0;
	for (const crop_region &r : list)
		memcpy(bytes.data() + at, &r, sizeof r), at += sizeof r;
	return bytes;
}

// Named, not dumped as bytes, in test listings.
void PrintTo(const damage_case &c, std::ostream *os)
{
	*os << c.name;
}

class DamageRows : public testing::TestWithParam<damage_case> {};

TEST_P(DamageRows, MarksTheRowsOfTheFrame)
{
	const damage_case &c = GetParam();
	// No case expects -1, so a band left unset is noticed.
	row_band band = {-1, -1};
	// The frame height stays 48 even where the region has only 40 rows, so the two limits are
	// separate inputs.
	ASSERT_EQ(damage_rows(c.meta.empty() ? nullptr : c.meta.data(), (uint32_t)c.meta.size(), c.region, 48, &band),
		  c.known);
	if (!c.known)
		return;
	EXPECT_EQ(band.first, c.want.first);
	EXPECT_EQ(band.end, c.want.end);
}

// A 64x48 frame unless said otherwise.
INSTANTIATE_TEST_SUITE_P(
	Cases, DamageRows,
	testing::Values(
		damage_case{"none", {}, {0, 0, 64, 48}, false, {}},
		damage_case{"empty_list", records({{0, 0, 0, 0}, {0, 10, 64, 5}}), {0, 0, 64, 48}, false, {}},
		damage_case{"short_block", std::vector<unsigned char>(15, 1),
			    {0, 0, 64, 48}, false, {}},
		damage_case{"one", records({{0, 10, 64, 5}}), {0, 0, 64, 48}, true, {10, 15}},
		damage_case{"two_joined", records({{0, 10, 8, 2}, {50, 30, 8, 4}}), {0, 0, 64, 48}, true, {10, 34}},
		damage_case{"ends_at_the_terminator", records({{0, 10, 8, 2}, {0, 0, 0, 5}, {0, 40, 8, 4}}),
			    {0, 0, 64, 48}, true, {10, 12}},
		damage_case{"half_record_after", records({{0, 10, 8, 2}}, 8), {0, 0, 64, 48}, true, {10, 12}},
		damage_case{"left_of_the_region", records({{0, 10, 16, 2}}), {16, 0, 32, 48}, true, {0, 0}},
		damage_case{"one_column_into_the_region", records({{0, 10, 17, 2}}), {16, 0, 32, 48}, true, {10, 12}},
		damage_case{"right_of_the_region", records({{48, 10, 8, 2}}), {16, 0, 32, 48}, true, {0, 0}},
		damage_case{"last_column_of_the_region", records({{47, 10, 8, 2}}), {16, 0, 32, 48}, true, {10, 12}},
		damage_case{"above_the_region", records({{0, 0, 64, 8}}), {0, 8, 64, 40}, true, {0, 0}},
		damage_case{"into_the_region", records({{0, 0, 64, 9}}), {0, 8, 64, 40}, true, {0, 1}},
		damage_case{"below_the_frame", records({{0, 48, 64, 8}}), {0, 0, 64, 48}, true, {0, 0}},
		damage_case{"past_the_bottom", records({{0, 40, 64, 100}}), {0, 0, 64, 48}, true, {40, 48}},
		damage_case{"largest_numbers", records({{2147483647, 2147483647, 4294967295u, 4294967295u}}),
			    {0, 0, 64, 48}, true, {0, 0}},
		damage_case{"smallest_numbers", records({{-2147483647 - 1, -2147483647 - 1, 4294967295u, 4294967295u}}),
			    {0, 0, 64, 48}, true, {0, 48}}),
	[](const testing::TestParamInfo<damage_case> &p) { return std::string(p.param.name); });

} // namespace
