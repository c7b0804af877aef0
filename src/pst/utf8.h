#include "core/ascii.h"
// Small UTF-8 helpers of the PST converters: stepping through scalar values (an
// ill-formed byte counts as one U+FFFD of length 1) and ASCII case folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::pst {

struct Utf8Step {
  char32_t c = 0;
  std::size_t length = 1;
};

inline Utf8Step utf8_step(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t n = 0;
  char32_t c = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4, c = lead & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  if (at + n > s.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) {
    return {0xFFFD, 1};
  }
  return {c, n};
}

inline bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && ascii::iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace corvane::pst
