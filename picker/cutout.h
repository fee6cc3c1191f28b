// Cutting a desktop area out of the picture into a PNG file; the crop command.
#pragma once

#include "picker/geometry.h"

namespace picker {

// Saves the picture pixels of `area` at `path` and writes the image result
// line, with `area_json` as its "area" member when not null. False after an
// error line.
bool save_area(const Rect &area, const char *path, const char *area_json);

// glimsel-picker crop: returns the exit status.
int run_crop(int argc, char **argv);

} // namespace picker
