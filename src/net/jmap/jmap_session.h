// JMAP session discovery, endpoint validation and the per-account session cache.
// Texts are German only. Thread-safe; no lock is held across network work.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/account_ref.h"
#include "net/http/http_client.h"
#include "net/jmap/jmap_types.h"
#include "net/http/session_pool.h"
#include "net/jmap/session_cache.h"

namespace corvane::net::jmap {

// The session document URL of a user-entered server address.
Result<std::string> jmap_session_url(std::string_view server_url);

// The credentials tried in order: the bearer token when given, then one from the secret
// (Bearer for "Bearer ..." texts, hosted API tokens and JSON Web Tokens, else Basic).
std::vector<JmapAuth> jmap_credential_candidates(const std::optional<std::string_view>& bearer,
                                                 std::string_view user, std::string_view secret);

// The endpoint made absolute when relative, or empty for an empty value; refuses
// endpoints on foreign or internal hosts and insecure schemes, and template braces
// before the path ("Ungültige JMAP-Endpunkt-URL").
Result<std::string> validate_jmap_endpoint(std::string_view session_url, std::string_view value);

// Adds the "Authorization" header of `auth`.
void apply_jmap_auth(net::http::HttpRequest& request, const JmapAuth& auth);

// A server's or proxy's text for an error: the secret of `auth`, the value of its
// Authorization header and `also` removed (they may be quoted back), then the first
// `max_scalars` characters.
std::string jmap_server_text(std::string_view text, const JmapAuth& auth, std::size_t max_scalars,
                             std::string_view also = {});

// Fetches and checks the session document of `server_url` with `client`, trying each
// credential of jmap_credential_candidates in turn; the last failure is the result.
// A stop request on `stop` ends it with Error::cancelled().
Result<JmapSession> discover_jmap_session(const net::http::HttpClient& client,
                                          const std::optional<std::string_view>& bearer,
                                          std::string_view server_url, std::string_view user,
                                          std::string_view secret, std::stop_token stop = {});
// The same with the pool's API client.
Result<JmapSession> discover_jmap_session(net::http::HttpSessionPool& pool,
                                          const std::optional<std::string_view>& bearer,
                                          std::string_view server_url, std::string_view user,
                                          std::string_view secret, std::stop_token stop = {});

// The cached session while younger than four hours, else a new discovery (cached unless
// the sessions were cleared meanwhile).
Result<JmapSession> get_jmap_session(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                                     std::string_view password);

inline void cache_jmap_session(net::http::HttpSessionPool& pool, std::string_view account_id,
                               JmapSession session, std::uint64_t generation) {
  net::jmap::store_jmap_session(pool, account_id, std::move(session), generation);
}

}  // namespace corvane::net::jmap
