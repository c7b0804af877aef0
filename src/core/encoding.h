// Hexadecimal and standard Base64 (RFC 4648 section 4, with "=" padding).
//
// Encoders write lower-case hex and padded Base64. Decoders are strict and return
// kMalformed errors that do not quote the input:
//   hex_decode: even length, digits 0-9, a-f, A-F only ("invalid hex text");
//   base64_decode: canonical form only: length a multiple of 4, padding present, no
//     whitespace or line breaks, no characters outside the alphabet, unused bits of the
//     last symbol zero ("invalid Base64 text").
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane {

std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
[[nodiscard]] Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace corvane
