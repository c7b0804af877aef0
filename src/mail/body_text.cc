/*
 * Converts message bodies between HTML and plain text in single forward passes that keep their
 * state in locals, so calls share nothing but the constant entity table. The HTML reader walks one
 * index over the input: tags go through a small tag scanner, references through a decoder, and
 * both steer a writer that holds whitespace back until the next visible character. Finders that
 * remember their last hit let it jump over style, script and title content without searching the
 * same bytes again. The text-to-HTML builder and its comparison function encode the same rules
 * twice and must change together.
 */
#include "mail/body_text.h"

#include <algorithm>
#include <initializer_list>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/ascii.h"
#include "core/charset.h"

namespace corvane::mail {
namespace {

struct Entity {
  std::string_view name;
  std::string_view text;
};

// The binary search in find_entity needs these entries sorted by name in byte order; an entry out
// of place can make itself or others unfindable. Names that require the semicolon carry it as part
// of the name, since decode_reference looks them up with it.
constexpr Entity kEntities[] = {
#include "mail/html_entities.inc"
};
constexpr size_t kMaxEntityName = 32;

const Entity* find_entity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first name not less than the one asked for, which may be a different
  // name or the end of the table, so equality is tested separately.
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
      // Once the value has passed 0x10FFFF it is no longer updated, so it stays at or below
      // 0x10FFFF * 16 + 15 and cannot wrap around to a valid code point. The remaining digits are
      // still consumed as part of the reference.
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
    }
    // "&#;" and "&#x" have no digits and are left as written.
    if (i == digits_start) return 0;
    if (i < html.size() && html[i] == ';') ++i;
    // Zero, surrogates and values beyond Unicode have no valid UTF-8 form and become U+FFFD. This
    // runs before the windows-1252 step, which then sees just 0x80 to 0x9F; "&#128;" comes out as
    // the euro sign.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x80 && cp <= 0x9F) cp = charset::windows1252_code_point(static_cast<unsigned char>(cp));
    ascii::append_utf8(out, cp);
    return i - pos;
  }
  size_t end = i;
  while (end < html.size() && end - i < kMaxEntityName && is_ascii_alnum(html[end])) ++end;
  if (end == i) return 0;
  // The name is looked up with its semicolon first. For "&amp;" the lookup is "amp;" and 5 bytes
  // are consumed, the "&" included.
  if (end < html.size() && html[end] == ';') {
    std::string name(html.substr(i, end - i + 1));
    if (const Entity* e = find_entity(name)) {
      out += e->text;
      return end + 1 - pos;
    }
  }
  // Legacy names are recognised without ";", the longest one that matches.
  for (size_t len = end - i; len > 0; --len) {
    // With "amp" in the table, "&ampx" tries "ampx", then "amp", and consumes 4 bytes, so the "x"
    // is read on as ordinary text.
    if (const Entity* e = find_entity(html.substr(i, len))) {
      out += e->text;
      return len + 1;
    }
  }
  return 0;
}

// The no-break space is not in this set, so one that comes from a reference survives where
// ordinary whitespace is collapsed.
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
  // Reads the byte after '<' without a bounds check; the caller has already made sure that it
  // exists.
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
    // A quote opens a value just after "=", with blanks allowed between. In <a title=it's> the "i"
    // clears the flag, so the apostrophe is plain text and the next ">" still ends the tag.
    if (after_equals && (c == '"' || c == '\'')) {
      size_t close = html.find(c, i + 1);
      // A quote that never closes returns with end still 0, which makes html_to_text stop there.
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

// Serves two decisions that must agree: which opening tags leave an open head open, and which tags
// BodyStartFinder passes over when a raw element has no closing tag.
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
    // A remembered miss holds for all later positions, and a hit at or after `from` is still the
    // nearest one. Both are true only while callers never ask for an earlier position than before.
    if (searched_ && (found_ == std::string_view::npos || found_ >= from)) return found_;
    searched_ = true;
    found_ = std::string_view::npos;
    for (size_t at = html_.find('<', from); at != std::string_view::npos;
         at = html_.find('<', at + 1)) {
      // The length test comes first because the view need not be zero-terminated, and the
      // comparison could otherwise read past its end.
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
      // Reading at most 16 letters bounds the work per "<". The longest head names have 8, so a
      // cut-off name cannot be mistaken for one.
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

// Whitespace is only noted by space() and written before the next character, and then not at the
// start of a line. Runs therefore collapse, and blanks around line ends disappear: "a", two spaces
// and "b" give "a b".
class TextWriter {
 public:
  std::string out;

  void space() { pending_space_ = true; }
  void put(char c) {
    if (pending_space_ && !out.empty() && out.back() != '\n') out.push_back(' ');
    pending_space_ = false;
    out.push_back(c);
  }
  // Settles the held-back space so that decode_reference can append to `out` directly. If nothing
  // is decoded, the following put('&') finds no space pending and does not add a second one.
  void put_reference_start() {
    if (pending_space_ && !out.empty() && out.back() != '\n') out.push_back(' ');
    pending_space_ = false;
  }
  // Adds a newline each time, so two <br> in a row leave an empty line.
  void line_break() {
    out.push_back('\n');
    pending_space_ = false;
  }
  // Does nothing when the line is already ended, so nested or adjacent blocks do not pile up empty
  // lines: <div>a</div><div>b</div> gives "a", newline, "b", newline.
  void end_line() {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    pending_space_ = false;
  }

 private:
  bool pending_space_ = false;
};

}  // namespace

std::string html_meta_charset(std::string_view html) {
  std::string_view head = html.substr(0, 4096);
  std::string lower = ascii::lower(head);
  for (size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
    size_t end = lower.find('>', at);
    // A tag cut off by the 4 KiB window is searched up to the window's end.
    if (end == std::string::npos) end = lower.size();
    size_t key = lower.find("charset", at);
    if (key == std::string::npos || key > end) continue;
    size_t i = key + 7;
    while (i < end && is_html_space(lower[i])) ++i;
    if (i >= end || lower[i] != '=') continue;
    // Skipping blanks and quotes after "=" lets one path serve both spellings: charset="UTF-8" and
    // content="text/html; charset=UTF-8" both return "utf-8", in lower case because the search
    // runs on the lowered copy.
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
  // The finders live for the whole call because their memory is what keeps many unclosed elements
  // from causing repeated searches. Each closing name needs its own, and `i` only moves forward,
  // as they require.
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
        // Must come before the in_head test below, so that the tag that ends an unclosed head
        // still gets its own line break or space.
        if (in_head && !tag.closing && !is_head_element(name)) in_head = false;
        if (name == "head") {
          in_head = !tag.closing;
          continue;
        }
        if (!tag.closing && (name == "style" || name == "script" || name == "title")) {
          ClosingFinder& closing =
              name == "style" ? style_end : name == "script" ? script_end : title_end;
          // The skip stops at the closing tag, not after it; the next round reads that tag
          // normally, and it writes nothing.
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
  // `out` is a member of a local, not a local itself, so without the move the whole text would be
  // copied.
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

// Walks `text` and consumes the matching piece of `html` at each step. For "a<b", CR, LF, "c" it
// takes "a", "&lt;", "b", nothing for the CR, "<br/>" and "c".
bool is_text_as_html_body(std::string_view text, std::string_view html) {
  constexpr std::string_view kHead = "<html><body>";
  constexpr std::string_view kTail = "</body></html>";
  if (!html.starts_with(kHead) || !html.ends_with(kTail)) return false;
  // The lengths are unsigned, so this keeps the subtraction below from wrapping.
  if (html.size() < kHead.size() + kTail.size()) return false;
  std::string_view rest = html.substr(kHead.size(), html.size() - kHead.size() - kTail.size());
  // Runs of bytes the copy keeps as they are are compared in one go: the store asks this of
  // every plain-text message it writes, so a compare per character would cost more than
  // the copy saves.
  auto take = [&](std::string_view want) {
    if (!rest.starts_with(want)) return false;
    rest.remove_prefix(want.size());
    return true;
  };
  // Gives `to` when the byte is absent, so the smaller of two results is always a valid place to
  // stop.
  auto first_of = [](const char* from, const char* to, char c) {
    const void* at = std::memchr(from, c, static_cast<std::size_t>(to - from));
    return at != nullptr ? static_cast<const char*>(at) : to;
  };
  const char* t = text.data();
  const char* const end = t + text.size();
  while (t < end) {
    const char* const line_end = first_of(t, end, '\n');
    // Each is looked for again only once passed, so a line of many CRs (or angle brackets)
    // is read once, not once per CR.
    const char* lt = first_of(t, line_end, '<');
    const char* cr = first_of(t, line_end, '\r');
    while (t < line_end) {
      if (lt < t) lt = first_of(t, line_end, '<');
      if (cr < t) cr = first_of(t, line_end, '\r');
      const char* const stop = std::min(lt, cr);
      if (!take(std::string_view(t, static_cast<std::size_t>(stop - t)))) return false;
      t = stop;
      if (t == line_end) break;
      if (*t == '<' && !take("&lt;")) return false;
      ++t;  // a CR is left out of the copy
    }
    if (t < end) {
      if (!take("<br/>")) return false;
      ++t;
    }
  }
  // Anything left over means the HTML holds more than the text accounts for.
  return rest.empty();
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
        // The space keeps words apart that just a tag separated: "a<br>b" becomes "a b". Character
        // references are not decoded here.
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
    // Advances by at least one byte and gives a negative value for ill-formed UTF-8, which is
    // written below as U+FFFD.
    U8_NEXT(bytes, i, length, cp);
    if (cp >= 0 && u_isUWhiteSpace(cp)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) {
      out.push_back(' ');
      // Joining spaces count towards the 160 characters, which are code points, not bytes.
      if (++chars == kMaxChars) break;
    }
    pending_space = false;
    if (cp < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      // Copies the whole sequence from the source, so the limit never cuts a character in half.
      out.append(source, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    ++chars;
  }
  return out;
}

}  // namespace corvane::mail
