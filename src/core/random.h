// Random bytes and identifiers from the process's cryptographic generator (OpenSSL).
//
// A generator that cannot deliver means the process has no entropy; every secret it
// would make is unsafe, so these functions abort the process instead of failing.
// All functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace corvane {

void random_bytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

// A random UUID version 4, lower-case and hyphenated: "1b4e28ba-2fa1-4d2b-883f-0016d3cca427".
std::string new_uuid_v4();
// The same without hyphens: 32 lower-case hexadecimal digits.
std::string new_uuid_simple();

}  // namespace corvane
