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
	int n = display ? gdk_display_get_n_monitors(display) : 0;
	desk.screen_count = n > max_screens - 1 ? max_screens : n;
	int64_t min_x = INT32_MAX, min_y = INT32_MAX, max_x = INT32_MIN, max_y = INT32_MIN;
	for (int i = 0; i < desk.screen_count; i++) {
		GdkRectangle g;
		gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &g);
		desk.screens[i] = Rect{g.x, g.y, g.width, g.height};
		min_x = std::min<int64_t>(min_x, g.x);
		min_y = std::min<int64_t>(min_y, g.y);
		max_x = std::max<int64_t>(max_x, int64_t{g.x} + g.width);
		max_y = std::max<int64_t>(max_y, int64_t{g.y} + g.height);
	}
	if (desk.screen_count == 0) {
		emit_error("display", "No screen was found.");
		return false;
	}
	desk.box = Rect{static_cast<int32_t>(min_x), static_cast<int32_t>(min_y),
			static_cast<int32_t>(max_x - min_x), static_cast<int32_t>(max_y - min_y)};
	desk.scale_x = gdk_pixbuf_get_width(desk.picture) / static_cast<double>(desk.box.width);
	desk.scale_y = gdk_pixbuf_get_height(desk.picture) / static_cast<double>(desk.box.height);
	return true;
}

bool picture_box(const Rect &area, Rect *box)
{
	return map_area(desk.box, desk.scale_x, desk.scale_y, gdk_pixbuf_get_width(desk.picture),
			gdk_pixbuf_get_height(desk.picture), area, box);
}

} // namespace picker
