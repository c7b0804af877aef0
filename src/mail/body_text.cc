#include "mail/body_text.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <glib.h>
#include <gmime/gmime.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/ascii.h"
#include "core/unicode.h"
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

constexpr std::array<uint16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void append_windows1252(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0xA0) {
    append_utf8(out, kWindows1252High[c - 0x80]);
  } else {
    append_utf8(out, c);
  }
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  uint32_t min = 0;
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
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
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
  std::string buffer(bytes.size() * 2 + 64, '\0');
  gchar* in = const_cast<gchar*>(bytes.data());
  gsize in_left = bytes.size();
  while (true) {
    gchar* out_ptr = buffer.data();
    gsize out_left = buffer.size();
    gsize result = g_iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &out_ptr, &out_left);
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
    g_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (in_left == 0) break;
  }
  g_iconv_close(cd);
  if (!unicode::is_valid_utf8(out)) return utf8_or_windows1252(out);
  return out;
}

struct Entity {
  std::string_view name;
  std::string_view text;
};

constexpr Entity kEntities[] = {
#include "mail/html_entities.inc"
};
constexpr size_t kMaxEntityName = 32;

const Entity* find_entity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return it;
}

bool is_ascii_alnum(char c) { return g_ascii_isalnum(c) != 0; }

// Decodes the character reference starting at html[pos] == '&'. Returns the bytes consumed
// (0 when it is not a reference, so the '&' stays as written). Looks no further than the
// longest reference name, so a document full of "&" costs linear time.
size_t decode_reference(std::string_view html, size_t pos, std::string& out) {
  size_t i = pos + 1;
  if (i < html.size() && html[i] == '#') {
    ++i;
    bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
    if (hex) ++i;
    size_t digits_start = i;
    uint32_t cp = 0;
    for (; i < html.size(); ++i) {
      int v = hex ? g_ascii_xdigit_value(html[i]) : g_ascii_digit_value(html[i]);
      if (v < 0) break;
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    if (i == digits_start) return 0;
    if (i < html.size() && html[i] == ';') ++i;
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x80 && cp <= 0x9F) cp = kWindows1252High[cp - 0x80];
    append_utf8(out, cp);
    return i - pos;
  }
  size_t end = i;
  while (end < html.size() && end - i < kMaxEntityName && is_ascii_alnum(html[end])) ++end;
  if (end == i) return 0;
  if (end < html.size() && html[end] == ';') {
    std::string name(html.substr(i, end - i + 1));
    if (const Entity* e = find_entity(name)) {
      out += e->text;
      return end + 1 - pos;
    }
  }
  // Legacy names are recognised without ";", the longest one that matches.
  for (size_t len = end - i; len > 0; --len) {
    if (const Entity* e = find_entity(html.substr(i, len))) {
      out += e->text;
      return len + 1;
    }
  }
  return 0;
}

bool is_html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  size_t end = 0;  // after '>'; 0 when the tag is not closed before the end of the input
};

// The tag starting at html[pos] == '<' (followed by a letter or '/').
Tag read_tag(std::string_view html, size_t pos) {
  Tag tag;
  size_t i = pos + 1;
  if (html[i] == '/') {
    tag.closing = true;
    ++i;
  }
  size_t start = i;
  while (i < html.size() && (is_ascii_alnum(html[i]) || html[i] == '-' || html[i] == ':')) ++i;
  tag.name = ascii::lower(html.substr(start, i - start));
  bool after_equals = false;
  for (; i < html.size(); ++i) {
    char c = html[i];
    if (c == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (after_equals && (c == '"' || c == '\'')) {
      size_t close = html.find(c, i + 1);
      if (close == std::string_view::npos) return tag;
      i = close;
      after_equals = false;
      continue;
    }
    if (c == '=') {
      after_equals = true;
    } else if (!is_html_space(c)) {
      after_equals = false;
    }
  }
  return tag;
}

bool one_of(const std::string& name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

bool is_head_element(const std::string& name) {
  return one_of(name, {"html", "head", "title", "meta", "link", "style", "script", "base",
                       "noscript", "template", "basefont", "bgsound"});
}

bool is_block_element(const std::string& name) {
  if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') return true;
  return one_of(name, {"div", "p", "li", "tr", "table", "blockquote", "hr", "ul", "ol", "dl",
                       "dt", "dd", "pre", "section", "article", "header", "footer", "nav",
                       "aside", "address", "center", "form", "fieldset", "figure", "main",
                       "caption", "body"});
}

// Finds "</name" (ASCII case-insensitive) at or after a position. Positions asked for only
// grow, so a remembered answer serves later questions and each search covers new text only.
class ClosingFinder {
 public:
  ClosingFinder(std::string_view html, std::string needle) : html_(html), needle_(std::move(needle)) {}

  size_t find(size_t from) {
    if (searched_ && (found_ == std::string_view::npos || found_ >= from)) return found_;
    searched_ = true;
    found_ = std::string_view::npos;
    for (size_t at = html_.find('<', from); at != std::string_view::npos;
         at = html_.find('<', at + 1)) {
      if (html_.size() - at >= needle_.size() &&
          g_ascii_strncasecmp(html_.data() + at, needle_.c_str(), needle_.size()) == 0) {
        found_ = at;
        break;
      }
    }
    return found_;
  }

 private:
  std::string_view html_;
  std::string needle_;
  bool searched_ = false;
  size_t found_ = std::string_view::npos;
};

// Where body content begins at or after a position: the first tag that cannot stand in a
// head. Same memory as ClosingFinder.
class BodyStartFinder {
 public:
  explicit BodyStartFinder(std::string_view html) : html_(html) {}

  size_t find(size_t from) {
    if (searched_ && (found_ == std::string_view::npos || found_ >= from)) return found_;
    searched_ = true;
    found_ = std::string_view::npos;
    for (size_t at = html_.find('<', from); at != std::string_view::npos;
         at = html_.find('<', at + 1)) {
      if (at + 1 >= html_.size() || !g_ascii_isalpha(html_[at + 1])) continue;
      size_t end = at + 1;
      while (end < html_.size() && end - at <= 16 && is_ascii_alnum(html_[end])) ++end;
      std::string name = ascii::lower(html_.substr(at + 1, end - at - 1));
      if (!is_head_element(name)) {
        found_ = at;
        break;
      }
    }
    return found_;
  }

 private:
  std::string_view html_;
  bool searched_ = false;
  size_t found_ = std::string_view::npos;
};

class TextWriter {
 public:
  std::string out;

  void space() { pending_space_ = true; }
  void put(char c) {
    if (pending_space_ && !out.empty() && out.back() != '\n') out.push_back(' ');
    pending_space_ = false;
    out.push_back(c);
  }
  void put_reference_start() {
    if (pending_space_ && !out.empty() && out.back() != '\n') out.push_back(' ');
    pending_space_ = false;
  }
  void line_break() {
    out.push_back('\n');
    pending_space_ = false;
  }
  void end_line() {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    pending_space_ = false;
  }

 private:
  bool pending_space_ = false;
};

}  // namespace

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
  while (!label.empty() && (is_html_space(label.back()) || label.back() == '"')) label.pop_back();
  size_t first = label.find_first_not_of(" \t\"");
  label.erase(0, first == std::string::npos ? label.size() : first);
  // Text labelled us-ascii that carries 8-bit bytes was mislabelled: read it like text
  // without a label (UTF-8 when it is valid, else windows-1252).
  const bool ascii = label == "us-ascii" || label == "ascii" || label == "ansi_x3.4-1968" ||
                     label == "us" || label == "iso646-us" || label == "csascii";
  if (label.empty() || ascii || is_utf8_label(label)) return utf8_or_windows1252(bytes);
  if (is_windows1252_label(label)) return windows1252_to_utf8(bytes);
  if (auto converted = convert_with_iconv(bytes, label)) return std::move(*converted);
  return utf8_or_windows1252(bytes);
}

std::string html_meta_charset(std::string_view html) {
  std::string_view head = html.substr(0, 4096);
  std::string lower = ascii::lower(head);
  for (size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
    size_t end = lower.find('>', at);
    if (end == std::string::npos) end = lower.size();
    size_t key = lower.find("charset", at);
    if (key == std::string::npos || key > end) continue;
    size_t i = key + 7;
    while (i < end && is_html_space(lower[i])) ++i;
    if (i >= end || lower[i] != '=') continue;
    ++i;
    while (i < end && (is_html_space(lower[i]) || lower[i] == '"' || lower[i] == '\'')) ++i;
    size_t start = i;
    while (i < end && (is_ascii_alnum(lower[i]) || lower[i] == '-' || lower[i] == '_' ||
                       lower[i] == '.' || lower[i] == ':')) {
      ++i;
    }
    if (i > start) return lower.substr(start, i - start);
  }
  return "";
}

std::string html_to_text(std::string_view html) {
  TextWriter w;
  w.out.reserve(html.size() / 2);
  BodyStartFinder body_start(html);
  ClosingFinder style_end(html, "</style");
  ClosingFinder script_end(html, "</script");
  ClosingFinder title_end(html, "</title");
  bool in_head = false;
  // Skips the raw text of a style, script or title element; without its closing tag the
  // skip ends where body content begins.
  auto skip_raw_text = [&](size_t from, ClosingFinder& closing) -> size_t {
    size_t at = closing.find(from);
    if (at != std::string_view::npos) return at;
    at = body_start.find(from);
    return at == std::string_view::npos ? html.size() : at;
  };
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<' && i + 1 < html.size()) {
      char next = html[i + 1];
      if (next == '!' || next == '?') {
        if (html.compare(i, 4, "<!--") == 0) {
          size_t end = html.find("-->", i + 4);
          i = end == std::string_view::npos ? html.size() : end + 3;
        } else {
          size_t end = html.find('>', i + 2);
          i = end == std::string_view::npos ? html.size() : end + 1;
        }
        continue;
      }
      if (g_ascii_isalpha(next) || next == '/') {
        Tag tag = read_tag(html, i);
        if (tag.end == 0) break;  // a tag left open hides the rest
        i = tag.end;
        const std::string& name = tag.name;
        if (in_head && !tag.closing && !is_head_element(name)) in_head = false;
        if (name == "head") {
          in_head = !tag.closing;
          continue;
        }
        if (!tag.closing && (name == "style" || name == "script" || name == "title")) {
          ClosingFinder& closing =
              name == "style" ? style_end : name == "script" ? script_end : title_end;
          i = skip_raw_text(i, closing);
          continue;
        }
        if (in_head) continue;
        if (name == "br" || (tag.closing && name == "p")) {
          w.line_break();
        } else if (is_block_element(name)) {
          w.end_line();
        } else if (name == "td" || name == "th") {
          w.space();
        }
        continue;
      }
    }
    // Text cannot stand in a head: it ends one that was never closed.
    if (in_head && !is_html_space(c)) in_head = false;
    if (is_html_space(c)) {
      w.space();
      ++i;
      continue;
    }
    if (c == '&') {
      w.put_reference_start();
      size_t used = decode_reference(html, i, w.out);
      if (used > 0) {
        i += used;
        continue;
      }
    }
    w.put(c);
    ++i;
  }
  return std::move(w.out);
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
