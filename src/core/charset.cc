/*
 * Turns bytes of a declared, unknown or wrongly declared charset into UTF-8. decode_to_utf8 cleans
 * the label and then picks a route: windows-1252 by table, a UTF-8 pass that repairs stray bytes,
 * or iconv for other charsets. Windows-1252 is the common fallback because it gives a code point
 * for each of the 256 byte values, so a byte that fits nowhere else still yields a character. Each
 * iconv conversion opens and closes its own descriptor, so calls share no conversion state.
 */
#include "core/charset.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <glib.h>
#include <gmime/gmime.h>

#include "core/ascii.h"
#include "core/gmime_init.h"
#include "core/unicode.h"

namespace corvane::charset {
namespace {

constexpr std::array<uint16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void append_windows1252(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else {
    ascii::append_utf8(out, windows1252_code_point(c));
  }
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t min = 0;
  // 0xC0, 0xC1 and 0xF5 upwards are left out: they could only start overlong forms or values above
  // U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // The mask keeps the lead byte's payload, 0x0F for n = 3: E2 82 AC gives 0x2, then 0x82, then
  // 0x20AC.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  // The byte pattern alone cannot rule these out: E0 80 80 has the right shape but decodes to 0,
  // below the 0x800 where three-byte forms begin.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool is_utf8_label(const std::string& label) {
  return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8" ||
         label == "x-unicode20utf8" || label == "x-unknown" || label == "unknown-8bit";
}

// The labels that the WHATWG Encoding Standard maps to windows-1252.
bool is_windows1252_label(const std::string& label) {
  static constexpr std::array<std::string_view, 17> kLabels = {
      "ansi_x3.4-1968", "ascii",      "cp1252",     "cp819",   "csisolatin1", "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1",  "iso88591", "iso_8859-1",
      "iso_8859-1:1987", "l1",        "latin1",     "us-ascii", "windows-1252", "x-cp1252"};
  return std::find(kLabels.begin(), kLabels.end(), label) != kLabels.end();
}

// Converts with iconv; a byte that does not convert is read as windows-1252 and skipped.
// Nothing when iconv does not know the charset.
std::optional<std::string> convert_with_iconv(std::string_view bytes, const std::string& label) {
  ensure_gmime();  // the charset alias table
  GIConv cd = g_iconv_open("UTF-8", g_mime_charset_iconv_name(label.c_str()));
  if (cd == reinterpret_cast<GIConv>(-1)) return std::nullopt;
  std::string out;
  // The size does not limit the result, since the loop empties the buffer after each call. The
  // extra 64 bytes leave room for at least one character, so a call that stops with E2BIG has
  // still made progress.
  std::string buffer(bytes.size() * 2 + 64, '\0');
  gchar* in = const_cast<gchar*>(bytes.data());
  gsize in_left = bytes.size();
  while (true) {
    gchar* out_ptr = buffer.data();
    gsize out_left = buffer.size();
    gsize result = g_iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &out_ptr, &out_left);
    // Comes before the error check because iconv also leaves output behind when it stops early; in
    // and in_left have then moved past what it converted.
    out.append(buffer.data(), buffer.size() - out_left);
    if (result != static_cast<gsize>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    if (errno == E2BIG) continue;
    if (in_left == 0) break;
    // EILSEQ or EINVAL (a truncated sequence at the end): keep the byte, carry on.
    append_windows1252(out, static_cast<unsigned char>(*in));
    ++in;
    --in_left;
    // Returns the descriptor to its initial state before the bytes after the skipped one are read.
    g_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (in_left == 0) break;
  }
  g_iconv_close(cd);
  if (!unicode::is_valid_utf8(out)) return utf8_or_windows1252(out);
  return out;
}

bool is_label_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

}  // namespace

char32_t windows1252_code_point(unsigned char byte) {
  // 0x93 takes entry 19, U+201C; outside 0x80 to 0x9F the code point equals the byte.
  if (byte >= 0x80 && byte < 0xA0) return kWindows1252High[byte - 0x80];
  return byte;
}

std::string windows1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) append_windows1252(out, c);
  return out;
}

std::string utf8_or_windows1252(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  size_t i = 0;
  while (i < bytes.size()) {
    // For C3 A9 E9 the first two bytes are copied unchanged; E9 announces three bytes but only one
    // is left, so it becomes U+00E9.
    size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      append_windows1252(out, static_cast<unsigned char>(bytes[i]));
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  std::string label = ascii::lower(charset);
  while (!label.empty() && (is_label_space(label.back()) || label.back() == '"')) label.pop_back();
  size_t first = label.find_first_not_of(" \t\"");
  label.erase(0, first == std::string::npos ? label.size() : first);
  // Text labelled us-ascii that carries 8-bit bytes was mislabelled: read it like text
  // without a label (UTF-8 when it is valid, else windows-1252).
  const bool ascii = label == "us-ascii" || label == "ascii" || label == "ansi_x3.4-1968" ||
                     label == "us" || label == "iso646-us" || label == "csascii";
  // Must precede the windows-1252 test, whose list also holds ASCII labels and would misread valid
  // UTF-8 under them.
  if (label.empty() || ascii || is_utf8_label(label)) return utf8_or_windows1252(bytes);
  if (is_windows1252_label(label)) return windows1252_to_utf8(bytes);
  if (auto converted = convert_with_iconv(bytes, label)) return std::move(*converted);
  return utf8_or_windows1252(bytes);
}

}  // namespace corvane::charset
