// The badge drawings: the label rule, pixel compositing, the tray disc with its bitmap
// digits and the dock pill with its stroked digits, each compared byte for byte with a
// second drawing of the same rules (tests/data/badge_oracle.py), plus hand-worked pixels.
#include "app/badge_image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/dock_image.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using shell::RgbaImage;

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  RgbaImage img{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.rgba.insert(img.rgba.end(), px.begin(), px.end());
  return img;
}

std::array<std::uint8_t, 4> pixel(const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = 4 * (x + std::size_t{y} * img.width);
  return {img.rgba[at], img.rgba[at + 1], img.rgba[at + 2], img.rgba[at + 3]};
}

// The oracle's drawing of `kind` ("tray" or "dock") for `base` and `count`.
RgbaImage oracle(const std::string& kind, const RgbaImage& base, std::int64_t count) {
  testing::TempDir dir;
  const std::string in = (dir / "base.rgba").string(), out = (dir / "out.rgba").string();
  {
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(base.rgba.data()), static_cast<std::streamsize>(base.rgba.size()));
  }
  testing::ProgramOutput run = testing::run_program(
      {"/usr/bin/python3", std::string(CORVANE_TEST_DATA_DIR) + "/badge_oracle.py", kind,
       std::to_string(base.width), std::to_string(base.height), std::to_string(count), in, out});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::ifstream f(out, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return RgbaImage{base.width, base.height, std::move(bytes)};
}

// The differing pixels, for a readable failure.
std::string diff(const RgbaImage& got, const RgbaImage& want) {
  if (got.rgba.size() != want.rgba.size()) return "sizes differ";
  std::string out;
  int shown = 0, total = 0;
  for (std::uint32_t y = 0; y < got.height; ++y) {
    for (std::uint32_t x = 0; x < got.width; ++x) {
      if (pixel(got, x, y) == pixel(want, x, y)) continue;
      ++total;
      if (shown++ < 5) {
        auto g = pixel(got, x, y), w = pixel(want, x, y);
        out += "(" + std::to_string(x) + "," + std::to_string(y) + ") got " + std::to_string(g[0]) +
               "," + std::to_string(g[1]) + "," + std::to_string(g[2]) + "," + std::to_string(g[3]) +
               " want " + std::to_string(w[0]) + "," + std::to_string(w[1]) + "," +
               std::to_string(w[2]) + "," + std::to_string(w[3]) + "; ";
      }
    }
  }
  return std::to_string(total) + " pixels differ: " + out;
}

TEST(BadgeImage, LabelFollowsTheWidthRule) {
  struct Case {
    std::int64_t count;
    bool wide;
    std::string want;
  } cases[] = {{0, false, "0"},   {1, false, "1"},    {9, false, "9"},      {10, false, "9+"},
               {12, false, "9+"}, {1234, false, "9+"}, {9, true, "9"},      {10, true, "10"},
               {99, true, "99"},  {100, true, "99+"}, {150, true, "99+"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.wide ? " wide" : " narrow"));
    EXPECT_EQ(badge_label(c.count, c.wide), c.want);
  }
}

TEST(BadgeImage, BlendPixelComposesStraightAlpha) {
  using Px = std::array<std::uint8_t, 4>;
  struct Case {
    const char* name;
    Px base;
    Rgb colour;
    double coverage;
    std::int64_t x;
    Px want;
  } cases[] = {
      {"opaque over opaque", {1, 2, 3, 255}, {200, 100, 50}, 1.0, 0, {200, 100, 50, 255}},
      {"coverage above 1 counts as 1", {1, 2, 3, 255}, {200, 100, 50}, 7.0, 0, {200, 100, 50, 255}},
      {"quarter white over grey", {100, 100, 100, 255}, {255, 255, 255}, 0.25, 0, {138, 138, 138, 255}},
      {"half over transparent", {10, 20, 30, 0}, {200, 100, 50}, 0.5, 0, {200, 100, 50, 128}},
      {"quarter red over half alpha", {0, 0, 0, 128}, {255, 0, 0}, 0.25, 0, {101, 0, 0, 160}},
      {"nearly nothing clears", {10, 20, 30, 0}, {200, 100, 50}, 0.00005, 0, {0, 0, 0, 0}},
      {"coverage 0 untouched", {10, 20, 30, 40}, {200, 100, 50}, 0.0, 0, {10, 20, 30, 40}},
      {"negative coverage untouched", {10, 20, 30, 40}, {200, 100, 50}, -1.0, 0, {10, 20, 30, 40}},
      {"left of the image untouched", {10, 20, 30, 40}, {200, 100, 50}, 1.0, -1, {10, 20, 30, 40}},
      {"right of the image untouched", {10, 20, 30, 40}, {200, 100, 50}, 1.0, 1, {10, 20, 30, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage img = solid(1, 1, c.base);
    blend_pixel(img, c.x, 0, c.colour, c.coverage);
    EXPECT_EQ(pixel(img, 0, 0), c.want);
  }
}

// Reads the cells of a drawn label back: '#' where the cell's pixels are white, '.' where
// they are the disc's red.
std::vector<std::string> cells(const RgbaImage& img, int x0, int y0, int s, int cols, int rows) {
  std::vector<std::string> out;
  for (int i = 0; i < rows; ++i) {
    std::string row;
    for (int j = 0; j < cols; ++j) {
      auto p = pixel(img, x0 + j * s, y0 + i * s);
      auto q = pixel(img, x0 + j * s + s - 1, y0 + i * s + s - 1);
      using Px = std::array<std::uint8_t, 4>;
      if (p == Px{255, 255, 255, 255} && q == p) {
        row += '#';
      } else if (p == Px{220, 38, 38, 255} && q == p) {
        row += '.';
      } else {
        row += '?';
      }
    }
    out.push_back(row);
  }
  return out;
}

TEST(BadgeImage, TrayBadgeDrawsTheDigitsWhereTheGeometrySaysAndEqualsTheOracle) {
  const RgbaImage& icon = default_window_image();
  ASSERT_TRUE(icon.usable());
  ASSERT_EQ(icon.width, 32u);
  RgbaImage big = solid(64, 64, {30, 60, 200, 255});
  struct Case {
    std::string name;
    const RgbaImage* base;
    std::int64_t count;
    int x0, y0, s, cols;  // where the label's cells lie (worked out by hand)
    std::vector<std::string> want_cells;
  } cases[] = {
      // 32 x 32: disc radius 10.88, ring 1.44, centre 20.62; large font at scale 1.
      {"1 on 32", &icon, 1, 18, 17, 1, 5,
       {"..#..", ".##..", "#.#..", "..#..", "..#..", "..#..", "#####"}},
      {"9 on 32", &icon, 9, 18, 17, 1, 5,
       {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
      {"10 on 32 is 9+", &icon, 10, 15, 17, 1, 11,
       {".###.......", "#...#...#..", "#...#...#..", ".####.#####", "....#...#..", "...#....#..",
        ".##........"}},
      {"99 on 32 is 9+", &icon, 99, 15, 17, 1, 11,
       {".###.......", "#...#...#..", "#...#...#..", ".####.#####", "....#...#..", "...#....#..",
        ".##........"}},
      // 64 x 64: radius 21.76, ring 2.88, centre 41.74; wide, large font at scale 2.
      {"10 on 64", &big, 10, 31, 35, 2, 11,
       {"..#....###.", ".##...#...#", "#.#...#..##", "..#...#.#.#", "..#...##..#", "..#...#...#",
        "#####..###."}},
      {"99 on 64", &big, 99, 31, 35, 2, 11,
       {".###...###.", "#...#.#...#", "#...#.#...#", ".####..####", "....#.....#", "...#.....#.",
        ".##....##.."}},
      // Three characters take the small font: 99+ at scale 2.
      {"150 on 64 is 99+", &big, 150, 31, 37, 2, 11,
       {"###.###....", "#.#.#.#..#.", "###.###.###", "..#...#..#.", "###.###...."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RgbaImage img = *c.base;
    draw_tray_badge(img, c.count);
    EXPECT_EQ(cells(img, c.x0, c.y0, c.s, c.cols, static_cast<int>(c.want_cells.size())),
              c.want_cells);
    EXPECT_EQ(pixel(img, 0, 0), pixel(*c.base, 0, 0));  // far from the disc: untouched
    RgbaImage want = oracle("tray", *c.base, c.count);
    EXPECT_TRUE(img == want) << diff(img, want);
  }
}

TEST(BadgeImage, DockBadgeEqualsTheOracle) {
  // A full-bleed base (opaque corner) is shaped; one whose corner alpha is 200 is not.
  RgbaImage gradient{96, 96, {}};
  for (std::uint32_t y = 0; y < 96; ++y) {
    for (std::uint32_t x = 0; x < 96; ++x) {
      gradient.rgba.insert(gradient.rgba.end(), {static_cast<std::uint8_t>(x * 2),
                                                 static_cast<std::uint8_t>(y * 2), 180, 255});
    }
  }
  RgbaImage translucent = solid(80, 80, {20, 140, 90, 200});
  RgbaImage shaped_edge = solid(80, 80, {20, 140, 90, 201});
  struct Case {
    std::string name;
    const RgbaImage* base;
    std::int64_t count;
  } cases[] = {
      {"5 shaped", &gradient, 5},      {"42 shaped", &gradient, 42},
      {"123 is 99+", &gradient, 123},  {"every digit once", &gradient, 67},
      {"80 unshaped", &translucent, 80}, {"91 at alpha 201", &shaped_edge, 91},
      {"1 unshaped", &translucent, 1},   {"34 unshaped", &translucent, 34},
      {"20 unshaped", &translucent, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RgbaImage> img = draw_badge(*c.base, c.count);
    ASSERT_TRUE(img.has_value());
    RgbaImage want = oracle("dock", *c.base, c.count);
    EXPECT_TRUE(*img == want) << diff(*img, want);
  }
  // Unshaped: the corner keeps the base; shaped: the corner is outside the tile.
  EXPECT_EQ(pixel(*draw_badge(translucent, 3), 0, 79), pixel(translucent, 0, 79));
  EXPECT_EQ(pixel(*draw_badge(shaped_edge, 3), 0, 79)[3], 0);
}

TEST(BadgeImage, DockBadgeDrawsNothingForNoCountOrABrokenBase) {
  RgbaImage base = solid(8, 8, {1, 2, 3, 255});
  EXPECT_FALSE(draw_badge(base, 0).has_value());
  EXPECT_FALSE(draw_badge(base, -1).has_value());
  RgbaImage short_data = base;
  short_data.rgba.pop_back();
  EXPECT_FALSE(draw_badge(short_data, 3).has_value());
  EXPECT_FALSE(draw_badge(RgbaImage{}, 3).has_value());
}

TEST(BadgeImage, PngCarriesTheExactPixels) {
  RgbaImage img{3, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}};
  Result<std::vector<std::uint8_t>> png = encode_png(img);
  ASSERT_TRUE(png.ok());
  const std::vector<std::uint8_t>& b = *png;
  const std::vector<std::uint8_t> signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  ASSERT_GT(b.size(), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 8), signature);
  // Walk the chunks: lengths, types and CRCs.
  std::size_t at = 8;
  std::vector<std::string> types;
  std::vector<std::uint8_t> ihdr, idat;
  while (at + 12 <= b.size()) {
    const std::uint32_t len = (b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
    std::string type(b.begin() + at + 4, b.begin() + at + 8);
    std::vector<std::uint8_t> data(b.begin() + at + 8, b.begin() + at + 8 + len);
    const std::size_t c = at + 8 + len;
    const std::uint32_t crc = (b[c] << 24) | (b[c + 1] << 16) | (b[c + 2] << 8) | b[c + 3];
    EXPECT_EQ(crc, crc32(0, b.data() + at + 4, 4 + len)) << type;
    types.push_back(type);
    if (type == "IHDR") ihdr = data;
    if (type == "IDAT") idat = data;
    at = c + 4;
  }
  EXPECT_EQ(at, b.size());
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(ihdr, (std::vector<std::uint8_t>{0, 0, 0, 3, 0, 0, 0, 2, 8, 6, 0, 0, 0}));
  std::vector<std::uint8_t> raw(64);
  uLongf raw_len = raw.size();
  ASSERT_EQ(uncompress(raw.data(), &raw_len, idat.data(), idat.size()), Z_OK);
  raw.resize(raw_len);
  std::vector<std::uint8_t> want{0};
  want.insert(want.end(), img.rgba.begin(), img.rgba.begin() + 12);
  want.push_back(0);
  want.insert(want.end(), img.rgba.begin() + 12, img.rgba.end());
  EXPECT_EQ(raw, want);
}

}  // namespace
}  // namespace corvane::app
