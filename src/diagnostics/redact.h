// Cleaning of every diagnostic text the program keeps, shows or sends: user names in
// home-directory paths, credentials after "bearer"/"basic", the values of sensitive keys
// (assigned, as flags, as XML elements, as JSON objects, whole cookie and authorization
// lines), private-key blocks, passwords in URL user-info, JWT-shaped and prefixed API
// tokens, and e-mail addresses. Words of prose stay: a key counts only where a value
// follows it, a scheme word only before a token-shaped credential, a home-folder marker
// not inside a web address or an in-page route.
//
// Cleaning what was cleaned before changes nothing, so texts read back from files may be
// cleaned again.
//
// All matching compares ASCII bytes (lower-casing folds A-Z only); characters outside ASCII
// are copied unchanged unless they lie inside a value that is removed whole. Nothing is
// normalised. The functions are pure, hold no lock and allocate only their result, so they
// may run on any thread at once, including inside the crash hook.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::diagnostics {

inline constexpr std::string_view kUserMarker = "<USER>";
inline constexpr std::string_view kHomeMarker = "<HOME>";
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The passes below, in order: NUL removal, private-key blocks, user names in paths (and
// the process's own home folder when it lies outside "/home/" and "/Users/"), the
// "bearer"/"basic" schemes, URL user-info passwords, sensitive keys, token runs, e-mail
// addresses.
// Uses the home folder set by set_redaction_home (none: that step is skipped).
std::string redact_sensitive_text(std::string_view text);
// The same with an explicit home folder (empty: that step is skipped); for tests.
std::string redact_sensitive_text(std::string_view text, std::string_view home);

// Records the process's home folder for redact_sensitive_text. Call once at start-up,
// before other threads run; later calls are ignored.
void set_redaction_home(std::string_view home);

// One clean line: tab, line feed and carriage return become a space, other control
// characters (U+0000-U+001F, U+007F-U+009F) are dropped, white space is trimmed at both
// ends, the result is cut to `max_chars` characters. It does not redact.
std::string sanitize_report_field(std::string_view text, std::size_t max_chars);

// `text` with every line break (CR, LF, VT, FF, U+0085, U+2028, U+2029) turned into one
// space, so a field written into a report stays on its line and cannot start sections of
// its own.
std::string flatten_line_breaks(std::string_view text);

// The first `max_chars` Unicode scalar values of `text`, no marker appended.
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// Steps of redact_sensitive_text, exposed for their tests.
std::string redact_user_paths(std::string_view text, std::string_view marker, char separator);
std::string redact_auth_scheme(std::string_view text, std::string_view scheme);
bool is_token_terminator(unsigned char byte);

}  // namespace corvane::diagnostics
