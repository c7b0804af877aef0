// Condenses the receiving server's Authentication-Results header field into the SPF, DKIM
// and DMARC badges shown beside a message. Pure text functions: no network, no state, no
// failure; an unreadable or missing field gives the default badges (all "none").
//
// Only the topmost field is read: a receiving server adds its own field above those that
// arrived with the message. A field can also be written by the sender's own relays, so
// callers that know the receiving server hand its domain in; the topmost field then counts
// only when its authentication service identifier is that domain or a host below it.
//
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mail/side_records.h"

namespace corvane::mail {

// `header_text`: one or more header lines (LF or CRLF); folded lines are joined.
// `authserv_domain`: when given (lower case), the topmost field must name it (or one of
// several domains separated by commas).
mail::AuthBadges parse_authentication_results(
    std::string_view header_text, std::optional<std::string_view> authserv_domain = std::nullopt);

// One verdict word to "pass", "fail", "softfail" or "none".
std::string normalize_auth_result(std::string_view word);

// True when `authserv_id` (lower case) equals one of the comma-separated `domains` or is a
// host below one.
bool authserv_id_matches(std::string_view authserv_id, std::string_view domains);

}  // namespace corvane::mail
