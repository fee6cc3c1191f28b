// The desktop picture, the monitor table and the lines written on standard output.
#pragma once

#include "picker/geometry.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace picker {

constexpr int max_screens = 16;

struct Desktop {
	Rect screens[max_screens];
	int screen_count = 0;
	Rect box;                     // bounding box of all screens
	GdkPixbuf *picture = nullptr; // shows exactly `box`
	double scale_x = 1.0, scale_y = 1.0;
};

extern Desktop desk;

// One JSON line on standard output, flushed.
void emit_line(const char *line);
void emit_error(const char *code, const char *message);

// Loads the picture at `path` and reads the monitors from GDK. False after an error line.
bool load_desktop(const char *path);

// The monitor table from GDK's `count` geometries (the first max_screens are
// kept, in GDK's order) and the picture's size: the bounding box of the
// monitors with an area and the scales. False, the table unchanged, when no
// monitor has an area or the box is wider or taller than 32 bits hold.
bool set_screens(const Rect *monitors, int count, int pic_w, int pic_h);

// The picture pixels of a desktop area; false when fewer than 2 x 2 remain.
bool picture_box(const Rect &area, Rect *box);

} // namespace picker
