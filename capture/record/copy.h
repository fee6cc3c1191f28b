// Copying one region of a mapped video plane into the held frame. Free of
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

// The region of a buffer: the crop record when it is at least 16 bytes long
// and has a non-zero size, else the whole picture.
crop_region pick_region(const void *meta, uint32_t meta_size, uint32_t width, uint32_t height);

// The held frame's size for the first region: width and height rounded
// down to even numbers, 4 bytes a pixel. False when that does not fit.
bool frame_size(const crop_region &region, int32_t *width, int32_t *height, size_t *bytes);

// Fills `frame` (frame_width x frame_height pixels of 4 bytes, rows packed)
// with `region` of `plane`, its top-left corner at the frame's. Only pixels
// that lie inside both the picture and the mapping are read; every other
// byte of the frame becomes zero.
void copy_region(unsigned char *frame, int frame_width, int frame_height, const plane_view &plane,
		 const crop_region &region);
