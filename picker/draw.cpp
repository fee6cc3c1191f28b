#include "picker/draw.h"

#include "picker/desktop.h"
#include "picker/overlay.h"
#include "picker/selection.h"
#include "picker/timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace picker {

static const char *hint_text(bool valid)
{
	if (pick.record)
		return valid ? "Enter: record this area  \u00b7  Drag again to change it  \u00b7  Esc: cancel"
			     : "Drag an area to record  \u00b7  Enter: pick a screen or window  \u00b7  Esc: cancel";
	return valid ? "Enter: take the screenshot  \u00b7  Drag again to change it  \u00b7  Esc: cancel"
		     : "Drag an area  \u00b7  Esc: cancel";
}

static int painted_count;

static const double dim_alpha = 0.38;

// The screen's part of the picture as a cairo image, with a margin for the
// scaling filter, so that it gives the pixels the whole picture would give.
static void make_image(Cache &c, const Rect &s)
{
	int pw = gdk_pixbuf_get_width(desk.picture), ph = gdk_pixbuf_get_height(desk.picture);
	int margin = 8 + 2 * static_cast<int>(std::ceil(std::max(desk.scale_x, desk.scale_y)));
	Rect part;
	if (!map_area(desk.box, desk.scale_x, desk.scale_y, pw, ph, s, &part))
		part = Rect{0, 0, pw, ph};
	int x0 = std::max(part.x - margin, 0), y0 = std::max(part.y - margin, 0);
	int x1 = std::min(part.x + part.width + margin, pw), y1 = std::min(part.y + part.height + margin, ph);
	GdkPixbuf *sub = gdk_pixbuf_new_subpixbuf(desk.picture, x0, y0, x1 - x0, y1 - y0);
	c.image = gdk_cairo_surface_create_from_pixbuf(sub, 1, nullptr);
	g_object_unref(sub);
	c.image_x = (desk.box.x - s.x) * desk.scale_x + x0;
	c.image_y = (desk.box.y - s.y) * desk.scale_y + y0;
}

// The picture, showing the monitor's screen at logical size.
static void paint_picture(cairo_t *cr, Monitor &m)
{
	Cache &c = m.cache;
	if (!c.image)
		make_image(c, desk.screens[m.screen]);
	cairo_save(cr);
	cairo_scale(cr, 1.0 / desk.scale_x, 1.0 / desk.scale_y);
	cairo_set_source_surface(cr, c.image, c.image_x, c.image_y);
	cairo_paint(cr);
	cairo_restore(cr);
}

// True when no pixel of the picture lets anything through: its copies then
// need no alpha channel, and copying them is a plain copy.
static bool picture_opaque()
{
	if (!gdk_pixbuf_get_has_alpha(desk.picture))
		return true;
	const guchar *px = gdk_pixbuf_read_pixels(desk.picture);
	int w = gdk_pixbuf_get_width(desk.picture), h = gdk_pixbuf_get_height(desk.picture);
	int stride = gdk_pixbuf_get_rowstride(desk.picture), n = gdk_pixbuf_get_n_channels(desk.picture);
	for (int y = 0; y < h; y++) {
		const guchar *row = px + static_cast<size_t>(y) * stride;
		for (int x = 0; x < w; x++)
			if (row[x * n + 3] != 255)
				return false;
	}
	return true;
}

static gboolean on_idle_build(gpointer)
{
	cairo_content_t content = picture_opaque() ? CAIRO_CONTENT_COLOR : CAIRO_CONTENT_COLOR_ALPHA;
	for (int i = 0; i < pick.monitor_count; i++) {
		Monitor &m = pick.monitors[i];
		Cache &c = m.cache;
		GdkWindow *window = gtk_widget_get_window(m.window);
		if (c.plain || !c.image || !window)
			continue;
		const Rect &s = desk.screens[m.screen];
		c.plain = gdk_window_create_similar_surface(window, content, s.width, s.height);
		cairo_t *p = cairo_create(c.plain);
		paint_picture(p, m);
		cairo_destroy(p);
		c.dim = gdk_window_create_similar_surface(window, content, s.width, s.height);
		cairo_t *d = cairo_create(c.dim);
		cairo_set_source_surface(d, c.plain, 0, 0);
		cairo_paint(d);
		cairo_set_source_rgba(d, 0, 0, 0, dim_alpha);
		cairo_paint(d);
		cairo_destroy(d);
		cairo_surface_destroy(c.image);
		c.image = nullptr;
	}
	return G_SOURCE_REMOVE;
}

// The picture size of the selection under it, inside, or above it.
static void draw_size_label(cairo_t *cr, PangoLayout *layout, const Rect &s, const Rect &sel, double rx,
			    double ry, double rh)
{
	Rect box;
	if (!picture_box(sel, &box))
		return;
	char text[64];
	std::snprintf(text, sizeof text, "%d \u00d7 %d", box.width, box.height);
	pango_layout_set_text(layout, text, -1);
	int tw, th;
	pango_layout_get_pixel_size(layout, &tw, &th);
	double ly = label_top(ry, rh, th, s.height);
	cairo_set_source_rgba(cr, 0.08, 0.08, 0.09, 0.86);
	cairo_rectangle(cr, rx, ly, tw + 16, th + 8);
	cairo_fill(cr);
	cairo_set_source_rgba(cr, 1, 1, 1, 1);
	cairo_move_to(cr, rx + 8, ly + 4);
	pango_cairo_show_layout(cr, layout);
}

static void draw_hint(cairo_t *cr, PangoLayout *layout, const Rect &s, bool valid)
{
	pango_layout_set_text(layout, hint_text(valid), -1);
	int tw, th;
	pango_layout_get_pixel_size(layout, &tw, &th);
	double px = s.width * 0.5 - tw * 0.5 - 18;
	double py = s.height - th - 72;
	cairo_set_source_rgba(cr, 59 / 255.0, 28 / 255.0, 135 / 255.0, 0.95);
	cairo_rectangle(cr, px, py, tw + 36, th + 20);
	cairo_fill(cr);
	cairo_set_source_rgba(cr, 1, 1, 1, 1);
	cairo_move_to(cr, px + 18, py + 10);
	pango_cairo_show_layout(cr, layout);
}

void prepare_draw(Monitor &m)
{
	Cache &c = m.cache;
	if (!c.image && !c.dim)
		make_image(c, desk.screens[m.screen]);
	if (!c.layout) {
		PangoFontDescription *font = pango_font_description_from_string("Sans Bold 11");
		c.layout = gtk_widget_create_pango_layout(m.window, nullptr);
		pango_layout_set_font_description(c.layout, font);
		pango_font_description_free(font);
		// loads the font now rather than in the first paint
		pango_layout_set_text(c.layout, hint_text(false), -1);
		pango_layout_get_pixel_size(c.layout, nullptr, nullptr);
	}
}

static void set_dimming(cairo_t *cr, const Cache &cache)
{
	if (cache.dim)
		cairo_set_source_surface(cr, cache.dim, 0, 0);
	else
		cairo_set_source_rgba(cr, 0, 0, 0, dim_alpha);
}

gboolean on_draw(GtkWidget *widget, cairo_t *cr, gpointer monitor)
{
	Monitor &m = *static_cast<Monitor *>(monitor);
	int i = m.screen;
	int64_t began = 0;
	if (timing_on()) {
		// start with the X server idle, so that only this handler's work
		// counts; not before a first paint, which is timed from the start
		if (m.cache.painted)
			gdk_display_sync(gtk_widget_get_display(widget));
		began = timing_now();
		timing_mark("draw-begin", i);
	}
	const Rect &s = desk.screens[i];
	Cache &cache = m.cache;
	prepare_draw(m);
	if (!cache.dim)
		paint_picture(cr, m);
	if (!cache.painted) {
		cache.painted = true;
		// the copies once every window shows something
		if (++painted_count == pick.monitor_count)
			g_idle_add_full(G_PRIORITY_LOW, on_idle_build, nullptr, nullptr);
	}
	PangoLayout *layout = cache.layout;

	// Dimmed outside the selection: the dimmed copy, or the dimming over the
	// picture just painted; inside it the plain copy, or nothing more.
	cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
	cairo_rectangle(cr, 0, 0, s.width, s.height);
	bool valid = selection_valid();
	if (valid && i == selection_screen()) {
		Rect sel = selection();
		double rx = sel.x - s.x, ry = sel.y - s.y, rw = sel.width, rh = sel.height;
		cairo_rectangle(cr, rx, ry, rw, rh);
		set_dimming(cr, cache);
		cairo_fill(cr);
		cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
		if (cache.plain) {
			cairo_rectangle(cr, rx, ry, rw, rh);
			cairo_set_source_surface(cr, cache.plain, 0, 0);
			cairo_fill(cr);
		}
		cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
		cairo_set_line_width(cr, 1.5);
		cairo_rectangle(cr, rx + 0.75, ry + 0.75, rw - 1.5, rh - 1.5);
		cairo_stroke(cr);
		draw_size_label(cr, layout, s, sel, rx, ry, rh);
	} else {
		set_dimming(cr, cache);
		cairo_fill(cr);
		cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
	}
	if (i == (selection_screen() >= 0 ? selection_screen() : 0))
		draw_hint(cr, layout, s, valid);

	if (timing_on()) {
		// wait for the X server's share of the work too
		cairo_surface_flush(cairo_get_target(cr));
		gdk_display_sync(gtk_widget_get_display(widget));
		timing_span("draw", i, began);
		if (!cache.first_paint_marked) {
			cache.first_paint_marked = true;
			timing_mark("first-paint", i);
		}
	}
	return TRUE;
}

} // namespace picker
