// Painting one overlay window: its part of the picture, dimmed outside the
// selection, the selection's border and size label, and the hint panel.
#include "picker/desktop.h"
#include "picker/overlay.h"
#include "picker/timing.h"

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

static void paint_picture(cairo_t *cr, const Rect &s)
{
	cairo_save(cr);
	cairo_scale(cr, 1.0 / desk.scale_x, 1.0 / desk.scale_y);
	gdk_cairo_set_source_pixbuf(cr, desk.picture, (desk.box.x - s.x) * desk.scale_x,
				    (desk.box.y - s.y) * desk.scale_y);
	cairo_paint(cr);
	cairo_restore(cr);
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
	double ly = ry + rh + 8;
	if (ly + th + 8 > s.height)
		ly = ry - th - 14;
	if (ly < 4)
		ly = ry + 6;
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

gboolean on_draw(GtkWidget *widget, cairo_t *cr, gpointer data)
{
	int64_t began = timing_on() ? timing_now() : 0;
	int i = GPOINTER_TO_INT(data);
	const Rect &s = desk.screens[i];
	paint_picture(cr, s);

	cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
	cairo_rectangle(cr, 0, 0, s.width, s.height);
	bool valid = selection_valid();
	PangoFontDescription *font = pango_font_description_from_string("Sans Bold 11");
	PangoLayout *layout = gtk_widget_create_pango_layout(widget, nullptr);
	pango_layout_set_font_description(layout, font);
	if (valid && i == pick.drag_screen) {
		Rect sel = selection();
		double rx = sel.x - s.x, ry = sel.y - s.y, rw = sel.width, rh = sel.height;
		cairo_rectangle(cr, rx, ry, rw, rh);
		cairo_set_source_rgba(cr, 0, 0, 0, 0.38);
		cairo_fill(cr);
		cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
		cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
		cairo_set_line_width(cr, 1.5);
		cairo_rectangle(cr, rx + 0.75, ry + 0.75, rw - 1.5, rh - 1.5);
		cairo_stroke(cr);
		draw_size_label(cr, layout, s, sel, rx, ry, rh);
	} else {
		cairo_set_source_rgba(cr, 0, 0, 0, 0.38);
		cairo_fill(cr);
		cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
	}
	if (i == (pick.drag_screen >= 0 ? pick.drag_screen : 0))
		draw_hint(cr, layout, s, valid);
	g_object_unref(layout);
	pango_font_description_free(font);

	if (timing_on()) {
		timing_span("draw", i, began);
		static bool painted[16];
		if (!painted[i]) {
			painted[i] = true;
			timing_mark("first-paint", i);
		}
	}
	return TRUE;
}

} // namespace picker
