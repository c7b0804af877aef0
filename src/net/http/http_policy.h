// Outbound HTTP policy: the redirect rules every HTTP client of the program is built
// with, the host predicates behind them, and the settings of each client.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/http/http_client.h"
#include "net/http/public_suffix.h"

namespace corvane::net::http {

// "corvane-desktop/<version>", the user agent of every client.
std::string user_agent();

// At most two redirects; never from https to anything else; local names and non-public
// IP literals only to the very same host; otherwise only within one registrable domain.
RedirectDecision same_site_redirect_policy(const RedirectAttempt& attempt);

// At most two redirects, each to an https URL on a public host name.
RedirectDecision public_https_redirect_policy(const RedirectAttempt& attempt);

// A public DNS name: not local, not an IP literal, valid labels, at least one dot.
bool is_public_host(std::string_view host);

// 1 to 63 bytes of ASCII letters, digits and '-', not beginning or ending with '-'.
bool is_valid_dns_label(std::string_view label);

// Local names and non-public IP literals (which must match exactly where they appear).
bool host_requires_exact_match(std::string_view host);

// Both hosts lie in the same registrable domain (equal hosts always do): the labels of
// their public suffix and one more agree. Hosts under any known public suffix, of
// libpsl's data or of the built-in list, never share one. The first form asks
// PublicSuffixList::system().
bool same_registrable_domain(std::string_view a, std::string_view b);
bool same_registrable_domain(std::string_view a, std::string_view b,
                             const PublicSuffixList& suffixes);

// How many trailing labels form the public suffix of a host, at least 1, after
// PublicSuffixList::system(). Exact bytes; callers lower-case first.
int public_suffix_label_count(const std::vector<std::string>& labels);

// The settings of each HTTP client of the program.
HttpClientOptions api_client_options();            // server API, server login check
HttpClientOptions transfer_client_options();       // file transfers, raw downloads
HttpClientOptions jmap_discovery_client_options(); // JMAP session check of a new account
HttpClientOptions discovery_client_options();      // automatic discovery
HttpClientOptions support_client_options();        // support tickets
HttpClientOptions updater_client_options();        // update feed and downloads
HttpClientOptions push_client_options();           // JMAP EventSource listener
HttpClientOptions wkd_client_options();            // Web Key Directory lookup
HttpClientOptions dav_client_options();            // CalDAV / CardDAV

}  // namespace corvane::net::http
