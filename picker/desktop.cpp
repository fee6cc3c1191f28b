/*
 * Loads the screenshot and lays the monitors out against it, in the shared `desk`. load_desktop
 * decodes the picture, collects the geometries from GDK and passes them with the picture's size to
 * set_screens, which derives the bounding box and scales. picture_box needs all of these, so
 * load_desktop must have succeeded before it is called.
 */
#include "picker/desktop.h"

#include "common/lines.h"
#include "picker/timing.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>

namespace picker {

Desktop desk;

void emit_line(const char *line)
{
	glimsel::put_line(line);
}

void emit_error(const char *code, const char *message)
{
	glimsel::put_line(glimsel::error_line(code, message));
}

bool load_desktop(const char *path)
{
	g_autoptr(GError) error = nullptr;
	desk.picture = gdk_pixbuf_new_from_file(path, &error);
	if (!desk.picture) {
		emit_error("native", error && error->message && *error->message
					     ? error->message
					     : "The screen picture could not be read.");
		return false;
	}
	timing_mark("decoded");

	GdkDisplay *display = gdk_display_get_default();
	int n = display ? std::min(gdk_display_get_n_monitors(display), max_screens) : 0;
	Rect monitors[max_screens];
	for (int i = 0; i < n; i++) {
		GdkRectangle g;
		gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
		monitors[i] = Rect{g.x, g.y, g.width, g.height};
	}
	if (!set_screens(monitors, n, gdk_pixbuf_get_width(desk.picture), gdk_pixbuf_get_height(desk.picture))) {
		emit_error("display", "No screen was found.");
		return false;
	}
	return true;
}

bool set_screens(const Rect *monitors, int count, int pic_w, int pic_h)
{
	count = std::clamp(count, 0, max_screens);
	// Kept in 64 bits because a monitor's position plus its size can exceed 32.
	int64_t min_x = INT64_MAX, min_y = INT64_MAX, max_x = INT64_MIN, max_y = INT64_MIN;
	for (int i = 0; i < count; i++) {
		const Rect &m = monitors[i];
		if (m.width <= 0 || m.height <= 0)
			continue; // no area: not part of the picture
		min_x = std::min<int64_t>(min_x, m.x);
		min_y = std::min<int64_t>(min_y, m.y);
		max_x = std::max<int64_t>(max_x, int64_t{m.x} + m.width);
		max_y = std::max<int64_t>(max_y, int64_t{m.y} + m.height);
	}
	// With no usable monitor min_x is still INT64_MAX and the first test ends the check, before
	// the subtractions could overflow.
	if (min_x > max_x || max_x - min_x > INT32_MAX || max_y - min_y > INT32_MAX)
		return false;
	// Monitors without an area are copied too, so an index here remains GDK's monitor number.
	std::copy(monitors, monitors + count, desk.screens);
	desk.screen_count = count;
	desk.box = Rect{static_cast<int32_t>(min_x), static_cast<int32_t>(min_y),
			static_cast<int32_t>(max_x - min_x), static_cast<int32_t>(max_y - min_y)};
	// A 3840 pixel wide picture of a 1920 wide box gives scale 2. The box has a positive size
	// here, so the division is sound.
	desk.scale_x = pic_w / static_cast<double>(desk.box.width);
	desk.scale_y = pic_h / static_cast<double>(desk.box.height);
	return true;
}

bool picture_box(const Rect &area, Rect *box)
{
	return map_area(desk.box, desk.scale_x, desk.scale_y, gdk_pixbuf_get_width(desk.picture),
			gdk_pixbuf_get_height(desk.picture), area, box);
}

} // namespace picker
