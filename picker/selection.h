// The drag selection of the pick command, in desktop coordinates.
#pragma once

#include "picker/geometry.h"

namespace picker {

// A press at a desktop point starts a drag on the screen under it.
void selection_begin(int32_t x, int32_t y);
// The drag's other corner; false when no drag is going on.
bool selection_move(int32_t x, int32_t y);
// The drag ends at a point: a selection too small is dropped. False when no
// drag was going on.
bool selection_end(int32_t x, int32_t y);
// A whole drag at once, from (x0, y0) to (x1, y1).
void selection_set(int32_t x0, int32_t y0, int32_t x1, int32_t y1);

// The screen the selection was started on, -1 for none.
int selection_screen();
// The current selection, cut to its screen.
Rect selection();
bool selection_valid();

} // namespace picker
