/*
 * Sends authenticated JSON requests to an account's server. server_api_request checks path and
 * method, takes a session from the cache or a login, sends, and after a 401 repeats once with a
 * token from relogin_after_unauthorized; read_answer turns the reply into JSON or an error. Logins
 * run under the account's lock in the pool, and each notes the pool's generation beforehand so
 * that its token is not cached across a clearing of sessions. require_server_account stands apart:
 * it gathers the account and password such a request needs.
 */
#include "net/server_api/server_request.h"

#include "core/ascii.h"
#include "core/json.h"
#include "core/server_text.h"
#include "core/unicode.h"
#include "net/http/url.h"
#include "net/server_api/server_login.h"
#include "net/server_api/token_cache.h"

namespace corvane::net::server_api {
namespace {

using nlohmann::json;

Error malformed(std::string text) { return Error::message(std::move(text), ErrorKind::kMalformed); }

// The characters HTTP allows in a method name: letters, digits and these marks, hence no space,
// colon or line break.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Gives nothing for an empty method or one with a foreign character, which keeps the request line
// in one piece: " get " becomes "GET", while "GET /x" is refused for its space and slash.
std::optional<std::string> method_token(std::string_view method) {
  const std::string m = ascii::upper(unicode::trim_whitespace(method));
  if (m.empty()) return std::nullopt;
  for (char c : m) {
    if (!is_tchar(c)) return std::nullopt;
  }
  return m;
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Result<std::string> account_base_url(const net::AccountRef& account) {
  if (!account.server_url) return Error::message("corvane Server-URL fehlt", ErrorKind::kLocal);
  return normalize_server_url(strip_trailing_slashes(unicode::trim_whitespace(*account.server_url)));
}

// Error texts lose the token and password the request carried (servers and proxies may
// quote the request) and are cut to a bounded length.
Result<json> read_answer(net::http::HttpResponse& response, std::string_view token,
                         std::string_view password) {
  const int status = response.status;
  if (status < 200 || status > 299) {
    Result<json> doc = corvane::json::parse_strict(response.body);
    // The server's own message is preferred; a body without one, or one that is no JSON, is quoted
    // instead. Both ways scrub the token and password.
    if (doc.ok() && doc->is_object() && doc->contains("message") && (*doc)["message"].is_string()) {
      return Error::message(scrub_server_text((*doc)["message"].get_ref<const std::string&>(),
                                              {token, password}) +
                                " (HTTP " + std::to_string(status) + ")",
                            ErrorKind::kRefused);
    }
    return Error::message("corvane API Fehler HTTP " + std::to_string(status) + ": " +
                              quote_server_body(response.body, {token, password}),
                          ErrorKind::kRefused);
  }
  // A body of white space alone counts as empty. Without this test it would fail to parse and come
  // back as "raw".
  if (unicode::trim_whitespace(response.body).empty()) return json{{"ok", true}};
  Result<json> doc = corvane::json::parse_strict(response.body);
  if (doc.ok()) return std::move(doc).value();
  return json{{"raw", response.body}};
}

}  // namespace

Result<std::string> validate_api_path(std::string_view path) {
  const std::string_view p = unicode::trim_whitespace(path);
  if (p.size() < 5 || p.substr(0, 5) != "/api/") return malformed("Nur relative /api/-Pfade sind erlaubt.");
  // These characters are refused in the query too. The explicit length 5 is needed because the
  // literal contains a NUL: without it the view would end there and miss the backslash and "#".
  if (p.find("://") != std::string_view::npos ||
      p.find_first_of(std::string_view("\r\n\0\\#", 5)) != std::string_view::npos) {
    return malformed("Ungültiger API-Pfad.");
  }
  const std::string_view before_query = p.substr(0, p.find('?'));
  // Lower-casing lets one spelling catch both "%2E" and "%2e". The query is left out, so a value
  // such as "?path=%2Fdocs" stays allowed.
  const std::string lower = ascii::lower(before_query);
  for (std::string_view encoded : {"%2e", "%2f", "%5c"}) {
    if (lower.find(encoded) != std::string::npos) return malformed("Codiertes Pfad-Traversal nicht zulässig.");
  }
  std::size_t start = 0;
  // Compares whole segments, so "/api/a..b" passes and "/api/../x" does not. The last segment,
  // which has no slash after it, is checked before the loop ends.
  for (;;) {
    const std::size_t slash = before_query.find('/', start);
    const std::string_view segment = before_query.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return malformed("Pfad-Traversal nicht zulässig.");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(p);
}

Result<ServerSession> get_server_session(http::HttpSessionPool& pool, const net::AccountRef& account,
                                         std::string_view password) {
  CV_ASSIGN_OR_RETURN(std::string base_url, account_base_url(account));
  // The first look needs no login lock, so requests with a valid cached token do not queue behind
  // a login.
  if (auto token = net::server_api::cached_session_token(pool, account.id, base_url)) {
    return ServerSession{base_url, *std::move(token)};
  }
  // Held until return, so it covers the store as well: the next task to get the lock can find the
  // new token in its second look.
  auto guard = pool.account_login_lock(account.id, account.stop);
  if (!guard) return Error::cancelled();
  // Another task may have logged in while this one waited for the lock.
  if (auto token = net::server_api::cached_session_token(pool, account.id, base_url)) {
    return ServerSession{base_url, *std::move(token)};
  }
  // Must be read before the login. If sessions are cleared while the login is under way, the
  // generation no longer matches and the store drops the token; a snapshot taken afterwards would
  // let it into the emptied cache.
  const std::uint64_t snapshot = pool.generation();
  CV_ASSIGN_OR_RETURN(SecretString token,
                      server_login(pool.api_client(), base_url, account.email, password,
                                   std::nullopt, account.stop));
  // A clone is stored because the token is also returned; the caller gets its session even when
  // the store declines.
  net::server_api::store_session_token(pool, account.id, base_url, token.clone(), snapshot);
  return ServerSession{base_url, std::move(token)};
}

Result<SecretString> relogin_after_unauthorized(http::HttpSessionPool& pool, const net::AccountRef& account,
                                              std::string_view base_url, std::string_view password,
                                              std::string_view rejected) {
  auto guard = pool.account_login_lock(account.id, account.stop);
  if (!guard) return Error::cancelled();
  // Say two requests were refused with token A. The first to get the lock logs in and stores B;
  // the second then finds B, which differs from A, and returns it without a login.
  if (auto token = net::server_api::cached_session_token(pool, account.id, base_url)) {
    if (token->view() != rejected) return *std::move(token);
  }
  // Comes before the snapshot, so that whatever it does to the generation is already counted and
  // cannot keep the new token out of the cache.
  pool.invalidate_account_sessions(account.id);
  const std::uint64_t snapshot = pool.generation();
  CV_ASSIGN_OR_RETURN(SecretString token,
                      server_login(pool.api_client(), base_url, account.email, password,
                                   std::nullopt, account.stop));
  net::server_api::store_session_token(pool, account.id, base_url, token.clone(), snapshot);
  return token;
}

// The stop token is not set here; server_api_request assigns it to the first request and to the
// repeated one.
net::http::HttpRequest build_server_api_request(std::string_view method, std::string_view url,
                                           std::string_view token,
                                           const std::optional<json>& body) {
  net::http::HttpRequest request{std::string(method), std::string(url)};
  // Our server's token is for our server only: no redirect to another origin.
  request.redirect_scope = net::http::RedirectScope::kSameOriginOnly;
  std::string auth;
  // 7 is the length of "Bearer "; with the full size reserved, appending the token does not
  // reallocate.
  auth.reserve(7 + token.size());
  auth += "Bearer ";
  auth += token;
  request.headers.push_back({"Authorization", std::move(auth)});
  request.headers.push_back({"Accept", "application/json"});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();  // std::map order: keys ascending
  }
  return request;
}

Result<json> server_api_request(http::HttpSessionPool& pool, const net::AccountRef& account,
                                std::string_view password, std::string_view method,
                                std::string_view path, const std::optional<json>& body) {
  // Path and method are checked before a session is fetched, so bad input causes no login.
  CV_ASSIGN_OR_RETURN(std::string api_path, validate_api_path(path));
  const std::optional<std::string> verb = method_token(method);
  if (!verb) return malformed("Ungültige HTTP-Methode: " + std::string(method));
  CV_ASSIGN_OR_RETURN(ServerSession session, get_server_session(pool, account, password));
  const std::string url = session.base_url + api_path;
  net::http::HttpRequest request = build_server_api_request(*verb, url, session.token.view(), body);
  request.stop = account.stop;
  auto response = pool.api_client().send(request);
  if (!response.ok()) {
    return Error::message("corvane API Anfrage fehlgeschlagen (" + std::string(path) + ")",
                          response.error().kind())
        .with_detail(response.error().text());
  }
  // Only one repeat is made: a second 401 goes to read_answer and ends as a kRefused error.
  if (response->status == 401) {
    CV_ASSIGN_OR_RETURN(SecretString fresh, relogin_after_unauthorized(pool, account, session.base_url,
                                                                     password, session.token.view()));
    net::http::HttpRequest again = build_server_api_request(*verb, url, fresh.view(), body);
    again.stop = account.stop;
    response = pool.api_client().send(again);
    if (!response.ok()) {
      return Error::message("corvane API Wiederholung fehlgeschlagen (" + std::string(path) + ")",
                            response.error().kind())
          .with_detail(response.error().text());
    }
    // Scrubs the fresh token, since that is the one the repeated request carried.
    return read_answer(*response, fresh.view(), password);
  }
  return read_answer(*response, session.token.view(), password);
}

Result<ServerAccountAccess> require_server_account(const ServerAccountSources& sources,
                                                   std::string_view account_id) {
  // The lock state is checked first, before settings, account or vault are read.
  CV_RETURN_IF_ERROR(sources.require_unlocked());
  // Each refusal carries both languages; the command edge picks one with is_german_ui.
  auto pick = [](const char* de, const char* en, ErrorKind kind) {
    return Error::localized(de, en, kind);
  };
  // Only a definite true refuses; when the source gives none, the guard goes on as if online.
  if (const std::optional<bool> offline = sources.offline_mode(); offline && *offline) {
    return pick("Offline-Modus aktiv. Bitte zuerst wieder online gehen.",
                "Offline mode is active. Please go back online first.", ErrorKind::kRefused);
  }
  CV_ASSIGN_OR_RETURN(std::optional<net::AccountRef> account, sources.load_account(account_id));
  if (!account) return pick("Konto nicht gefunden.", "Account not found.", ErrorKind::kMalformed);
  if (account->kind != net::kServerAccountKind) {
    return pick("Diese Funktion erfordert ein verbundenes corvane-Server-Konto.",
                "This feature requires a connected corvane server account.", ErrorKind::kRefused);
  }
  // Read after the kind check, so no secret is fetched for another kind of account. The name is
  // the loaded account's id, not the argument.
  CV_ASSIGN_OR_RETURN(std::optional<SecretString> secret, sources.vault_secret(account->id));
  if (!secret) {
    return pick("Zugangsdaten nicht im Tresor gefunden. Bitte Konto neu verbinden.",
                "Credentials not found in vault. Please reconnect the account.", ErrorKind::kLocal);
  }
  return ServerAccountAccess{*std::move(account), *std::move(secret)};
}

}  // namespace corvane::net::server_api
