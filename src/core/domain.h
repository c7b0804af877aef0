// Shared validation of DNS host names. Pure and thread-safe.
#pragma once

#include <string_view>

namespace corvane {

// True for an ASCII host name: labels of letters, digits and '-' (not at either end of a
// label), 1 to 63 bytes each, 253 bytes at most in all.
bool is_valid_domain(std::string_view text);

}  // namespace corvane
