/*
 * Pins down, table by table, which redirects are followed and how hosts are classified, without
 * any network traffic. The redirect tables pass a policy the next URL and the URLs already
 * visited, and expect follow or stop. The host tables check the questions such decisions rest on:
 * whether a host must match exactly, whether it is public, and whether two hosts share a
 * registrable domain. The last test ties the policies to the clients by calling the one in each of
 * several option sets. Each row is traced by its name or input, so a failure points to its case.
 */
#include "net/http/http_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::net::http {
namespace {


// previous holds the URLs requested so far, the original one first. Its length is therefore also
// the number of the redirect being decided: one entry means the first hop.
struct RedirectCase {
  std::string name;
  std::vector<std::string> previous;
  std::string next;
  RedirectDecision want;
};

// The attempt takes the next URL first and the history second, the reverse of the order in a case.
RedirectDecision decide(const RedirectPolicy& policy, const RedirectCase& c) {
  return policy(RedirectAttempt{c.next, c.previous});
}

TEST(SameSiteRedirectPolicy, Table) {
  const auto F = RedirectDecision::kFollow;
  const auto S = RedirectDecision::kStop;
  // One or two earlier URLs allow another hop and three stop it, which makes two redirects the
  // limit. Going from https down to http stops even on the same host, while http to http may go
  // on. Names need the same registrable domain; addresses and localhost need the same host, and a
  // change of port does not matter.
  const std::vector<RedirectCase> cases = {
      {"first hop", {"https://a.example.com/"}, "https://b.example.com/", F},
      {"second hop", {"https://a.example.com/", "https://a.example.com/1"}, "https://a.example.com/2", F},
      {"third hop stops",
       {"https://a.example.com/", "https://a.example.com/1", "https://a.example.com/2"},
       "https://a.example.com/3", S},
      {"https to http", {"https://a.example.com/"}, "http://a.example.com/", S},
      {"http to https other host", {"http://a.example.com/"}, "https://b.example.com/", F},
      {"http to http", {"http://a.example.com/"}, "http://a.example.com/x", F},
      {"co.uk siblings", {"https://mail.example.co.uk/"}, "https://login.example.co.uk/", F},
      {"co.uk registrable domains differ", {"https://a.co.uk/"}, "https://b.co.uk/", S},
      {"shared hosting sites differ", {"https://one.github.io/"}, "https://two.github.io/", S},
      {"storage buckets differ", {"https://a.s3.amazonaws.com/"}, "https://b.s3.amazonaws.com/", S},
      {"localhost other port", {"http://localhost:8080/"}, "http://localhost:9090/", F},
      {"public to localhost", {"https://example.com/"}, "https://localhost/", S},
      {"private ip to sibling ip", {"https://192.168.1.10/"}, "https://192.168.1.11/", S},
      {"private ip same", {"https://192.168.1.10/"}, "https://192.168.1.10:8443/", F},
      {"public to private ip", {"https://mail.example.com/"}, "https://10.0.0.5/", S},
      {"public ip same", {"https://203.0.113.5/"}, "https://203.0.113.5/x", F},
      {"public ips differ", {"https://198.51.100.7/"}, "https://203.0.113.5/", S},
      {"other domain", {"https://example.com/"}, "https://example.org/", S},
      {"case folded host", {"https://Mail.Example.com/"}, "https://MAIL.example.COM/", F},
      {"no host", {"https://example.com/"}, "file:///etc/passwd", S},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide(same_site_redirect_policy, c), c.want);
  }
}

TEST(PublicHttpsRedirectPolicy, Table) {
  const auto F = RedirectDecision::kFollow;
  const auto S = RedirectDecision::kStop;
  // Here the sites may differ completely, but each target must be https and have a public name. An
  // address literal stops even if the address is public, and the limit of two redirects holds as
  // well.
  const std::vector<RedirectCase> cases = {
      {"any public https host", {"https://example.com/"}, "https://keys.other.org/", F},
      {"plain http", {"https://example.com/"}, "http://keys.other.org/", S},
      {"local name", {"https://example.com/"}, "https://intranet.local/", S},
      {"ip literal", {"https://example.com/"}, "https://1.2.3.4/", S},
      {"third hop", {"https://a.com/", "https://b.com/", "https://c.com/"}, "https://d.com/", S},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide(public_https_redirect_policy, c), c.want);
  }
}

TEST(HostRequiresExactMatch, Table) {
  // Rows come in pairs around the edge of a range: 172.31 is still private and 172.32 is not,
  // 100.127 is still shared space and 100.128 is not. An IPv6 address that embeds an IPv4 one is
  // judged by the embedded part. In the number forms, 2130706433 is 127 times 2^24 plus 1, hence
  // loopback, and a leading zero means octal: 017 is 15, which is an ordinary public address.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[::1]", true}, {"[fe80::1]", true}, {"[::ffff:192.168.0.1]", true},
      {"172.31.255.255", true}, {"100.127.0.1", true}, {"239.1.2.3", true},
      {"printer.local", true}, {"x.internal", true}, {"LOCALHOST", true}, {"0.0.0.0", true},
      {"[::]", true}, {"[fc00::5]", true}, {"[ff02::1]", true}, {"[::10.0.0.1]", true},
      {"172.32.0.1", false}, {"100.128.0.1", false}, {"0.0.0.1", false},
      {"[2001:db8::1]", false}, {"example.com", false}, {"[::ffff:8.8.8.8]", false},
      // Shorthand and octal/hexadecimal IPv4 forms, read by libcurl as these addresses.
      {"127.1", true}, {"0x7f.1", true}, {"10.1", true}, {"2130706433", true},
      {"0xa9fe0101", true}, {"0300.0250.1.1", true}, {"017.0.0.1", false},
      {"1.2.3.4.5", false}, {"256.1.1.1", false},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(host_requires_exact_match(host), want);
  }
}

TEST(IsPublicHost, Table) {
  const std::string label63(63, 'a');
  // 4 labels of 63 bytes and 3 dots: 255 bytes; trim to 253 / 254.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::string name254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
  // Outer spaces, upper case and one final dot are tolerated, while a name of a single label is
  // not public. The last label decides whether a name could be read as an address: digits or a 0x
  // form there refuse it, but the same text as the first label of an ordinary domain is fine.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Example.COM.", true},
      {"  mail.example.com  ", true},
      {"example", false},
      {"intranet.local", false},
      {"x.localhost", false},
      {"1.in-addr.arpa", false},
      {"1.2.3.4", false},
      {"a_b.example.com", false},
      {"-a.example.com", false},
      {"a..example.com", false},
      {".example.com", false},
      {std::string(64, 'a') + ".com", false},
      {name254, false},
      {name253, true},
      {"", false},
      // Names that URL parsers read as IPv4 addresses, in any of their forms.
      {"127.1", false},
      {"0x7f.1", false},
      {"10.1", false},
      {"017.0.0.1", false},
      {"2130706433", false},
      {"1.2.3.999", false},
      {"mail.example.0x1f", false},
      {"mail.123", false},
      {"0x7f.example.com", true},
      {"123.example.com", true},
      {std::string("127.0.0.1\0.evil.example", 24), false},
  };
  for (const auto& [host, want] : cases) {
    // The trace shows at most 40 characters, which keeps the names of 253 and 254 bytes from
    // filling the output.
    SCOPED_TRACE(host.substr(0, 40));
    EXPECT_EQ(is_public_host(host), want);
  }
}

TEST(IsValidDnsLabel, Table) {
  // A label has 1 to 63 ASCII letters, digits or hyphens, with no hyphen at either end. Both sides
  // of the length limit are covered, and bytes outside ASCII are refused rather than converted.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true}, {"a-b", true}, {"A9", true}, {std::string(63, 'x'), true},
      {"", false}, {"-a", false}, {"a-", false}, {"a_b", false}, {"\xc3\xa4", false},
      {std::string(64, 'x'), false},
  };
  for (const auto& [label, want] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(is_valid_dns_label(label), want);
  }
}

TEST(SameRegistrableDomain, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The registrable domain is the public suffix plus one label: for a.b.example.co.uk the suffix
  // is co.uk, which leaves example.co.uk. A bare suffix such as co.uk has none and so does not
  // match a name below it. localhost and addresses match only when equal.
  const std::vector<Case> cases = {
      {"co.uk", "x.co.uk", false},
      {"a.example.com", "b.example.com", true},
      {"example.com.", "EXAMPLE.com", true},
      {"localhost", "localhost", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"example.com", "example.co.uk", false},
      {"a.b.example.co.uk", "example.co.uk", true},
      {"x.storage.googleapis.com", "y.storage.googleapis.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(same_registrable_domain(c.a, c.b), c.want);
  }
}

TEST(PublicSuffixLabelCount, Table) {
  struct Case {
    std::vector<std::string> labels;
    int want;
  };
  // The count tells how many labels at the end form the suffix, so labels in front do not change
  // it: s3, amazonaws and com give 3 with b before them. An empty list falls back to 1. Upper case
  // CO, UK also gives 1, so labels must be in lower case before they come here.
  const std::vector<Case> cases = {
      {{"co", "uk"}, 2}, {{"x", "co", "uk"}, 2}, {{"b", "s3", "amazonaws", "com"}, 3},
      {{"example", "com"}, 1}, {{"uk"}, 1}, {{}, 1}, {{"CO", "UK"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.labels));
    EXPECT_EQ(public_suffix_label_count(c.labels), c.want);
  }
}

TEST(ClientTable, EachClientHasItsSettings) {
  using std::chrono::milliseconds;
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    HttpClientOptions options;
    // An empty value means that the client sets no such limit, which is different from a limit of
    // zero.
    std::optional<milliseconds> connect, total;
    std::string agent;
    bool https_only;
  };
  const std::string ua = "corvane-desktop/1.2.17";
  // The transfer and push clients have a connect limit but no total one, so a long download or an
  // open event stream is not cut off by time alone.
  const std::vector<Case> cases = {
      {"api", api_client_options(), std::nullopt, 30s, ua, false},
      {"transfer", transfer_client_options(), 15s, std::nullopt, ua, false},
      {"jmap discovery", jmap_discovery_client_options(), std::nullopt, 30s,
       ua + " (JMAP RFC8620/8621)", false},
      {"discovery", discovery_client_options(), std::nullopt, 4s, ua, false},
      {"support", support_client_options(), 10s, 20s, ua, true},
      {"updater", updater_client_options(), 12s, 300s, ua, true},
      {"push", push_client_options(), 15s, std::nullopt, ua + " (JMAP EventSource)", false},
      {"wkd", wkd_client_options(), std::nullopt, 10s, ua, false},
      {"dav", dav_client_options(), 10s, 25s, ua, false},
  };
  // A history of one URL keeps the hop limit out of play, so the answers below depend only on the
  // target.
  const std::vector<std::string> one_hop = {"https://a.example.com/"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.options.connect_timeout, c.connect);
    EXPECT_EQ(c.options.total_timeout, c.total);
    EXPECT_EQ(c.options.user_agent, c.agent);
    EXPECT_EQ(c.options.https_only, c.https_only);
    // This has to be an ASSERT, because the lambda below calls the policies and needs each of them
    // to be set.
    ASSERT_TRUE(c.options.redirect_policy);
  }
  // Which policy each got: a same-site hop separates same-site from none; a hop to a
  // foreign public host separates public-https from same-site.
  auto follows = [&](const HttpClientOptions& o, const std::string& next) {
    return o.redirect_policy(RedirectAttempt{next, one_hop}) == RedirectDecision::kFollow;
  };
  EXPECT_TRUE(follows(api_client_options(), "https://b.example.com/"));
  EXPECT_FALSE(follows(api_client_options(), "https://other.org/"));
  // This is the sibling host that the api client follows, so a refusal here means that this client
  // does not follow even within one site.
  EXPECT_FALSE(follows(dav_client_options(), "https://b.example.com/"));
  EXPECT_TRUE(follows(wkd_client_options(), "https://other.org/"));
}

}  // namespace
}  // namespace corvane::net::http
