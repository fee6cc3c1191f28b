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

// For pick and crop with what they need to load the picture: starts decoding
// it on a helper thread, so that it overlaps GTK's start. load_desktop takes
// the result; it has no effect of its own on output or status.
void prefetch_picture(int argc, char **argv);
// Waits for a decoding that nobody will take, and drops its result.
void drop_prefetch();

// Loads the picture at `path` and reads the monitors from GDK. False after an error line.
bool load_desktop(const char *path);

// The picture pixels of a desktop area; false when fewer than 2 x 2 remain.
bool picture_box(const Rect &area, Rect *box);

} // namespace picker
