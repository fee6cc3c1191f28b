#include "capture/record/copy.h"

#include <algorithm>
#include <climits>
#include <cstring>

crop_region pick_region(const void *meta, uint32_t meta_size, uint32_t width, uint32_t height)
{
	crop_region region = {0, 0, width, height};
	if (!meta || meta_size < sizeof region)
		return region;
	crop_region crop;
	memcpy(&crop, meta, sizeof crop);
	if (crop.width != 0 && crop.height != 0)
		region = crop;
	return region;
}

bool frame_size(const crop_region &region, int32_t *width, int32_t *height, size_t *bytes)
{
	uint32_t w = region.width & ~1u, h = region.height & ~1u;
	if (w > INT32_MAX || h > INT32_MAX || __builtin_mul_overflow((size_t)w * 4, (size_t)h, bytes))
		return false;
	*width = (int32_t)w;
	*height = (int32_t)h;
	return true;
}

void copy_region(unsigned char *frame, int frame_width, int frame_height, const plane_view &plane,
		 const crop_region &region)
{
	const int64_t row_size = (int64_t)frame_width * 4;
	const int64_t stride = plane.stride > 0 ? plane.stride : (int64_t)plane.width * 4;
	// Pixels of a row that the picture holds: its width, cut to the stride.
	const int64_t row_pixels = std::min<int64_t>(plane.width, stride / 4);
	const int64_t rows = std::min<int64_t>(region.height, frame_height);
	const int64_t columns = std::min<int64_t>(region.width, frame_width);

	// Rows that follow each other in both the plane and the frame are copied
	// in one go: a whole picture without padding is one copy.
	size_t run_to = 0, run_from = 0, run_size = 0;
	for (int64_t r = 0; r < frame_height; r++) {
		unsigned char *row = frame + r * row_size;
		int64_t first = 0, end = 0; // frame columns [first, end) get source pixels
		int64_t source = 0;         // byte of the source pixel for frame column `first`
		int64_t y = region.y + r;
		if (r < rows && y >= 0 && y < plane.height) {
			int64_t start = (int64_t)plane.offset + y * stride;
			// Pixels of this row inside the mapping.
			int64_t mapped = (int64_t)plane.size > start ? ((int64_t)plane.size - start) / 4 : 0;
			int64_t limit = std::min(row_pixels, mapped);
			first = std::clamp<int64_t>(-(int64_t)region.x, 0, columns);
			end = std::clamp<int64_t>(limit - region.x, first, columns);
			source = start + (region.x + first) * 4;
		}
		if (first > 0)
			memset(row, 0, (size_t)(first * 4));
		if (end > first) {
			auto to = (size_t)(r * row_size + first * 4), from = (size_t)source;
			auto size = (size_t)((end - first) * 4);
			if (run_size && run_to + run_size == to && run_from + run_size == from) {
				run_size += size;
			} else {
				if (run_size)
					memcpy(frame + run_to, plane.data + run_from, run_size);
				run_to = to, run_from = from, run_size = size;
			}
		}
		memset(row + end * 4, 0, (size_t)(row_size - end * 4));
	}
	if (run_size)
		memcpy(frame + run_to, plane.data + run_from, run_size);
}
