// The rule every new master password must meet (enabling, and the new password of a
// change); passwords that are only tried against a container are never checked.
//
// Characters are Unicode scalar values: at least 12 of them, with an upper-case letter
// (A-Z, or from U+00C0 on one with the Uppercase property), a lower-case letter (a-z, or
// from U+00AA on one with the Lowercase property), an ASCII digit, and one character that
// is neither alphabetic nor numeric (ASCII letters and digits, and from U+00AA on the
// Alphabetic property and the number categories, count as alphanumeric).
//
// Thread-safe and pure.
#pragma once

#include <string_view>

#include "core/result.h"

namespace corvane::storage {

// German in both UI languages.
inline constexpr const char* kPasswordTooShortText =
    "Das Passwort muss mindestens 12 Zeichen lang sein.";
inline constexpr const char* kPasswordClassesText =
    "Das Passwort muss Groß- und Kleinbuchstaben, mindestens eine Ziffer und ein "
    "Sonderzeichen enthalten.";

// Ok, or one of the two texts above (the length rule first).
[[nodiscard]] Status check_password_policy(std::string_view password);

}  // namespace corvane::storage
