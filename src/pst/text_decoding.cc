/*
 * Turns the bytes of 8-bit and UTF-16 strings into UTF-8, without reporting an error: bytes that
 * cannot be decoded become replacement characters, and a set that ICU cannot open is read as
 * windows-1252. decode_text picks the decoder, first by a byte-order mark if asked to, then by the
 * set's name. UTF-8, UTF-16 and windows-1252 are decoded by hand here, the remaining sets by ICU.
 * The two PST entry points decode first and cut at the first NUL afterwards. No state is kept
 * between calls.
 */
#include "core/ascii.h"
#include "pst/text_decoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <vector>

namespace corvane::pst {
namespace {

// windows-1252 bytes 0x80-0x9F; the five unassigned bytes map to the C1 control of the
// same value, as the Encoding Standard's index does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    // Three ranges: ASCII is copied, 0x80 to 0x9F goes through the table (0x80 gives U+20AC), and
    // from 0xA0 up the byte value is the code point itself.
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else if (b < 0xA0) {
      ascii::append_utf8(out, kCp1252High[b - 0x80]);
    } else {
      ascii::append_utf8(out, b);
    }
  }
  return out;
}

// The Encoding Standard's UTF-8 decoder: each maximal ill-formed subpart becomes one
// U+FFFD.
std::string decode_utf8(ByteView in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const std::uint8_t b = in[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lower = 0x80, upper = 0xBF;
    char32_t cp;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; they end
    // up in the last branch as one U+FFFD each.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // The narrowed bounds apply to the second byte only. They shut out overlong forms after 0xE0
      // and 0xF0, surrogates after 0xED and values above U+10FFFF after 0xF4.
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
      need = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
      need = 3;
      cp = b & 0x07;
    } else {
      ascii::append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool bad = false;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= n || in[j] < lower || in[j] > upper) {
        bad = true;
        break;
      }
      cp = (cp << 6) | (in[j] & 0x3F);
      // From the third byte on, the full continuation range is valid again.
      lower = 0x80;
      upper = 0xBF;
    }
    if (bad) {
      ascii::append_utf8(out, 0xFFFD);
      // The byte that broke the sequence is not consumed, as it may start a character of its own:
      // E2 82 41 gives one U+FFFD and then "A".
      i = j;  // the bytes taken so far form the ill-formed subpart
      continue;
    }
    ascii::append_utf8(out, cp);
    i = j;
  }
  return out;
}

// Writes through a raw pointer into a string sized for the worst case, so the loop needs no bounds
// checks; the string is cut to the written length at the end. An odd last byte falls away in the
// division.
std::string decode_utf16(ByteView bytes, bool little_endian) {
  const std::size_t units = bytes.size() / 2;
  std::string out(units * 3, '\0');  // at most three bytes per unit (a pair gives four for two)
  char* w = out.data();
  auto unit = [&](std::size_t i) -> char32_t {
    return little_endian ? static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8))
                         : static_cast<char32_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
  };
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (c < 0x80) {
      *w++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      const bool pair = c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF;
      if (pair) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        // The extra step of the index skips the low half.
        c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    }
    if (c < 0x800) {
      *w++ = static_cast<char>(0xC0 | (c >> 6));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (c >> 12));
      *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (c >> 18));
      *w++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *w++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

// ICU converter names for the multi-byte and the other single-byte sets.
const char* icu_name(std::string_view encoding) {
  if (encoding == "Shift_JIS") return "windows-31j";
  if (encoding == "GBK") return "windows-936-2000";
  if (encoding == "EUC-KR") return "windows-949-2000";
  if (encoding == "Big5") return "windows-950-2000";
  // Null tells the caller to pass the encoding's own name to ICU.
  return nullptr;
}

// Goes from the set to UTF-16 with ICU, then from UTF-16 to UTF-8 by hand. Failing to open the
// converter or to convert falls back to windows-1252 over the whole input, so the caller gets text
// in either case.
std::string decode_with_icu(ByteView bytes, std::string_view encoding) {
  std::string name(encoding);
  const char* icu = icu_name(encoding);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(icu ? icu : name.c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) return decode_windows1252(bytes);
  status = U_ZERO_ERROR;
  // With this callback ICU puts in a substitute for bytes it cannot map and carries on instead of
  // stopping there.
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // Two units per input byte plus a small reserve. A result that did not fit would be reported as
  // a failure and take the fallback below.
  std::vector<UChar> units(bytes.size() * 2 + 4);
  status = U_ZERO_ERROR;
  const std::int32_t n = ucnv_toUChars(conv, units.data(), static_cast<std::int32_t>(units.size()),
                                       reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<std::int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    return decode_windows1252(bytes);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) {
    char16_t u = units[i];
    // A surrogate pair has to be joined into one code point first; encoding its halves separately
    // would yield invalid UTF-8.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      ascii::append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                           (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      ascii::append_utf8(out, 0xFFFD);
    } else {
      ascii::append_utf8(out, u);
    }
  }
  return out;
}

bool all_ascii(ByteView bytes) {
  for (std::uint8_t b : bytes) {
    if (b >= 0x80) return false;
  }
  return true;
}

std::string cut_at_nul(std::string text) {
  const auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace

std::string_view pst_code_page_encoding(std::uint32_t code_page) {
  switch (code_page) {
    case 932: return "Shift_JIS";
    case 936: return "GBK";
    case 949: return "EUC-KR";
    case 950: return "Big5";
    case 1250: return "windows-1250";
    case 1251: return "windows-1251";
    case 1253: return "windows-1253";
    case 1254: return "windows-1254";
    case 1255: return "windows-1255";
    case 1256: return "windows-1256";
    case 1257: return "windows-1257";
    case 1258: return "windows-1258";
    case 28592: return "ISO-8859-2";
    case 28595: return "ISO-8859-5";
    case 28605: return "ISO-8859-15";
    case 65001: return "UTF-8";
    default: return "windows-1252";
  }
}

// A byte-order mark overrides the named set. The order of the later tests matters too, see below.
std::string decode_text(ByteView bytes, std::string_view encoding, bool sniff_bom) {
  if (sniff_bom) {
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
      return decode_utf8(bytes.subspan(3));
    }
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
      return decode_utf16(bytes.subspan(2), true);
    }
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
      return decode_utf16(bytes.subspan(2), false);
    }
  }
  // UTF-16 must be handled before the ASCII shortcut: "A" as 41 00 has no byte above 0x7F and
  // would be copied with its zero byte.
  if (encoding == "UTF-16LE") return decode_utf16(bytes, true);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, false);
  // Pure ASCII is already UTF-8, which saves opening a converter for it.
  if (all_ascii(bytes)) return std::string(bytes.begin(), bytes.end());
  if (encoding == "UTF-8") return decode_utf8(bytes);
  if (encoding == "windows-1252") return decode_windows1252(bytes);
  return decode_with_icu(bytes, encoding);
}

std::string decode_pst_string8(ByteView bytes, std::uint32_t code_page) {
  // The cut comes after decoding because a mark can switch the string to UTF-16, where zero bytes
  // are halves of ordinary characters.
  return cut_at_nul(decode_text(bytes, pst_code_page_encoding(code_page)));
}

// No mark is looked for here, so a leading FF FE is decoded as U+FEFF and stays in the text.
std::string decode_pst_unicode(ByteView bytes) {
  return cut_at_nul(decode_utf16(bytes, true));
}

}  // namespace corvane::pst
