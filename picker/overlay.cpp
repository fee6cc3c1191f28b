/*
 * Runs the pick command: puts a full-screen window on each desktop screen and turns mouse and key
 * events into one drag selection. run_pick reads the options into the shared pick state, loads the
 * desktop, builds the windows and enters the GTK loop. The mouse handlers convert window positions
 * to desktop points, hand them to the selection functions and redraw. Callers of finish check
 * pick.finished first; finish sets it, reports the outcome and quits the loop, which lets run_pick
 * return.
 */
#include "picker/overlay.h"

#include "common/options.h"
#include "picker/cutout.h"
#include "picker/desktop.h"
#include "picker/selection.h"
#include "picker/timing.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace picker {

Pick pick;

static void redraw_all()
{
	// A press on another screen moves the selection there, so the window that showed the old one
	// must repaint too.
	for (int i = 0; i < pick.monitor_count; i++)
		gtk_widget_queue_draw(pick.monitors[i].window);
}

static void area_json(char *buf, size_t size, int display, const Rect &r)
{
	// Five ints of at most 11 characters and 41 fixed ones make 96, within the callers' 160 bytes.
	std::snprintf(buf, size, "{\"display\":%d,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}", display, r.x,
		      r.y, r.width, r.height);
}

static void finish(bool confirmed)
{
	pick.finished = true;
	if (!confirmed) {
		emit_line("{\"state\":\"cancelled\"}");
	} else if (!pick.record) {
		Rect sel = selection();
		char area[160];
		area_json(area, sizeof area, selection_screen(), sel);
		save_area(sel, pick.output, area);
	} else {
		char area[160];
		// Record mode can be confirmed with nothing selected; the area is then display 0 with the
		// other four numbers 0.
		area_json(area, sizeof area, selection_valid() ? selection_screen() : 0,
			  selection_valid() ? selection() : Rect{});
		char line[224];
		std::snprintf(line, sizeof line, "{\"state\":\"done\",\"intent\":\"record\",\"area\":%s}", area);
		emit_line(line);
	}
	gtk_main_quit();
}

// Event position in desktop coordinates: rounded, shifted by the window's screen.
static void desktop_point(gpointer monitor, double x, double y, int32_t *dx, int32_t *dy)
{
	// A press grabs the pointer, so a drag can leave this screen and give points beyond it. At x
	// 99.5 on a screen starting at 1920 the result is 100 + 1920 = 2020.
	const Rect &s = desk.screens[static_cast<const Monitor *>(monitor)->screen];
	*dx = static_cast<int32_t>(std::lround(x)) + s.x;
	*dy = static_cast<int32_t>(std::lround(y)) + s.y;
}

static gboolean on_press(GtkWidget *, GdkEventButton *event, gpointer monitor)
{
	if (event->type != GDK_BUTTON_PRESS)
		return TRUE; // the double and triple press that GDK adds
	if (event->button != 1) {
		if (!pick.finished)
			finish(false);
		return TRUE;
	}
	int32_t x, y;
	desktop_point(monitor, event->x, event->y, &x, &y);
	selection_begin(x, y);
	redraw_all();
	return TRUE;
}

static gboolean on_motion(GtkWidget *, GdkEventMotion *event, gpointer monitor)
{
	int32_t x, y;
	desktop_point(monitor, event->x, event->y, &x, &y);
	if (!selection_move(x, y))
		return FALSE;
	redraw_all();
	return TRUE;
}

static gboolean on_release(GtkWidget *, GdkEventButton *event, gpointer monitor)
{
	if (event->button != 1)
		return FALSE;
	int32_t x, y;
	desktop_point(monitor, event->x, event->y, &x, &y);
	if (!selection_end(x, y))
		return FALSE;
	// Area mode without adjusting ends on release; otherwise the selection stays until Return
	// confirms it.
	if (selection_valid() && !pick.adjust && !pick.record && !pick.finished)
		finish(true);
	redraw_all();
	return TRUE;
}

static gboolean on_key(GtkWidget *, GdkEventKey *event, gpointer)
{
	if (event->keyval == GDK_KEY_Escape) {
		if (!pick.finished)
			finish(false);
	} else if ((event->keyval & ~0x80u) == GDK_KEY_Return) {
		// Clearing bit 0x80 lets keypad Enter in as well: 0xff8d becomes 0xff0d, the value of
		// Return.
		if ((selection_valid() || pick.record) && !pick.finished)
			finish(true);
	}
	return TRUE;
}

static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer)
{
	// TRUE keeps GTK from destroying the window, whose pointer pick.monitors still holds.
	return TRUE;
}

static gboolean on_test_drag(gpointer)
{
	int v[4];
	if (std::sscanf(pick.test_drag, "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) == 4)
		selection_set(v[0], v[1], v[2], v[3]);
	if (!pick.finished)
		finish(true);
	return G_SOURCE_REMOVE;
}

static void make_window(Monitor &m, int i, GdkCursor *cursor)
{
	const Rect &s = desk.screens[i];
	GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
	m.window = w;
	m.screen = i;
	GtkWindow *win = GTK_WINDOW(w);
	gtk_window_set_title(win, "Glimsel Picker");
	gtk_window_set_decorated(win, FALSE);
	gtk_window_set_keep_above(win, TRUE);
	gtk_window_set_skip_taskbar_hint(win, TRUE);
	gtk_window_move(win, s.x, s.y);
	gtk_window_set_default_size(win, s.width, s.height);
	gtk_widget_set_app_paintable(w, TRUE);
	gtk_widget_add_events(w, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
					 GDK_KEY_PRESS_MASK);
	// The handlers keep this address, so m must not move while the window lives.
	g_signal_connect(w, "draw", G_CALLBACK(on_draw), &m);
	g_signal_connect(w, "button-press-event", G_CALLBACK(on_press), &m);
	g_signal_connect(w, "motion-notify-event", G_CALLBACK(on_motion), &m);
	g_signal_connect(w, "button-release-event", G_CALLBACK(on_release), &m);
	g_signal_connect(w, "key-press-event", G_CALLBACK(on_key), nullptr);
	g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), nullptr);
	// Showing the window creates its GdkWindow, which the cursor call below needs.
	gtk_widget_show(w);
	// i serves as GDK's monitor number too, so desk.screens must follow the same order.
	gtk_window_fullscreen_on_monitor(win, gdk_display_get_default_screen(gdk_display_get_default()), i);
	if (cursor)
		gdk_window_set_cursor(gtk_widget_get_window(w), cursor);
}

int run_pick(int argc, char **argv)
{
	pick.record = std::strcmp(glimsel::arg(argc, argv, "--mode", "area"), "record") == 0;
	pick.output = glimsel::arg(argc, argv, "--output", nullptr);
	pick.adjust = std::strcmp(glimsel::arg(argc, argv, "--adjust", "1"), "1") == 0;
	pick.test_drag = glimsel::arg(argc, argv, "--test-drag", nullptr);
	if (!pick.output && !pick.record) {
		emit_error("native", "No output file was given.");
		return 2;
	}
	if (!load_desktop(glimsel::arg(argc, argv, "--image", "")))
		return 2;

	GdkCursor *cursor = gdk_cursor_new_from_name(gdk_display_get_default(), "crosshair");
	for (int i = 0; i < desk.screen_count; i++)
		make_window(pick.monitors[pick.monitor_count++], i, cursor);
	gtk_window_present(GTK_WINDOW(pick.monitors[0].window));
	timing_mark("windows");
	// Done before gtk_main, which delivers the first draw event.
	for (int i = 0; i < pick.monitor_count; i++)
		prepare_draw(pick.monitors[i]);
	timing_mark("prepared");
	if (pick.test_drag)
		g_timeout_add(300, on_test_drag, nullptr);
	gtk_main();
	if (cursor)
		g_object_unref(cursor);
	return 0;
}

} // namespace picker
