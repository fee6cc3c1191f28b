// Cutting a desktop area out of the picture into a PNG file; the crop command.
#pragma once

#include "picker/geometry.h"

namespace picker {

// Saves the picture pixels of `area` at `path` and writes the image result
// line, with `area_json` as its "area" member when not null. False after an
// error line.
bool save_area(const Rect &area, const char *path, const char *area_json);

// A coordinate option's value: decimal after any white space, with a sign;
// no digits read as 0, values beyond 32 bits saturate.
int32_t coordinate(const char *text);

// glimsel-picker crop: returns the exit status.
int run_crop(int argc, char **argv);

} // namespace picker
