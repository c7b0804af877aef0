// Proposing server settings from what the user typed (an address, a domain, a host or a
// URL): built-in tables first (no network at all), then the product server's health
// endpoint and the JMAP well-known endpoint on a few candidates, then DNS-over-HTTPS SRV
// and MX lookups. Discovery never fails; every unanswered probe counts as "not found".
//
// Thread-safe: several discoveries may run at once and share one HTTP client. Each request
// is bounded by 4 seconds; the requests of one discovery are made one after the other
// (at most 12).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "accounts/discovery_config.h"
#include "net/http/http_client.h"

namespace corvane::accounts {

struct DiscoveryResult {
  AccountKind detected_kind = AccountKind::kCorvane;
  std::string provider_name;
  std::optional<std::string> server_url;
  std::optional<std::string> imap_host;
  std::optional<std::uint16_t> imap_port;
  std::optional<std::string> imap_tls;
  std::optional<std::string> smtp_host;
  std::optional<std::uint16_t> smtp_port;
  std::optional<std::string> smtp_tls;
  std::optional<std::string> caldav_url;
  std::optional<std::string> carddav_url;
  std::string note;
  friend bool operator==(const DiscoveryResult&, const DiscoveryResult&) = default;
};

// The 12 keys detectedKind, providerName, serverUrl, imapHost, imapPort, imapTls, smtpHost,
// smtpPort, smtpTls, caldavUrl, carddavUrl, note, in this order; absent values null.
nlohmann::ordered_json discovery_result_to_json(const DiscoveryResult& result);

// 1 to 253 bytes of ASCII letters, digits, '-' and '.', at least one '.', not starting or
// ending with '.'.
bool looks_like_domain(std::string_view text);

// Appends `url` to `list` unless `set` already holds it (exact comparison).
void add_candidate_url(std::set<std::string>& set, std::vector<std::string>& list,
                       const std::string& url);

// The options of the discovery client: user agent, 4 s per request, same-site redirects.
net::http::HttpClientOptions autodiscover_client_options();
// The one discovery client of the process, created on first use (nullptr when it cannot
// be created; discovery then makes no requests).
std::shared_ptr<net::http::HttpClient> autodiscover_http_client();

bool probe_server_health(const net::http::HttpClient& client, std::string_view base);
bool probe_jmap_well_known(const net::http::HttpClient& client, std::string_view base);

// The discovery with the built-in configuration and the shared client.
DiscoveryResult discover_account_settings(std::string_view input);
// The same with a given configuration and client (client may be null: no requests).
DiscoveryResult discover_account_settings(std::string_view input, const DiscoveryConfig& config,
                                          const net::http::HttpClient* client);

}  // namespace corvane::accounts
