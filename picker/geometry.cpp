#include "picker/geometry.h"

#include <algorithm>
#include <cmath>

namespace picker {

// One edge: (pos - origin) * scale, rounded and clamped to 0 ... limit.
// Clamping before rounding gives the same integer (the limits are whole
// numbers) and keeps lround inside its range.
static int32_t map_edge(int64_t pos, int32_t origin, double scale, int limit)
{
	double v = static_cast<double>(pos - origin) * scale;
	v = std::clamp(v, 0.0, static_cast<double>(limit));
	return static_cast<int32_t>(std::lround(v));
}

bool map_area(const Rect &desktop, double scale_x, double scale_y, int pic_w, int pic_h,
	      const Rect &area, Rect *box)
{
	int32_t x0 = map_edge(area.x, desktop.x, scale_x, pic_w);
	int32_t y0 = map_edge(area.y, desktop.y, scale_y, pic_h);
	int32_t x1 = map_edge(int64_t{area.x} + area.width, desktop.x, scale_x, pic_w);
	int32_t y1 = map_edge(int64_t{area.y} + area.height, desktop.y, scale_y, pic_h);
	int32_t w = x1 - x0, h = y1 - y0;
	if (w < 2 || h < 2)
		return false;
	*box = Rect{x0, y0, w, h};
	return true;
}

Rect span_in(int32_t x0, int32_t y0, int32_t x1, int32_t y1, const Rect &screen)
{
	int64_t left = std::min(x0, x1), top = std::min(y0, y1);
	int64_t right = left + std::abs(int64_t{x1} - x0);
	int64_t bottom = top + std::abs(int64_t{y1} - y0);
	left = std::max<int64_t>(left, screen.x);
	top = std::max<int64_t>(top, screen.y);
	right = std::min(right, int64_t{screen.x} + screen.width);
	bottom = std::min(bottom, int64_t{screen.y} + screen.height);
	// An empty result keeps its clamped corner; right/bottom may lie before it.
	return Rect{static_cast<int32_t>(left), static_cast<int32_t>(top),
		    static_cast<int32_t>(std::max<int64_t>(right - left, 0)),
		    static_cast<int32_t>(std::max<int64_t>(bottom - top, 0))};
}

int screen_index_at(const Rect *screens, int count, int32_t x, int32_t y)
{
	for (int i = 0; i < count; i++) {
		const Rect &s = screens[i];
		if (x >= s.x && int64_t{x} < int64_t{s.x} + s.width && y >= s.y &&
		    int64_t{y} < int64_t{s.y} + s.height)
			return i;
	}
	return 0;
}

double label_top(double ry, double rh, int th, int window_height)
{
	double ly = ry + rh + 8;
	if (ly + th + 8 > window_height)
		ly = ry - th - 14;
	if (ly < 4)
		ly = ry + 6;
	return ly;
}

} // namespace picker
