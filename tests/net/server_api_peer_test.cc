// Login and authenticated requests against a scripted stand-in of our server's REST API.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "net/server_api/token_cache.h"
#include "support/fake_http_server.h"
#include "net/server_api/server_login.h"
#include "net/server_api/server_request.h"
#include "net/http/session_pool.h"

namespace corvane::net::server_api {
namespace {

using nlohmann::json;

// One scripted answer of the server. The body is passed as text and not as JSON, so that empty,
// broken or HTML bodies can be scripted too.
json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
// Successive logins take the responses in order, so a test that lists t1 and then t2 can tell from
// the token which login it came from.
json login_route(json responses) {
  return {{"method", "POST"}, {"path", "/api/auth/login"}, {"responses", std::move(responses)}};
}

// Holds a scripted HTTPS server, a clock that a test moves by hand, a session pool that works with
// both, and one account on that server. The pool is declared after the server and the clock, so it
// is destroyed before them. Each test gets a fresh fixture and therefore starts without a cached
// token.
class ServerApiTest : public ::testing::Test {
 protected:
  ServerApiTest() {
    // Gives the pool the CA file of the scripted server, so that its https address can be reached
    // with certificate checks.
    auto p = net::http::HttpSessionPool::create(clock_, net::http::TestTransport{server_.ca_file(), {}});
    EXPECT_TRUE(p.ok());
    pool_ = *std::move(p);
    // The base URL ends in a slash while the expected request paths start with a single one, so
    // requests made with this account also depend on the slash being dropped.
    account_ = {"acc-1", "corvane", "user@example.com", server_.https_base() + "/", ""};
  }
  // Counts login requests that reached the server, whatever it answered.
  std::size_t logins() const { return server_.requests_to("/api/auth/login").size(); }

  testing::FakeHttpServer server_;
  runtime::ManualClock clock_;
  std::unique_ptr<net::http::HttpSessionPool> pool_;
  net::AccountRef account_;
};

// On success a requiresTotp flag wins over a token in the same body. A token field of the wrong
// type is an error and does not fall back to accessToken. An empty body and an array both count as
// a missing token. A refusal shows the server's message if there is one, otherwise the status and
// the body.
TEST_F(ServerApiTest, LoginAnswers) {
  struct Case {
    std::string name;
    json response;
    // Without a value the login is called with no code at all, which differs from a blank one.
    std::optional<std::string> totp;
    std::string want;  // token, or error text
    bool want_ok;
  };
  const std::string no_token = "corvane Server lieferte kein Sitzungstoken zurück.";
  // The password contains a quote, so it turns up as p"w in a decoded message and as p\"w inside
  // quoted JSON; both forms must become ***. Masking comes before the cut: the escaped form has
  // four characters and the mask three, so cutting the page at 2048 first would leave 2047
  // characters, while the expected text has 2048 and then the ellipsis.
  const std::vector<Case> cases = {
      {"token", answer(200, R"({"token":"tok-1"})"), std::nullopt, "tok-1", true},
      {"access token", answer(200, R"({"accessToken":"tok-2"})"), std::nullopt, "tok-2", true},
      {"token not a string wins over accessToken", answer(200, R"({"token":5,"accessToken":"x"})"),
       std::nullopt, no_token, false},
      {"requires totp even with token", answer(200, R"({"requiresTotp":true,"token":"t"})"),
       std::nullopt, "TOTP_REQUIRED: 6-stelliger 2FA-Code erforderlich.", false},
      {"totp given", answer(200, R"({"token":"tok-3"})"), " 123456 ", "tok-3", true},
      {"empty body", answer(200, ""), std::nullopt, no_token, false},
      {"array body", answer(200, "[]"), std::nullopt, no_token, false},
      {"refused with message", answer(401, R"({"message":"Falsches Passwort"})"), std::nullopt,
       "corvane Anmeldung fehlgeschlagen: Falsches Passwort", false},
      {"refused without message", answer(502, "bad gateway"), std::nullopt,
       "corvane Anmeldung fehlgeschlagen (HTTP 502): bad gateway", false},
      // Servers and proxies that quote the request: never the password, and at most 2 KiB.
      {"message quoting the password", answer(401, R"({"message":"Passwort p\"w falsch"})"),
       std::nullopt, "corvane Anmeldung fehlgeschlagen: Passwort *** falsch", false},
      {"proxy page quoting the request",
       answer(502, R"(<pre>{"email":"user@example.com","password":"p\"w"}</pre>)" +
                       std::string(3000, 'x')),
       std::nullopt,
       "corvane Anmeldung fehlgeschlagen (HTTP 502): " +
           (R"(<pre>{"email":"user@example.com","password":"***"}</pre>)" +
            std::string(3000, 'x'))
                   .substr(0, 2048) +
           "\u2026",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also starts a new request log; otherwise the count of one checked below would fail from the
    // second row on.
    server_.set_routes(json::array({login_route({c.response})}));
    std::optional<std::string_view> totp;
    if (c.totp) totp = *c.totp;
    // The base is passed with its trailing slash, yet the request must be logged under the plain
    // login path.
    auto r = server_login(pool_->api_client(), server_.https_base() + "/", "user@example.com",
                          "p\"w", totp);
    ASSERT_EQ(r.ok(), c.want_ok) << (r.ok() ? "" : r.error().text());
    EXPECT_EQ(r.ok() ? std::string(r->view()) : r.error().text(), c.want);
    auto log = server_.requests_to("/api/auth/login");
    ASSERT_EQ(log.size(), 1u);
    // Parsed and not compared as text, so the order of the keys does not matter and the password
    // is checked after unescaping.
    json sent = json::parse(log[0]["body"].get<std::string>());
    EXPECT_EQ(sent["email"], "user@example.com");
    EXPECT_EQ(sent["password"], "p\"w");
    EXPECT_EQ(sent["staySignedIn"], true);
    // Without a code the key must be missing, not present with null or an empty string.
    EXPECT_EQ(sent.contains("totpCode"), c.totp.has_value());
    if (c.totp) {
      // The code went in as " 123456 ", so blanks around it are trimmed before sending.
      EXPECT_EQ(sent["totpCode"], "123456");
    }
  }
}

// A code made of blanks is empty after trimming and is treated as no code, so the login goes ahead
// without the key.
TEST_F(ServerApiTest, BlankTotpSendsNoCode) {
  server_.set_routes(json::array({login_route({answer(200, R"({"token":"t"})")})}));
  ASSERT_TRUE(server_login(pool_->api_client(), server_.https_base(), "u@x", "pw", "   ").ok());
  json sent = json::parse(server_.requests_to("/api/auth/login")[0]["body"].get<std::string>());
  EXPECT_FALSE(sent.contains("totpCode"));
}

// Speaks https to the port that serves plain http, so the TLS handshake fails and no HTTP status
// exists. The error then names the full URL in place of a status, and its kind marks a transport
// failure.
TEST_F(ServerApiTest, LoginTransportFailureNamesTheUrl) {
  const std::string base = "https://localhost:" + std::to_string(server_.http_port());  // no TLS there
  auto r = server_login(pool_->api_client(), base, "u@x", "pw");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "corvane Anmeldung fehlgeschlagen (" + base + "/api/auth/login)");
  EXPECT_EQ(r.error().kind(), ErrorKind::kTransport);
}

// A successful body may be JSON, blank or plain text: blank becomes {"ok":true} and the word done
// becomes {"raw":"done"}. On failure a message field is shown with the status behind it, otherwise
// the body follows a general prefix. The token t1 and the password are masked in either form. A
// body of exactly 2048 characters stays whole, a longer one is cut there and gets an ellipsis.
TEST_F(ServerApiTest, AnswerMapping) {
  struct Case {
    std::string name;
    json response;
    // Rows that expect a failure leave this null, and it is not looked at.
    json want;         // value on success
    std::string error; // text on failure
  };
  const std::string html = "<html><body>Internal</body></html>";
  const std::vector<Case> cases = {
      {"json object", answer(200, R"({"a":1})"), json{{"a", 1}}, ""},
      {"blank body", answer(200, "  \n"), json{{"ok", true}}, ""},
      {"plain word", answer(200, "done"), json{{"raw", "done"}}, ""},
      {"empty array", answer(200, "[]"), json::array(), ""},
      {"403 with message", answer(403, R"({"message":"Kein Zugriff"})"), nullptr, "Kein Zugriff (HTTP 403)"},
      {"500 with html", answer(500, html), nullptr, "corvane API Fehler HTTP 500: " + html},
      {"404 json without message", answer(404, R"({"error":"x"})"), nullptr,
       R"(corvane API Fehler HTTP 404: {"error":"x"})"},
      {"500 quoting token and password", answer(500, "Authorization: Bearer t1; password=pw"),
       nullptr, "corvane API Fehler HTTP 500: Authorization: Bearer ***; password=***"},
      {"403 message quoting the token", answer(403, R"({"message":"token t1 revoked"})"), nullptr,
       "token *** revoked (HTTP 403)"},
      {"long html is cut", answer(500, std::string(5000, 'h')), nullptr,
       "corvane API Fehler HTTP 500: " + std::string(2048, 'h') + "\u2026"},
      {"html of exactly the limit is whole", answer(500, std::string(2048, 'h')), nullptr,
       "corvane API Fehler HTTP 500: " + std::string(2048, 'h')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool lives through the whole table, so a later row can use a token cached by an earlier
    // one. The login route therefore gives t1 in each row, which keeps the expected header the
    // same either way.
    server_.set_routes(json::array({login_route({answer(200, R"({"token":"t1"})")}),
                                    {{"path", "/api/thing"}, {"responses", {c.response}}}}));
    // Method and path have blanks around them and the method is in lower case; the log must show
    // POST and the bare path. The keys go in as b, a and arrive as a, b, because nlohmann's
    // default object type sorts them.
    auto r = server_api_request(*pool_, account_, "pw", " post ", " /api/thing ", json{{"b", 2}, {"a", 1}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
    auto sent = server_.requests_to("/api/thing");
    // One request per row: none of these failures may lead to a second attempt.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["path"], "/api/thing");
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer t1");
    EXPECT_EQ(sent[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(sent[0]["body"], R"({"a":1,"b":2})");
  }
}

// Four calls fail in turn, each for one reason: an empty method, a blank inside the method, a
// dot-dot segment and a missing server URL. None of them may cost a login.
TEST_F(ServerApiTest, MethodAndPathAreCheckedBeforeAnyRequest) {
  server_.set_routes(json::array());
  auto bad_method = server_api_request(*pool_, account_, "pw", "", "/api/x");
  ASSERT_FALSE(bad_method.ok());
  EXPECT_EQ(bad_method.error().text(), "Ungültige HTTP-Methode: ");
  // Trimming removes only outer blanks, so the inner one remains and the method is refused, with
  // its text quoted in the error.
  auto bad_method2 = server_api_request(*pool_, account_, "pw", "GE T", "/api/x");
  ASSERT_FALSE(bad_method2.ok());
  EXPECT_EQ(bad_method2.error().text(), "Ungültige HTTP-Methode: GE T");
  auto bad_path = server_api_request(*pool_, account_, "pw", "GET", "/api/../x");
  ASSERT_FALSE(bad_path.ok());
  EXPECT_EQ(bad_path.error().text(), "Pfad-Traversal nicht zulässig.");
  net::AccountRef no_url = account_;
  no_url.server_url.reset();
  auto missing = server_api_request(*pool_, no_url, "pw", "GET", "/api/x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "corvane Server-URL fehlt");
  // Covers the login path as well, so the checks must come before a token is fetched and not just
  // before the API call.
  EXPECT_TRUE(server_.requests().empty());
}

// The first call logs in, sends t1, meets the 401, logs in again and succeeds with t2, which makes
// two logins. The second call must find t2 in the cache and leave the count at two.
TEST_F(ServerApiTest, TokenIsReusedAndA401LogsInOnceMore) {
  // The answer depends on the token in the header and not on the number of requests, so success is
  // possible only with the token of the second login.
  server_.set_routes(json::array(
      {login_route({answer(200, R"({"token":"t1"})"), answer(200, R"({"token":"t2"})")}),
       {{"path", "/api/x"}, {"header", {{"authorization", "Bearer t1"}}}, {"responses", {answer(401, "")}}},
       {{"path", "/api/x"}, {"header", {{"authorization", "Bearer t2"}}}, {"responses", {answer(200, "{}")}}}}));
  auto first = server_api_request(*pool_, account_, "pw", "GET", "/api/x");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(logins(), 2u);
  auto second = server_api_request(*pool_, account_, "pw", "GET", "/api/x");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(logins(), 2u);  // the fresh token was cached
}

// The retry after a 401 is the last attempt. Its 403 is reported as it is, and the 200 scripted
// behind it stays unused.
TEST_F(ServerApiTest, A401Then403GivesThe403WithoutAThirdAttempt) {
  server_.set_routes(json::array(
      {login_route({answer(200, R"({"token":"t1"})"), answer(200, R"({"token":"t2"})")}),
       {{"path", "/api/x"}, {"responses", {answer(401, ""), answer(403, R"({"message":"Nein"})"), answer(200, "{}")}}}}));
  auto r = server_api_request(*pool_, account_, "pw", "GET", "/api/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Nein (HTTP 403)");
  // The first attempt and one retry; a third request would have met the 200 and hidden the error.
  EXPECT_EQ(server_.requests_to("/api/x").size(), 2u);
}

TEST_F(ServerApiTest, TwoConcurrent401sCauseOneExtraLogin) {
  // Both requests are held until both carry the old token, so both meet the 401.
  json held_401 = answer(401, "");
  // Keeps the answer back until two requests have arrived. Without it one call could finish its
  // new login before the other sends, and the two would not compete at all.
  held_401["barrier"] = 2;
  // The third login answer is there to expose an extra login: it would hand out t3, which no route
  // for /api/x accepts, and the login count would be three.
  server_.set_routes(json::array(
      {login_route({answer(200, R"({"token":"t1"})"), answer(200, R"({"token":"t2"})"),
                    answer(200, R"({"token":"t3"})")}),
       {{"path", "/api/x"}, {"header", {{"authorization", "Bearer t1"}}}, {"responses", {held_401}}},
       {{"path", "/api/x"}, {"header", {{"authorization", "Bearer t2"}}}, {"responses", {answer(200, R"({"n":1})")}}}}));
  auto run = [&] { return server_api_request(*pool_, account_, "pw", "GET", "/api/x"); };
  // std::launch::async is needed. A deferred call would start only in get(), so the first would
  // wait at the barrier for a second request that had not begun.
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.ok()) << ra.error().text();
  ASSERT_TRUE(rb.ok()) << rb.error().text();
  EXPECT_EQ(*ra, json({{"n", 1}}));
  EXPECT_EQ(logins(), 2u);  // the first login, and exactly one after the 401s
}

// A login in progress may finish and serve its own call, but its token must not get into a cache
// that was cleared in the meantime.
TEST_F(ServerApiTest, ClearingDuringADelayedLoginLeavesTheCacheEmpty) {
  json held_login = answer(200, R"({"token":"t1"})");
  // The answer is kept back until the test releases this name, which leaves the login open for as
  // long as the test needs.
  held_login["hold_until"] = "login";
  server_.set_routes(json::array({login_route({held_login}),
                                  {{"path", "/api/x"}, {"responses", {answer(200, R"({"v":1})")}}}}));
  auto pending = std::async(std::launch::async,
                            [&] { return server_api_request(*pool_, account_, "pw", "GET", "/api/x"); });
  // Clearing before the login request has arrived could fall ahead of the login, and the token
  // would then rightly be cached.
  ASSERT_TRUE(server_.wait_for_requests("/api/auth/login", 1));
  net::http::clear_http_sessions(*pool_);
  server_.release("login");
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, json({{"v", 1}}));
  // The waiting call goes on with the token it was given, although that token is not kept.
  EXPECT_EQ(server_.requests_to("/api/x")[0]["headers"]["authorization"], "Bearer t1");
  EXPECT_FALSE(net::server_api::cached_session_token(*pool_, account_.id, server_.https_base()).has_value());
}

// The 307 points to another port of the same host. That is the same site but another origin, so
// the redirect is not followed and the 307 itself becomes the final answer, reported like any
// other failed status.
TEST_F(ServerApiTest, AuthenticatedRequestsStayOnTheirOrigin) {
  // Same site, other port: the policy alone would follow; the token must not go there.
  server_.set_routes(json::array(
      {login_route({answer(200, R"({"token":"t1"})")}),
       {{"path", "/api/x"},
        {"responses", {{{"status", 307}, {"headers", {{"Location", "https://localhost:{untrusted}/api/y"}}}}}}}}));
  auto r = server_api_request(*pool_, account_, "pw", "GET", "/api/x");
  ASSERT_FALSE(r.ok());
  // Tests only how the text begins: rfind with position 0 can match nowhere but at the start. The
  // full text is printed if it differs.
  EXPECT_EQ(r.error().text().rfind("corvane API Fehler HTTP 307", 0), 0u) << r.error().text();
}

}  // namespace
}  // namespace corvane::net::server_api
