/*
 * Keeps one drag as two uncut corner points and the index of the screen under the first. The
 * rectangle is worked out anew on each query, by cutting the span of the corners to that screen. A
 * finished drag that is too small sets the screen to -1, which marks that nothing is selected.
 */
#include "picker/selection.h"

#include "picker/desktop.h"

namespace picker {

struct Drag {
	bool dragging = false;
	int32_t start_x = 0, start_y = 0, end_x = 0, end_y = 0;
	int screen = -1;
};

static Drag drag;

static int screen_at(int32_t x, int32_t y)
{
	return screen_index_at(desk.screens, desk.screen_count, x, y);
}

void selection_begin(int32_t x, int32_t y)
{
	drag.dragging = true;
	drag.start_x = drag.end_x = x;
	drag.start_y = drag.end_y = y;
	drag.screen = screen_at(x, y);
}

bool selection_move(int32_t x, int32_t y)
{
	if (!drag.dragging)
		return false;
	drag.end_x = x;
	drag.end_y = y;
	return true;
}

bool selection_end(int32_t x, int32_t y)
{
	if (!drag.dragging)
		return false;
	drag.dragging = false;
	drag.end_x = x;
	drag.end_y = y;
	if (!selection_valid())
		drag.screen = -1;
	return true;
}

void selection_set(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
	drag.start_x = x0;
	drag.start_y = y0;
	drag.end_x = x1;
	drag.end_y = y1;
	// Must be set before the check below, which measures against this screen.
	drag.screen = screen_at(x0, y0);
	if (!selection_valid())
		drag.screen = -1;
}

int selection_screen()
{
	return drag.screen;
}

Rect selection()
{
	const Rect &s = desk.screens[drag.screen >= 0 ? drag.screen : 0];
	return span_in(drag.start_x, drag.start_y, drag.end_x, drag.end_y, s);
}

bool selection_valid()
{
	if (drag.screen < 0)
		return false;
	Rect r = selection();
	// Measured after the cut: 3 x 200 fails, 4 x 4 passes.
	return r.width >= 4 && r.height >= 4;
}

} // namespace picker
