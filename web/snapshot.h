// Snapshots of the visible page: raw frames and JPEG previews.
#pragma once

#include "jpeg.h"
#include "resample.h"

#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr int preview_width = 720;

// Height of a preview of a width x height picture (720 wide, aspect kept,
// rounding down, at least 1).
int preview_height(int width, int height);

// "{"width":W,"height":H,"bytes":W*H*4}"
std::string frame_header(int width, int height);

// The preview of a snapshot as a "data:image/jpeg;base64," text; nothing
// when it cannot be made.
std::optional<std::string> preview_data_url(cairo_surface_t *snapshot);

// "frame" and "preview": the reply comes when WebKit delivers the snapshot,
// or, while the page has shown nothing new since the last one, once the
// page's next rendering update has been painted.
void snapshot(int64_t id, bool preview);

// The page may have changed (a load, a script, a crash): the next snapshot
// is a new one.
void forget_snapshot();
