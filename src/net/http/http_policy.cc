/*
 * Decides which hosts count as public, local or same-site, builds redirect policies from those
 * checks, and pairs each policy with timeouts in a set of ready-made client options. Host text is
 * normalised, tried as an IP address in its various spellings, and otherwise compared label by
 * label with the help of the public suffix list. The checks look only at the text of a host and
 * resolve no names. They keep no state of their own. Because a policy is consulted only when a
 * response redirects, limits on the first request have to come from the options.
 */
#include "net/http/http_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "core/ascii.h"
#include "core/unicode.h"
#include "net/http/public_suffix.h"
#include "net/http/url.h"

namespace corvane::net::http {
namespace {

using namespace std::chrono_literals;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Trims whitespace, drops every trailing dot and lower-cases ASCII, so " Example.COM. " becomes
// "example.com". The suffix and equality tests on hosts rely on this form.
std::string normalize_host(std::string_view host) {
  std::string_view t = unicode::trim_whitespace(host);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return ascii::lower(t);
}

// Expects a lower-cased name. The leading dot in each suffix keeps "mylocalhost" from matching
// while "a.localhost" does.
bool is_local_name(std::string_view h) {
  return h == "localhost" || ends_with(h, ".localhost") || ends_with(h, ".local") ||
         ends_with(h, ".internal");
}

// One part of an IPv4 host as URL parsers read it: "0x" or "0X" and hexadecimal digits
// (none at all is 0), "0" and octal digits, or decimal digits.
bool parse_ipv4_part(std::string_view part, std::uint64_t* out) {
  if (part.empty()) return false;
  unsigned base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Refuses 8 and 9 in an octal part: "08" is no number here, and is not reread as decimal.
    if (digit >= base) return false;
    value = value * base + digit;
    // Checked after every digit, so the 64-bit value cannot overflow however long the part is.
    if (value > 0xFFFFFFFFu) return false;
  }
  *out = value;
  return true;
}

// An IPv4 address in every form that libcurl and browsers connect to: dotted quads and
// the shorthand of one to three parts ("127.1", "10.1", "2130706433"), each part decimal,
// octal ("017") or hexadecimal ("0x7f"), with one trailing dot allowed.
bool parse_ipv4(std::string_view text, std::uint32_t* out) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    // Tested before the write below: a fifth part, as in "1.2.3.4.5", fails here instead of
    // running past the array.
    if (count == parts.size()) return false;
    if (!parse_ipv4_part(text.substr(0, dot), &parts[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  std::uint64_t value = 0;
  // Every part but the last fills one byte from the top. The last fills all the bytes that remain:
  // in "127.1" the 127 goes to the top byte and 1 spreads over the lower three, giving 0x7F000001.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return false;
    value |= parts[i] << (8 * (3 - i));
  }
  const std::uint64_t last = parts[count - 1];
  // The limit depends on the number of parts: below 2^8 with four, 2^24 with two, 2^32 with one.
  // The last case is why the shift is done in 64 bits.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return false;
  *out = static_cast<std::uint32_t>(value | last);
  return true;
}

// The last label is all digits or "0x" and hexadecimal digits: URL parsers read such a
// name as an IPv4 address (or refuse it), never as a DNS name.
bool ends_in_number(const std::string& host) {
  // Catches names that parse_ipv4 rejects but that still end like an address, such as "1.2.3.4.5"
  // or "example.08".
  const std::size_t dot = host.rfind('.');
  std::string_view last = std::string_view(host).substr(dot == std::string::npos ? 0 : dot + 1);
  if (last.empty()) return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    last.remove_prefix(2);
    return std::all_of(last.begin(), last.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  }
  return std::all_of(last.begin(), last.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the bare text form, without brackets. The 16 bytes come out in network order, and `out` is
// left untouched on failure.
bool parse_ipv6(const std::string& text, std::array<std::uint8_t, 16>* out) {
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  std::memcpy(out->data(), &a, 16);
  return true;
}

bool is_ip_literal(const std::string& text) {
  std::uint32_t v4;
  std::array<std::uint8_t, 16> v6;
  return parse_ipv4(text, &v4) || parse_ipv6(text, &v6);
}

bool ipv4_non_public(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) {
    // Shifting a 32-bit value by 32 is undefined, so a zero-length prefix gets its mask
    // separately.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return a == 0 || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) ||
         in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x64400000, 10) || in(0xE0000000, 4);
}

// Keeps empty labels: "a..b" gives "a", "" and "b", which lets is_public_host refuse it. The
// result always holds at least one label.
std::vector<std::string> split_labels(const std::string& host) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return labels;
    start = dot + 1;
  }
}

HttpClientOptions options(RedirectPolicy policy,
                                std::optional<std::chrono::milliseconds> connect,
                                std::optional<std::chrono::milliseconds> total,
                                std::string agent_suffix = std::string(), bool https_only = false) {
  HttpClientOptions o;
  o.redirect_policy = std::move(policy);
  o.user_agent = user_agent() + agent_suffix;
  o.connect_timeout = connect;
  o.total_timeout = total;
  o.https_only = https_only;
  return o;
}

}  // namespace

// CORVANE_VERSION has to expand to a string literal, since it is joined to the text at compile
// time.
std::string user_agent() { return "corvane-desktop/" CORVANE_VERSION; }

// Non-ASCII bytes and underscores are refused, so an internationalised name passes only in its
// "xn--" form.
bool is_valid_dns_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// Accepts only multi-label DNS names; every IP literal is refused, even one in a public range.
bool is_public_host(std::string_view host) {
  const std::string h = normalize_host(host);
  if (h.empty() || h.size() > 253) return false;
  if (h.find('.') == std::string::npos) return false;
  if (is_local_name(h) || ends_with(h, ".arpa")) return false;
  if (is_ip_literal(h) || ends_in_number(h)) return false;
  for (const std::string& label : split_labels(h)) {
    if (!is_valid_dns_label(label)) return false;
  }
  // The transfer connects to the host as the URL parser reads it; a name it reads as
  // anything else (an address, another name) is not the name that was checked.
  auto parsed = net::http::parse_url("https://" + h + "/");
  return parsed.ok() && parsed->host == h;
}

// True for local names and non-public addresses, where sharing a parent domain says nothing about
// being the same machine. Brackets around an IPv6 host are stripped first because parse_ipv6 does
// not accept them.
bool host_requires_exact_match(std::string_view host) {
  std::string_view t = unicode::trim_whitespace(host);
  while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
  const std::string h = ascii::lower(t);
  if (is_local_name(h)) return true;
  std::uint32_t v4;
  if (parse_ipv4(h, &v4)) return ipv4_non_public(v4);
  std::array<std::uint8_t, 16> v6;
  if (!parse_ipv6(h, &v6)) return false;
  auto group = [&v6](int i) { return static_cast<unsigned>(v6[2 * i] << 8 | v6[2 * i + 1]); };
  bool all_zero = true;
  for (int i = 0; i < 7; ++i) all_zero = all_zero && group(i) == 0;
  if (all_zero && (group(7) == 0 || group(7) == 1)) return true;  // "::" and "::1"
  const bool first_five_zero =
      group(0) == 0 && group(1) == 0 && group(2) == 0 && group(3) == 0 && group(4) == 0;
  if (first_five_zero && (group(5) == 0 || group(5) == 0xffff)) {
    const std::uint32_t embedded = std::uint32_t{v6[12]} << 24 | std::uint32_t{v6[13]} << 16 |
                                   std::uint32_t{v6[14]} << 8 | v6[15];
    return ipv4_non_public(embedded);
  }
  if (v6[0] == 0xff) return true;                   // ff00::/8 multicast
  if ((v6[0] & 0xfe) == 0xfc) return true;          // fc00::/7 unique local
  if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return true;  // fe80::/10 link-local
  return false;
}

int public_suffix_label_count(const std::vector<std::string>& labels) {
  return PublicSuffixList::system().label_count(labels);
}

bool same_registrable_domain(std::string_view a, std::string_view b) {
  return same_registrable_domain(a, b, PublicSuffixList::system());
}

// Two hosts match when they share the public suffix plus one more label. With a suffix of two
// labels, "mail.example.co.uk" and "example.co.uk" agree on their last three and match, while
// "other.co.uk" differs at the third.
bool same_registrable_domain(std::string_view a, std::string_view b,
                             const PublicSuffixList& suffixes) {
  const std::string ha = normalize_host(a);
  const std::string hb = normalize_host(b);
  if (ha == hb) return true;
  if (is_ip_literal(ha) || is_ip_literal(hb)) return false;
  const std::vector<std::string> la = split_labels(ha);
  const std::vector<std::string> lb = split_labels(hb);
  const int k = suffixes.label_count(la);
  if (k != suffixes.label_count(lb)) return false;
  const auto n = static_cast<std::size_t>(k);
  // A host that is itself a bare suffix has no registrable domain. This also keeps the indexes
  // below within both vectors.
  if (la.size() <= n || lb.size() <= n) return false;
  for (std::size_t i = 1; i <= n + 1; ++i) {
    if (la[la.size() - i] != lb[lb.size() - i]) return false;
  }
  return true;
}

RedirectDecision same_site_redirect_policy(const RedirectAttempt& attempt) {
  // `previous` includes the first URL, so its size is 1 at the first redirect and 3 at the third:
  // at most two redirects are followed.
  if (attempt.previous.size() > 2 || attempt.previous.empty()) return RedirectDecision::kStop;
  auto prev = parse_url(attempt.previous.back());
  auto next = parse_url(attempt.next);
  if (!prev.ok() || !next.ok()) return RedirectDecision::kStop;
  // Only the step down from https is stopped; http to http and http to https may go on.
  if (prev->scheme == "https" && next->scheme != "https") return RedirectDecision::kStop;
  if (prev->host.empty() || next->host.empty()) return RedirectDecision::kStop;
  // parse_url lower-cases hosts, so equality here is equality after ASCII case folding.
  if (host_requires_exact_match(next->host) && prev->host != next->host) {
    return RedirectDecision::kStop;
  }
  return same_registrable_domain(prev->host, next->host) ? RedirectDecision::kFollow
                                                         : RedirectDecision::kStop;
}

// Does not compare the target with the earlier host: a redirect may lead to another site, as long
// as it is https and its name is public.
RedirectDecision public_https_redirect_policy(const RedirectAttempt& attempt) {
  if (attempt.previous.size() > 2) return RedirectDecision::kStop;
  auto next = parse_url(attempt.next);
  if (next.ok() && next->scheme == "https" && !next->host.empty() && is_public_host(next->host)) {
    return RedirectDecision::kFollow;
  }
  return RedirectDecision::kStop;
}

HttpClientOptions api_client_options() {
  return options(same_site_redirect_policy, std::nullopt, 30s);
}
// No total limit, so a long transfer is not cut off by its duration; a request can set
// `stall_timeout` to end one that stops moving.
HttpClientOptions transfer_client_options() {
  return options(same_site_redirect_policy, 15s, std::nullopt);
}
HttpClientOptions jmap_discovery_client_options() {
  return options(same_site_redirect_policy, std::nullopt, 30s, " (JMAP RFC8620/8621)");
}
HttpClientOptions discovery_client_options() {
  return options(same_site_redirect_policy, std::nullopt, 4s);
}
// https_only is needed besides the policy, which would let an http request redirect to http and
// never sees the first URL.
HttpClientOptions support_client_options() {
  return options(same_site_redirect_policy, 10s, 20s, std::string(), true);
}
HttpClientOptions updater_client_options() {
  return options(same_site_redirect_policy, 12s, 300s, std::string(), true);
}
// An event stream stays open, so a total limit would end it; only connecting is bounded.
HttpClientOptions push_client_options() {
  return options(same_site_redirect_policy, 15s, std::nullopt, " (JMAP EventSource)");
}
HttpClientOptions wkd_client_options() {
  // Keys are looked up on hosts named by outside mail addresses: a name that resolves to
  // this machine or the local network must not turn the lookup into a local request.
  HttpClientOptions o = options(public_https_redirect_policy, std::nullopt, 10s);
  // The policy judges names on redirects only; this flag checks the actual address of each
  // connection, the first included.
  o.public_addresses_only = true;
  return o;
}
// With no redirect followed, the caller receives the 3xx response itself and has to handle its
// target.
HttpClientOptions dav_client_options() {
  return options(no_redirect_policy, 10s, 25s);
}

}  // namespace corvane::net::http
