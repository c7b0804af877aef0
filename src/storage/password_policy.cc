/*
 * Decodes the password as UTF-8 in a single pass that gathers a character count and four class
 * flags, and judges them only after the loop.
 */
#include "storage/password_policy.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace corvane::storage {

namespace {

bool is_numeric(UChar32 c) {
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_ascii_alnum(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Status check_password_policy(std::string_view password) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
  const auto length = static_cast<std::int32_t>(password.size());
  std::size_t count = 0;
  bool upper = false, lower = false, digit = false, special = false;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // Moves i past the whole sequence, at least one byte even when it is ill-formed, so the loop
    // header needs no increment.
    U8_NEXT(bytes, i, length, c);
    // U+FFFD is neither alphabetic nor numeric, so such a sequence also sets special below.
    if (c < 0) c = 0xFFFD;  // an ill-formed sequence counts as one character
    ++count;
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE))) {
      upper = true;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 0xAA && u_hasBinaryProperty(c, UCHAR_LOWERCASE))) {
      lower = true;
    }
    if (c >= '0' && c <= '9') digit = true;
    // A superscript two (U+00B2) is numeric here and so not special, yet it does not set digit
    // either.
    bool alnum = is_ascii_alnum(c) ||
                 (c >= 0xAA && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_numeric(c)));
    if (!alnum) special = true;
  }
  if (count < 12) return Error::message(kPasswordTooShortText);
  if (!upper || !lower || !digit || !special) return Error::message(kPasswordClassesText);
  return ok_status();
}

}  // namespace corvane::storage
