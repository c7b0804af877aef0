#include "core/random.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "core/encoding.h"

namespace corvane {
namespace {

std::array<std::uint8_t, 16> uuid_v4_bytes() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; draw large buffers in pieces.
  while (!out.empty()) {
    const std::size_t piece = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
      spdlog::critical("the cryptographic random generator failed; stopping");
      std::abort();
    }
    out = out.subspan(piece);
  }
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  random_bytes(std::span<std::uint8_t>(out));
  return out;
}

std::string new_uuid_v4() {
  const std::string hex = hex_encode(uuid_v4_bytes());
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

std::string new_uuid_simple() { return hex_encode(uuid_v4_bytes()); }

}  // namespace corvane
