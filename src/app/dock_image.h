// The dock tile's unread badge: a red pill with white stroked digits drawn into a copy of
// the application icon (a full-bleed icon is first shaped into a rounded tile with a
// shadow), and the PNG file that carries the image to the desktop. Pure functions;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/shell/image.h"
#include "core/result.h"

namespace corvane::app {

// A new image of the base's size with the badge for `count`; nothing when the base is not
// usable or the count is 0 or less.
std::optional<shell::RgbaImage> draw_badge(const shell::RgbaImage& base, std::int64_t count);

// A PNG file of the image: 8-bit RGBA, one IDAT chunk compressed at zlib level 1, every
// row with filter 0. REQUIRES: image.usable().
Result<std::vector<std::uint8_t>> encode_png(const shell::RgbaImage& image);

// The dock's base image: the application icon at 512 x 512, built once per process.
const shell::RgbaImage& dock_base_image();

// The application's default window icon (32 x 32), the tray icon's base.
const shell::RgbaImage& default_window_image();

}  // namespace corvane::app
