/*
 * Turns raw mail header bytes into UTF-8 text and structured values, tolerating malformed input
 * instead of reporting errors. A header block is first split into fields; a field's raw value then
 * goes to the decoder for its kind: free text with encoded words, a value with parameters, or a
 * message id. These decoders unfold the value first and pass the text they return through
 * header_bytes_to_text, while parameter values stay raw until they are asked for. The Base64
 * decoder serves encoded words and also stands alone for larger data.
 */
#include "core/mime_header.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include <glib.h>

#include "core/ascii.h"
#include "core/charset.h"

namespace corvane::mime {
namespace {

// Only a space or tab at the start of a line marks a folded continuation; is_space also accepts
// line breaks and serves for trimming and scanning.
bool is_wsp(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Gives -1 for a character that is not a hex digit, which the callers test before they combine two
// digits into a byte.
int hex_value(char c) { return g_ascii_xdigit_value(c); }

// Decodes the Q form: "_" is a space and "=C3" is the byte 0xC3. An "=" without two hex digits
// after it is kept as a literal character, so damaged input loses nothing.
std::string decode_q(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The bytes are still in the named charset: converting them is left to the caller, which may first
// have to join several words.
struct EncodedWord {
  size_t end = 0;  // position after "?="
  std::string charset;
  std::string bytes;
};

// The encoded word starting at text[pos] ("=?"), if it is one. Encoded text holds no
// white space and no "?", so the scan is bounded by the next one of those.
std::optional<EncodedWord> read_encoded_word(std::string_view text, size_t pos) {
  // Bounds the search for the "?" after the charset, so that a stray "=?" in a long text is given
  // up early.
  constexpr size_t kMaxCharset = 64;
  size_t i = pos + 2;
  size_t charset_end = i;
  while (charset_end < text.size() && charset_end - i <= kMaxCharset && text[charset_end] != '?' &&
         !is_space(text[charset_end])) {
    ++charset_end;
  }
  if (charset_end >= text.size() || text[charset_end] != '?' || charset_end == i) {
    return std::nullopt;
  }
  // The encoding is exactly one character, so the next "?" must stand two places after the one
  // that closed the charset.
  if (charset_end + 2 >= text.size() || text[charset_end + 2] != '?') return std::nullopt;
  char encoding = ascii::lower(text[charset_end + 1]);
  if (encoding != 'b' && encoding != 'q') return std::nullopt;
  size_t text_start = charset_end + 3;
  size_t text_end = text_start;
  while (text_end < text.size() && text[text_end] != '?' && !is_space(text[text_end])) ++text_end;
  if (text_end + 1 >= text.size() || text[text_end] != '?' || text[text_end + 1] != '=') {
    return std::nullopt;
  }
  EncodedWord word;
  word.end = text_end + 2;
  std::string_view charset = text.substr(i, charset_end - i);
  // RFC 2231 allows a language after the charset: "utf-8*de".
  if (size_t star = charset.find('*'); star != std::string_view::npos) {
    charset = charset.substr(0, star);
  }
  word.charset = ascii::lower(charset);
  std::string_view payload = text.substr(text_start, text_end - text_start);
  word.bytes = encoding == 'b' ? decode_base64_lenient(payload) : decode_q(payload);
  return word;
}

}  // namespace

// A field stays open until a line that is not a continuation arrives, because only then is its end
// known. Line breaks inside a folded value are kept, and so is the blank after the colon; unfold
// removes both.
std::vector<HeaderField> split_header_fields(std::string_view block) {
  std::vector<HeaderField> fields;
  size_t pos = 0;
  size_t field_start = std::string_view::npos;
  size_t colon = 0;
  size_t field_end = 0;
  // Emits the open field, if there is one, and marks none as open. It runs at each new unfolded
  // line and once more after the loop, without which the last field would be lost.
  auto finish = [&] {
    if (field_start == std::string_view::npos) return;
    std::string_view name = block.substr(field_start, colon - field_start);
    while (!name.empty() && is_wsp(name.back())) name.remove_suffix(1);
    fields.push_back({name, block.substr(colon + 1, field_end - colon - 1)});
    field_start = std::string_view::npos;
  };
  while (pos < block.size()) {
    size_t line_end = block.find('\n', pos);
    if (line_end == std::string_view::npos) line_end = block.size();
    size_t content_end = line_end;
    if (content_end > pos && block[content_end - 1] == '\r') --content_end;
    // A continuation only moves the end of the open field. When the line before it was rejected,
    // no field is open and the continuation is dropped with it.
    if (is_wsp(block[pos])) {
      if (field_start != std::string_view::npos) field_end = content_end;
    } else {
      finish();
      // The search runs over the rest of the block, so the colon found may belong to a later line;
      // comparing it with content_end rules that out. A line that starts with a colon has no name
      // and is ignored.
      size_t c = block.find(':', pos);
      if (c != std::string_view::npos && c < content_end && c > pos) {
        field_start = pos;
        colon = c;
        field_end = content_end;
      }
    }
    pos = line_end + 1;
  }
  finish();
  return fields;
}

// The pointer refers into the vector, so it is valid only while the vector lives and is not
// changed. Names are compared without regard to case.
const HeaderField* first_field(const std::vector<HeaderField>& fields, std::string_view name) {
  for (const HeaderField& field : fields) {
    if (ascii::iequals(field.name, name)) return &field;
  }
  return nullptr;
}

const HeaderField* last_field(const std::vector<HeaderField>& fields, std::string_view name) {
  const HeaderField* found = nullptr;
  for (const HeaderField& field : fields) {
    if (ascii::iequals(field.name, name)) found = &field;
  }
  return found;
}

// Removes just the line break and keeps the blank that follows it, so "a\r\n b" becomes "a b".
// Blanks at both ends are trimmed afterwards.
std::string unfold(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return std::string(trim(out));
}

// Replaces each NUL with U+FFFD, so the result holds none. The test for NUL comes after the
// charset step, since it is the converted text that must be free of them.
std::string header_bytes_to_text(std::string_view bytes) {
  std::string out = charset::utf8_or_windows1252(bytes);
  size_t nul = out.find('\0');
  if (nul == std::string::npos) return out;
  std::string replaced;
  replaced.reserve(out.size() + 8);
  for (char c : out) {
    if (c == '\0') {
      replaced += "\xEF\xBF\xBD";
    } else {
      replaced.push_back(c);
    }
  }
  return replaced;
}

namespace {

// The value of each Base64 character; kSkip for every byte outside the alphabet, kPad for "=".
constexpr std::int8_t kSkip = -1;
// Both markers are negative and real values run from 0 to 63, so one sign test separates data from
// everything else.
constexpr std::int8_t kPad = -2;
constexpr std::array<std::int8_t, 256> kBase64Values = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(kSkip);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  t['='] = kPad;
  return t;
}();

}  // namespace

std::string decode_base64_lenient(std::string_view text) {
  // Attachments are decoded here, so the common run of four alphabet characters at a
  // quantum boundary is taken whole; everything else goes one character at a time.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  // The buffer is sized for the worst case, three bytes for every four characters plus room for a
  // partial group, so writing through w needs no bounds check. The final resize cuts it to what
  // was written.
  char* w = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t i = 0;
  while (i < n) {
    // count is the number of bits not yet written out. Zero means a group boundary, the only place
    // where four characters can be taken together without mixing in leftover bits.
    if (count == 0) {
      while (i + 4 <= n) {
        const std::int32_t a = kBase64Values[p[i]], b = kBase64Values[p[i + 1]];
        const std::int32_t c = kBase64Values[p[i + 2]], d = kBase64Values[p[i + 3]];
        // The OR is negative as soon as one of the four is a marker. The slow path then handles
        // that character, and the fast path resumes at the next boundary.
        if ((a | b | c | d) < 0) break;
        const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                                (static_cast<std::uint32_t>(b) << 12) |
                                (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        *w++ = static_cast<char>(v >> 16);
        *w++ = static_cast<char>((v >> 8) & 0xFF);
        *w++ = static_cast<char>(v & 0xFF);
        i += 4;
      }
      if (i >= n) break;
    }
    const std::int8_t v = kBase64Values[p[i++]];
    if (v < 0) {
      if (v != kPad) continue;  // any other byte outside the alphabet is skipped
      // Padding that completes a quantum ends the data: whatever follows ("=AAA==" left by
      // a broken encoder) is not part of it. A lone "=" elsewhere ends the quantum only.
      bool ends = count == 2;
      // Four bits are left after two characters, as in "TQ==", where a second "=" must follow.
      // Line breaks or junk between the two are looked past. After three characters, as in "TWE=",
      // two bits are left and one "=" is enough.
      if (count == 4) {
        std::size_t j = i;
        while (j < n && kBase64Values[p[j]] < 0 && kBase64Values[p[j]] != kPad) ++j;
        ends = j < n && kBase64Values[p[j]] == kPad;
      }
      if (ends) break;
      bits = 0;
      count = 0;
      continue;
    }
    // Old bits stay in the upper part and are masked away on output. For "TWE=" the counts run 6,
    // 12 to 4, then 10 to 2, giving the two bytes "Ma".
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      *w++ = static_cast<char>((bits >> count) & 0xFF);
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

// Copies literal text and decodes encoded words, holding the bytes of neighbouring words back
// until the run ends. A multi-byte character may be split over two words: "=?utf-8?q?=C3?=
// =?utf-8?q?=A9?=" must be joined before conversion to give one "é".
std::string decode_header_text(std::string_view raw) {
  const std::string text = unfold(raw);
  std::string out;
  std::string pending_charset;  // charset of the encoded words collected in pending_bytes
  std::string pending_bytes;
  size_t literal_start = 0;  // start of text not yet written
  auto flush_words = [&] {
    if (pending_charset.empty() && pending_bytes.empty()) return;
    out += header_bytes_to_text(charset::decode_to_utf8(pending_bytes, pending_charset));
    pending_charset.clear();
    pending_bytes.clear();
  };
  bool after_word = false;  // only white space since the last encoded word
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '=' && i + 1 < text.size() && text[i + 1] == '?') {
      if (std::optional<EncodedWord> word = read_encoded_word(text, i)) {
        std::string_view between(text.data() + literal_start, i - literal_start);
        bool only_space = std::all_of(between.begin(), between.end(), is_space);
        // White space between two encoded words is dropped, even if their charsets differ.
        // Anything else in between is real text, so the collected words are written first and then
        // that text, which keeps the order.
        if (!(after_word && only_space)) {
          flush_words();
          out += header_bytes_to_text(between);
        } else if (word->charset != pending_charset) {
          flush_words();
        }
        pending_charset = word->charset;
        pending_bytes += word->bytes;
        after_word = true;
        i = word->end;
        literal_start = i;
        continue;
      }
    }
    // Literal text ends the run, so the words are written now. literal_start still points just
    // behind the last word, so the blanks before this text are kept. A "=?" that is no valid
    // encoded word also lands here as plain text.
    if (!is_space(text[i])) {
      if (after_word) {
        flush_words();
        after_word = false;
      }
    }
    ++i;
  }
  flush_words();
  out += header_bytes_to_text(std::string_view(text).substr(literal_start));
  return out;
}

// Prefers the RFC 2231 form over a plain parameter of the same name, wherever each stands in the
// header, and decodes encoded words only in the plain one. Among duplicates the first counts, for
// a section as well as for the plain form.
std::optional<std::string> MimeParams::param(std::string_view name) const {
  const std::string wanted = ascii::lower(name);
  // RFC 2231 sections of the extended form, in section order.
  std::map<int, const Param*> sections;
  const Param* plain = nullptr;
  for (const Param& p : params) {
    if (p.name != wanted) continue;
    if (p.section >= 0 || p.extended) {
      // An extended parameter without a number, such as "filename*=utf-8''a", is handled as
      // section 0.
      int section = p.section < 0 ? 0 : p.section;
      sections.emplace(section, &p);
    } else if (plain == nullptr) {
      plain = &p;
    }
  }
  // The charset and the start of the value are in section 0; without it the other sections are
  // ignored and the plain parameter is used.
  if (!sections.empty() && sections.begin()->first == 0) {
    std::string label;  // the charset named in section 0
    // Bytes of all sections are joined before the charset conversion, since a character may be
    // split between two sections.
    std::string bytes;
    for (auto& [section, p] : sections) {
      std::string_view value = p->raw;
      if (p->extended && section == 0) {
        // charset'language'value
        size_t first = value.find('\'');
        size_t second =
            first == std::string_view::npos ? std::string_view::npos : value.find('\'', first + 1);
        if (second != std::string_view::npos) {
          label = ascii::lower(value.substr(0, first));
          value = value.substr(second + 1);
        }
      }
      // Percent escapes count only in sections marked as extended. With "filename*0*=utf-8''a%20"
      // and "filename*1=b.txt" the result is "a b.txt".
      if (!p->extended) {
        bytes += value;
        continue;
      }
      for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
            hex_value(value[i + 2]) >= 0) {
          bytes.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
          i += 2;
        } else {
          bytes.push_back(value[i]);
        }
      }
    }
    return header_bytes_to_text(charset::decode_to_utf8(bytes, label));
  }
  if (plain != nullptr) return decode_header_text(plain->raw);
  return std::nullopt;
}

// Parses values such as "text/plain; charset=utf-8" in one pass over a shared index. The main
// value and the parameter names are lowercased, while parameter values keep their case and are
// left undecoded for param.
MimeParams parse_mime_params(std::string_view raw) {
  const std::string text = unfold(raw);
  MimeParams out;
  size_t i = 0;
  auto skip_cfws = [&] {
    while (i < text.size()) {
      if (is_space(text[i])) {
        ++i;
      } else if (text[i] == '(') {
        int depth = 0;
        for (; i < text.size(); ++i) {
          if (text[i] == '\\') {
            ++i;
          } else if (text[i] == '(') {
            ++depth;
          } else if (text[i] == ')' && --depth == 0) {
            ++i;
            break;
          }
        }
      } else {
        break;
      }
    }
  };
  skip_cfws();
  size_t start = i;
  while (i < text.size() && text[i] != ';' && !is_space(text[i]) && text[i] != '(') ++i;
  out.value = ascii::lower(text.substr(start, i - start));
  size_t slash = out.value.find('/');
  // Without a slash the whole value becomes the type and the subtype is not assigned.
  out.type = out.value.substr(0, slash);
  if (slash != std::string::npos) out.subtype = out.value.substr(slash + 1);
  while (i < text.size()) {
    // Skip to the next ";": anything else before it is junk.
    while (i < text.size() && text[i] != ';') {
      // A quoted string is passed over whole, so a ";" inside it does not start a new parameter.
      if (text[i] == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
      }
      if (i < text.size()) ++i;
    }
    if (i >= text.size()) break;
    ++i;  // ';'
    skip_cfws();
    size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';' && !is_space(text[i])) ++i;
    std::string name = ascii::lower(text.substr(name_start, i - name_start));
    skip_cfws();
    // A piece without a name or "=" is dropped. The index stays where it is, so the next round
    // finds the following ";" and later parameters survive.
    if (name.empty() || i >= text.size() || text[i] != '=') continue;
    ++i;
    skip_cfws();
    MimeParams::Param param;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // The backslash is dropped and the character after it taken literally, so an escaped quote
        // does not end the value.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        param.raw.push_back(text[i]);
      }
      if (i < text.size()) ++i;
    } else {
      // Unquoted values with white space in them are common; take all up to the ";".
      size_t value_start = i;
      while (i < text.size() && text[i] != ';') ++i;
      param.raw = std::string(trim(std::string_view(text).substr(value_start, i - value_start)));
    }
    // The final star has to go before the section number is looked for: "filename*0*" becomes
    // "filename*0", then section 0 of "filename". The other way round, the last star would have no
    // digits behind it.
    if (!name.empty() && name.back() == '*') {
      param.extended = true;
      name.pop_back();
    }
    if (size_t star = name.rfind('*'); star != std::string::npos) {
      std::string_view digits = std::string_view(name).substr(star + 1);
      // At most four digits keep std::stoi within range. Any other suffix stays part of the name.
      if (!digits.empty() && digits.size() <= 4 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        param.section = std::stoi(std::string(digits));
        name.resize(star);
      }
    }
    param.name = std::move(name);
    out.params.push_back(std::move(param));
  }
  return out;
}

// Takes the text between the first "<" and the next ">", or up to the end if it is never closed.
// White space inside is removed, as folding can split an id. An empty pair of brackets falls
// through to the scan below.
std::string first_message_id(std::string_view raw) {
  const std::string text = unfold(raw);
  size_t open = text.find('<');
  if (open != std::string::npos) {
    size_t close = text.find('>', open + 1);
    std::string_view id = std::string_view(text).substr(
        open + 1, (close == std::string::npos ? text.size() : close) - open - 1);
    std::string compact;
    for (char c : id) {
      if (!is_space(c)) compact.push_back(c);
    }
    if (!compact.empty()) return header_bytes_to_text(compact);
  }
  // No angle brackets: the first word outside comments.
  size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      ++i;
    } else if (text[i] == '(') {
      // Comments may nest, so only the ")" that brings the depth back to zero ends one. If none
      // does, the scan reaches the end and the result is empty.
      int depth = 0;
      for (; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        if (text[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
      }
    } else {
      size_t start = i;
      while (i < text.size() && !is_space(text[i]) && text[i] != '(' && text[i] != '<') ++i;
      return header_bytes_to_text(std::string_view(text).substr(start, i - start));
    }
  }
  return "";
}

}  // namespace corvane::mime
