// URL parsing and building on libcurl's URL parser, so that the URLs we check are read
// exactly as the transfer reads them. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::net::http {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 literals keep their brackets ("[::1]")
  std::string port;    // only when the URL names one explicitly, else empty
  std::string path;    // "/" when the URL has none
  std::string query;   // without "?", empty when absent
};

// Parses an absolute URL of any scheme. Fails (kMalformed) when the text is no URL or
// holds a NUL byte; a URL without a host parses and yields an empty host.
Result<ParsedUrl> parse_url(std::string_view text);

// Resolves `reference` (absolute or relative) against the absolute URL `base`; a NUL
// byte in either fails (kMalformed).
Result<std::string> resolve_url(std::string_view base, std::string_view reference);

// Scheme, host and effective port of both URLs are equal (default ports filled in).
bool same_origin(std::string_view a, std::string_view b);

// The port a scheme uses when none is named: 443 for https, 80 for http, else empty.
std::string_view default_port(std::string_view scheme);

// A-Z, a-z, 0-9, "-", ".", "_" and "~" kept; every other byte as "%" and two upper-case
// hexadecimal digits.
std::string percent_encode_component(std::string_view text);


}  // namespace corvane::net::http
