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

// The largest picture decoded: cairo draws no surface wider or taller than
// 32767, and 2^28 pixels of four bytes already take a gigabyte.
constexpr int max_picture_side = 32767;
constexpr int64_t max_picture_pixels = int64_t{1} << 28;

// True for a picture size within the bounds above.
bool picture_size_fits(int width, int height);

// Loads the picture at `path` and reads the monitors from GDK. False after an
// error line. Only a regular file within the bounds is decoded: its size is
// read first, and the decoded picture's size is checked again.
bool load_desktop(const char *path);

// The monitor table from GDK's `count` geometries (the first max_screens are
// kept, in GDK's order) and the picture's size: the bounding box of the
// monitors with an area and the scales. False, the table unchanged, when no
// monitor has an area or the box is wider or taller than 32 bits hold.
bool set_screens(const Rect *monitors, int count, int pic_w, int pic_h);

// The picture pixels of a desktop area; false when fewer than 2 x 2 remain.
bool picture_box(const Rect &area, Rect *box);

} // namespace picker
