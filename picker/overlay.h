// The pick command: one full-screen overlay window per monitor, the drag
// selection, input handling and the result lines.
#pragma once

#include "picker/desktop.h"

#include <gtk/gtk.h>

namespace picker {

struct Pick {
	bool record = false; // --mode record
	const char *output = nullptr;
	bool adjust = true;
	const char *test_drag = nullptr;
	GtkWidget *windows[max_screens] = {};
	int window_count = 0;
	bool dragging = false;
	int32_t start_x = 0, start_y = 0, end_x = 0, end_y = 0;
	int drag_screen = -1;
	bool finished = false;
};

extern Pick pick;

// The current selection in desktop coordinates, cut to its screen.
Rect selection();
bool selection_valid();
int screen_at(int32_t x, int32_t y);

// Makes what the first paint of window i needs (its part of the picture as a
// cairo image, the text layout) ahead of it, while the windows are mapped.
void prepare_draw(GtkWidget *widget, int i);
gboolean on_draw(GtkWidget *widget, cairo_t *cr, gpointer data);

// glimsel-picker pick: returns the exit status.
int run_pick(int argc, char **argv);

} // namespace picker
