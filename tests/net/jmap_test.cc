/*
 * Feeds literal inputs to the helpers of the JMAP client and compares what comes back: the session
 * URL, the vetted endpoint URLs, the credentials to try, one method's answer and the filled-in
 * download URL. No server or session pool is set up, and the tests share no state. In the tables
 * with an ok column, one expected string stands for either the value or the full error text, so a
 * changed wording of a message fails here too. A row's name goes into the failure output through
 * SCOPED_TRACE.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_session.h"

namespace corvane::net::jmap {
namespace {

using nlohmann::json;

// An input without a path gets the well-known path, a path of its own is kept, and a slash after
// the well-known path is dropped. A bare host also gets https in front. Plain http passes for the
// local host and is refused for a public one: port 8080 on localhost keeps both its scheme and its
// port.
TEST(JmapSessionUrl, Table) {
  struct Case {
    std::string name, input, want;
    // Says how to read want: the URL when true, the error text when false.
    bool ok;
  };
  const std::vector<Case> cases = {
      {"bare host", "mail.example.com/", "https://mail.example.com/.well-known/jmap", true},
      {"session path kept", "https://x.example.com/jmap/session", "https://x.example.com/jmap/session", true},
      {"well-known without slash", "https://x.example.com/.well-known/jmap/",
       "https://x.example.com/.well-known/jmap", true},
      {"local http with port", "http://localhost:8080", "http://localhost:8080/.well-known/jmap", true},
      {"public http", "http://mail.example.com",
       "Unverschlüsseltes HTTP ist für externe JMAP-Server nicht zulässig (HTTPS erforderlich).", false},
      {"no host", "", "JMAP Server-Host fehlt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = jmap_session_url(c.input);
    // Ends the whole test at the first row with the wrong kind of outcome, since the next check
    // would then compare a URL with an error text.
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.want);
  }
}

// The session URL is both the base for relative values and the measure for host and scheme. A
// blank value succeeds with an empty result, which is not an error. In the relative row the
// session's host comes out in lower case, port 8443 stays, the session's own path is replaced and
// the braces come through unescaped. A sibling host of the same domain passes. Plain http passes
// where the session itself is plain http on the local host, but not under an https session.
TEST(ValidateJmapEndpoint, Table) {
  struct Case {
    std::string name, session, value, want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", "https://a.example.com/jmap", "  ", "", true},
      {"relative with port and templates", "https://A.Example.com:8443/.well-known/jmap",
       "/jmap/download/{accountId}/{blobId}/{name}?accept={type}",
       "https://a.example.com:8443/jmap/download/{accountId}/{blobId}/{name}?accept={type}", true},
      {"absolute sibling", "https://a.example.com/", "https://api.example.com/jmap/", "https://api.example.com/jmap/", true},
      {"foreign domain", "https://a.example.com/", "https://evil.org/jmap",
       "JMAP Endpunkt abgelehnt (fremde Domain 'evil.org' statt 'a.example.com')", false},
      {"private ip from public host", "https://a.example.com/", "https://10.0.0.1/jmap",
       "JMAP Endpunkt abgelehnt (SSRF-Schutz: interner Host '10.0.0.1')", false},
      {"http on https session", "https://a.example.com/", "http://a.example.com/jmap",
       "JMAP Endpunkt abgelehnt (unsicheres Protokoll 'http'): http://a.example.com/jmap", false},
      {"http on local http session", "http://localhost:8080/jmap", "http://localhost:8080/jmap/",
       "http://localhost:8080/jmap/", true},
      {"bad relative", "https://a.example.com/", "not a url", "Ungültige JMAP-Endpunkt-URL", false},
      // Template braces before the path would make the checked copy name another host.
      {"template in the host", "https://a.example.com/", "https://{@evil.org/}.example.com/api/",
       "Ungültige JMAP-Endpunkt-URL", false},
      {"template in the user part", "https://a.example.com/", "https://{u}@a.example.com/api/",
       "Ungültige JMAP-Endpunkt-URL", false},
      {"template in the port", "https://a.example.com/", "https://a.example.com:{p}/api/",
       "Ungültige JMAP-Endpunkt-URL", false},
      {"template in a network-path reference", "https://a.example.com/",
       "//{@evil.org/}.example.com/api/", "Ungültige JMAP-Endpunkt-URL", false},
      {"template without a slash after the scheme", "https://a.example.com/",
       "https:{@evil.org/}a.example.com/", "Ungültige JMAP-Endpunkt-URL", false},
      {"templates in path and query", "https://a.example.com/",
       "https://api.example.com/up/{accountId}?t={type}", "https://api.example.com/up/{accountId}?t={type}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_jmap_endpoint(c.session, c.value);
    // Prints the value or the error text that came instead, because the flag alone would not show
    // which rule answered.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().text());
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.want);
  }
}

// The order of the result matters. A bearer token passed in comes first and the password follows
// as Basic. Without one, the form of the secret decides: " Bearer abc " loses its blanks and its
// prefix, while " pw " becomes a Basic password with both blanks kept, as they may belong to it.
TEST(JmapCredentialCandidates, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> bearer;
    std::string secret;
    std::vector<std::string> want;  // "Bearer <t>" or "Basic <user>:<password>"
  };
  const std::vector<Case> cases = {
      {"bearer prefix", std::nullopt, " Bearer abc ", {"Bearer abc"}},
      {"json web token", std::nullopt, "eyJhbGc.x", {"Bearer eyJhbGc.x"}},
      {"hosted api token", std::nullopt, "fmu1-123", {"Bearer fmu1-123"}},
      {"password untrimmed", std::nullopt, " pw ", {"Basic u: pw "}},
      {"server token first", "tok", "pw", {"Bearer tok", "Basic u:pw"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the row has no token. Otherwise it is a view into the row's string, which
    // outlives the call below.
    std::optional<std::string_view> bearer;
    if (c.bearer) bearer = *c.bearer;
    std::vector<std::string> got;
    // Turns each candidate into one string, so that order, kind and content are compared in a
    // single step.
    for (const auto& a : jmap_credential_candidates(bearer, "u", c.secret)) {
      if (const auto* b = std::get_if<JmapBearer>(&a)) {
        got.push_back("Bearer " + std::string(b->token.view()));
      } else {
        // std::get throws if the variant holds something else, so a further kind of credential
        // would fail here instead of being read as Basic.
        const auto& basic = std::get<JmapBasic>(a);
        got.push_back("Basic " + basic.user + ":" + std::string(basic.password.view()));
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// The text alice:secret is 12 bytes, which base64 turns into 16 characters without padding.
TEST(ApplyJmapAuth, BasicIsBase64OfUserColonPassword) {
  net::http::HttpRequest r;
  apply_jmap_auth(r, JmapBasic{"alice", SecretString(std::string_view("secret"))});
  // Exactly one header may be added, and the index below is valid only once this holds.
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].value, "Basic YWxpY2U6c2VjcmV0");
}

// An entry is a name, its arguments and a call id, and the search goes by the id. The short entry
// ["x"] is passed over, but the plain string "stop" ends the search, so id 2 behind it is not
// found.
TEST(FindMethodResponse, Table) {
  const json responses = json::parse(R"([["Mailbox/get",{"a":1},"0"],["x"],[7,{"b":2},"1"],"stop",["Email/get",{},"2"]])");
  auto m0 = find_method_response(responses, "0");
  ASSERT_TRUE(m0);
  EXPECT_EQ(m0->first, "Mailbox/get");
  EXPECT_EQ(m0->second, json({{"a", 1}}));
  // A name that is the number 7 does not hide the entry: it is found by its id and the name comes
  // back empty.
  auto m1 = find_method_response(responses, "1");
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->first, "");  // name not a string
  EXPECT_FALSE(find_method_response(responses, "2"));  // behind a non-array entry
  // Here the string stands first, so the search ends before it reaches the matching entry.
  EXPECT_FALSE(find_method_response(json::parse(R"(["s",["A",{},"0"]])"), "0"));
}

// Values are percent-encoded one by one, slashes included. The blob id B/2 becomes B%2F2 and so
// remains a single path segment instead of adding one.
TEST(ExpandDownloadUrl, EncodesEachValue) {
  EXPECT_EQ(expand_download_url("https://h/d/{accountId}/{blobId}/{name}?accept={type}", "a 1", "B/2",
                                "my file/x.pdf", "application/pdf"),
            "https://h/d/a%201/B%2F2/my%20file%2Fx.pdf?accept=application%2Fpdf");
  // A template need not use every placeholder; values without a place are left out.
  EXPECT_EQ(expand_download_url("https://h/{blobId}", "a", "b", "n", "t"), "https://h/b");
}

// The comparison is case-sensitive: Inbox gets 7, the same rank as the empty string, and not the 0
// of inbox. A custom folder ranks ahead of junk and trash.
TEST(FolderPriority, Table) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"inbox", 0}, {"drafts", 1}, {"sent", 2}, {"archive", 3}, {"custom", 4},
      {"junk", 5}, {"trash", 6}, {"Inbox", 7}, {"", 7}};
  for (const auto& [use, rank] : cases) {
    SCOPED_TRACE(use);
    EXPECT_EQ(folder_priority(use), rank);
  }
}

}  // namespace
}  // namespace corvane::net::jmap
