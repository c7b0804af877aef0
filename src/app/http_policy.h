// Outbound HTTP policy: the redirect rules every HTTP client of the program is built
// with, the host predicates behind them, and the settings of each client.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/http/http_client.h"

namespace corvane::app {

// "corvane-desktop/<version>", the user agent of every client.
std::string user_agent();

// At most two redirects; never from https to anything else; local names and non-public
// IP literals only to the very same host; otherwise only within one registrable domain.
http::RedirectDecision same_site_redirect_policy(const http::RedirectAttempt& attempt);

// At most two redirects, each to an https URL on a public host name.
http::RedirectDecision public_https_redirect_policy(const http::RedirectAttempt& attempt);

// A public DNS name: not local, not an IP literal, valid labels, at least one dot.
bool is_public_host(std::string_view host);

// 1 to 63 bytes of ASCII letters, digits and '-', not beginning or ending with '-'.
bool is_valid_dns_label(std::string_view label);

// Local names and non-public IP literals (which must match exactly where they appear).
bool host_requires_exact_match(std::string_view host);

// Both hosts lie in the same registrable domain (equal hosts always do).
bool same_registrable_domain(std::string_view a, std::string_view b);

// How many trailing labels form the public suffix of a host: 1, 2 or 3. Exact bytes;
// callers lower-case first.
int public_suffix_label_count(const std::vector<std::string>& labels);

// The settings of each HTTP client of the program.
http::HttpClientOptions api_client_options();            // server API, server login check
http::HttpClientOptions transfer_client_options();       // file transfers, raw downloads
http::HttpClientOptions jmap_discovery_client_options(); // JMAP session check of a new account
http::HttpClientOptions discovery_client_options();      // automatic discovery
http::HttpClientOptions support_client_options();        // support tickets
http::HttpClientOptions updater_client_options();        // update feed and downloads
http::HttpClientOptions push_client_options();           // JMAP EventSource listener
http::HttpClientOptions wkd_client_options();            // Web Key Directory lookup
http::HttpClientOptions dav_client_options();            // CalDAV / CardDAV

}  // namespace corvane::app
