// Fuzzes what a producer says about its buffer: picture size, chunk stride
// and offset, mapped size, crop and damage records, pixel formats. The
// mapping is allocated at its exact size, so any read past it trips ASan;
// the copied frame must equal a plain pixel-by-pixel model of the copy.
//
// Input: 38 bytes of geometry, then the crop record bytes (as many as the
// crop size says, cut to what is left), then damage records.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture/record/copy.h"

namespace {

const char *const words[] = {"rgb0", "bgr0", "0rgb", "0bgr", "rgba", "bgra", "argb", "abgr"};

struct reader {
	const uint8_t *data;
	size_t size;
	template <typename T> T take()
	{
		T v{};
		size_t n = size < sizeof v ? size : sizeof v;
		if (n)
			memcpy(&v, data, n);
		data += n, size -= n;
		return v;
	}
};

[[noreturn]] void fail(const char *what, int col, int row)
{
	fprintf(stderr, "copy differs from the model: %s at %d,%d\n", what, col, row);
	abort();
}

// The frame pixel (col, row) as the copy must leave it, or false when its
// source lies outside the picture, the stride or the mapping (zero).
bool model_pixel(const plane_view &p, const crop_region &region, int frame_width, int frame_height, int col,
		 int row, size_t *at)
{
	int64_t stride = p.stride > 0 ? p.stride : (int64_t)p.width * 4;
	if (col >= (int64_t)region.width || row >= (int64_t)region.height || col >= frame_width ||
	    row >= frame_height)
		return false;
	int64_t x = (int64_t)region.x + col, y = (int64_t)region.y + row;
	if (x < 0 || y < 0 || x >= p.width || y >= p.height || x >= stride / 4)
		return false;
	int64_t start = (int64_t)p.offset + y * stride + x * 4;
	if (start + 4 > (int64_t)p.size)
		return false;
	*at = (size_t)start;
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	reader in = {data, size};
	auto width = in.take<uint16_t>() % 97u, height = in.take<uint16_t>() % 97u;
	auto stride = in.take<int32_t>();
	auto offset = in.take<uint32_t>();
	auto mapped = in.take<uint32_t>() % 65536u;
	auto crop_size = in.take<uint32_t>();
	auto damage_size = in.take<uint32_t>();
	auto from = in.take<uint8_t>() % 8u, to = in.take<uint8_t>() % 8u;
	auto frame_width = in.take<uint8_t>() % 64, frame_height = in.take<uint8_t>() % 64;
	auto shrink = in.take<uint8_t>();
	in.take<uint8_t>();
	auto band = in.take<row_band>();

	std::vector<uint8_t> crop(in.size < crop_size ? in.size : crop_size);
	if (!crop.empty())
		memcpy(crop.data(), in.data, crop.size());
	in.data += crop.size(), in.size -= crop.size();
	std::vector<uint8_t> damage(in.size < damage_size ? in.size : damage_size);
	if (!damage.empty())
		memcpy(damage.data(), in.data, damage.size());

	crop_region region = pick_region(crop.empty() ? nullptr : crop.data(), (uint32_t)crop.size(), width, height);
	if (region.width == 0 ? region.height != 0 || region.x != 0 || region.y != 0
			      : region.x < 0 || region.y < 0 || region.x + (int64_t)region.width > width ||
					region.y + (int64_t)region.height > height || region.height == 0)
		fail("region outside the picture", region.x, region.y);

	int32_t fw = frame_width, fh = frame_height;
	size_t bytes = 0;
	if (shrink & 1) {
		// The frame sized from this region, as for a first buffer.
		if (!frame_size(region, &fw, &fh, &bytes))
			fw = frame_width, fh = frame_height;
		else if (fw < 2 || fh < 2 || fw > (int64_t)region.width || fh > (int64_t)region.height)
			fail("frame size", fw, fh);
	}
	row_band rows = shrink & 2 ? band : all_rows(fh);
	row_band changed;
	if (damage_rows(damage.empty() ? nullptr : damage.data(), (uint32_t)damage.size(), region, fh, &changed)) {
		if (changed.first < 0 || changed.end > fh || changed.first > changed.end)
			fail("damage band", changed.first, changed.end);
		if (shrink & 4)
			rows = changed;
	}

	pixel_map map;
	if (!map_pixels(words[from], words[to], &map))
		fail("format words", (int)from, (int)to);
	// The mapping: exactly `mapped` bytes, each telling its own place.
	static std::vector<uint8_t> pattern;
	if (pattern.empty()) {
		pattern.resize(65536);
		for (size_t i = 0; i < pattern.size(); i++)
			pattern[i] = (uint8_t)(i * 7 + (i >> 8) * 13 + (i >> 16) + 1);
	}
	std::vector<uint8_t> plane(pattern.begin(), pattern.begin() + mapped);
	plane_view view = {plane.data(), plane.size(), offset, stride, width, height};
	// The region used is the picked one, or (bit 3) a raw record as a later
	// buffer of another size would bring it.
	crop_region used = region;
	if (shrink & 8 && crop.size() >= sizeof used)
		memcpy(&used, crop.data(), sizeof used);

	std::vector<uint8_t> frame((size_t)fw * (size_t)fh * 4, 0x5c);
	copy_region(frame.data(), fw, fh, view, used, map, rows);

	int top = rows.first < 0 ? 0 : rows.first > fh ? fh : rows.first;
	int bottom = rows.end < top ? top : rows.end > fh ? fh : rows.end;
	for (int row = 0; row < fh; row++)
		for (int col = 0; col < fw; col++) {
			const uint8_t *got = frame.data() + ((size_t)row * (size_t)fw + (size_t)col) * 4;
			uint8_t want[4] = {0x5c, 0x5c, 0x5c, 0x5c};
			size_t at;
			if (row >= top && row < bottom) {
				memset(want, 0, 4);
				if (model_pixel(view, used, fw, fh, col, row, &at))
					for (int i = 0; i < 4; i++)
						want[i] = plane[at + map.from[i]];
			}
			if (memcmp(got, want, 4) != 0)
				fail("pixel", col, row);
		}
	return 0;
}
