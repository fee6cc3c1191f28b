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

// The picture pixels of a desktop area; false when fewer than 2 x 2 remain.
bool picture_box(const Rect &area, Rect *box);

} // namespace picker
