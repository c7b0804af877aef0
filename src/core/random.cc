/*
 * Draws bytes from OpenSSL's generator and shapes 16 of them at a time into UUID text. The version
 * 4 functions overwrite only the version and variant bits, and differ just in the hyphens. Version
 * 7 ids also need an order, so a millisecond and a counter, guarded by one mutex, move forward as
 * a pair. new_uuid_v7 feeds the system clock to one process-wide sequence; separate sequence
 * objects share no state and are not ordered against each other.
 */
#include "core/random.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "core/encoding.h"
#include "core/mutex.h"

namespace corvane {
namespace {

// Positions count hex digits, not output characters: groups of 8-4-4-4-12, so 32 digits plus 4
// hyphens make 36.
std::string hyphenated(const std::array<std::uint8_t, 16>& bytes) {
  const std::string hex = hex_encode(bytes);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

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

std::string new_uuid_v4() { return hyphenated(uuid_v4_bytes()); }

std::string new_uuid_simple() { return hex_encode(uuid_v4_bytes()); }

std::string UuidV7Sequence::next(std::int64_t unix_ms) {
  constexpr std::uint32_t kSequenceMax = 0xfff;
  std::array<std::uint8_t, 16> b;
  random_bytes(b);
  std::int64_t ms = 0;
  std::uint32_t sequence = 0;
  {
    // Ids are ordered by who takes this lock first; drawing and formatting stay outside it.
    MutexLock lock(mutex_);
    if (unix_ms > last_ms_) {
      // A new millisecond starts its sequence low and random, leaving room to count up.
      last_ms_ = unix_ms;
      // Bytes 6 and 7 are overwritten below, so their randomness is free to use here. 0xab, 0xcd
      // gives 0x3cd = 973, leaving 3122 steps up to 0xfff.
      sequence_ = (static_cast<std::uint32_t>(b[6]) << 8 | b[7]) & 0x3ff;
    } else if (sequence_ < kSequenceMax) {
      ++sequence_;  // same millisecond, or the clock stepped back: keep counting
    } else {
      // The stored time now runs ahead of the clock; later calls keep counting until the clock
      // passes it.
      ++last_ms_;  // sequence used up: borrow the next millisecond
      sequence_ = 0;
    }
    ms = last_ms_;
    sequence = sequence_;
  }
  const auto stamp = static_cast<std::uint64_t>(ms) & 0xffffffffffffULL;
  // Most significant byte first, so that text order equals time order.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(stamp >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (sequence >> 8));  // version 7
  b[7] = static_cast<std::uint8_t>(sequence & 0xff);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return hyphenated(b);
}

std::string new_uuid_v7() {
  static UuidV7Sequence sequence;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return sequence.next(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace corvane
