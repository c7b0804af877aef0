// An RGBA image as the desktop takes it for the tray icon and the dock tile: straight
// (not premultiplied) alpha, 8 bits per channel, rows from the top; pixel (x, y) starts at
// byte 4 * (x + y * width).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvane::app::shell {

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;

  // Drawable: both sides non-zero and exactly width * height * 4 bytes of data.
  bool usable() const {
    return width > 0 && height > 0 &&
           rgba.size() == static_cast<std::size_t>(width) * height * 4;
  }
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace corvane::app::shell
