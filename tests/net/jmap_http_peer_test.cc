// JMAP discovery and method calls against the scripted HTTPS server, for answers a real
// JMAP server does not give on request: redirects to other hosts, hostile endpoints,
// repeated 401s and broken bodies.
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "net/jmap/session_cache.h"
#include "support/fake_http_server.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_session.h"
#include "net/jmap/jmap_submit.h"
#include "net/http/session_pool.h"

namespace corvane::net::jmap {
namespace {

using nlohmann::json;

// Runs JMAP discovery, method calls and an upload against a local HTTPS server that answers from a
// script. Small builders compose the JSON routes that a test installs with set_routes; the calls
// then go through the fixture's pool, and the test judges their result together with the requests
// the server recorded. Sessions are cached in that pool by account id, so a test that runs several
// scripts in a loop depends on each round starting without a cached session.
json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
json redirect(int status, const std::string& location) {
  return {{"status", status}, {"headers", {{"Location", location}}}, {"body", ""}};
}
json route(const std::string& method, const std::string& host, const std::string& path, json responses) {
  return {{"method", method}, {"host", host}, {"path", path}, {"responses", std::move(responses)}};
}
// Both arguments are pasted in as raw JSON text without escaping. A non-empty extra must therefore
// begin with a comma, as in ,"uploadUrl":"/up/", and api_url must not contain quotes.
std::string session_doc(const std::string& api_url, const std::string& extra = "") {
  return R"({"apiUrl":")" + api_url + R"(","primaryAccounts":{"urn:ietf:params:jmap:mail":"A1"})" + extra + "}";
}

// GoogleTest builds a new fixture for each test, so server, clock and session cache start fresh in
// each one and nothing has to be reset between tests.
class JmapHttpTest : public ::testing::Test {
 protected:
  // x.other.test is given to the resolver as well, so a redirect to it that was wrongly followed
  // would reach the scripted server instead of failing on the name.
  JmapHttpTest() {
    auto p = net::http::HttpSessionPool::create(
        clock_, net::http::TestTransport{server_.ca_file(), server_.resolve_entries({"mail.example.test",
                                                                                 "jmap.example.test",
                                                                                 "x.other.test"})});
    EXPECT_TRUE(p.ok());
    pool_ = *std::move(p);
    account_ = {"acc-j", "jmap", "u@example.test", mail(), "u"};
  }
  std::string mail() const { return server_.https_base("mail.example.test"); }
  std::string jmap_host() const { return server_.https_base("jmap.example.test"); }
  // Counts only requests to the well-known path, so one discovery adds one here however many
  // redirects follow it.
  std::size_t session_fetches() const { return server_.requests_to("/.well-known/jmap").size(); }
  std::size_t posts() const { return server_.requests_to("/api/").size(); }

  // Members are destroyed in reverse order: the pool goes before the clock it was created with and
  // before the server it talks to. Keep server_ and clock_ above pool_.
  testing::FakeHttpServer server_;
  runtime::ManualClock clock_;
  std::unique_ptr<net::http::HttpSessionPool> pool_;
  net::AccountRef account_;
};

// Relative endpoints belong to the URL that finally answered, not to the one asked first.
TEST_F(JmapHttpTest, RelativeEndpointsResolveAgainstTheUrlAfterRedirects) {
  const std::string port = std::to_string(server_.https_port());
  // Two hops: the 301 changes the host, and the 307 gives only a path, which stays on
  // jmap.example.test. The relative /api/ must therefore end up on that host, while the absolute
  // uploadUrl keeps mail.example.test, accepted because both hosts lie under example.test.
  server_.set_routes(json::array({
      route("GET", "mail.example.test", "/.well-known/jmap", {redirect(301, jmap_host() + "/session")}),
      route("GET", "jmap.example.test", "/session", {redirect(307, "/v2/session")}),
      route("GET", "jmap.example.test", "/v2/session",
            {answer(200, session_doc("/api/", R"(,"downloadUrl":"/dl/{accountId}/{blobId}/{name}?t={type}",)"
                                              R"("uploadUrl":"https://mail.example.test:)" + port + R"(/up/")"))}),
  }));
  auto s = discover_jmap_session(*pool_, std::nullopt, "mail.example.test:" + port, "u", "pw");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->api_url, jmap_host() + "/api/");
  // The braces must survive resolving unescaped, since the placeholders are filled in only when
  // the URL is used.
  EXPECT_EQ(s->download_url, jmap_host() + "/dl/{accountId}/{blobId}/{name}?t={type}");
  EXPECT_EQ(s->upload_url, mail() + "/up/");
  // An endpoint the document leaves out is simply absent and does not fail discovery.
  EXPECT_FALSE(s->event_source_url.has_value());
  EXPECT_EQ(s->mail_account_id, "A1");
}

// A redirect to another origin of the same site drops the credentials on the way; the
// final URL is then asked again with them, and only there.
TEST_F(JmapHttpTest, ACrossOriginRedirectIsRepeatedWithTheCredentials) {
  // A request with the credentials fits both /session routes and has to be answered by the one
  // that asks for the header; a request without them fits only the last and gets the 401.
  server_.set_routes(json::array({
      route("GET", "mail.example.test", "/.well-known/jmap", {redirect(302, jmap_host() + "/session")}),
      {{"method", "GET"}, {"host", "jmap.example.test"}, {"path", "/session"},
       {"header", {{"authorization", "Basic dTpwdw=="}}}, {"responses", {answer(200, session_doc("/api/"))}}},
      route("GET", "jmap.example.test", "/session", {answer(401, "who are you")}),
  }));
  auto s = get_jmap_session(*pool_, account_, "pw");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->api_url, jmap_host() + "/api/");
  std::vector<std::string> auth;
  // A dash stands for a missing Authorization header, so the middle entry of the expected list
  // shows that the redirected request went out without credentials.
  for (const json& r : server_.requests()) {
    auth.push_back(r["headers"].value("host", "") + " " + r["headers"].value("authorization", "-"));
  }
  const std::string port = std::to_string(server_.https_port());
  EXPECT_EQ(auth, (std::vector<std::string>{"mail.example.test:" + port + " Basic dTpwdw==",
                                            "jmap.example.test:" + port + " -",
                                            "jmap.example.test:" + port + " Basic dTpwdw=="}));
}

TEST_F(JmapHttpTest, ASessionDocumentThatFailsAnyCheckEndsDiscovery) {
  const std::string port = std::to_string(server_.https_port());
  struct Case {
    std::string name;
    json response;
    std::string want;
  };
  // The template row is ambiguous: read plainly its host is x.other.test, with the brace as user
  // info, but with the braces taken as a placeholder the host would end in .example.test. It is
  // refused as invalid instead of being decided either way. The refused redirect surfaces as its
  // own status 302, with nothing after the colon because its body is empty. The 500 body has 200
  // characters, so the cut at 180 keeps all 170 a and 10 of the 30 b.
  const std::vector<Case> cases = {
      {"api on a foreign domain", answer(200, session_doc("https://x.other.test:" + port + "/api/")),
       "JMAP Endpunkt abgelehnt (fremde Domain 'x.other.test' statt 'mail.example.test')"},
      {"api on a private address", answer(200, session_doc("https://192.168.1.5/api/")),
       "JMAP Endpunkt abgelehnt (SSRF-Schutz: interner Host '192.168.1.5')"},
      {"api over plain http", answer(200, session_doc("http://mail.example.test/api/")),
       "JMAP Endpunkt abgelehnt (unsicheres Protokoll 'http'): http://mail.example.test/api/"},
      {"upload on a foreign domain",
       answer(200, session_doc("/api/", R"(,"uploadUrl":"https://evil.other.test/up")")),
       "JMAP Endpunkt abgelehnt (fremde Domain 'evil.other.test' statt 'mail.example.test')"},
      {"event source over plain http",
       answer(200, session_doc("/api/", R"(,"eventSourceUrl":"http://mail.example.test/es")")),
       "JMAP Endpunkt abgelehnt (unsicheres Protokoll 'http'): http://mail.example.test/es"},
      {"api url not a string", answer(200, R"({"apiUrl":5})"), "JMAP Session enthält keine apiUrl"},
      {"api url empty", answer(200, session_doc("")), "JMAP Session enthält keine apiUrl"},
      {"api url blank", answer(200, session_doc("  ")), "JMAP Session enthält keine apiUrl"},
      {"api url with a template in the host",
       answer(200, session_doc("https://{@x.other.test:" + port + "/}.example.test/api/")),
       "Ungültige JMAP-Endpunkt-URL"},
      {"body not json", answer(200, "<html>"), "JMAP Session lieferte ungültiges JSON"},
      {"no mail account", answer(200, R"({"apiUrl":"/api/","accounts":{}})"),
       "JMAP Session enthält kein Mail-Konto (primaryAccounts)"},
      {"redirect to another site is not followed",
       redirect(302, "https://x.other.test:" + port + "/.well-known/jmap"), "JMAP Session Fehler HTTP 302: "},
      {"server error, first 180 characters", answer(500, std::string(170, 'a') + std::string(30, 'b')),
       "JMAP Session Fehler HTTP 500: " + std::string(170, 'a') + std::string(10, 'b')},
      // base64("u:pw"), the Authorization header's value, and the password itself.
      {"proxy quoting the credentials", answer(407, "Authorization: Basic dTpwdw== (pw)"),
       "JMAP Session Fehler HTTP 407: Authorization: Basic *** (***)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes(json::array({route("GET", "", "/.well-known/jmap", {c.response})}));
    auto s = get_jmap_session(*pool_, account_, "pw");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), c.want);
    // The next row relies on this too: a session left in the cache would be returned without a
    // request, and that row's answer would never be read.
    EXPECT_FALSE(net::jmap::cached_jmap_session(*pool_, account_.id).has_value());
  }
}

TEST_F(JmapHttpTest, JmapCallAnswers) {
  const std::string responses = R"({"methodResponses":[["Mailbox/get",{"list":[]},"0"]]})";
  struct Case {
    std::string name;
    // Answers are given in order and the last one repeats: the row with a single 401 still expects
    // two posts, both refused.
    json post_answers;
    std::string want;  // error text, or "" for success
    std::size_t want_session_fetches, want_posts;
  };
  // In these rows only a 401 leads to a second round: the first discovery plus the renewal make 2
  // fetches, and the post goes out twice. A 503 or a broken body is reported after one post. An
  // empty methodResponses list is a success, whereas an object without that member is an error.
  const std::vector<Case> cases = {
      {"ok", {answer(200, responses)}, "", 1, 1},
      {"401 then ok renews once", {answer(401, "expired"), answer(200, responses)}, "", 2, 2},
      {"401 twice is not retried again", {answer(401, "no")}, "JMAP RPC Fehler HTTP 401: no", 2, 2},
      {"error status keeps 240 characters", {answer(503, std::string(5000, 'x'))},
       "JMAP RPC Fehler HTTP 503: " + std::string(240, 'x'), 1, 1},
      {"empty object", {answer(200, "{}")}, "JMAP Antwort enthält keine methodResponses", 1, 1},
      {"not json", {answer(200, "[")}, "JMAP RPC Antwort ist kein gültiges JSON", 1, 1},
      {"empty list", {answer(200, R"({"methodResponses":[]})")}, "", 1, 1},
  };
  const json calls = json::array({json::array({"Mailbox/get", {{"accountId", "A1"}}, "0"})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the session cached by the row before; otherwise a row that expects one fetch would see
    // none.
    pool_->invalidate_account_sessions(account_.id);
    server_.set_routes(json::array({route("GET", "", "/.well-known/jmap", {answer(200, session_doc("/api/"))}),
                                    route("POST", "", "/api/", c.post_answers)}));
    auto r = jmap_call(*pool_, account_, "pw", {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"}, calls);
    EXPECT_EQ(r.ok() ? std::string() : r.error().text(), c.want);
    EXPECT_EQ(session_fetches(), c.want_session_fetches);
    EXPECT_EQ(posts(), c.want_posts);
    // Covers the repeated post as well, which must carry the same calls and credentials as the
    // first. Comparing parsed JSON keeps the order of keys out of it.
    for (const json& post : server_.requests_to("/api/")) {
      EXPECT_EQ(json::parse(post["body"].get<std::string>()),
                json({{"using", {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"}}, {"methodCalls", calls}}));
      EXPECT_EQ(post["headers"].value("authorization", ""), "Basic dTpwdw==");
      EXPECT_EQ(post["headers"].value("content-type", ""), "application/json");
    }
  }
}

// The field name must include its colon, because the number is read right after it: stol skips the
// blanks and stops before the kB unit. A field that is not found gives -1.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// An answer of 24 MiB of empty objects (8 million values, whose whole DOM would take well
// over 400 MiB) within the HTTP cap is refused while its DOM is small. Kept no larger, so
// that its transfer stays far inside the call's time-out on a busy machine.
TEST_F(JmapHttpTest, AnAnswerOfTooManyValuesIsRefusedWithinBoundedMemory) {
  // The server expands the repeat itself, so the script stays small. The suffix supplies a last {}
  // after the final comma, which keeps the body valid JSON: it can only be refused for its size,
  // not for its syntax.
  const json flood = {{"status", 200},
                      {"body_repeat",
                       {{"prefix", R"({"methodResponses":[)"}, {"text", "{},"}, {"count", 8'000'000},
                        {"suffix", "{}]}"}}}};
  server_.set_routes(json::array({route("GET", "", "/.well-known/jmap", {answer(200, session_doc("/api/"))}),
                                  route("POST", "", "/api/", {flood})}));
  // Resets the peak (VmHWM) to what the process holds now.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  // Must be read after the reset and before the call. The peak only rises from here, so the
  // difference below is what the call added at its highest point, even if that memory has been
  // released again.
  const long before = status_kib("VmHWM:");
  auto r = jmap_call(*pool_, account_, "pw", {"urn:ietf:params:jmap:core"}, json::array());
  const long peak = status_kib("VmHWM:");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "JMAP RPC Antwort ist zu groß");
  // Rules out the -1 of a missing field, with which the comparison below would mean nothing.
  ASSERT_GT(before, 0);
  // Both readings are in KiB, so the limit of 400 MiB is written as 400 * 1024.
  EXPECT_LT(peak - before, 400 * 1024) << "KiB";
}

// An upload refused with 401 goes once more with the renewed session's credentials and
// the same bytes (the message is handed over once and held by the one request).
TEST_F(JmapHttpTest, UploadAfterA401IsRepeatedWithTheSameBytes) {
  // The placeholder is filled with the account id from primaryAccounts, A1, which gives the path
  // /up/A1/ scripted below.
  const std::string doc = session_doc("/api/", R"(,"uploadUrl":"/up/{accountId}/")");
  server_.set_routes(json::array(
      {route("GET", "", "/.well-known/jmap", {answer(200, doc), answer(200, doc)}),
       route("POST", "", "/up/A1/", {answer(401, "nein"), answer(201, R"({"blobId":"B7"})")})}));
  // Fetched here and handed to the upload, so the first attempt uses this session and only the
  // renewal causes another discovery.
  auto session = get_jmap_session(*pool_, account_, "pw");
  ASSERT_TRUE(session.ok()) << session.error().text();
  const std::string message = "Subject: x\r\n\r\n" + std::string(60000, 'a') + "\r\n";
  // The message is passed without a move because the recorded bodies are compared with it
  // afterwards.
  auto blob = upload_jmap_blob_owned(*pool_, account_, "pw", *session, message);
  ASSERT_TRUE(blob.ok()) << blob.error().text();
  EXPECT_EQ(*blob, "B7");
  const auto uploads = server_.requests_to("/up/A1/");
  ASSERT_EQ(uploads.size(), 2u);
  for (const json& u : uploads) {
    EXPECT_EQ(u["body"], message);
    EXPECT_EQ(u["headers"]["content-type"], "message/rfc822");
  }
  // One fetch for the session obtained above and one for the renewal after the 401.
  EXPECT_EQ(session_fetches(), 2u);
}

}  // namespace
}  // namespace corvane::net::jmap
