// Scaling 32-bit cairo pixels to packed RGB bytes, for previews.
#pragma once

#include <cstdint>
#include <vector>

// Scales 32-bit cairo pixels (premultiplied when `alpha`) to packed RGB
// bytes of out_width x out_height: linear interpolation when enlarging, the
// average over each output pixel's area when reducing.
std::vector<uint8_t> scale_to_rgb(const uint8_t *pixels, int width, int height, int stride,
                                  bool alpha, int out_width, int out_height);
