/*
 * Derives account settings from a mail address, host name or URL. The input is reduced to a domain
 * and perhaps an explicit URL, then checked against the provider tables, probed over HTTP, looked
 * up in DNS through an HTTPS resolver, and at last answered with a guess from the name. The first
 * match wins. Failed requests count as "not found", so the caller gets a filled result in every
 * case and no error. Requests run one after another on the calling thread.
 */
#include "accounts/discovery.h"

#include <mutex>

#include "core/ascii.h"
#include "core/json.h"
#include "core/log.h"
#include "core/unicode.h"
#include "net/http/http_policy.h"
#include "net/http/url.h"

namespace corvane::accounts {
namespace {

using net::http::HttpClient;

// Limit for one request, not for a whole discovery. With four candidates, two probes each, then
// SRV, MX and two probes of the MX host, twelve requests can add up to about 48 seconds.
constexpr std::chrono::seconds kRequestLimit{4};

// Lets the probes append a path that starts with a slash without producing a double one.
std::string strip_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// Only a missing client or a failed send gives nullopt; an HTTP error status is still a response,
// which probe_jmap_well_known needs for its 401 case. Failures are logged at debug level because
// probing guessed host names fails routinely.
std::optional<net::http::HttpResponse> get(const HttpClient* client, const std::string& url,
                                      std::vector<net::http::Header> headers) {
  if (client == nullptr) return std::nullopt;
  net::http::HttpRequest request("GET", url);
  request.headers = std::move(headers);
  Result<net::http::HttpResponse> response = client->send(request);
  if (!response.ok()) {
    spdlog::debug("discovery request failed: {}", response.error().text());
    return std::nullopt;
  }
  return std::move(response).value();
}

// Expects a lower-case host. IPv6 loopback is listed with and without brackets, so either spelling
// of a parsed host matches.
bool is_local_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// From an address the domain has passed looks_like_domain and there is no URL. From other input it
// is whatever host was parsed, possibly a single label such as localhost, so discovery tests it
// again before using DNS.
struct Normalized {
  std::string domain;                 // D, empty when nothing usable
  std::optional<std::string> explicit_url;  // U
};

Normalized normalize_input(std::string_view input) {
  const std::string text = unicode::to_lower(unicode::trim_whitespace(input));
  Normalized out;
  // Any '@' makes the input an address, and the last one counts. A port after the domain is cut
  // off; anything else that is no plain domain, such as a path, leaves the result empty.
  if (const std::size_t at = text.rfind('@'); at != std::string::npos) {
    std::string_view part = std::string_view(text).substr(at + 1);
    part = part.substr(0, part.find(':'));
    part = unicode::trim_whitespace(part);
    if (looks_like_domain(part)) out.domain = std::string(part);
    return out;
  }
  if (text.empty()) return out;
  // Input without a scheme is parsed as https, so a bare host name and a full URL take the same
  // way from here.
  const bool has_scheme = text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
  Result<net::http::ParsedUrl> url = net::http::parse_url(has_scheme ? text : "https://" + text);
  if (!url.ok() || url->host.empty()) return out;
  const std::string host = ascii::lower(url->host);
  out.domain = host;
  // Compared with the default of the scheme as typed, before any switch to https: port 80 on http
  // disappears, while 8080 is kept and carried over to https. Path and query are dropped.
  const std::string port =
      url->port.empty() || url->port == net::http::default_port(url->scheme) ? "" : ":" + url->port;
  // Plain http survives only for the local machine; every other host is asked over https.
  const std::string scheme = url->scheme == "http" && !is_local_host(host) ? "https" : url->scheme;
  out.explicit_url = scheme + "://" + host + port;
  return out;
}

// Starts each result with IMAP on 993 with TLS and SMTP on 587 with STARTTLS. The other builders
// overwrite only what differs, so a change here reaches all of them.
DiscoveryResult base_result(AccountKind kind, std::string provider) {
  DiscoveryResult r;
  r.detected_kind = kind;
  r.provider_name = std::move(provider);
  r.imap_port = 993;
  r.imap_tls = "tls";
  r.smtp_port = 587;
  r.smtp_tls = "starttls";
  return r;
}

// The host that answered over HTTP is also proposed for IMAP and SMTP, without a check of those
// ports. Base must not end in a slash, since the DAV paths are appended directly; they are filled
// only for the product, whose layout is known.
DiscoveryResult server_result(AccountKind kind, const std::string& label_host,
                              const std::string& base, std::string note, bool product) {
  DiscoveryResult r = base_result(
      kind, product ? "corvane Server \u00b7 JMAP (" + label_host + ")" : "JMAP Server (" + label_host + ")");
  r.server_url = base;
  r.imap_host = label_host;
  r.smtp_host = label_host;
  if (product) {
    r.caldav_url = base + "/dav/calendars/";
    r.carddav_url = base + "/dav/addressbooks/";
  }
  r.note = std::move(note);
  return r;
}

DiscoveryResult hosted_result(const HostedJmapProvider& p) {
  DiscoveryResult r = base_result(AccountKind::kJmap, "Fastmail (JMAP RFC 8620/8621)");
  r.server_url = p.session_url;
  r.imap_host = p.imap_host;
  r.smtp_host = p.smtp_host;
  // Port and mode change together: 465 speaks TLS from the first byte, while the 587 of
  // base_result upgrades with STARTTLS.
  r.smtp_port = 465;
  r.smtp_tls = "tls";
  r.caldav_url = p.caldav_url;
  r.carddav_url = p.carddav_url;
  r.note = "Fastmail JMAP erkannt: Bitte ein Fastmail API-Token (" + p.api_token_prefix +
           "...) aus Einstellungen -> Datenschutz & Sicherheit verwenden.";
  return r;
}

// Takes the preset's IMAP port but keeps the "tls" of base_result, so a preset's port has to be
// one that expects TLS at once.
DiscoveryResult preset_result(const ProviderPreset& p) {
  DiscoveryResult r = base_result(AccountKind::kImapSmtp, p.display_name);
  r.imap_host = p.imap_host;
  r.imap_port = p.imap_port;
  r.smtp_host = p.smtp_host;
  r.smtp_port = p.smtp_port;
  r.smtp_tls = p.smtp_tls;
  r.caldav_url = p.caldav_url;
  r.carddav_url = p.carddav_url;
  r.note = p.hint;
  return r;
}

std::string host_of(const std::string& url, const std::string& fallback) {
  Result<net::http::ParsedUrl> parsed = net::http::parse_url(url);
  if (!parsed.ok() || parsed->host.empty()) return fallback;
  return parsed->host;
}

// Reads a leading unsigned number of a field, or nullopt.
std::optional<std::uint64_t> read_number(const std::string& field) {
  // Nineteen digits at most keep the sum below the 64-bit limit of about 1.8e19. The whole field
  // must be digits: "10a" gives nullopt, not 10.
  if (field.empty() || field.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Runs of white space separate once, so no empty fields arise and positions stay reliable: "10  5
// 443 host." gives four fields.
std::vector<std::string> split_fields(std::string_view data) {
  std::vector<std::string> fields;
  std::string current;
  for (char c : data) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!current.empty()) fields.push_back(std::move(current));
      // A moved-from string has no defined content, so it is cleared before it collects the next
      // field.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

// DNS answers write full names with a closing dot; without it the name fits into a URL and
// compares equal to typed hosts.
std::string clean_host(std::string host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  return ascii::lower(host);
}

// The "data" texts of the answer records of `type`, in answer order.
std::vector<std::string> dns_records(const HttpClient* client, const DiscoveryConfig& config,
                                     const std::string& name, const char* type_name, int type) {
  // The query carries the type as a name and the filter below uses its number, so callers must
  // pass a matching pair such as "SRV" and 33. A failure at any stage gives an empty list, the
  // same as a domain without records.
  const std::string url = "https://" + config.resolver_host +
                          "/dns-query?name=" + net::http::percent_encode_component(name) +
                          "&type=" + type_name;
  std::optional<net::http::HttpResponse> response =
      get(client, url, {{"Accept", "application/dns-json"}});
  std::vector<std::string> out;
  if (!response) return out;
  Result<nlohmann::json> body = json::parse_strict(response->body);
  if (!body.ok() || !body->is_object()) return out;
  auto answer = body->find("Answer");
  if (answer == body->end() || !answer->is_array()) return out;
  for (const auto& record : *answer) {
    if (!record.is_object()) continue;
    auto t = record.find("type");
    auto d = record.find("data");
    if (t == record.end() || d == record.end() || !t->is_number_integer() || !d->is_string()) continue;
    // An answer can hold other types as well, for instance the CNAME that led to the record, whose
    // data has a different layout.
    if (t->get<std::int64_t>() == type) out.push_back(d->get<std::string>());
  }
  return out;
}

struct SrvTarget {
  std::string host;
  std::uint16_t port = 443;
};

// The fields are priority, weight, port and target. The lowest priority wins, the weight is not
// read and a tie keeps the earlier answer: of "10 5 8443 a.b." and "5 0 443 c.d." the second is
// chosen.
std::optional<SrvTarget> lookup_srv(const HttpClient* client, const DiscoveryConfig& config,
                                    const std::string& domain) {
  std::optional<SrvTarget> best;
  std::uint64_t best_priority = 0;
  for (const std::string& data : dns_records(client, config, "_jmap._tcp." + domain, "SRV", 33)) {
    const std::vector<std::string> f = split_fields(data);
    if (f.size() < 4) continue;
    // An unreadable priority counts as 100, so the record stays usable but loses to the usual
    // smaller values.
    const std::uint64_t priority = read_number(f[0]).value_or(100);
    std::optional<std::uint64_t> port = read_number(f[2]);
    const std::string target = clean_host(f[3]);
    // Checked before the comparison, so a refused target cannot displace a usable record of worse
    // priority.
    if (!net::http::is_public_host(target)) continue;
    if (!best || priority < best_priority) {
      // A port that is unreadable or above 65535, such as 70000, falls back to 443.
      best = SrvTarget{target, port && *port <= 65535 ? static_cast<std::uint16_t>(*port)
                                                      : std::uint16_t{443}};
      best_priority = priority;
    }
  }
  return best;
}

// Same selection as lookup_srv with two fields, preference and host: "20 a.b." and "10 c.d." give
// c.d.
std::optional<std::string> lookup_mx(const HttpClient* client, const DiscoveryConfig& config,
                                     const std::string& domain) {
  std::optional<std::string> best;
  std::uint64_t best_preference = 0;
  for (const std::string& data : dns_records(client, config, domain, "MX", 15)) {
    const std::vector<std::string> f = split_fields(data);
    if (f.size() < 2) continue;
    const std::uint64_t preference = read_number(f[0]).value_or(100);
    const std::string host = clean_host(f[1]);
    if (!net::http::is_public_host(host)) continue;
    if (!best || preference < best_preference) {
      best = host;
      best_preference = preference;
    }
  }
  return best;
}

}  // namespace

nlohmann::ordered_json discovery_result_to_json(const DiscoveryResult& r) {
  // Absent values become null rather than missing keys, so the reader finds the same set of keys
  // in each result.
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["detectedKind"] = std::string(account_kind_text(r.detected_kind));
  j["providerName"] = r.provider_name;
  j["serverUrl"] = opt(r.server_url);
  j["imapHost"] = opt(r.imap_host);
  j["imapPort"] = opt(r.imap_port);
  j["imapTls"] = opt(r.imap_tls);
  j["smtpHost"] = opt(r.smtp_host);
  j["smtpPort"] = opt(r.smtp_port);
  j["smtpTls"] = opt(r.smtp_tls);
  j["caldavUrl"] = opt(r.caldav_url);
  j["carddavUrl"] = opt(r.carddav_url);
  j["note"] = r.note;
  return j;
}

// Needs a dot inside the text, so localhost is refused, and allows only ASCII letters, digits,
// hyphens and dots, so a name with umlauts has to come in its encoded form. 253 is the longest a
// DNS name can be in text.
bool looks_like_domain(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (text.find('.') == std::string_view::npos || text.front() == '.' || text.back() == '.') {
    return false;
  }
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The set drops duplicates while the list keeps the order of insertion, which is the order of
// probing.
void add_candidate_url(std::set<std::string>& set, std::vector<std::string>& list,
                       const std::string& url) {
  if (set.insert(url).second) list.push_back(url);
}

net::http::HttpClientOptions autodiscover_client_options() {
  net::http::HttpClientOptions options;
  // Callers credit an answer to the URL they asked, not to where a redirect ended, so how far
  // redirects may lead matters here.
  options.redirect_policy = net::http::same_site_redirect_policy;
  options.user_agent = "corvane-desktop/1.2.17";
  options.total_timeout = std::chrono::milliseconds(kRequestLimit);
  return options;
}

std::shared_ptr<HttpClient> autodiscover_http_client() {
  static std::once_flag once;
  static std::shared_ptr<HttpClient> client;
  // Creation is tried once per process, and concurrent first callers wait for it. After a failure
  // the client stays null for good, and discovery works with the tables and the name guess alone.
  std::call_once(once, [] {
    Result<std::shared_ptr<HttpClient>> made = HttpClient::create(autodiscover_client_options());
    if (made.ok()) {
      client = *made;
    } else {
      spdlog::warn("discovery client unavailable: {}", made.error().text());
    }
  });
  return client;
}

// The body must name the product, since many web servers answer any path with a 2xx page; such a
// page fails at the JSON parse.
bool probe_server_health(const HttpClient& client, std::string_view base) {
  std::optional<net::http::HttpResponse> r = get(&client, strip_trailing_slashes(base) + "/health", {});
  if (!r || r->status < 200 || r->status > 299) return false;
  Result<nlohmann::json> body = json::parse_strict(r->body);
  if (!body.ok() || !body->is_object()) return false;
  auto product = body->find("product");
  if (product == body->end() || !product->is_string()) return false;
  return ascii::lower(product->get<std::string>()) == "corvane";
}

bool probe_jmap_well_known(const HttpClient& client, std::string_view base) {
  std::optional<net::http::HttpResponse> r = get(&client, strip_trailing_slashes(base) + "/.well-known/jmap",
                                            {{"Accept", "application/json"}});
  if (!r) return false;
  // The session resource usually needs a login, so a 401 that names an authentication scheme is
  // taken as a hit. A 401 without that header is not.
  if (r->status == 401 && r->header("WWW-Authenticate")) return true;
  if (r->status < 200 || r->status > 299) return false;
  Result<nlohmann::json> body = json::parse_strict(r->body);
  return body.ok() && body->is_object() && body->contains("apiUrl") && body->contains("capabilities");
}

DiscoveryResult discover_account_settings(std::string_view input) {
  // The local shared pointer keeps the client alive while the overload uses the raw one.
  std::shared_ptr<HttpClient> client = autodiscover_http_client();
  return discover_account_settings(input, builtin_discovery_config(), client.get());
}

DiscoveryResult discover_account_settings(std::string_view input, const DiscoveryConfig& config,
                                          const HttpClient* client) {
  const Normalized n = normalize_input(input);
  const std::string& d = n.domain;
  if (d.empty()) {
    DiscoveryResult r = base_result(AccountKind::kCorvane, "corvane / JMAP");
    r.imap_port = 993;
    r.note = "Bitte E-Mail-Adresse oder Servernamen eingeben.";
    return r;
  }
  // The tables are matched exactly and before any request, so a listed domain is answered offline
  // and a subdomain of it is not covered. The domain is lower-case here, so table entries must be
  // too.
  for (const std::string& domain : config.hosted_jmap.domains) {
    if (d == domain) return hosted_result(config.hosted_jmap);
  }
  for (const ProviderPreset& preset : config.providers) {
    for (const std::string& domain : preset.domains) {
      if (d == domain) return preset_result(preset);
    }
  }
  const bool domain_like = looks_like_domain(d);
  std::set<std::string> seen;
  std::vector<std::string> candidates;
  // The typed URL goes first, so a port given by the user is tried before the guessed names.
  // Typing "a.b" yields a.b, mail.a.b and jmap.a.b; the bare domain added last is then a
  // duplicate.
  if (n.explicit_url) add_candidate_url(seen, candidates, *n.explicit_url);
  if (domain_like) {
    if (d.rfind("mail.", 0) != 0) add_candidate_url(seen, candidates, "https://mail." + d);
    if (d.rfind("jmap.", 0) != 0) add_candidate_url(seen, candidates, "https://jmap." + d);
    add_candidate_url(seen, candidates, "https://" + d);
  }
  if (client != nullptr) {
    // Every candidate is asked for the product before one is asked for plain JMAP, so a product
    // server on the last candidate beats a generic JMAP answer on the first.
    for (const std::string& c : candidates) {
      if (probe_server_health(*client, c)) {
        return server_result(AccountKind::kCorvane, host_of(c, d), c,
                             "corvane Server automatisch erkannt: JMAP RFC 8620/8621 + Echtzeit-Push, "
                             "Team-Chat, Video-Meetings, Dateien & Groupware aktiv.",
                             true);
      }
    }
    for (const std::string& c : candidates) {
      if (probe_jmap_well_known(*client, c)) {
        return server_result(AccountKind::kJmap, host_of(c, d), c,
                             "JMAP Server (RFC 8620/8621) automatisch über /.well-known/jmap erkannt: "
                             "Delta-Sync & Echtzeit-Push aktiv.",
                             false);
      }
    }
    if (domain_like) {
      // The record itself announces JMAP, so the host is accepted even when the health probe
      // fails; the probe only decides between the two kinds.
      if (std::optional<SrvTarget> srv = lookup_srv(client, config, d)) {
        const std::string b = "https://" + srv->host +
                              (srv->port == 443 ? "" : ":" + std::to_string(srv->port));
        if (probe_server_health(*client, b)) {
          return server_result(AccountKind::kCorvane, srv->host, b,
                               "corvane Server automatisch über DNS SRV (_jmap._tcp) erkannt.", true);
        }
        return server_result(AccountKind::kJmap, srv->host, b,
                             "JMAP Server automatisch über DNS SRV (_jmap._tcp, RFC 8620) erkannt.",
                             false);
      }
      // An MX record proves no more than mail delivery, so JMAP is proposed here only after a
      // probe. Without one, the host is offered for IMAP and SMTP with the default ports.
      if (std::optional<std::string> mx = lookup_mx(client, config, d)) {
        const std::string b = "https://" + *mx;
        if (probe_server_health(*client, b)) {
          return server_result(AccountKind::kCorvane, *mx, b,
                               "corvane Server über DNS-MX automatisch erkannt (JMAP + Push + Suite).",
                               true);
        }
        if (probe_jmap_well_known(*client, b)) {
          return server_result(AccountKind::kJmap, *mx, b,
                               "JMAP Server über DNS-MX & /.well-known/jmap automatisch erkannt.", false);
        }
        DiscoveryResult r = base_result(AccountKind::kImapSmtp, "IMAP / SMTP Fallback (" + d + ")");
        r.imap_host = *mx;
        r.smtp_host = *mx;
        r.note = "Kein JMAP gefunden - klassischer IMAP/SMTP-Server über DNS-MX vorgeschlagen.";
        return r;
      }
    }
  }
  // Reached when nothing answered or there is no client; nothing in this result has been verified.
  // The prefix test avoids a doubled "mail.mail." name.
  const std::string s = d.rfind("mail.", 0) == 0 ? d : "mail." + d;
  DiscoveryResult r = base_result(AccountKind::kJmap, "JMAP / corvane (" + d + ")");
  r.server_url = "https://" + s;
  r.imap_host = s;
  r.smtp_host = s;
  r.note = "JMAP als Standard vorgeschlagen (bei Bedarf auf corvane Server oder IMAP/SMTP umschalten).";
  return r;
}

}  // namespace corvane::accounts
