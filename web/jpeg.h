// JPEG files of packed RGB bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

constexpr int preview_quality = 65;

// JPEG file of packed RGB bytes at the preview quality; nothing on failure.
std::optional<std::string> encode_jpeg(const uint8_t *rgb, int width, int height);
