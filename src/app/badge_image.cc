#include "app/badge_image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

namespace corvane::app {
namespace {

// Glyph rows from the top; the leftmost cell is the highest used bit (bit 4 of five cells
// in the large font, bit 2 of three in the small one).
struct Glyph {
  char c;
  std::array<std::uint8_t, 7> large;
  std::array<std::uint8_t, 5> small;
};

constexpr std::array<Glyph, 11> kGlyphs{{
    {'+', {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00}, {0, 2, 7, 2, 0}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {7, 5, 5, 5, 7}},
    {'1', {0x04, 0x0C, 0x14, 0x04, 0x04, 0x04, 0x1F}, {2, 6, 2, 2, 7}},
    {'2', {0x0E, 0x11, 0x01, 0x06, 0x08, 0x10, 0x1F}, {7, 1, 7, 4, 7}},
    {'3', {0x0E, 0x11, 0x01, 0x06, 0x01, 0x11, 0x0E}, {7, 1, 7, 1, 7}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {5, 5, 7, 1, 1}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}, {7, 4, 7, 1, 7}},
    {'6', {0x0E, 0x10, 0x1E, 0x11, 0x11, 0x11, 0x0E}, {7, 4, 7, 5, 7}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}, {7, 1, 2, 2, 2}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {7, 5, 7, 5, 7}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}, {7, 5, 7, 1, 7}},
}};

const Glyph* find_glyph(char c) {
  for (const Glyph& g : kGlyphs) {
    if (g.c == c) return &g;
  }
  return nullptr;
}

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kDiscRed{220, 38, 38};

// Floor/ceil to an integer coordinate, saturating (NaN gives 0).
std::int64_t to_coord(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Draws `text` with cells of s x s pixels from (x0, y0); `large` picks the 5 x 7 font
// (advance 6 cells) or the 3 x 5 one (advance 4).
void draw_text(shell::RgbaImage& image, std::string_view text, bool large, std::int64_t s,
               std::int64_t x0, std::int64_t y0) {
  const int cols = large ? 5 : 3;
  const int rows = large ? 7 : 5;
  const int advance = large ? 6 : 4;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const Glyph* glyph = find_glyph(text[k]);
    if (glyph == nullptr) continue;
    const std::int64_t left = x0 + advance * s * static_cast<std::int64_t>(k);
    for (int i = 0; i < rows; ++i) {
      const unsigned bits = large ? glyph->large[i] : glyph->small[i];
      for (int j = 0; j < cols; ++j) {
        if (((bits >> (cols - 1 - j)) & 1u) == 0) continue;
        for (std::int64_t dy = 0; dy < s; ++dy) {
          for (std::int64_t dx = 0; dx < s; ++dx) {
            blend_pixel(image, left + j * s + dx, y0 + i * s + dy, kWhite, 1.0);
          }
        }
      }
    }
  }
}

}  // namespace

std::string badge_label(std::int64_t count, bool wide) {
  if (!wide && count >= 10) return "9+";
  if (count < 100) return std::to_string(count);
  return "99+";
}

void blend_pixel(shell::RgbaImage& image, std::int64_t x, std::int64_t y, Rgb colour,
                 double coverage) {
  if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(image.width) ||
      y >= static_cast<std::int64_t>(image.height) || !(coverage > 0)) {
    return;
  }
  const double alpha = std::min(coverage, 1.0);
  const std::size_t at =
      4 * (static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * image.width);
  std::uint8_t* p = image.rgba.data() + at;
  const double a = p[3] / 255.0;
  const double out = alpha + a * (1.0 - alpha);
  if (out <= 0.0001) {
    p[0] = p[1] = p[2] = p[3] = 0;
    return;
  }
  const std::array<std::uint8_t, 3> fresh{colour.r, colour.g, colour.b};
  for (int c = 0; c < 3; ++c) {
    const double v = (p[c] * a * (1.0 - alpha) + fresh[c] * alpha) / out;
    p[c] = static_cast<std::uint8_t>(std::min(255.0, std::trunc(v)));
  }
  p[3] = static_cast<std::uint8_t>(std::clamp(std::round(out * 255.0), 0.0, 255.0));
}

void draw_tray_badge(shell::RgbaImage& image, std::int64_t count) {
  const double w_img = image.width, h_img = image.height;
  const double m = std::min(w_img, h_img);
  const double r = std::min(0.42 * m, std::max(6.0, 0.34 * m));
  const double ring = std::min(3.0, std::max(1.0, 0.045 * m));
  const double ri = std::max(1.0, r - ring);
  const double cx = w_img - r - 0.5, cy = h_img - r - 0.5;
  const std::string text = badge_label(count, m >= 48);

  const std::int64_t y_from = std::max<std::int64_t>(0, to_coord(std::floor(cy - r - 1.5)));
  const std::int64_t y_to =
      std::min<std::int64_t>(image.height - 1, to_coord(std::ceil(cy + r + 1.5)));
  const std::int64_t x_from = std::max<std::int64_t>(0, to_coord(std::floor(cx - r - 1.5)));
  const std::int64_t x_to =
      std::min<std::int64_t>(image.width - 1, to_coord(std::ceil(cx + r + 1.5)));
  for (std::int64_t y = y_from; y <= y_to; ++y) {
    for (std::int64_t x = x_from; x <= x_to; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (d > r + 0.75) continue;
      blend_pixel(image, x, y, kWhite, std::clamp(r + 0.5 - d, 0.0, 1.0));
      if (d <= ri + 0.75) blend_pixel(image, x, y, kDiscRed, std::clamp(ri + 0.5 - d, 0.0, 1.0));
    }
  }

  const double n = static_cast<double>(text.size());
  const double th = std::max(1.4 * ri, 5.0);
  const double tw = std::max(1.62 * ri, 4.0);
  if (th >= 7 && text.size() < 3 && tw >= 6 * n - 1) {
    const std::int64_t s = std::max<std::int64_t>(
        1, to_coord(std::floor(std::min(tw / (6 * n - 1), th / 7))));
    const double sd = static_cast<double>(s);
    draw_text(image, text, true, s, to_coord(std::round(cx - sd * (6 * n - 1) / 2)),
              to_coord(std::round(cy - 7 * sd / 2)));
  } else {
    const std::int64_t s = std::max<std::int64_t>(
        1, to_coord(std::floor(std::min(tw / (4 * n - 1), th / 5))));
    const double sd = static_cast<double>(s);
    draw_text(image, text, false, s, to_coord(std::round(cx - sd * (4 * n - 1) / 2)),
              to_coord(std::round(cy - 5 * sd / 2)));
  }
}

}  // namespace corvane::app
