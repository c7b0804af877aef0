#include "mail/body_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <glib.h>
#include <gmime/gmime.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "mail/gmime_init.h"

namespace corvane::mail {
namespace {

void append_utf8(std::string& out, uint32_t cp) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(cp), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<size_t>(len));
}

bool is_valid_utf8(std::string_view bytes) {
  return g_utf8_validate_len(bytes.data(), bytes.size(), nullptr);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return out;
}

bool names_utf8(std::string_view charset) {
  std::string lower = ascii_lower(charset);
  return lower == "utf-8" || lower == "utf8" || lower == "us-ascii" || lower == "ascii";
}

// Converts with iconv; nothing when the charset is unknown or a byte does not convert.
std::optional<std::string> convert_with_iconv(std::string_view bytes, std::string_view charset) {
  std::string name(charset);
  ensure_gmime();  // the charset alias table
  const char* iconv_name = g_mime_charset_iconv_name(name.c_str());
  gsize read = 0;
  gsize written = 0;
  GError* error = nullptr;
  gchar* out = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", iconv_name,
                         &read, &written, &error);
  if (error != nullptr) g_error_free(error);
  if (out == nullptr) return std::nullopt;
  std::string result(out, written);
  g_free(out);
  if (read != bytes.size() || !is_valid_utf8(result)) return std::nullopt;
  return result;
}

struct Entity {
  std::string_view name;
  uint32_t code_point;
};

constexpr std::array<Entity, 44> kEntities{{
    {"amp", '&'},       {"lt", '<'},         {"gt", '>'},         {"quot", '"'},
    {"apos", '\''},     {"nbsp", 0xA0},      {"copy", 0xA9},      {"reg", 0xAE},
    {"euro", 0x20AC},   {"auml", 0xE4},      {"ouml", 0xF6},      {"uuml", 0xFC},
    {"Auml", 0xC4},     {"Ouml", 0xD6},      {"Uuml", 0xDC},      {"szlig", 0xDF},
    {"eacute", 0xE9},   {"egrave", 0xE8},    {"agrave", 0xE0},    {"aacute", 0xE1},
    {"Eacute", 0xC9},   {"ccedil", 0xE7},    {"ntilde", 0xF1},    {"oslash", 0xF8},
    {"aring", 0xE5},    {"hellip", 0x2026},  {"ndash", 0x2013},   {"mdash", 0x2014},
    {"laquo", 0xAB},    {"raquo", 0xBB},     {"bdquo", 0x201E},   {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"lsquo", 0x2018},   {"rsquo", 0x2019},   {"sbquo", 0x201A},
    {"trade", 0x2122},  {"deg", 0xB0},       {"middot", 0xB7},    {"bull", 0x2022},
    {"sect", 0xA7},     {"para", 0xB6},      {"shy", 0xAD},       {"times", 0xD7},
}};

// Decodes the character reference starting at html[pos] == '&'. Returns the bytes consumed
// (0 when it is not a reference we know, so the '&' stays as written).
size_t decode_reference(std::string_view html, size_t pos, std::string& out) {
  size_t semi = html.find(';', pos + 1);
  if (semi == std::string_view::npos || semi - pos > 12) return 0;
  std::string_view body = html.substr(pos + 1, semi - pos - 1);
  if (body.size() >= 2 && body[0] == '#') {
    bool hex = body[1] == 'x' || body[1] == 'X';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    uint32_t cp = 0;
    for (char c : digits) {
      int v = hex ? g_ascii_xdigit_value(c) : g_ascii_digit_value(c);
      if (v < 0 || cp > 0x10FFFF) return 0;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    append_utf8(out, cp);
    return semi - pos + 1;
  }
  for (const Entity& e : kEntities) {
    if (e.name == body) {
      append_utf8(out, e.code_point);
      return semi - pos + 1;
    }
  }
  return 0;
}

bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The lower-case tag name of the tag text between '<' and '>' and whether it closes.
std::pair<std::string, bool> tag_name(std::string_view tag) {
  size_t i = 0;
  bool closing = false;
  if (i < tag.size() && tag[i] == '/') {
    closing = true;
    ++i;
  }
  size_t start = i;
  while (i < tag.size() && (g_ascii_isalnum(tag[i]) || tag[i] == '-')) ++i;
  return {ascii_lower(tag.substr(start, i - start)), closing};
}

// Position just past the closing tag of `name` (ASCII case-insensitive), or the end.
size_t skip_element(std::string_view html, size_t from, const std::string& name) {
  std::string closing = "</" + name;
  for (size_t at = html.find('<', from); at != std::string_view::npos;
       at = html.find('<', at + 1)) {
    if (html.size() - at >= closing.size() &&
        g_ascii_strncasecmp(html.data() + at, closing.c_str(), closing.size()) == 0) {
      size_t end = html.find('>', at);
      return end == std::string_view::npos ? html.size() : end + 1;
    }
  }
  return html.size();
}

}  // namespace

std::string windows1252_to_utf8(std::string_view bytes) {
  static constexpr std::array<uint16_t, 32> kHigh{
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0xA0) {
      append_utf8(out, kHigh[c - 0x80]);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
  if (!charset.empty() && !names_utf8(charset)) {
    if (auto converted = convert_with_iconv(bytes, charset)) return std::move(*converted);
  }
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return windows1252_to_utf8(bytes);
}

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  bool pending_space = false;
  auto emit_break = [&] {
    out.push_back('\n');
    pending_space = false;
  };
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      size_t end = html.find('>', i + 1);
      if (end == std::string_view::npos) break;  // an unclosed tag hides the rest
      auto [name, closing] = tag_name(html.substr(i + 1, end - i - 1));
      i = end + 1;
      if (!closing && (name == "head" || name == "style" || name == "script")) {
        i = skip_element(html, i, name);
      } else if (name == "br" || (closing && name == "p")) {
        emit_break();
      }
      continue;
    }
    if (is_html_space(c)) {
      pending_space = true;
      ++i;
      continue;
    }
    if (pending_space && !out.empty() && out.back() != '\n') out.push_back(' ');
    pending_space = false;
    if (c == '&') {
      size_t used = decode_reference(html, i, out);
      if (used > 0) {
        i += used;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string text_to_html_body(std::string_view text) {
  std::string out = "<html><body>";
  out.reserve(text.size() + 32);
  for (char c : text) {
    if (c == '\n') {
      out += "<br/>";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  out += "</body></html>";
  return out;
}

std::string make_snippet(std::string_view text_body, std::string_view html_body) {
  std::string source;
  if (!text_body.empty()) {
    source.assign(text_body);
  } else {
    bool in_tag = false;
    for (char c : html_body) {
      if (in_tag) {
        if (c == '>') in_tag = false;
      } else if (c == '<') {
        in_tag = true;
        source.push_back(' ');
      } else if (c != '>') {
        source.push_back(c);
      }
    }
  }
  constexpr int kMaxChars = 160;
  std::string out;
  int chars = 0;
  bool pending_space = false;
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(source.data());
  const auto length = static_cast<int32_t>(source.size());
  while (i < length && chars < kMaxChars) {
    int32_t start = i;
    UChar32 cp;
    U8_NEXT(bytes, i, length, cp);
    if (cp >= 0 && u_isUWhiteSpace(cp)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) {
      out.push_back(' ');
      if (++chars == kMaxChars) break;
    }
    pending_space = false;
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(source, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    ++chars;
  }
  return out;
}

}  // namespace corvane::mail
