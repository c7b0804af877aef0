// Authenticated requests to our server's REST API: path checks, the account's session
// (cached token or a login under the account's login lock), one request with the bearer
// token, one fresh login after a 401, and the answer as JSON or one German error text.
//
// Thread-safety: any number of requests may run at once; no pool mutex is held across a
// network request. Requests follow redirects only to the same origin.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/secret.h"
#include "net/account_ref.h"
#include "net/http/session_pool.h"
#include "net/server_api/token_cache.h"

namespace corvane::net::server_api {

// The trimmed path (query included) when it is a safe relative "/api/" path. Errors
// (kMalformed): "Nur relative /api/-Pfade sind erlaubt.", "Ungültiger API-Pfad.",
// "Codiertes Pfad-Traversal nicht zulässig.", "Pfad-Traversal nicht zulässig."
Result<std::string> validate_api_path(std::string_view path);

// The cached session, or a login under the account's login lock. `account.stop` ends the
// wait for that lock as well as the login (kCancelled).
Result<ServerSession> get_server_session(http::HttpSessionPool& pool, const net::AccountRef& account,
                                         std::string_view password);

// One new login per account even when many requests met the 401 at once: a token that
// differs from `rejected` (refreshed meanwhile) is returned without a login.
Result<SecretString> relogin_after_unauthorized(http::HttpSessionPool& pool, const net::AccountRef& account,
                                              std::string_view base_url, std::string_view password,
                                              std::string_view rejected);

net::http::HttpRequest build_server_api_request(std::string_view method, std::string_view url,
                                           std::string_view token,
                                           const std::optional<nlohmann::json>& body);

// Result: the answer's JSON ({"ok": true} for an empty 2xx body, {"raw": text} for one
// that is no JSON) or the error texts of the request core.
Result<nlohmann::json> server_api_request(http::HttpSessionPool& pool, const net::AccountRef& account,
                                          std::string_view password, std::string_view method,
                                          std::string_view path,
                                          const std::optional<nlohmann::json>& body = std::nullopt);

// Where require_server_account reads its facts; each is injected so that the guard does
// not depend on how the application state is put together.
struct ServerAccountSources {
  std::function<Status()> require_unlocked;
  std::function<std::optional<bool>()> offline_mode;  // none: settings unreadable
  std::function<Result<std::optional<net::AccountRef>>(std::string_view id)> load_account;
  std::function<Result<std::optional<SecretString>>(std::string_view name)> vault_secret;
};

struct ServerAccountAccess {
  net::AccountRef account;
  SecretString password;
};

// The guard of the server commands: unlocked, online, the account exists, is a server
// account and has its credentials in the vault. Refusals carry German and English.
Result<ServerAccountAccess> require_server_account(const ServerAccountSources& sources,
                                                   std::string_view account_id);

}  // namespace corvane::net::server_api
