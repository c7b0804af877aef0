#include "core/unicode.h"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace corvane::unicode {
namespace {

// Offsets into the text; ICU's own lengths are int32_t, so they are only used on
// windows of a few bytes or on pieces below 2 GiB.
using Index = std::int64_t;

constexpr std::size_t kLowerPiece = std::size_t{1} << 30;

void append_lower(std::string_view piece, std::string& out) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(piece.data(), static_cast<std::int32_t>(piece.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
}

// Decodes the scalar at `i`, advancing `i`; a negative result marks an ill-formed
// sequence (advanced past its maximal subpart).
UChar32 next(std::string_view text, Index& i) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const Index length = static_cast<Index>(text.size());
  UChar32 c = s[i++];
  if (c < 0x80) return c;
  // U8_NEXT wants int32_t offsets; decode from a window that starts at the lead byte.
  const std::int32_t window = static_cast<std::int32_t>(std::min<Index>(length - (i - 1), 4));
  std::int32_t j = 0;
  U8_NEXT(s + (i - 1), j, window, c);
  i += j - 1;
  return c;
}

bool has_property(char32_t c, UProperty property) {
  if (c > 0x10FFFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), property) != 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  Index i = 0;
  while (i < static_cast<Index>(text.size())) {
    if (next(text, i) < 0) return false;
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) {
  Index start = 0;
  const Index length = static_cast<Index>(text.size());
  while (start < length) {
    Index after = start;
    const UChar32 c = next(text, after);
    if (c < 0 || !has_property(static_cast<char32_t>(c), UCHAR_WHITE_SPACE)) break;
    start = after;
  }
  // Walk forward from `start`, remembering where the last non-space unit ended; the
  // forward walk keeps the same unit boundaries as counting and cutting.
  Index end = start;
  Index i = start;
  while (i < length) {
    const UChar32 c = next(text, i);
    if (c < 0 || !has_property(static_cast<char32_t>(c), UCHAR_WHITE_SPACE)) end = i;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Pieces end before a continuation byte, so no sequence is split between two.
    std::size_t cut = std::min(text.size(), kLowerPiece);
    while (cut < text.size() && cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xc0) == 0x80) {
      --cut;
    }
    if (cut == 0) cut = std::min(text.size(), kLowerPiece);
    append_lower(text.substr(0, cut), out);
    text.remove_prefix(cut);
  }
  return out;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t cut = std::min(text.size(), kLowerPiece);
    while (cut < text.size() && cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xc0) == 0x80) {
      --cut;
    }
    if (cut == 0) cut = std::min(text.size(), kLowerPiece);
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(cut))).toUTF8String(out);
    text.remove_prefix(cut);
  }
  return out;
}

bool is_whitespace(char32_t c) { return has_property(c, UCHAR_WHITE_SPACE); }
bool is_uppercase(char32_t c) { return has_property(c, UCHAR_UPPERCASE); }
bool is_lowercase(char32_t c) { return has_property(c, UCHAR_LOWERCASE); }
bool is_alphabetic(char32_t c) { return has_property(c, UCHAR_ALPHABETIC); }

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  Index i = 0;
  while (i < static_cast<Index>(text.size())) {
    next(text, i);
    ++count;
  }
  return count;
}

std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) {
  Index i = 0;
  for (std::size_t n = 0; n < max_scalars && i < static_cast<Index>(text.size()); ++n) {
    next(text, i);
  }
  return text.substr(0, static_cast<std::size_t>(i));
}

}  // namespace corvane::unicode
