// Unicode text operations on UTF-8 (ICU underneath).
//
// Input may be any bytes: an ill-formed sequence (stray continuation byte, overlong form,
// encoded surrogate, truncated sequence, value beyond U+10FFFF) never crashes. Counting
// and cutting treat each maximal ill-formed subsequence as one unit; lower-casing writes
// it as U+FFFD; trimming stops at it (it is not white space).
//
// Views returned point into the argument and live as long as it does.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::unicode {

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Removes leading and trailing characters with the White_Space property (blanks, tabs,
// line breaks, U+00A0, U+2028, U+3000, ...).
std::string_view trim_whitespace(std::string_view text);

// Full, locale-independent lower-casing: "ẞ" gives "ß", "İ" gives "i" followed by
// U+0307, a word-final "Σ" gives "ς".
std::string to_lower(std::string_view text);

// The text with every maximal ill-formed subsequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// Binary properties of one code point; false for values that are no code point.
bool is_whitespace(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);
bool is_alphabetic(char32_t c);

// Number of Unicode scalar values.
std::size_t count_scalars(std::string_view text);

// The first `max_scalars` scalar values (all of `text` when it has no more); never ends
// inside a multi-byte sequence.
std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars);

}  // namespace corvane::unicode
