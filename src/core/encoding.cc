/*
 * Converts bytes to hex and Base64 text and back. The text overloads of the encoders only view
 * their input as bytes and forward to the span versions. Base64 moves through 24-bit groups, three
 * bytes against four 6-bit symbols, and the decoding table is computed at compile time from the
 * encoding alphabet, so the two cannot disagree. A decoder that meets a bad symbol returns an
 * error and discards what it had decoded.
 */
#include "core/encoding.h"

#include <array>

namespace corvane {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: a symbol's byte value indexes its number 0 to 63, and other bytes, "="
// included, hold -1. The unsigned cast keeps the index from going negative where char is signed.
constexpr std::array<std::int8_t, 256> base64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64Values = base64_table();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Error invalid_base64() { return Error::message("invalid Base64 text", ErrorKind::kMalformed); }

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Error::message("invalid hex text", ErrorKind::kMalformed);
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return Error::message("invalid hex text", ErrorKind::kMalformed);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    const std::uint32_t n = static_cast<std::uint32_t>(bytes[i]) << 16 |
                            static_cast<std::uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out.push_back(kBase64Alphabet[n >> 6 & 63]);
    out.push_back(kBase64Alphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" alone gives 0x4D0000, symbols 19 and 16, then padding:
    // "TQ==".
    std::uint32_t n = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    out.push_back(kBase64Alphabet[n >> 18 & 63]);
    out.push_back(kBase64Alphabet[n >> 12 & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[n >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return invalid_base64();
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so the second-last one exists.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      // Padding places add six zero bits, so n spans 24 bits in each group and the byte shifts
      // below stay the same.
      std::int8_t v = 0;
      if (k < symbols) {
        v = kBase64Values[static_cast<unsigned char>(text[i + k])];
        if (v < 0) return invalid_base64();  // also a "=" before the end
      }
      n = n << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (symbols == 2) {
      // Two symbols carry 12 bits, of which one byte uses 8. "TR==" gives 0x4D1000 and is refused,
      // so "TQ==" is the only accepted spelling of "M".
      if ((n & 0xffff) != 0) return invalid_base64();  // unused bits set
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (symbols == 3) {
      if ((n & 0xff) != 0) return invalid_base64();
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

}  // namespace corvane
