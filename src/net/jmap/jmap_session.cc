/*
 * Obtains the JMAP session of an account and turns the server's session document into a
 * JmapSession. get_jmap_session answers from the cache if it can; otherwise it collects an
 * optional server token and calls discover_jmap_session, which tries the credential candidates in
 * order and lets read_session_document parse the first 2xx answer. Each endpoint in that document
 * must pass validate_jmap_endpoint, because later requests carry the credentials there. The
 * credentials that worked are kept in the session for apply_jmap_auth, and jmap_server_text
 * removes them from server text before it is shown in an error.
 */
#include "net/jmap/jmap_session.h"

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/server_text.h"
#include "core/unicode.h"
#include "net/http/http_policy.h"
#include "net/http/url.h"
#include "net/jmap/session_cache.h"
#include "net/server_api/server_request.h"

namespace corvane::net::jmap {
namespace {

// Scheme, host and port alike (an unparsable URL is no origin of anything).
bool same_origin(std::string_view a, std::string_view b) {
  auto x = net::http::parse_url(a);
  auto y = net::http::parse_url(b);
  if (!x.ok() || !y.ok()) return a == b;
  // An omitted port counts as the scheme's default, so https without a port equals https with port
  // 443 and causes no second request during discovery.
  auto port = [](const net::http::ParsedUrl& u) {
    if (!u.port.empty()) return u.port;
    return std::string(u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "");
  };
  return x->scheme == y->scheme && x->host == y->host && port(*x) == port(*y);
}

using nlohmann::json;

// API tokens of a hosted JMAP mail provider begin with this.
constexpr std::string_view kHostedApiTokenPrefix = "fmu1-";

Error refused(std::string text) { return Error::message(std::move(text), ErrorKind::kRefused); }
Error malformed(std::string text) { return Error::message(std::move(text), ErrorKind::kMalformed); }

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

// A copy in which every "{...}" template variable is the letter "x", for parsing.
std::string without_templates(std::string_view value) {
  // "/dl/{blobId}?n={name}" becomes "/dl/x?n=x". A "{" without a closing brace is copied
  // unchanged.
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '{') {
      const std::size_t close = value.find('}', i);
      if (close != std::string_view::npos) {
        out.push_back('x');
        // The loop's increment then steps past the closing brace.
        i = close;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

// Template variables belong in the path and the query only. Replaced by "x" inside the
// authority they would let the checked copy name another host than the real value
// ("https://{@evil/}.example.test/" is host "evil" once the variable is left in place).
bool has_template_before_path(std::string_view value) {
  std::size_t start = 0;
  if (value.substr(0, 2) == "//") {
    start = 2;
  } else if (const std::size_t sep = value.find("://");
             sep != std::string_view::npos && value.substr(0, sep).find('/') == std::string_view::npos) {
    start = sep + 3;
  } else if (!value.empty() && value.front() == '/') {
    return false;  // a path relative to the session's own origin
  }
  const std::string_view before_path = value.substr(0, value.find_first_of("/?#", start));
  return before_path.find_first_of("{}") != std::string_view::npos;
}

Result<JmapSession> read_session_document(const net::http::HttpResponse& response, JmapAuth auth) {
  Result<json> parsed = corvane::json::parse_strict(response.body);
  if (!parsed.ok()) return malformed("JMAP Session lieferte ungültiges JSON");
  const json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("apiUrl") || !doc["apiUrl"].is_string()) {
    return malformed("JMAP Session enthält keine apiUrl");
  }
  // The URL that finally answered, after redirects, is what relative endpoints and the host checks
  // are measured against.
  const std::string& base = response.url;
  JmapSession s;
  CV_ASSIGN_OR_RETURN(s.api_url, validate_jmap_endpoint(base, doc["apiUrl"].get<std::string>()));
  // validate_jmap_endpoint returns an empty text for a blank value, which is an error for apiUrl
  // only.
  if (s.api_url.empty()) return malformed("JMAP Session enthält keine apiUrl");
  auto string_or_empty = [&doc](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The upload, download and event URLs may be missing, but one that is present and fails the
  // check makes the whole session fail.
  CV_ASSIGN_OR_RETURN(s.upload_url, validate_jmap_endpoint(base, string_or_empty("uploadUrl")));
  CV_ASSIGN_OR_RETURN(s.download_url, validate_jmap_endpoint(base, string_or_empty("downloadUrl")));
  if (const std::string es = string_or_empty("eventSourceUrl"); !es.empty()) {
    CV_ASSIGN_OR_RETURN(std::string checked, validate_jmap_endpoint(base, es));
    s.event_source_url = std::move(checked);
  }
  if (auto caps = doc.find("capabilities"); caps != doc.end() && caps->is_object()) {
    for (auto it = caps->begin(); it != caps->end(); ++it) s.capabilities.insert(it.key());
    auto core = caps->find("urn:ietf:params:jmap:core");
    if (core != caps->end() && core->is_object()) {
      auto max_get = core->find("maxObjectsInGet");
      // A limit that is missing, negative, fractional or 0 leaves the default of JmapSession in
      // place; 500 replaces it. The two limits below follow the same rule.
      if (max_get != core->end() && max_get->is_number_unsigned() &&
          max_get->get<std::uint64_t>() > 0) {
        s.max_objects_in_get = max_get->get<std::uint64_t>();
      }
      auto max_uploads = core->find("maxConcurrentUpload");
      if (max_uploads != core->end() && max_uploads->is_number_unsigned() &&
          max_uploads->get<std::uint64_t>() > 0) {
        s.max_concurrent_upload = max_uploads->get<std::uint64_t>();
      }
      auto max_set = core->find("maxObjectsInSet");
      if (max_set != core->end() && max_set->is_number_unsigned() &&
          max_set->get<std::uint64_t>() > 0) {
        s.max_objects_in_set = max_set->get<std::uint64_t>();
      }
    }
  }
  // An empty object stands in for a missing or mistyped member, so primary_of can search it
  // without further checks.
  const json primary = doc.contains("primaryAccounts") && doc["primaryAccounts"].is_object()
                           ? doc["primaryAccounts"] : json::object();
  auto primary_of = [&primary](const char* urn) -> std::optional<std::string> {
    auto it = primary.find(urn);
    if (it != primary.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  if (auto mail = primary_of("urn:ietf:params:jmap:mail")) {
    s.mail_account_id = *mail;
  } else if (auto acc = doc.find("accounts"); acc != doc.end() && acc->is_object() && !acc->empty()) {
    // Keys compare as text, so of "u2" and "u10" the second is taken.
    s.mail_account_id = acc->begin().key();  // std::map order: the smallest key
  } else {
    return malformed("JMAP Session enthält kein Mail-Konto (primaryAccounts)");
  }
  // Unlike mail, these two have no fallback: without a primary account they stay unset and the
  // session is still valid.
  s.calendars_account_id = primary_of("urn:ietf:params:jmap:calendars");
  s.contacts_account_id = primary_of("urn:ietf:params:jmap:contacts");
  s.auth = std::move(auth);
  return s;
}

}  // namespace

Result<std::string> jmap_session_url(std::string_view server_url) {
  std::string_view t = unicode::trim_whitespace(server_url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  std::string text(t);
  // A bare host gets https, so plain HTTP has to be written out by the user. Trailing slashes are
  // already gone, which keeps the suffix added below from producing "//".
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) text = "https://" + text;
  auto parsed = net::http::parse_url(text);
  if (!parsed.ok()) return malformed("Ungültige JMAP Server-URL: " + std::string(server_url));
  if (parsed->host.empty()) return malformed("JMAP Server-Host fehlt");
  // Over plain HTTP the credentials would cross the network readable, so it is accepted for this
  // machine only.
  if (parsed->scheme == "http" && !is_loopback(parsed->host)) {
    return malformed(
        "Unverschlüsseltes HTTP ist für externe JMAP-Server nicht zulässig (HTTPS erforderlich).");
  }
  // The lower-case copy serves the comparison alone; a URL that already points at a session
  // resource is returned with its own spelling.
  const std::string lower = ascii::lower(text);
  if (lower.find("/.well-known/jmap") != std::string::npos || lower.find("/jmap/session") != std::string::npos) {
    return text;
  }
  return text + "/.well-known/jmap";
}

std::vector<JmapAuth> jmap_credential_candidates(const std::optional<std::string_view>& bearer,
                                                 std::string_view user, std::string_view secret) {
  // The order is the order of the attempts: the server token first, if there is one, then exactly
  // one candidate made from the secret. The list is therefore never empty, which
  // discover_jmap_session relies on.
  std::vector<JmapAuth> out;
  if (bearer) out.emplace_back(JmapBearer{SecretString(*bearer)});
  const std::string_view trimmed = unicode::trim_whitespace(secret);
  constexpr std::string_view kBearer = "Bearer ";
  const bool says_bearer = trimmed.substr(0, kBearer.size()) == kBearer;
  const std::string_view token = says_bearer ? trimmed.substr(kBearer.size()) : trimmed;
  // The secret is offered either as a token or as a password, not as both. "Bearer abc" gives the
  // token "abc".
  if (says_bearer || token.substr(0, kHostedApiTokenPrefix.size()) == kHostedApiTokenPrefix ||
      token.substr(0, 3) == "eyJ") {
    out.emplace_back(JmapBearer{SecretString(token)});
  } else {
    // The password goes out untrimmed, because blanks at its ends may belong to it; only tokens
    // are trimmed.
    out.emplace_back(JmapBasic{std::string(user), SecretString(secret)});
  }
  return out;
}

Result<std::string> validate_jmap_endpoint(std::string_view session_url, std::string_view value) {
  const std::string_view v = unicode::trim_whitespace(value);
  if (v.empty()) return std::string();
  auto base = net::http::parse_url(session_url);
  if (!base.ok()) return malformed("Ungültige JMAP Basis-URL");
  if (base->host.empty()) return malformed("JMAP Basis-Host fehlt");
  // Must run on the real value, since the copy made next no longer shows where the variables were.
  if (has_template_before_path(v)) return malformed("Ungültige JMAP-Endpunkt-URL");
  const std::string copy = without_templates(v);
  // Placeholder only: both branches below replace it or return.
  Result<net::http::ParsedUrl> endpoint = Error::message("", ErrorKind::kMalformed);
  if (copy.rfind("/", 0) == 0) {
    auto resolved = net::http::resolve_url(session_url, copy);
    if (!resolved.ok()) return malformed("Ungültige relative JMAP-Endpunkt-URL");
    endpoint = net::http::parse_url(*resolved);
    if (!endpoint.ok()) return malformed("Ungültige relative JMAP-Endpunkt-URL");
  } else {
    endpoint = net::http::parse_url(copy);
    if (!endpoint.ok()) return malformed("Ungültige JMAP-Endpunkt-URL");
  }
  if (endpoint->host.empty()) return malformed("JMAP Endpunkt-Host fehlt");
  const std::string& host = endpoint->host;
  const bool local_http = endpoint->scheme == "http" && base->scheme == "http" &&
                          is_loopback(base->host) && host == base->host;
  if (endpoint->scheme != "https" && !local_http) {
    return refused("JMAP Endpunkt abgelehnt (unsicheres Protokoll '" + endpoint->scheme + "'): " +
                   std::string(v));
  }
  // Comes before the domain test, which would also admit other hosts of the same registrable
  // domain.
  if (net::http::host_requires_exact_match(host) && host != base->host) {
    return refused("JMAP Endpunkt abgelehnt (SSRF-Schutz: interner Host '" + host + "')");
  }
  if (!net::http::same_registrable_domain(base->host, host)) {
    return refused("JMAP Endpunkt abgelehnt (fremde Domain '" + host + "' statt '" + base->host + "')");
  }
  if (v.front() == '/') {
    std::string out = base->scheme + "://" + base->host;
    if (!base->port.empty()) out += ":" + base->port;
    return out + std::string(v);
  }
  return std::string(v);
}

void apply_jmap_auth(net::http::HttpRequest& request, const JmapAuth& auth) {
  std::string value;
  if (const auto* bearer = std::get_if<JmapBearer>(&auth)) {
    value = "Bearer " + std::string(bearer->token.view());
  } else {
    const auto& basic = std::get<JmapBasic>(auth);
    std::string pair = basic.user + ":" + std::string(basic.password.view());
    value = "Basic " + base64_encode(pair);
    // Erases the joined plain text as soon as it is encoded.
    wipe_string(pair);
  }
  // Appends without replacing an earlier Authorization header, so call it once per request.
  request.headers.push_back({"Authorization", std::move(value)});
}

std::string jmap_server_text(std::string_view text, const JmapAuth& auth, std::size_t max_scalars,
                             std::string_view also) {
  std::string header;
  std::string_view secret;
  if (const auto* bearer = std::get_if<JmapBearer>(&auth)) {
    secret = bearer->token.view();
  } else {
    const auto& basic = std::get<JmapBasic>(auth);
    secret = basic.password.view();
    std::string pair = basic.user + ":" + std::string(basic.password.view());
    // A server may echo the header it received. The encoded pair does not contain the password as
    // readable text, so it has to be scrubbed as a value of its own.
    header = base64_encode(pair);
    wipe_string(pair);
  }
  // Scrubbing comes before truncation: a cut through the middle of a secret would leave a piece
  // that no longer matches.
  std::string scrubbed = scrub_server_text(text, {header, secret, also});
  wipe_string(header);
  return std::string(unicode::truncate_scalars(scrubbed, max_scalars));
}

Result<JmapSession> discover_jmap_session(net::http::HttpSessionPool& pool,
                                          const std::optional<std::string_view>& bearer,
                                          std::string_view server_url, std::string_view user,
                                          std::string_view secret, std::stop_token stop) {
  return discover_jmap_session(pool.api_client(), bearer, server_url, user, secret,
                               std::move(stop));
}

Result<JmapSession> discover_jmap_session(const net::http::HttpClient& client,
                                          const std::optional<std::string_view>& bearer,
                                          std::string_view server_url, std::string_view user,
                                          std::string_view secret, std::stop_token stop) {
  CV_ASSIGN_OR_RETURN(const std::string session_url, jmap_session_url(server_url));
  // Holds the failure of the latest candidate. If both are refused, the caller sees the error of
  // the one made from the secret.
  std::optional<Error> last;
  for (JmapAuth& auth : jmap_credential_candidates(bearer, user, secret)) {
    net::http::HttpRequest request("GET", session_url);
    request.stop = stop;
    request.headers.push_back({"Accept", "application/json"});
    apply_jmap_auth(request, auth);
    auto response = client.send(request);
    if (response.ok() && !response->url.empty() && !same_origin(response->url, session_url)) {
      // The client drops the credentials on a hop to another origin; the policy has let
      // the redirect go there, so the final URL is asked once more, with them.
      net::http::HttpRequest again("GET", response->url);
      again.stop = stop;
      again.headers.push_back({"Accept", "application/json"});
      apply_jmap_auth(again, auth);
      response = client.send(again);
    }
    if (!response.ok()) {
      // A cancelled request ends the discovery at once; trying the next candidate would only go on
      // with unwanted work.
      if (response.error().kind() == ErrorKind::kCancelled) return std::move(response).error();
      last = Error::message("JMAP Verbindung fehlgeschlagen (" + session_url + "): " + response.error().text(),
                            response.error().kind());
      continue;
    }
    if (response->status == 401) {
      last = refused("JMAP Authentifizierung abgelehnt (HTTP 401). Bitte Passwort oder API-Token prüfen.");
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      last = refused("JMAP Session Fehler HTTP " + std::to_string(response->status) + ": " +
                     jmap_server_text(response->body, auth, 180));
      continue;
    }
    // The first 2xx answer is final: an unusable document is returned as an error and no other
    // candidate is tried.
    return read_session_document(*response, std::move(auth));
  }
  // Set by now, because there is at least one candidate and each pass that does not return stores
  // an error.
  return *std::move(last);
}

Result<JmapSession> get_jmap_session(net::http::HttpSessionPool& pool, const net::AccountRef& account,
                                     std::string_view password) {
  // Read before the lookup and the network calls, so that cache_jmap_session receives the
  // generation in which the work began. Read afterwards, it would hide a change that happened in
  // between.
  const std::uint64_t generation = pool.generation();
  if (auto cached = net::jmap::cached_jmap_session(pool, account.id)) return *std::move(cached);
  if (!account.server_url || unicode::trim_whitespace(*account.server_url).empty()) {
    return Error::message("JMAP Server-URL fehlt für " + account.email, ErrorKind::kLocal);
  }
  // Declared out here because bearer is only a view into it and must remain valid until the
  // discovery ends.
  std::optional<SecretString> token;
  if (account.kind == net::kServerAccountKind) {
    // Without a server token the discovery still tries the password.
    if (auto session = net::server_api::get_server_session(pool, account, password); session.ok()) {
      token = std::move(session->token);
    }
  }
  const std::string_view trimmed_user = unicode::trim_whitespace(account.username);
  // Accounts without a user name sign in with their e-mail address.
  const std::string_view user = trimmed_user.empty() ? std::string_view(account.email) : trimmed_user;
  std::optional<std::string_view> bearer;
  if (token) bearer = token->view();
  CV_ASSIGN_OR_RETURN(JmapSession session,
                      discover_jmap_session(pool, bearer, *account.server_url, user, password,
                                            account.stop));
  // Only a successful discovery gets here, so after a failure the next call tries again.
  cache_jmap_session(pool, account.id, session, generation);
  return session;
}

}  // namespace corvane::net::jmap
