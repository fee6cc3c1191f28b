/*
 * Copies a region of a picture into a tightly packed frame of four bytes per pixel. pick_region
 * settles which part counts, frame_size derives the frame's dimensions from a region, and
 * map_pixels works out how bytes move between two pixel formats. damage_rows narrows the work to a
 * band of changed rows, and copy_region then fills that band, putting zeros where the picture has
 * no pixels.
 */
#include "capture/record/copy.h"

#include <algorithm>
#include <climits>
#include <cstring>

const pixel_map same_pixels = {{0, 1, 2, 3}, true};

row_band all_rows(int frame_height)
{
	return {0, frame_height};
}

crop_region pick_region(const void *meta, uint32_t meta_size, uint32_t width, uint32_t height)
{
	crop_region region = {0, 0, width, height};
	if (meta && meta_size >= sizeof region) {
		// Copied out, so the metadata need not be aligned for the struct. A crop with a zero side
		// is ignored and the whole picture stays.
		crop_region crop;
		memcpy(&crop, meta, sizeof crop);
		if (crop.width != 0 && crop.height != 0)
			region = crop;
	}
	// Clamps both edges instead of the size: x -10 with width 100 becomes x 0 with width 90. The
	// 64-bit sums can't overflow.
	int64_t x0 = std::clamp<int64_t>(region.x, 0, width), y0 = std::clamp<int64_t>(region.y, 0, height);
	int64_t x1 = std::clamp<int64_t>((int64_t)region.x + region.width, 0, width);
	int64_t y1 = std::clamp<int64_t>((int64_t)region.y + region.height, 0, height);
	if (x1 <= x0 || y1 <= y0)
		return {0, 0, 0, 0};
	return {(int32_t)x0, (int32_t)y0, (uint32_t)(x1 - x0), (uint32_t)(y1 - y0)};
}

bool frame_size(const crop_region &region, int32_t *width, int32_t *height, size_t *bytes)
{
	// Odd sizes lose their last column or row: 1367x769 becomes 1366x768, which takes 4196352
	// bytes.
	uint32_t w = region.width & ~1u, h = region.height & ~1u;
	if (w < 2 || h < 2 || w > INT32_MAX || h > INT32_MAX ||
	    __builtin_mul_overflow((size_t)w * 4, (size_t)h, bytes))
		return false;
	*width = (int32_t)w;
	*height = (int32_t)h;
	return true;
}

// The byte of each channel in a format word: red, green, blue, the fourth.
static bool channels(const char *word, uint8_t at[4])
{
	static const char names[] = "rgb";
	if (!word || strlen(word) != 4)
		return false;
	// Four different channels in four bytes fill every slot of `at`, so a repeat is refused;
	// "bgr0" gives {2, 1, 0, 3}.
	int seen = 0;
	for (uint8_t i = 0; i < 4; i++) {
		const char *c = strchr(names, word[i]);
		int channel = word[i] && c ? (int)(c - names) : word[i] == 'a' || word[i] == '0' ? 3 : -1;
		if (channel < 0 || seen & 1 << channel)
			return false;
		seen |= 1 << channel;
		at[channel] = i;
	}
	return true;
}

bool map_pixels(const char *from, const char *to, pixel_map *map)
{
	uint8_t source[4], target[4];
	if (!channels(from, source) || !channels(to, target))
		return false;
	map->same = true;
	for (int channel = 0; channel < 4; channel++) {
		// Indexed by target byte: from "rgb0" to "bgra", target byte 0 takes source byte 2.
		map->from[target[channel]] = source[channel];
		map->same = map->same && source[channel] == target[channel];
	}
	return true;
}

bool damage_rows(const void *meta, uint32_t meta_size, const crop_region &region, int frame_height,
		 row_band *band)
{
	const auto *bytes = static_cast<const unsigned char *>(meta);
	int64_t first = frame_height, end = 0;
	uint32_t at = 0;
	for (; meta && meta_size - at >= sizeof(crop_region); at += sizeof(crop_region)) {
		crop_region d;
		memcpy(&d, bytes + at, sizeof d);
		if (d.width == 0 || d.height == 0)
			break;
		if ((int64_t)d.x + d.width <= region.x || d.x >= (int64_t)region.x + region.width)
			continue;
		// Picture rows become frame rows: y 90 and height 30 with region.y 100 give rows 0 to 20,
		// the end excluded.
		int64_t top = std::max<int64_t>((int64_t)d.y - region.y, 0);
		int64_t bottom = std::min<int64_t>((int64_t)d.y + d.height - region.y, frame_height);
		if (top >= bottom)
			continue;
		first = std::min(first, top);
		end = std::max(end, bottom);
	}
	// No usable entry means the damage is unknown, hence false; entries that all miss the region
	// give an empty band and true.
	if (at == 0)
		return false;
	*band = first < end ? row_band{(int)first, (int)end} : row_band{0, 0};
	return true;
}

static void convert_row(unsigned char *to, const unsigned char *from, size_t pixels, const pixel_map &map)
{
	const uint8_t a = map.from[0], b = map.from[1], c = map.from[2], d = map.from[3];
	for (size_t i = 0; i < pixels; i++, to += 4, from += 4) {
		unsigned char p[4] = {from[a], from[b], from[c], from[d]};
		memcpy(to, p, 4);
	}
}

void copy_region(unsigned char *frame, int frame_width, int frame_height, const plane_view &plane,
		 const crop_region &region, const pixel_map &map, row_band band)
{
	if (frame_width <= 0 || frame_height <= 0)
		return;
	const int64_t row_size = (int64_t)frame_width * 4;
	const int64_t stride = plane.stride > 0 ? plane.stride : (int64_t)plane.width * 4;
	// Pixels of a row that the picture holds: its width, cut to the stride.
	const int64_t row_pixels = std::min<int64_t>(plane.width, stride / 4);
	const int64_t rows = std::min<int64_t>(region.height, frame_height);
	const int64_t columns = std::min<int64_t>(region.width, frame_width);
	const int64_t top = std::clamp<int64_t>(band.first, 0, frame_height);
	const int64_t bottom = std::clamp<int64_t>(band.end, top, frame_height);

	// Rows that follow each other in both the plane and the frame are copied
	// in one go: a whole picture without padding is one copy.
	size_t run_to = 0, run_from = 0, run_size = 0;
	for (int64_t r = top; r < bottom; r++) {
		unsigned char *row = frame + r * row_size;
		int64_t first = 0, end = 0; // frame columns [first, end) get source pixels
		int64_t source = 0;         // byte of the source pixel for frame column `first`
		int64_t y = region.y + r;
		if (r < rows && y >= 0 && y < plane.height) {
			int64_t start = (int64_t)plane.offset + y * stride;
			// Pixels of this row inside the mapping.
			int64_t mapped = (int64_t)plane.size > start ? ((int64_t)plane.size - start) / 4 : 0;
			int64_t limit = std::min(row_pixels, mapped);
			// A region that starts left of the picture gets zeroed columns first: x -3 gives
			// `first` 3, and the source then begins at picture column 0.
			first = std::clamp<int64_t>(-(int64_t)region.x, 0, columns);
			end = std::clamp<int64_t>(limit - region.x, first, columns);
			source = start + (region.x + first) * 4;
		}
		if (first > 0)
			memset(row, 0, (size_t)(first * 4));
		if (end > first && !map.same) {
			convert_row(row + first * 4, plane.data + source, (size_t)(end - first), map);
		} else if (end > first) {
			auto to = (size_t)(r * row_size + first * 4), from = (size_t)source;
			auto size = (size_t)((end - first) * 4);
			// Rows join only when they are full and unpadded: 1920 pixels with stride 7680 merge,
			// while with stride 7744 each row is its own run.
			if (run_size && run_to + run_size == to && run_from + run_size == from) {
				run_size += size;
			} else {
				if (run_size)
					memcpy(frame + run_to, plane.data + run_from, run_size);
				run_to = to, run_from = from, run_size = size;
			}
		}
		// Blanks the whole row when the picture has nothing for it, as `end` is then 0.
		memset(row + end * 4, 0, (size_t)(row_size - end * 4));
	}
	// The last run is still pending when the loop ends.
	if (run_size)
		memcpy(frame + run_to, plane.data + run_from, run_size);
}
