/*
 * Runs the interactive picker: one fullscreen window per monitor, all sharing the state in `pick`.
 * run_pick reads the options, loads the desktop, makes the windows and enters the GTK main loop.
 * Mouse handlers turn window positions into desktop coordinates, store the drag in `pick` and
 * queue a redraw of every window. Enter, Escape, another mouse button or the release of a drag can
 * lead to finish, which writes the result and leaves the loop. Callers test pick.finished first,
 * so one run gives one result.
 */
#include "picker/overlay.h"

#include "common/options.h"
#include "picker/cutout.h"
#include "picker/desktop.h"
#include "picker/timing.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace picker {

Pick pick;

int screen_at(int32_t x, int32_t y)
{
	return screen_index_at(desk.screens, desk.screen_count, x, y);
}

// Cut to the screen where the drag began, so a selection never spans two monitors. Without a drag
// screen the first one stands in; selection_valid tells the two cases apart.
Rect selection()
{
	const Rect &s = desk.screens[pick.drag_screen >= 0 ? pick.drag_screen : 0];
	return span_in(pick.start_x, pick.start_y, pick.end_x, pick.end_y, s);
}

// A plain click spans 0 x 0 and does not count, nor does a drag of 3 x 200: both sides need at
// least 4 desktop units.
bool selection_valid()
{
	if (pick.drag_screen < 0)
		return false;
	Rect r = selection();
	return r.width >= 4 && r.height >= 4;
}

static void redraw_all()
{
	for (int i = 0; i < pick.window_count; i++)
		gtk_widget_queue_draw(pick.windows[i]);
}

static void area_json(char *buf, size_t size, int display, const Rect &r)
{
	std::snprintf(buf, size, "{\"display\":%d,\"x\":%d,\"y\":%d,\"width\":%d,\"height\":%d}", display, r.x,
		      r.y, r.width, r.height);
}

static void finish(bool confirmed)
{
	// Set before anything else, as events still waiting may reach the handlers before the main
	// loop has ended.
	pick.finished = true;
	if (!confirmed) {
		emit_line("{\"state\":\"cancelled\"}");
	} else if (!pick.record) {
		Rect sel = selection();
		char area[160];
		area_json(area, sizeof area, pick.drag_screen, sel);
		// save_area writes the result line or an error line itself, so nothing is added here and
		// the loop ends either way.
		save_area(sel, pick.output, area);
	} else {
		char area[160];
		// Recording may be confirmed without a selection; the area is then display 0 with all
		// zeros, width and height included.
		area_json(area, sizeof area, selection_valid() ? pick.drag_screen : 0,
			  selection_valid() ? selection() : Rect{});
		char line[224];
		std::snprintf(line, sizeof line, "{\"state\":\"done\",\"intent\":\"record\",\"area\":%s}", area);
		emit_line(line);
	}
	gtk_main_quit();
}

// Event position in desktop coordinates: rounded, shifted by the window's screen.
static void desktop_point(GtkWidget *widget, double x, double y, int32_t *dx, int32_t *dy)
{
	// On a screen that starts at x 1920, a window position of 100.6 becomes 101 + 1920 = 2021.
	int screen = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "screen"));
	*dx = static_cast<int32_t>(std::lround(x)) + desk.screens[screen].x;
	*dy = static_cast<int32_t>(std::lround(y)) + desk.screens[screen].y;
}

static gboolean on_press(GtkWidget *widget, GdkEventButton *event, gpointer)
{
	if (event->type != GDK_BUTTON_PRESS)
		return TRUE; // the double and triple press that GDK adds
	// A press of any other button cancels, even in the middle of a drag.
	if (event->button != 1) {
		if (!pick.finished)
			finish(false);
		return TRUE;
	}
	// A new press discards the earlier selection: start and end coincide until the pointer moves.
	pick.dragging = true;
	desktop_point(widget, event->x, event->y, &pick.start_x, &pick.start_y);
	pick.end_x = pick.start_x;
	pick.end_y = pick.start_y;
	pick.drag_screen = screen_at(pick.start_x, pick.start_y);
	redraw_all();
	return TRUE;
}

static gboolean on_motion(GtkWidget *widget, GdkEventMotion *event, gpointer)
{
	if (!pick.dragging)
		return FALSE;
	desktop_point(widget, event->x, event->y, &pick.end_x, &pick.end_y);
	redraw_all();
	return TRUE;
}

static gboolean on_release(GtkWidget *widget, GdkEventButton *event, gpointer)
{
	if (!pick.dragging || event->button != 1)
		return FALSE;
	pick.dragging = false;
	desktop_point(widget, event->x, event->y, &pick.end_x, &pick.end_y);
	// Too small a drag resets the screen to -1, which removes the selection. A good one finishes
	// at once only in area mode without adjust; otherwise it waits for Enter and can be drawn
	// again.
	if (!selection_valid())
		pick.drag_screen = -1;
	else if (!pick.adjust && !pick.record && !pick.finished)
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
		// Clearing bit 0x80 turns the keypad's Enter, 0xff8d, into Return, 0xff0d, so both keys
		// confirm. Without a valid selection Enter does nothing, except when recording.
		if ((selection_valid() || pick.record) && !pick.finished)
			finish(true);
	}
	return TRUE;
}

static gboolean on_delete(GtkWidget *, GdkEvent *, gpointer)
{
	// TRUE keeps GTK from destroying the window, so the entries in pick.windows stay usable.
	return TRUE;
}

// Plays a drag given as start x, start y, end x, end y in desktop coordinates, then confirms
// without waiting for Enter. "100,100,500,400" selects 400 x 300 if it lies within one screen.
static gboolean on_test_drag(gpointer)
{
	int v[4];
	if (std::sscanf(pick.test_drag, "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) == 4) {
		pick.start_x = v[0];
		pick.start_y = v[1];
		pick.end_x = v[2];
		pick.end_y = v[3];
		pick.drag_screen = screen_at(pick.start_x, pick.start_y);
		if (!selection_valid())
			pick.drag_screen = -1;
	}
	if (!pick.finished)
		finish(true);
	return G_SOURCE_REMOVE;
}

static GtkWidget *make_window(int i, GdkCursor *cursor)
{
	const Rect &s = desk.screens[i];
	GtkWidget *w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
	GtkWindow *win = GTK_WINDOW(w);
	gtk_window_set_title(win, "Glimsel Picker");
	gtk_window_set_decorated(win, FALSE);
	gtk_window_set_keep_above(win, TRUE);
	gtk_window_set_skip_taskbar_hint(win, TRUE);
	gtk_window_move(win, s.x, s.y);
	gtk_window_set_default_size(win, s.width, s.height);
	// desktop_point reads this index back to find the window's offset.
	g_object_set_data(G_OBJECT(w), "screen", GINT_TO_POINTER(i));
	gtk_widget_set_app_paintable(w, TRUE);
	gtk_widget_add_events(w, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
					 GDK_KEY_PRESS_MASK);
	g_signal_connect(w, "draw", G_CALLBACK(on_draw), GINT_TO_POINTER(i));
	g_signal_connect(w, "button-press-event", G_CALLBACK(on_press), nullptr);
	g_signal_connect(w, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
	g_signal_connect(w, "button-release-event", G_CALLBACK(on_release), nullptr);
	g_signal_connect(w, "key-press-event", G_CALLBACK(on_key), nullptr);
	g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), nullptr);
	// The window must be shown before its cursor is set below, since its GdkWindow does not exist
	// until then.
	gtk_widget_show(w);
	gtk_window_fullscreen_on_monitor(win, gdk_display_get_default_screen(gdk_display_get_default()), i);
	if (cursor)
		gdk_window_set_cursor(gtk_widget_get_window(w), cursor);
	return w;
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
	// Window i belongs to screen i, and the drawing code uses the same index for its caches.
	for (int i = 0; i < desk.screen_count; i++)
		pick.windows[pick.window_count++] = make_window(i, cursor);
	// Entry 0 exists because load_desktop fails when no monitor has an area.
	gtk_window_present(GTK_WINDOW(pick.windows[0]));
	timing_mark("windows");
	// Converts the pictures and loads the fonts before the main loop starts, so that the first
	// paints find them ready.
	for (int i = 0; i < pick.window_count; i++)
		prepare_draw(pick.windows[i], i);
	timing_mark("prepared");
	if (pick.test_drag)
		g_timeout_add(300, on_test_drag, nullptr);
	gtk_main();
	if (cursor)
		g_object_unref(cursor);
	// Also returned after a cancel or a failed save; the caller learns the outcome from the line
	// on standard output.
	return 0;
}

} // namespace picker
