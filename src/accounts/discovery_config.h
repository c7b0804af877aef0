// The built-in data of server-settings discovery: the provider table, the hosted JMAP
// provider, the DNS-over-HTTPS resolver. Kept in one place so that none of it is scattered
// through the code; tests hand in their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::accounts {

struct ProviderPreset {
  std::vector<std::string> domains;  // matched exactly, lower case
  std::string display_name;
  std::string imap_host;
  std::uint16_t imap_port = 993;
  std::string smtp_host;
  std::uint16_t smtp_port = 465;
  std::string smtp_tls;  // "tls" or "starttls"
  std::string hint;
  std::optional<std::string> caldav_url;
  std::optional<std::string> carddav_url;
};

struct HostedJmapProvider {
  std::vector<std::string> domains;
  std::string session_url;
  std::string imap_host;
  std::string smtp_host;
  std::string caldav_url;
  std::string carddav_url;
  std::string api_token_prefix;  // shown in the note
};

struct DiscoveryConfig {
  // Host (optionally with ":port") of the DNS-over-HTTPS service answering the JSON form.
  std::string resolver_host;
  HostedJmapProvider hosted_jmap;
  std::vector<ProviderPreset> providers;  // searched in order
  // By IMAP host (lower case): the authentication service ids that provider's receiving
  // servers write into Authentication-Results besides the host's own domain ("mx.google.com"
  // for "imap.gmail.com"); a host below one of them counts as well.
  std::vector<std::pair<std::string, std::vector<std::string>>> authserv_ids;
};

// The configuration the program ships with.
const DiscoveryConfig& builtin_discovery_config();

// The known authentication service ids for an IMAP host (ASCII case ignored, trailing dot
// dropped); none for a host the table does not name.
std::vector<std::string> known_authserv_ids(const DiscoveryConfig& config, std::string_view imap_host);

}  // namespace corvane::accounts
