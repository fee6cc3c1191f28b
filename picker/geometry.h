// Rectangles of the picker and the pure arithmetic on them: desktop areas to
// picture pixels, the drag selection, the screen under a point.
#pragma once

#include <cstdint>

namespace picker {

struct Rect {
	int32_t x = 0, y = 0, width = 0, height = 0;
};

// Maps `area` (desktop coordinates) onto a picture of `pic_w` x `pic_h` pixels
// that shows the `desktop` box at the given scales. Each edge is mapped and
// rounded on its own (halves away from zero), then clamped to the picture.
// False when fewer than 2 x 2 pixels remain. Computed in 64 bits: any area,
// however large, gives a result.
bool map_area(const Rect &desktop, double scale_x, double scale_y, int pic_w, int pic_h,
	      const Rect &area, Rect *box);

// The rectangle spanned by two points, cut to `screen`, width and height at least 0.
Rect span_in(int32_t x0, int32_t y0, int32_t x1, int32_t y1, const Rect &screen);

// Index of the first of `count` screens holding the point, 0 when none does.
int screen_index_at(const Rect *screens, int count, int32_t x, int32_t y);

// Top of the size label of a selection whose top is `ry` and height `rh`
// (window units) for a text `th` high: below the selection, above it when
// that runs past the window's height, inside its top when that runs past the
// window's top.
double label_top(double ry, double rh, int th, int window_height);

} // namespace picker
