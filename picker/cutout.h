// Cutting a desktop area out of the picture into a PNG file; the crop command.
#pragma once

#include "picker/geometry.h"

namespace picker {

// Saves the picture pixels of `area` at `path` and writes the image result
// line, with `area_json` as its "area" member when not null. False after an
// error line.
bool save_area(const Rect &area, const char *path, const char *area_json);

// A coordinate option's value as strtol reads it in base 10 (white space and a
// sign first; no digits read as 0), taken as a 32-bit integer (its low 32 bits).
int32_t coordinate(const char *text);

// glimsel-picker crop: returns the exit status.
int run_crop(int argc, char **argv);

} // namespace picker
