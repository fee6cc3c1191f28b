// Copying one region of a mapped video plane into a held frame. Free of
// PipeWire so it can be tested on its own; nothing here trusts the producer.
#pragma once

#include <cstddef>
#include <cstdint>

// A rectangle of the source picture (the layout of a video crop record).
struct crop_region {
	int32_t x, y;
	uint32_t width, height;
};

// One mapped data plane as the producer describes it.
struct plane_view {
	const unsigned char *data;
	size_t size;           // bytes mapped at `data`
	uint32_t offset;       // start of the picture inside the mapping
	int32_t stride;        // bytes from one row to the next; <= 0: width x 4
	uint32_t width, height; // the negotiated picture size in pixels
};

// Where each byte of an output pixel comes from in a source pixel.
struct pixel_map {
	uint8_t from[4];
	bool same; // the identity: rows are copied as they are
};

// A band of frame rows [first, end).
struct row_band {
	int first, end;
};

// The region of a buffer: the crop record when it is at least 16 bytes long
// and has a non-zero size, else the whole picture; either way cut to the
// picture, so it may come out empty (width or height 0, x and y 0).
crop_region pick_region(const void *meta, uint32_t meta_size, uint32_t width, uint32_t height);

// The held frame's size for the first region: width and height rounded
// down to even numbers, 4 bytes a pixel. False when that does not fit or
// is smaller than 2x2 (no frame yet).
bool frame_size(const crop_region &region, int32_t *width, int32_t *height, size_t *bytes);

// The map that turns pixels of format word `from` ("rgb0", "bgra", ...) into
// pixels of `to`: colours keep their meaning; the fourth byte takes the
// source's alpha or padding. False when either word is not one of the eight.
bool map_pixels(const char *from, const char *to, pixel_map *map);

// The frame rows that a damage record list (16-byte records as in a crop
// record, ended by one of zero width or height, or by the end of `size`)
// marks as changed, for a frame filled from `region`. False when the list
// names no region at all; a band with first == end means rows none changed.
bool damage_rows(const void *meta, uint32_t meta_size, const crop_region &region, int frame_height,
		 row_band *band);

// Fills rows `rows` of `frame` (frame_width x frame_height pixels of 4
// bytes, rows packed) with `region` of `plane`, its top-left corner at the
// frame's, each pixel through `map`. Only pixels that lie inside both the
// picture and the mapping are read; every other byte of those rows becomes
// zero. Rows outside `rows` are left alone.
void copy_region(unsigned char *frame, int frame_width, int frame_height, const plane_view &plane,
		 const crop_region &region, const pixel_map &map, row_band rows);

// The identity map and the band of all rows.
extern const pixel_map same_pixels;
row_band all_rows(int frame_height);
