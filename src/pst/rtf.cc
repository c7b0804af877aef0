/*
 * Unpacks compressed RTF and turns RTF into UTF-8 text, or into the HTML embedded in it.
 * decompress_rtf yields the plain RTF bytes that extract_rtf_body expects; the latter picks HTML
 * or text mode from the start of the input and runs an RtfReader over it once. The reader keeps a
 * stack of group states that decide what is hidden, and collects encoded bytes until flush decodes
 * them with the current code page. Size and nesting limits end the work with an error, while many
 * kinds of broken input are simply passed over.
 */
#include "pst/rtf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/ascii.h"
#include "pst/text_decoding.h"

namespace corvane::pst {
namespace {

constexpr std::size_t kMaxRawSize = 33554432;
// Caps the memory reserved up front, since the size in the header is only a claim; the output can
// still grow beyond it.
constexpr std::size_t kMaxReserve = 4194304;
constexpr std::size_t kMaxOutput = 16777216;
constexpr std::size_t kMaxGroups = 512;
// This comp_type selects the dictionary decoder in decompress_rtf; kMela marks a body that is
// stored unpacked and only copied.
constexpr std::uint32_t kLzfu = 0x75465A4C;
constexpr std::uint32_t kMela = 0x414C454D;

// Preloaded into the decoder's window, so references can point here before there is any output:
// offset 0 with length 6 yields "{\rtf1". Changing a single byte would corrupt decoded text.
constexpr std::string_view kInitialDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern "
    "\\fscript \\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0"
    "\\blue0\r\n\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
static_assert(kInitialDictionary.size() == 207);

constexpr std::string_view kSkipWords[] = {
    "info",      "pict",       "object",   "header",       "footer",       "revtbl",
    "fonttbl",   "headerl",    "headerr",  "footerl",      "footerr",      "rsidtbl",
    "filetbl",   "fldinst",    "colortbl", "xmlnstbl",     "pgdsctbl",     "mhtmltag",
    "listtable", "generator",  "themedata", "datastore",   "stylesheet",   "latentstyles",
    "listoverridetable", "colorschememapping"};

bool is_letter(std::uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct GroupState {
  int uc = 1;
  bool skip = false;
  bool in_html_tag = false;
  bool in_html_rtf = false;
};

class RtfReader {
 public:
  RtfReader(ByteView in, bool html) : in_(in), html_(html) {}

  Result<std::string> run() {
    std::size_t pos = 0;
    const std::size_t n = in_.size();
    while (pos < n) {
      // Tested before each step and without the bytes still pending, so the text can end slightly
      // above the limit.
      if (out_.size() > kMaxOutput) {
        return pst_error("RTF-Inhalt überschreitet das Größenlimit.");
      }
      const std::uint8_t c = in_[pos];
      if (c == '\r' || c == '\n') {
        ++pos;
      } else if (c == '{') {
        // Decoding here keeps bytes on the two sides of a brace from being joined into one
        // character.
        flush();
        if (stack_.size() > kMaxGroups) return pst_error("RTF ist zu tief verschachtelt.");
        stack_.push_back(state_);
        // Only looks ahead; the main loop reads these bytes again, where \* and htmltag have no
        // effect. In HTML mode {\*\htmltag64 <p>} thus emits <p>, while any other \* group, or
        // this one in text mode, is hidden.
        if (pos + 2 < n && in_[pos + 1] == '\\' && in_[pos + 2] == '*') {
          std::size_t p = pos + 3;
          while (p < n && (in_[p] == ' ' || in_[p] == '\r' || in_[p] == '\n')) ++p;
          if (p + 1 < n && in_[p] == '\\') {
            const RtfControlWord w = parse_rtf_control_word(in_, p + 1);
            const bool tag = w.word == "htmltag" && html_;
            state_.skip = !tag;
            if (tag) state_.in_html_tag = true;
          } else {
            state_.skip = true;
          }
        }
        ++pos;
      } else if (c == '}') {
        flush();
        // Matters only for a '}' without an opening brace, where all state returns to its
        // defaults; otherwise the saved state overwrites it.
        state_.uc = 1;
        if (!stack_.empty()) {
          state_ = stack_.back();
          stack_.pop_back();
        } else {
          state_.skip = state_.in_html_tag = state_.in_html_rtf = false;
        }
        ++pos;
      } else if (c == '\\') {
        if (pos + 1 >= n) break;
        pos = escape(pos);
      } else if (c < 0x20 && c != '\t') {
        ++pos;
      } else {
        if (pending_skip_ > 0) {
          --pending_skip_;
        } else if (c >= 0x80) {
          // Collected rather than decoded at once, because in some code pages a character takes
          // two bytes.
          if (emitting()) pending_.push_back(c);
        } else {
          emit_byte(static_cast<char>(c));
        }
        ++pos;
      }
    }
    flush();
    return std::move(out_);
  }

 private:
  bool suppressed() const {
    // Text between \htmlrtf and \htmlrtf0 is hidden, but in HTML mode the content of an htmltag
    // group is kept even there.
    if (html_) return state_.in_html_rtf && !state_.in_html_tag;
    return state_.in_html_rtf;
  }
  bool emitting() const { return !state_.skip && !suppressed(); }

  // Does not ask emitting(), because bytes are checked when they are collected. It must run before
  // code_page_ changes, or they would be decoded with the wrong one.
  void flush() {
    if (pending_.empty()) return;
    out_ += decode_text(pending_, pst_code_page_encoding(code_page_));
    pending_.clear();
  }
  void emit(std::string_view text) {
    if (!emitting()) return;
    // Earlier bytes go out first, which keeps the text in order.
    flush();
    out_ += text;
  }
  void emit_byte(char c) { emit(std::string_view(&c, 1)); }
  void emit_char(char32_t c) {
    std::string s;
    ascii::append_utf8(s, c);
    emit(s);
  }

  // At a backslash with at least one byte after it; returns the next position.
  std::size_t escape(std::size_t pos) {
    const std::size_t n = in_.size();
    const std::uint8_t d = in_[pos + 1];
    if (d == '\'') {
      int value = -1;
      if (pos + 3 < n) {
        const std::uint8_t a = in_[pos + 2], b = in_[pos + 3];
        // A plus sign may stand for the first digit: \'+9 gives 9, while \'e4 gives 14 * 16 + 4 =
        // 228.
        if (a == '+' && hex_value(b) >= 0) {
          value = hex_value(b);
        } else if (hex_value(a) >= 0 && hex_value(b) >= 0) {
          value = hex_value(a) * 16 + hex_value(b);
        }
      }
      if (value >= 0) {
        if (pending_skip_ > 0) {
          --pending_skip_;
        } else if (emitting()) {
          pending_.push_back(static_cast<std::uint8_t>(value));
        }
      }
      // Four bytes are consumed even when the digits are invalid. The result may lie past the end,
      // which just stops the loop in run().
      return pos + 4;
    }
    if (d == '\\' || d == '{' || d == '}') {
      if (pending_skip_ > 0) {
        --pending_skip_;
      } else {
        emit_byte(static_cast<char>(d));
      }
      return pos + 2;
    }
    if (d == '\r' || d == '\n') {
      // For a backslash before CR LF, the loop in run() drops the remaining LF, so one line break
      // results.
      emit("\r\n");
      return pos + 2;
    }
    if (d == '~') {
      emit_char(0x00A0);
      return pos + 2;
    }
    if (d == '_') {
      emit("-");
      return pos + 2;
    }
    if (!is_letter(d)) return pos + 2;
    const RtfControlWord w = parse_rtf_control_word(in_, pos + 1);
    std::size_t next = w.next;
    const std::string& word = w.word;
    if (word == "u") {
      if (w.has_parameter) {
        pending_skip_ = state_.uc;
        std::int64_t cp = w.parameter;
        if (cp < 0) cp += 65536;
        if (cp >= 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
          emit_char(static_cast<char32_t>(cp));
        }
      }
    } else if (word == "uc") {
      // The clamp limits how much text a damaged count can swallow.
      state_.uc = w.has_parameter ? std::clamp(w.parameter, 0, 10) : 1;
    } else if (word == "par" || word == "line") {
      if (!(html_ && state_.in_html_tag)) emit("\r\n");
    } else if (word == "tab") {
      emit("\t");
    } else if (word == "bin") {
      if (w.has_parameter && w.parameter > 0) {
        // The raw bytes may contain braces or backslashes, so they are jumped over unparsed, at
        // most to the end of the input.
        next = std::min(n, next + static_cast<std::size_t>(w.parameter));
      }
    } else if (word == "lquote") {
      emit_char(0x2018);
    } else if (word == "rquote") {
      emit_char(0x2019);
    } else if (word == "ldblquote") {
      emit_char(0x201C);
    } else if (word == "rdblquote") {
      emit_char(0x201D);
    } else if (word == "bullet") {
      emit_char(0x2022);
    } else if (word == "endash" || word == "emdash") {
      emit("-");
    } else if (word == "htmlrtf") {
      flush();
      state_.in_html_rtf = !w.has_parameter || w.parameter != 0;
    } else if (word == "ansicpg") {
      if (w.has_parameter && w.parameter > 0) {
        flush();
        // Not part of GroupState, so it stays in force after the group closes.
        code_page_ = static_cast<std::uint32_t>(w.parameter);
      }
    } else if (is_rtf_skip_destination(word)) {
      state_.skip = true;
    }
    return next;
  }

  // A view only: the RTF bytes must outlive the reader.
  ByteView in_;
  bool html_;
  std::string out_;
  Bytes pending_;
  std::uint32_t code_page_ = 1252;
  int pending_skip_ = 0;
  GroupState state_;
  std::vector<GroupState> stack_;
};

}  // namespace

bool is_rtf_skip_destination(std::string_view word) {
  return std::find(std::begin(kSkipWords), std::end(kSkipWords), word) != std::end(kSkipWords);
}

// `position` is the first letter, after the backslash. For "uc2 x" it returns the word "uc",
// parameter 2 and `next` at the x. Letters beyond 32 and digits beyond ten are left for the caller
// as text.
RtfControlWord parse_rtf_control_word(ByteView rtf, std::size_t position) {
  RtfControlWord w;
  std::size_t p = position;
  const std::size_t n = rtf.size();
  while (p < n && is_letter(rtf[p]) && w.word.size() < 32) w.word.push_back(static_cast<char>(rtf[p++]));
  if (p < n && (rtf[p] == '-' || is_digit(rtf[p]))) {
    const std::size_t start = p++;
    std::size_t digits = 0;
    while (p < n && is_digit(rtf[p]) && digits < 10) {
      ++p;
      ++digits;
    }
    const std::string text(rtf.begin() + static_cast<std::ptrdiff_t>(start),
                           rtf.begin() + static_cast<std::ptrdiff_t>(p));
    // Parse as a signed 32-bit number; a lone "-" or an overflow leaves no parameter.
    bool negative = text[0] == '-';
    std::int64_t value = 0;
    bool ok = text.size() > (negative ? 1u : 0u);
    for (std::size_t i = negative ? 1 : 0; ok && i < text.size(); ++i) {
      value = value * 10 + (text[i] - '0');
      // Lets 2147483648 through because it is valid with a minus sign; the range check below
      // rejects it as a positive number.
      if (value > 2147483648LL) ok = false;
    }
    if (ok) {
      if (negative) value = -value;
      if (value < INT32_MIN || value > INT32_MAX) ok = false;
    }
    if (ok) {
      w.has_parameter = true;
      w.parameter = static_cast<std::int32_t>(value);
    }
  }
  // One space belongs to the control word as its delimiter; a second one is text.
  if (p < n && rtf[p] == ' ') ++p;
  w.next = p;
  return w;
}

Result<Bytes> decompress_rtf(ByteView value) {
  if (value.size() < 16) return pst_error("Komprimiertes RTF ist zu kurz.");
  const std::uint32_t comp_size = le32(&value[0]);
  const std::uint32_t raw_size = le32(&value[4]);
  const std::uint32_t comp_type = le32(&value[8]);
  if (raw_size > kMaxRawSize) return pst_error("Entpacktes RTF überschreitet das Größenlimit.");
  // The size field does not count its own four bytes, hence + 4. The sum is made in 64 bits
  // because a value near the 32-bit maximum would wrap to a tiny end.
  const std::size_t end =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{comp_size} + 4, value.size()));
  if (comp_type == kMela) {
    const std::size_t take = std::min<std::size_t>(raw_size, value.size() - 16);
    return Bytes(value.begin() + 16, value.begin() + 16 + static_cast<std::ptrdiff_t>(take));
  }
  if (comp_type != kLzfu) return pst_error("Unbekanntes RTF-Kompressionsformat.");
  std::array<std::uint8_t, 4096> dict{};
  std::memcpy(dict.data(), kInitialDictionary.data(), kInitialDictionary.size());
  std::size_t write = kInitialDictionary.size();
  Bytes out;
  out.reserve(std::min<std::size_t>(raw_size, kMaxReserve));
  if (end <= 16) return out;
  std::size_t pos = 16;
  while (pos < end) {
    const std::uint8_t control = value[pos++];
    // Each control byte describes up to eight items, lowest bit first: 0 is a literal byte, 1 a
    // two-byte reference into the dictionary.
    for (int bit = 0; bit < 8 && pos < end; ++bit) {
      if ((control & (1 << bit)) == 0) {
        const std::uint8_t b = value[pos++];
        out.push_back(b);
        dict[write] = b;
        write = (write + 1) & 0xFFF;
      } else {
        // Half a reference at the end is not an error; what was decoded so far is returned.
        if (end - pos < 2) return out;
        const std::uint8_t hi = value[pos], lo = value[pos + 1];
        pos += 2;
        std::size_t offset = (static_cast<std::size_t>(hi) << 4) | (lo >> 4);
        const std::size_t length = (lo & 0x0F) + 2;
        // A reference to the write position marks the end. As the very first item, bytes 0x0C 0xF0
        // give offset 0xCF = 207, which equals the starting position, so the output is empty.
        if (offset == write) return out;
        // Copied byte by byte because source and target may overlap: an offset one behind `write`
        // with length 5 repeats the last byte five times.
        for (std::size_t i = 0; i < length; ++i) {
          const std::uint8_t b = dict[offset];
          offset = (offset + 1) & 0xFFF;
          out.push_back(b);
          dict[write] = b;
          write = (write + 1) & 0xFFF;
        }
      }
      // The real output is checked as well, since the header's raw_size does not stop the loop.
      if (out.size() > kMaxRawSize) return pst_error("Entpacktes RTF überschreitet das Größenlimit.");
    }
  }
  return out;
}

Result<RtfBody> extract_rtf_body(ByteView rtf) {
  // The marker is searched for in the first 512 bytes only; one further on leaves the body in text
  // mode.
  const std::size_t head = std::min<std::size_t>(rtf.size(), 512);
  const std::string start = decode_text(rtf.first(head), "UTF-8", false);
  RtfBody body;
  body.html = start.find("\\fromhtml") != std::string::npos;
  RtfReader reader(rtf, body.html);
  CV_ASSIGN_OR_RETURN(body.text, reader.run());
  return body;
}

}  // namespace corvane::pst
