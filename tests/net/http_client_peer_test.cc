// The HTTP client layer against the scripted HTTPS server on 127.0.0.1.
#include "net/http/http_client.h"

#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_http_server.h"
#include "net/http/http_policy.h"
#include "net/http/url.h"

namespace corvane::net::http {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The location goes into the header as given, so a case can use a bare path, which the client must
// resolve, or a full URL.
json redirect(int status, const std::string& location) {
  return {{"status", status}, {"headers", {{"Location", location}}}, {"body", "moved"}};
}
json ok(const std::string& body) { return {{"status", 200}, {"body", body}}; }

class HttpClientTest : public ::testing::Test {
 protected:
  // The options come by value because the helper adds the test CA and the name entries to them.
  // The first two names share a registrable domain and the third does not, which gives the
  // redirect tests a sibling and a foreign site on one server.
  std::shared_ptr<HttpClient> client(HttpClientOptions o) {
    o.test_transport.extra_ca_file = server_.ca_file();
    o.test_transport.resolve = server_.resolve_entries({"a.example.test", "b.example.test", "x.other.test"});
    auto c = HttpClient::create(std::move(o));
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // Each call builds a fresh client, so no connection or other client state passes from one
  // request to the next.
  std::shared_ptr<HttpClient> api_client() { return client(net::http::api_client_options()); }

  testing::FakeHttpServer server_;
};

TEST_F(HttpClientTest, RedirectChains) {
  const std::string a = server_.https_base("a.example.test");
  const std::string b = server_.https_base("b.example.test");
  // want_final_url is the URL whose response was returned, not the target of a redirect that was
  // refused. want_paths lists what reached the server, which shows that a refused target was not
  // even contacted.
  struct Case {
    std::string name;
    json routes;
    RedirectScope scope;
    int want_status;
    std::string want_final_url;
    std::vector<std::string> want_paths;
  };
  // In the first case /r1 leads to /r2 and /r2 to /r3, which uses up the two allowed redirects.
  // The 302 of /r3 is then handed back as the result with /r3 as its URL, and /r4 is not
  // requested.
  const std::vector<Case> cases = {
      {"three same-site redirects stop after two",
       json::array({{{"path", "/r1"}, {"responses", {redirect(302, "/r2")}}},
                    {{"path", "/r2"}, {"responses", {redirect(302, a + "/r3")}}},
                    {{"path", "/r3"}, {"responses", {redirect(302, "/r4")}}},
                    {{"path", "/r4"}, {"responses", {ok("end")}}}}),
       RedirectScope::kPolicy, 302, a + "/r3", {"/r1", "/r2", "/r3"}},
      {"two redirects are followed",
       json::array({{{"path", "/r1"}, {"responses", {redirect(301, "/r2")}}},
                    {{"path", "/r2"}, {"responses", {redirect(308, "/r3")}}},
                    {{"path", "/r3"}, {"responses", {ok("end")}}}}),
       RedirectScope::kPolicy, 200, a + "/r3", {"/r1", "/r2", "/r3"}},
      {"https to http is not followed",
       json::array({{{"path", "/r1"},
                     {"responses", {redirect(302, "http://a.example.test:{http}/x")}}}}),
       RedirectScope::kPolicy, 302, a + "/r1", {"/r1"}},
      {"other site is not followed",
       json::array({{{"path", "/r1"}, {"responses", {redirect(302, "https://x.other.test:{https}/x")}}}}),
       RedirectScope::kPolicy, 302, a + "/r1", {"/r1"}},
      {"sibling host is followed",
       json::array({{{"path", "/r1"}, {"responses", {redirect(307, b + "/x")}}},
                    {{"path", "/x"}, {"responses", {ok("there")}}}}),
       RedirectScope::kPolicy, 200, b + "/x", {"/r1", "/x"}},
      {"same-origin scope keeps the sibling hop back",
       json::array({{{"path", "/r1"}, {"responses", {redirect(307, b + "/x")}}}}),
       RedirectScope::kSameOriginOnly, 307, a + "/r1", {"/r1"}},
  };
  // The paths are compared with those of this case alone, so the loop relies on set_routes also
  // starting an empty request log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes(c.routes);
    HttpRequest req("GET", a + "/r1");
    req.redirect_scope = c.scope;
    auto res = api_client()->send(req);
    // A redirect that is not followed is no error: the result is ok() and carries the 3xx status
    // for the caller to judge.
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, c.want_status);
    EXPECT_EQ(res->url, c.want_final_url);
    std::vector<std::string> paths;
    for (auto& r : server_.requests()) paths.push_back(r["path"]);
    EXPECT_EQ(paths, c.want_paths);
  }
}

TEST_F(HttpClientTest, SiblingHopArrivesWithoutAuthorization) {
  const std::string b = server_.https_base("b.example.test");
  // Two hops: the first stays on the same origin and the second goes to the sibling host, so one
  // chain shows the header both kept and dropped.
  server_.set_routes(json::array({{{"path", "/r1"}, {"responses", {redirect(302, "/r2")}}},
                                  {{"path", "/r2"}, {"responses", {redirect(302, b + "/x")}}},
                                  {{"path", "/x"}, {"responses", {ok("there")}}}}));
  HttpRequest req("GET", server_.https_base("a.example.test") + "/r1");
  req.headers.push_back({"Authorization", "Bearer secret-token"});
  auto res = api_client()->send(req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  ASSERT_EQ(res->status, 200);
  const auto log = server_.requests();
  // The size has to be asserted before the entries are indexed, one for each of the three
  // requests.
  ASSERT_EQ(log.size(), 3u);
  // The log is const, and operator[] on a const json object must not be used with a missing key;
  // value() gives an empty string instead, so a lost header shows up as a plain mismatch.
  EXPECT_EQ(log[0]["headers"].value("authorization", ""), "Bearer secret-token");
  EXPECT_EQ(log[1]["headers"].value("authorization", ""), "Bearer secret-token");  // same origin
  // This confirms that the last request did go to the sibling, otherwise the missing header below
  // would prove nothing about crossing hosts.
  EXPECT_EQ(log[2]["host"], "b.example.test");
  EXPECT_FALSE(log[2]["headers"].contains("authorization"));
}

TEST_F(HttpClientTest, RedirectMethodRules) {
  struct Case {
    int status;
    std::string want_method;
    std::string want_body;
  };
  // A PUT turns into a GET without a body after 301, 302 and 303, while 307 and 308 repeat the
  // method and the body unchanged on the second request.
  const std::vector<Case> cases = {
      {301, "GET", ""}, {302, "GET", ""}, {303, "GET", ""}, {307, "PUT", "{\"a\":1}"},
      {308, "PUT", "{\"a\":1}"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.set_routes(json::array({{{"path", "/from"}, {"responses", {redirect(c.status, "/to")}}},
                                    {{"path", "/to"}, {"responses", {ok("done")}}}}));
    HttpRequest req("PUT", server_.https_base() + "/from");
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = "{\"a\":1}";
    auto res = api_client()->send(req);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->status, 200);
    auto to = server_.requests_to("/to");
    // One request to the target is required before its method and body are looked at; a repeated
    // hop would fail here.
    ASSERT_EQ(to.size(), 1u);
    EXPECT_EQ(to[0]["method"], c.want_method);
    EXPECT_EQ(to[0]["body"], c.want_body);
  }
}

TEST_F(HttpClientTest, SlowChainIsCutAtTheTotalDeadline) {
  // Each hop alone is well inside the deadline; the three together are not.
  json slow_redirect = redirect(302, "/r2");
  // The three delays add up to 4500 ms against a limit of 4000 ms. Two hops take about 3000 ms, so
  // the limit falls into the wait for the third answer.
  slow_redirect["delay_ms"] = 1500;
  json slow_redirect2 = redirect(302, "/r3");
  slow_redirect2["delay_ms"] = 1500;
  json slow_ok = ok("late");
  slow_ok["delay_ms"] = 1500;
  server_.set_routes(json::array({{{"path", "/r1"}, {"responses", {slow_redirect}}},
                                  {{"path", "/r2"}, {"responses", {slow_redirect2}}},
                                  {{"path", "/r3"}, {"responses", {slow_ok}}}}));
  auto o = net::http::api_client_options();
  // Only the total limit is changed; a client that started the limit anew for each hop would get
  // through with 1500 ms each and return 200.
  o.total_timeout = 4000ms;
  auto res = client(o)->send(HttpRequest("GET", server_.https_base() + "/r1"));
  ASSERT_FALSE(res.ok());
  // Running out of time is reported as a transport error, not as a cancellation, which is kept for
  // the caller's stop token.
  EXPECT_EQ(res.error().kind(), ErrorKind::kTransport);
  // The first hop finished on its own; only the sum of the hops passed the deadline.
  EXPECT_EQ(server_.requests_to("/r2").size(), 1u);
}

// The cap is checked at its exact edge in three forms: with a length header, without one, and
// compressed. 1000 bytes must pass and 1001 must fail in each.
TEST_F(HttpClientTest, BodyCapAcceptsNAndAbortsAtNPlusOne) {
  const std::size_t n = 1000;
  struct Case {
    std::string name;
    json response;
    bool want_ok;
  };
  json exact = ok(std::string(n, 'x'));
  json over = ok(std::string(n + 1, 'x'));
  json exact_no_length = exact;
  // Without a length header the client cannot refuse in advance and has to count the bytes as they
  // come.
  exact_no_length["no_content_length"] = true;
  json over_no_length = over;
  over_no_length["no_content_length"] = true;
  // The cap counts the decoded bytes. A check of the compressed size would let these 1001 bytes
  // through, since they travel as far fewer than 1000.
  json over_gzip = ok(std::string(n + 1, 'x'));  // compresses to far fewer than n bytes
  over_gzip["gzip"] = true;
  json exact_gzip = exact;
  exact_gzip["gzip"] = true;
  const std::vector<Case> cases = {
      {"n with length", exact, true},
      {"n+1 with length", over, false},
      {"n without length", exact_no_length, true},
      {"n+1 without length", over_no_length, false},
      {"n compressed", exact_gzip, true},
      {"n+1 compressed", over_gzip, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes(json::array({{{"path", "/b"}, {"responses", {c.response}}}}));
    HttpRequest req("GET", server_.https_base() + "/b");
    req.max_body_bytes = n;
    auto res = api_client()->send(req);
    EXPECT_EQ(res.ok(), c.want_ok);
    if (res.ok()) {
      // The whole body is compared, so a body cut short at the cap and passed off as a success
      // would be noticed.
      EXPECT_EQ(res->body, std::string(n, 'x'));
    } else {
      // Too large a body counts as a malformed response, which tells it apart from a connection
      // that broke.
      EXPECT_EQ(res.error().kind(), ErrorKind::kMalformed);
    }
  }
}

TEST_F(HttpClientTest, StreamsBodyInChunksUnderTheCap) {
  server_.set_routes(json::array(
      {{{"path", "/s"},
        {"responses", {{{"status", 200}, {"chunks", {"aaa", "bbb", "ccc"}}, {"chunk_delay_ms", 20}}}}}}));
  std::string got;
  HttpRequest req("GET", server_.https_base() + "/s");
  // The callback takes the body piece by piece and answers with a status. The pieces are joined,
  // so the test does not depend on how the transfer cuts them.
  req.on_body_chunk = [&got](std::string_view chunk) {
    got.append(chunk);
    return ok_status();
  };
  auto res = api_client()->send(req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(got, "aaabbbccc");
  // With a callback set, the body is not collected a second time in the result.
  EXPECT_TRUE(res->body.empty());

  // The three pieces make 9 bytes, so a cap of 8 is passed only within the last one. This shows
  // that the cap also holds when the body goes to a callback.
  req.max_body_bytes = 8;
  // The callback holds a reference to got, and the same request is sent again, so the text of the
  // first run has to go.
  got.clear();
  auto capped = api_client()->send(req);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().kind(), ErrorKind::kMalformed);
}

TEST_F(HttpClientTest, StopTokenCancelsARequestInFlight) {
  json held = ok("late");
  // The answer is held until the test releases it, so the request cannot end by itself before the
  // stop arrives.
  held["hold_until"] = "go";
  server_.set_routes(json::array({{{"path", "/slow"}, {"responses", {held}}}}));
  std::stop_source stop;
  HttpRequest req("GET", server_.https_base() + "/slow");
  req.stop = stop.get_token();
  std::thread canceller([&] {
    // Waiting for the request to reach the server makes this a cancellation in flight rather than
    // one before the start.
    server_.wait_for_requests("/slow", 1);
    stop.request_stop();
  });
  auto res = api_client()->send(req);
  // The thread is joined before the first ASSERT, because destroying a std::thread that is still
  // joinable ends the program. The answer is released only after send has returned, so it cannot
  // be what ended the request.
  canceller.join();
  server_.release("go");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind(), ErrorKind::kCancelled);
}

TEST_F(HttpClientTest, CertificatesAreVerified) {
  server_.set_routes(json::array({{{"path", "/t"}, {"responses", {ok("fine")}}}}));
  // The untrusted port presents a self-signed certificate.
  auto untrusted = api_client()->send(
      HttpRequest("GET", "https://localhost:" + std::to_string(server_.untrusted_port()) + "/t"));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::kTransport);
  // Without the test seam even the test CA is not trusted.
  auto plain = HttpClient::create(net::http::api_client_options());
  ASSERT_TRUE(plain.ok());
  auto refused = (*plain)->send(HttpRequest("GET", server_.https_base() + "/t"));
  EXPECT_FALSE(refused.ok());
  // The same request succeeds once the CA is added, which shows that the refusal above came from
  // the certificate and not from the server or the route.
  auto trusted = api_client()->send(HttpRequest("GET", server_.https_base() + "/t"));
  ASSERT_TRUE(trusted.ok()) << trusted.error().text();
  EXPECT_EQ(trusted->body, "fine");
}

TEST_F(HttpClientTest, HttpsOnlyClientRefusesPlainHttp) {
  server_.set_routes(json::array({{{"path", "/r"}, {"responses", {redirect(302, "http://localhost:{http}/x")}}},
                                  {{"path", "/x"}, {"responses", {ok("x")}}}}));
  // The updater options are the ones used here because they set https_only.
  auto c = client(net::http::updater_client_options());
  auto direct = c->send(HttpRequest("GET", server_.http_base() + "/x"));
  ASSERT_FALSE(direct.ok());
  // The route would have answered with 200, so an empty log shows that the request was refused
  // before it was sent, not after an answer.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpClientTest, UrlWithNulIsRefusedBeforeAnyConnection) {
  server_.set_routes(json::array({{{"path", "/x"}, {"responses", {ok("x")}}}}));
  // The explicit length keeps the NUL inside the string; the constructor from a C string would
  // stop there. Cut at the NUL, the URL would name the local server and look valid, so the whole
  // text has to be checked.
  const std::string url = "https://localhost:" + std::to_string(server_.https_port()) +
                          std::string("\0.evil.example/x", 17);
  auto res = api_client()->send(HttpRequest("GET", url));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind(), ErrorKind::kMalformed);
  EXPECT_TRUE(server_.requests().empty());
  // The parser and the resolver each refuse a NUL on their own, so a caller that uses only one of
  // them gets the same answer. The second string is four bytes long with the NUL in third place.
  EXPECT_FALSE(parse_url(url).ok());
  EXPECT_FALSE(resolve_url(server_.https_base(), std::string("/a\0b", 4)).ok());
}

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  server_.set_routes(json::array({{{"path", "/dav"}, {"responses", {ok("<multistatus/>")}}}}));
  // REPORT is a method outside the usual HTTP set, so this shows that the client passes the name
  // on without choosing from a fixed list.
  HttpRequest req("REPORT", server_.https_base() + "/dav");
  req.headers.push_back({"Depth", "1"});
  req.body = "<report/>";
  auto res = client(net::http::push_client_options())->send(req);
  ASSERT_TRUE(res.ok()) << res.error().text();
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "REPORT");
  EXPECT_EQ(log[0]["body"], "<report/>");
  // The server logs header names in lower case, so the lookup differs in case from what was sent.
  EXPECT_EQ(log[0]["headers"]["depth"], "1");
  EXPECT_EQ(log[0]["headers"]["user-agent"], "corvane-desktop/1.2.17 (JMAP EventSource)");
  // The request names no encoding, so the client itself offers gzip; that goes with its decoding
  // of compressed bodies.
  EXPECT_NE(log[0]["headers"].value("accept-encoding", "").find("gzip"), std::string::npos);
}

}  // namespace
}  // namespace corvane::net::http
