#include "picker/desktop.h"

#include "common/json.h"
#include "common/options.h"
#include "picker/timing.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace picker {

Desktop desk;

void emit_line(const char *line)
{
	std::fputs(line, stdout);
	std::fputc('\n', stdout);
	std::fflush(stdout);
}

void emit_error(const char *code, const char *message)
{
	std::string line = "{\"state\":\"error\",\"code\":\"";
	line += code;
	line += "\",\"error\":\"";
	glimsel::json_escape_to(line, message);
	line += "\"}";
	emit_line(line.c_str());
}

// The helper thread only decodes: GDK itself is used on the main thread alone.
struct Prefetch {
	GThread *thread = nullptr;
	const char *path = nullptr;
	GdkPixbuf *picture = nullptr;
	GError *error = nullptr;
};
static Prefetch prefetch;

static gpointer decode_picture(gpointer)
{
	prefetch.picture = gdk_pixbuf_new_from_file(prefetch.path, &prefetch.error);
	return nullptr;
}

void prefetch_picture(int argc, char **argv)
{
	bool pick = std::strcmp(argv[1], "pick") == 0, crop = std::strcmp(argv[1], "crop") == 0;
	bool record = pick && std::strcmp(glimsel::arg(argc, argv, "--mode", "area"), "record") == 0;
	if (!(pick || crop) || (!record && !glimsel::arg(argc, argv, "--output", nullptr)))
		return;
	prefetch.path = glimsel::arg(argc, argv, "--image", "");
	// Register the picture's types and make their classes here: GTK's start
	// on this thread asks for them while it holds the type system's class
	// lock, and registering them on the helper thread at that moment would
	// wait for that lock while holding what GTK waits for.
	g_type_class_unref(g_type_class_ref(GDK_TYPE_PIXBUF));
	g_type_class_unref(g_type_class_ref(GDK_TYPE_PIXBUF_ANIMATION));
	prefetch.thread = g_thread_try_new("decode", decode_picture, nullptr, nullptr);
}

void drop_prefetch()
{
	if (!prefetch.thread)
		return;
	g_thread_join(prefetch.thread);
	prefetch.thread = nullptr;
	g_clear_object(&prefetch.picture);
	g_clear_error(&prefetch.error);
}

bool load_desktop(const char *path)
{
	g_autoptr(GError) error = nullptr;
	if (prefetch.thread && std::strcmp(path, prefetch.path) == 0) {
		g_thread_join(prefetch.thread);
		prefetch.thread = nullptr;
		desk.picture = std::exchange(prefetch.picture, nullptr);
		error = std::exchange(prefetch.error, nullptr);
	} else {
		desk.picture = gdk_pixbuf_new_from_file(path, &error);
	}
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
