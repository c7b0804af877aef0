// Serving the embedded web interface (the shell's handler for the application's own
// origin): the request's path, the fallback chain, the content security policy with fresh
// nonces, and the content type.
//
// Path: the URL up to "?" or "#"; when it begins with the origin, the rest (otherwise
// nothing); one trailing "/" removed; percent-decoded (ill-formed UTF-8 becomes U+FFFD);
// empty is "index.html". Lookup tries the path, path + ".html", path + "/index.html", then
// "index.html". HTML pages get their nonce placeholders filled and the policy, with those
// nonces and the page's hashes, in "Content-Security-Policy".
//
// Thread-safety: every function may run concurrently; nothing is cached.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/http_transport.h"
#include "config/assets.h"

namespace corvane::app::shell {

// The texts in a page where a fresh script or style nonce goes.
inline constexpr std::string_view kScriptNoncePlaceholder = "__CV_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CV_STYLE_NONCE__";

// The policy with "'self'", the nonces and the hashes added to "script-src" (when there is
// at least one script nonce or hash) and to "style-src" (likewise); directives joined with
// "; ", each written as its name and its sources separated by single spaces.
std::string page_policy(std::string_view policy, const std::vector<std::string>& script_nonces,
                        const std::vector<config::CspHash>& hashes,
                        const std::vector<std::string>& style_nonces = {});

// Replaces every `placeholder` in `page` with a nonce of its own (the decimal form of 8
// random bytes) and returns the nonces in order.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder);

// The asset key a URL asks for ("/index.html" for the origin itself).
std::string asset_key_of(std::string_view url, std::string_view origin);

// The content type of a served file: by its leading bytes (never for ".svg"), else by the
// extension after the last "."; unknown extensions give "text/html".
std::string content_type_of(std::string_view key, std::string_view bytes);

// The answer to a GET of `url` under `origin`. Status 200 with the file; 500 with
// "asset not found: <path>" as text when even "index.html" is missing.
PageReply get_asset(const config::AssetSource& assets, std::string_view url,
                    std::string_view origin, std::string_view policy);

}  // namespace corvane::app::shell
