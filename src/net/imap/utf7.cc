// Modified UTF-7 for mailbox names: printable ASCII stands for itself ("&" as "&-"),
// every other run of characters is "&", Base64 (with "," for "/") of its big-endian
// UTF-16 units without padding, and "-".
#include <cstdint>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "net/imap/folders.h"

namespace corvane::net::imap {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

// Decodes one run (the text between "&" and "-"); false when it is not valid Base64 of
// valid UTF-16, or not the one encoding of its text. Decoding is strict so that each
// decoded name has exactly one server name: a run may not hold NUL or printable ASCII
// (which stand for themselves outside runs), and its pad bits must be zero. Otherwise a
// server could list a second folder that reads "INBOX" or "Sent".
bool decode_run(std::string_view run, std::string& out) {
  if (run.size() % 4 == 1) return false;
  std::vector<std::uint8_t> bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : run) {
    int v = alphabet_value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  if (bytes.size() % 2 != 0) return false;
  if ((acc & ((1u << bits) - 1)) != 0) return false;  // pad bits beyond the last byte
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t unit = (static_cast<std::uint32_t>(bytes[i]) << 8) | bytes[i + 1];
    if (unit == 0 || (unit >= 0x20 && unit <= 0x7E)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return false;
      std::uint32_t low = (static_cast<std::uint32_t>(bytes[i + 2]) << 8) | bytes[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      ascii::append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    } else {
      ascii::append_utf8(text, unit);
    }
  }
  out += text;
  return true;
}

// The next code point of UTF-8 text; an invalid byte stands for itself as U+FFFD.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

void flush_units(std::vector<std::uint16_t>& units, std::string& out) {
  if (units.empty()) return;
  std::vector<std::uint8_t> bytes;
  for (auto u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
  }
  out.push_back('&');
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (bytes.size() - i == 1) {
    std::uint32_t v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (bytes.size() - i == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  out.push_back('-');
  units.clear();
}

}  // namespace

std::string decode_imap_utf7(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] != '&') {
      out.push_back(name[i++]);
      continue;
    }
    const std::size_t dash = name.find('-', i + 1);
    if (dash == std::string_view::npos) {
      out.push_back('&');
      ++i;
      continue;
    }
    std::string_view run = name.substr(i + 1, dash - i - 1);
    if (run.empty()) {
      out.push_back('&');
    } else if (!decode_run(run, out)) {
      out.append(name.substr(i, dash - i + 1));
    }
    i = dash + 1;
  }
  return out;
}

std::string encode_imap_utf7(std::string_view text) {
  std::string out;
  std::vector<std::uint16_t> units;
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = next_code_point(text, i);
    if (cp >= 0x20 && cp <= 0x7E) {
      flush_units(units, out);
      if (cp == '&') {
        out += "&-";
      } else {
        out.push_back(static_cast<char>(cp));
      }
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  flush_units(units, out);
  return out;
}

}  // namespace corvane::net::imap
