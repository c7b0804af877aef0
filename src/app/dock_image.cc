#include "app/dock_image.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "app/badge_image.h"
#include "config/app_context.h"

namespace corvane::app {
namespace {

using shell::RgbaImage;

std::int64_t to_coord(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Signed distance of (px, py) to a box of half extents (hx, hy) centred at (cx, cy) whose
// corners are rounded with radius rc.
double rounded_box_distance(double px, double py, double cx, double cy, double hx, double hy,
                            double rc) {
  const double qx = std::abs(px - cx) - hx + rc;
  const double qy = std::abs(py - cy) - hy + rc;
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - rc;
}

struct Point {
  double u, v;
};

double segment_distance(Point p, Point a, Point b) {
  const double du = b.u - a.u, dv = b.v - a.v;
  const double len2 = du * du + dv * dv;
  if (len2 <= 0.000001) return std::hypot(p.u - a.u, p.v - a.v);
  const double t = std::clamp(((p.u - a.u) * du + (p.v - a.v) * dv) / len2, 0.0, 1.0);
  return std::hypot(p.u - (a.u + t * du), p.v - (a.v + t * dv));
}

// An elliptical arc measured as 14 equal angular steps (15 points).
double arc_distance(Point p, Point centre, double rx, double ry, double from_deg, double to_deg) {
  constexpr int kSteps = 14;
  constexpr double kPi = 3.14159265358979323846;
  double best = std::numeric_limits<double>::infinity();
  auto at = [&](int i) {
    const double theta = (from_deg + (to_deg - from_deg) * i / kSteps) * kPi / 180.0;
    return Point{centre.u + rx * std::cos(theta), centre.v + ry * std::sin(theta)};
  };
  Point prev = at(0);
  for (int i = 1; i <= kSteps; ++i) {
    Point next = at(i);
    best = std::min(best, segment_distance(p, prev, next));
    prev = next;
  }
  return best;
}

double glyph6(Point p) {
  return std::min(arc_distance(p, {0, 0.18}, 0.27, 0.25, 0, 360),
                  arc_distance(p, {0.15, 0.02}, 0.42, 0.45, 162, 275));
}

// Distance in glyph units from p to the strokes of `c`; infinity for a glyph without any.
double glyph_distance(char c, Point p) {
  auto seg = [&](double u0, double v0, double u1, double v1) {
    return segment_distance(p, {u0, v0}, {u1, v1});
  };
  switch (c) {
    case '0': {
      const double ax = std::abs(p.u) - 0.01, ay = std::abs(p.v) - 0.16;
      return std::abs(std::hypot(std::max(ax, 0.0), std::max(ay, 0.0)) +
                      std::min(std::max(ax, ay), 0.0) - 0.27);
    }
    case '1':
      return std::min(seg(0.05, -0.43, 0.05, 0.43), seg(0.05, -0.43, -0.20, -0.23));
    case '2':
      return std::min({arc_distance(p, {0, -0.2}, 0.27, 0.23, 200, 385),
                       seg(0.24, -0.1, -0.28, 0.43), seg(-0.28, 0.43, 0.29, 0.43)});
    case '3':
      return std::min(arc_distance(p, {-0.02, -0.22}, 0.26, 0.21, 215, 455),
                      arc_distance(p, {-0.02, 0.2}, 0.28, 0.23, -95, 145));
    case '4':
      return std::min({seg(0.14, -0.43, -0.31, 0.14), seg(-0.31, 0.14, 0.31, 0.14),
                       seg(0.14, -0.43, 0.14, 0.43)});
    case '5':
      return std::min({seg(0.24, -0.43, -0.22, -0.43), seg(-0.22, -0.43, -0.25, -0.04),
                       arc_distance(p, {-0.01, 0.17}, 0.28, 0.26, -135, 145)});
    case '6':
      return glyph6(p);
    case '7':
      return std::min(seg(-0.28, -0.43, 0.28, -0.43), seg(0.28, -0.43, -0.08, 0.43));
    case '8':
      return std::min(arc_distance(p, {0, -0.22}, 0.23, 0.21, 0, 360),
                      arc_distance(p, {0, 0.2}, 0.27, 0.23, 0, 360));
    case '9':
      return glyph6({-p.u, -p.v});
    case '+':
      return std::min(seg(-0.25, 0, 0.25, 0), seg(0, -0.25, 0, 0.25));
    default:
      return std::numeric_limits<double>::infinity();
  }
}

std::uint8_t channel_at(const RgbaImage& img, std::int64_t x, std::int64_t y, int c) {
  return img.rgba[4 * (static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * img.width) + c];
}

// The full-bleed icon shaped into a rounded tile with a soft shadow below it.
RgbaImage shape_icon(const RgbaImage& base) {
  const double W = base.width, H = base.height;
  RgbaImage canvas{base.width, base.height, std::vector<std::uint8_t>(base.rgba.size(), 0)};
  const double ix = std::round(0.094 * W), iy = std::round(0.094 * H);
  const double iw = std::max(W - 2 * ix, 1.0), ih = std::max(H - 2 * iy, 1.0);
  const double rc = std::min({0.224 * std::min(iw, ih), iw / 2, ih / 2});
  const double sp = std::max(0.028 * W, 2.0);
  const double shadow_cy = H / 2 + std::max(0.014 * H, 1.0);
  const std::int64_t wmax = base.width - 1, hmax = base.height - 1;
  for (std::int64_t y = 0; y < base.height; ++y) {
    for (std::int64_t x = 0; x < base.width; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      const double d = rounded_box_distance(px, py, W / 2, H / 2, iw / 2, ih / 2, rc);
      if (d > -0.5) {
        const double ds = rounded_box_distance(px, py, W / 2, shadow_cy, iw / 2, ih / 2, rc);
        if (ds < sp) {
          const double f = 1 - std::clamp(std::max(ds, 0.0) / sp, 0.0, 1.0);
          const double a = 0.28 * f * f;
          if (a > 0.005) blend_pixel(canvas, x, y, Rgb{0, 0, 0}, a);
        }
      }
      const double c = std::clamp(0.5 - d, 0.0, 1.0);
      if (c <= 0) continue;
      const double u = std::clamp((px - ix) / iw, 0.0, 1.0) * (W - 1);
      const double v = std::clamp((py - iy) / ih, 0.0, 1.0) * (H - 1);
      const std::int64_t x0 = std::min<std::int64_t>(to_coord(std::floor(u)), wmax);
      const std::int64_t x1 = std::min<std::int64_t>(x0 + 1, wmax);
      const std::int64_t y0 = std::min<std::int64_t>(to_coord(std::floor(v)), hmax);
      const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, hmax);
      const double fx = u - static_cast<double>(x0), fy = v - static_cast<double>(y0);
      std::array<double, 4> s{};
      for (int ch = 0; ch < 4; ++ch) {
        s[ch] = (1 - fy) * ((1 - fx) * channel_at(base, x0, y0, ch) +
                            fx * channel_at(base, x1, y0, ch)) +
                fy * ((1 - fx) * channel_at(base, x0, y1, ch) + fx * channel_at(base, x1, y1, ch));
      }
      auto colour = [](double value) {
        return static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, std::round(value))));
      };
      blend_pixel(canvas, x, y, Rgb{colour(s[0]), colour(s[1]), colour(s[2])}, c * (s[3] / 255.0));
    }
  }
  return canvas;
}

std::uint8_t limit_channel(double v) {
  return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_chunk(std::vector<std::uint8_t>& out, std::string_view type,
               const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
  put_u32(out, static_cast<std::uint32_t>(crc));
}

RgbaImage from_icon(const config::Icon& icon) { return RgbaImage{icon.width, icon.height, icon.rgba}; }

}  // namespace

std::optional<RgbaImage> draw_badge(const RgbaImage& base, std::int64_t count) {
  if (!base.usable() || count <= 0) return std::nullopt;
  const double W = base.width, H = base.height;
  RgbaImage canvas = base.rgba[3] <= 200 ? base : shape_icon(base);

  const std::string text = badge_label(count, true);
  const std::size_t n = text.size();
  const double f = std::min(W, H);
  const double g = std::max(0.195 * f, 14.0);
  const double q = n == 1 ? g : (n == 2 ? 1.18 * g : 1.38 * g);
  const double e = std::max(0.025 * f, 2.0);
  const double cx = W - q - e, cy = e + g;
  const double so = std::max(0.018 * f, 1.5);
  const double ss = std::max(0.032 * f, 3.0);
  const std::int64_t wmax = base.width - 1, hmax = base.height - 1;

  for (std::int64_t y = std::max<std::int64_t>(0, to_coord(std::floor(cy - g - ss - 2)));
       y <= std::min<std::int64_t>(hmax, to_coord(std::ceil(cy + g + so + ss + 2))); ++y) {
    const double py = y + 0.5;
    const double t = std::clamp((py - (cy - g)) / (2 * g), 0.0, 1.0);
    const Rgb fill{limit_channel(245 - 27 * t), limit_channel(67 - 31 * t),
                   limit_channel(55 - 25 * t)};
    for (std::int64_t x = std::max<std::int64_t>(0, to_coord(std::floor(cx - q - ss - 2)));
         x <= std::min<std::int64_t>(wmax, to_coord(std::ceil(cx + q + ss + 2))); ++x) {
      const double px = x + 0.5;
      const double ds = rounded_box_distance(px, py, cx, cy + so, q, g, g);
      if (ds < ss) {
        const double k = 1 - std::clamp(ds / ss, 0.0, 1.0);
        const double a = 0.34 * k * k;
        if (a > 0.005) blend_pixel(canvas, x, y, Rgb{0, 0, 0}, a);
      }
      const double d = rounded_box_distance(px, py, cx, cy, q, g, g);
      if (d <= 1) blend_pixel(canvas, x, y, fill, std::clamp(0.5 - d, 0.0, 1.0));
    }
  }

  const double o = g * (n == 1 ? 1.18 : (n == 2 ? 1.06 : 0.9));
  const double hw = std::max(0.088 * o, 1.2);
  const double gap = 0.08 * o;
  auto advance_of = [o](char c) { return o * (c == '1' ? 0.5 : (c == '+' ? 0.62 : 0.68)); };
  double total = gap * static_cast<double>(n - 1);
  for (char c : text) total += advance_of(c);
  double left = cx - total / 2;
  for (char c : text) {
    const double adv = advance_of(c);
    const double gx = left + adv / 2;
    const double reach = 0.55 * o + 2 + hw;
    for (std::int64_t y = std::max<std::int64_t>(0, to_coord(std::floor(cy - reach)));
         y <= std::min<std::int64_t>(hmax, to_coord(std::ceil(cy + reach))); ++y) {
      for (std::int64_t x = std::max<std::int64_t>(0, to_coord(std::floor(gx - reach)));
           x <= std::min<std::int64_t>(wmax, to_coord(std::ceil(gx + reach))); ++x) {
        const double D = glyph_distance(c, {(x + 0.5 - gx) / o, (y + 0.5 - cy) / o});
        const double k = D * o - hw;
        if (k <= 1) blend_pixel(canvas, x, y, Rgb{255, 255, 255}, std::clamp(0.5 - k, 0.0, 1.0));
      }
    }
    left += adv + gap;
  }
  return canvas;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image) {
  std::vector<std::uint8_t> raw;
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  raw.reserve((row + 1) * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), image.rgba.begin() + static_cast<std::ptrdiff_t>(y * row),
               image.rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 1) !=
      Z_OK) {
    return Error::message("png compression failed");
  }
  packed.resize(packed_size);

  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, image.width);
  put_u32(ihdr, image.height);
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(png, "IHDR", ihdr);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

const RgbaImage& default_window_image() {
  static const RgbaImage image = from_icon(config::default_window_icon());
  return image;
}

const RgbaImage& dock_base_image() {
  // The window icon's artwork, each pixel enlarged to a block: a square tile with opaque
  // corners, so the dock shapes it.
  static const RgbaImage image = [] {
    const RgbaImage& small = default_window_image();
    constexpr std::uint32_t kSide = 512;
    RgbaImage big{kSide, kSide, std::vector<std::uint8_t>(std::size_t{kSide} * kSide * 4)};
    if (!small.usable()) return RgbaImage{};
    for (std::uint32_t y = 0; y < kSide; ++y) {
      const std::uint32_t sy = y * small.height / kSide;
      for (std::uint32_t x = 0; x < kSide; ++x) {
        const std::uint32_t sx = x * small.width / kSide;
        for (int c = 0; c < 4; ++c) {
          big.rgba[4 * (x + std::size_t{y} * kSide) + c] =
              small.rgba[4 * (sx + std::size_t{sy} * small.width) + c];
        }
      }
    }
    return big;
  }();
  return image;
}

}  // namespace corvane::app
