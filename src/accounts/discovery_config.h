// The built-in data of server-settings discovery: the provider table, the hosted JMAP
// provider, the DNS-over-HTTPS resolver. Kept in one place so that none of it is scattered
// through the code; tests hand in their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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
};

// The configuration the program ships with.
const DiscoveryConfig& builtin_discovery_config();

}  // namespace corvane::accounts
