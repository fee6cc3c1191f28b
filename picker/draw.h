// Painting one overlay window: its part of the picture, dimmed outside the
// selection, the selection's border and size label, and the hint panel.
#pragma once

#include <gtk/gtk.h>

namespace picker {

// Each window converts its part of the picture into a cairo image once, for
// its first paint. Once every window has painted, each keeps that part twice
// more as its own target's kind of surface (server-side on X11): as painted,
// and dimmed. Later redraws copy those instead of scaling the picture again;
// the pixels are the ones that painting the picture and dimming it give.
struct Cache {
	cairo_surface_t *image = nullptr; // until plain and dim exist
	double image_x = 0, image_y = 0;  // its origin, in picture pixels
	cairo_surface_t *plain = nullptr, *dim = nullptr;
	bool painted = false;
	bool first_paint_marked = false; // timing only
	PangoLayout *layout = nullptr;   // "Sans Bold 11", made at the first paint
};

// One overlay window and the screen it covers; each window's callbacks get
// its Monitor as user data.
struct Monitor {
	GtkWidget *window = nullptr;
	int screen = 0;
	Cache cache;
};

// Makes what the first paint of a window needs (its part of the picture as a
// cairo image, the text layout) ahead of it, while the windows are mapped.
void prepare_draw(Monitor &m);
gboolean on_draw(GtkWidget *widget, cairo_t *cr, gpointer monitor);

} // namespace picker
