// The unread badge as pixels: the badge text rule, the compositing of one pixel, and the
// red disc with bitmap digits drawn onto the tray icon. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "app/shell/image.h"

namespace corvane::app {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// The badge text of a count (0 or more): narrow badges show "9+" from 10 on; wide ones
// the digits up to 99 and "99+" from 100 on.
std::string badge_label(std::int64_t count, bool wide);

// Straight-alpha source-over of `colour` with `coverage` (above 1 counts as 1) onto pixel
// (x, y). Nothing for a pixel outside the image or a coverage of 0 or less.
void blend_pixel(shell::RgbaImage& image, std::int64_t x, std::int64_t y, Rgb colour,
                 double coverage);

// Draws the tray badge for `count` (above 0) into the bottom-right corner of `image`: a
// red disc in a white ring with the white label (wide from a shorter side of 48 px).
// REQUIRES: image.usable() and a shorter side of at least 15 px.
void draw_tray_badge(shell::RgbaImage& image, std::int64_t count);

}  // namespace corvane::app
