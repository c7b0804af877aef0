// The pages that the loopback HTTP transport serves, with the content security policy of
// every HTML page: the configured policy, with each script nonce placeholder in the page
// replaced by a fresh nonce that "script-src" then lists.
//
// Paths: the URL path up to "?" or "#", one trailing "/" removed, percent-decoded; empty
// is "index.html". Lookup falls back to path + ".html", path + "/index.html", then
// "index.html". Thread-safety: serve_page may run concurrently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/http_transport.h"

namespace corvane::app::shell {

// The text in a page where a script nonce goes.
inline constexpr std::string_view kScriptNoncePlaceholder = "__CV_SCRIPT_NONCE__";

// The policy with "'self'", the nonces and the hashes added to "script-src" (when there is
// at least one nonce or hash); directives joined with "; ".
std::string page_policy(std::string_view policy, const std::vector<std::string>& nonces,
                        const std::vector<std::string>& script_hashes);

// Replaces every placeholder with a nonce of its own (the decimal form of 8 random bytes)
// and returns the nonces in order.
std::vector<std::string> fill_nonces(std::string& page);

PageReply serve_page(std::string_view path, std::string_view policy);

}  // namespace corvane::app::shell
