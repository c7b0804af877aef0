// Random bytes and identifiers from the process's cryptographic generator (OpenSSL).
//
// A generator that cannot deliver means the process has no entropy; every secret it
// would make is unsafe, so these functions abort the process instead of failing.
// All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>
#include "core/mutex.h"

namespace corvane {

void random_bytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

// A random UUID version 4, lower-case and hyphenated: "1b4e28ba-2fa1-4d2b-883f-0016d3cca427".
std::string new_uuid_v4();
// The same without hyphens: 32 lower-case hexadecimal digits.
std::string new_uuid_simple();

// A time-ordered UUID version 7 in the same text form as new_uuid_v4: 48 bits of Unix
// milliseconds, then a 12-bit sequence, then 62 random bits. Every id this process makes
// sorts (as text, too) after the one before, also within one millisecond and when the wall
// clock steps back; so rows keyed by these ids are appended to their B-tree instead of
// landing on a random page. Use it for keys that we make; it reveals the creation time.
std::string new_uuid_v7();

// The generator behind new_uuid_v7, with the clock reading passed in (for tests).
// Thread-safe.
class UuidV7Sequence {
 public:
  std::string next(std::int64_t unix_ms);

 private:
  Mutex mutex_;
  std::int64_t last_ms_ GUARDED_BY(mutex_) = -1;
  std::uint32_t sequence_ GUARDED_BY(mutex_) = 0;
};

}  // namespace corvane
