// JMAP session discovery, the session cache and method calls against a real Cyrus IMAP
// server on 127.0.0.1 (one instance per test program).
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "net/jmap/session_cache.h"
#include "support/cyrus_peer.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_session.h"
#include "net/http/session_pool.h"

namespace corvane::net::jmap {
namespace {

using nlohmann::json;

const std::vector<std::string> kMailCaps = {"urn:ietf:params:jmap:core", "urn:ietf:params:jmap:mail"};

std::string basic_password(const JmapSession& s) {
  const auto* basic = std::get_if<JmapBasic>(&s.auth);
  return basic ? basic->user + ":" + std::string(basic->password.view()) : "(not basic)";
}

class CyrusJmapTest : public ::testing::Test {
 protected:
  // Started by the first test rather than in SetUpTestSuite, so that a server that does
  // not start fails that test instead of silently skipping the suite.
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  void SetUp() override {
    if (peer_ == nullptr) peer_ = new testing::CyrusPeer();
    ASSERT_TRUE(peer_->started());
    // Every test starts from the fixture's own password.
    if (peer_->password() != "secret") {
      ASSERT_TRUE(peer_->set_password("secret"));
    }
    pool_ = make_pool({});
    account_ = {"acc-cyrus", "jmap", "alice@example.test", peer_->https_base("localhost"), "alice"};
  }

  std::unique_ptr<net::http::HttpSessionPool> make_pool(std::vector<std::string> resolve) {
    auto p = net::http::HttpSessionPool::create(clock_, net::http::TestTransport{peer_->ca_file(), resolve});
    EXPECT_TRUE(p.ok());
    return p.ok() ? *std::move(p) : nullptr;
  }

  static testing::CyrusPeer* peer_;
  runtime::ManualClock clock_;
  std::unique_ptr<net::http::HttpSessionPool> pool_;
  net::AccountRef account_;
};

testing::CyrusPeer* CyrusJmapTest::peer_ = nullptr;

// Cyrus answers /.well-known/jmap with a 301 to /jmap and writes every endpoint as a path,
// so each address below only works when the endpoints are resolved against the final URL.
TEST_F(CyrusJmapTest, DiscoversTheSessionFromAServerAddress) {
  const std::string port = std::to_string(peer_->https_port());
  struct Case {
    std::string name, server_url, want_origin;
  };
  const std::vector<Case> cases = {
      {"bare host name with port", "localhost:" + port, "https://localhost:" + port},
      {"bare host name with trailing slash", " localhost:" + port + "/ ", "https://localhost:" + port},
      {"name in a domain", "Mail.Example.Test:" + port, "https://mail.example.test:" + port},
      {"well-known path given", "https://localhost:" + port + "/.well-known/jmap/",
       "https://localhost:" + port},
      {"plain http on the loopback address", peer_->http_base(), peer_->http_base()},
  };
  auto pool = make_pool(peer_->resolve_entries("mail.example.test"));
  ASSERT_TRUE(pool);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = discover_jmap_session(*pool, std::nullopt, c.server_url, "alice", "secret");
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(s->api_url, c.want_origin + "/jmap/");
    EXPECT_EQ(s->upload_url, c.want_origin + "/jmap/upload/{accountId}/");
    EXPECT_EQ(s->download_url, c.want_origin + "/jmap/download/{accountId}/{blobId}/{name}?accept={type}");
    ASSERT_TRUE(s->event_source_url.has_value());
    EXPECT_EQ(s->event_source_url->rfind(c.want_origin + "/jmap/eventsource/", 0), 0u) << *s->event_source_url;
    EXPECT_EQ(s->mail_account_id, "alice");
    EXPECT_TRUE(s->capabilities.count("urn:ietf:params:jmap:mail"));
    EXPECT_FALSE(s->identity_id.has_value());
    EXPECT_EQ(basic_password(*s), "alice:secret");
  }
}

TEST_F(CyrusJmapTest, DiscoveryFailures) {
  struct Case {
    std::string name, server_url, password, want;
  };
  const std::vector<Case> cases = {
      {"wrong password", peer_->https_base(), "wrong",
       "JMAP Authentifizierung abgelehnt (HTTP 401). Bitte Passwort oder API-Token prüfen."},
      // The server's certificate is only trusted through the test CA; the http port speaks
      // no TLS at all, so https there is a transport failure naming the session URL.
      {"https to the plain port", "localhost:" + std::to_string(peer_->http_port()), "secret",
       "JMAP Verbindung fehlgeschlagen (https://localhost:" + std::to_string(peer_->http_port()) +
           "/.well-known/jmap): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = discover_jmap_session(*pool_, std::nullopt, c.server_url, "alice", c.password);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text().substr(0, c.want.size()), c.want);
  }
}

TEST_F(CyrusJmapTest, GetJmapSessionDiscoversOnceAndServesTheCacheForFourHours) {
  auto first = get_jmap_session(*pool_, account_, "secret");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->api_url, peer_->https_base() + "/jmap/");
  auto cached = net::jmap::cached_jmap_session(*pool_, account_.id);
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->api_url, first->api_url);

  // With the password changed on the server a new discovery would fail: a success shows
  // that no request was made.
  ASSERT_TRUE(peer_->set_password("changed"));
  clock_.advance(net::http::kSessionMaxAge - std::chrono::seconds(1));
  auto second = get_jmap_session(*pool_, account_, "secret");
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(basic_password(*second), "alice:secret");

  clock_.advance(std::chrono::seconds(1));
  auto expired = get_jmap_session(*pool_, account_, "secret");
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().text(),
            "JMAP Authentifizierung abgelehnt (HTTP 401). Bitte Passwort oder API-Token prüfen.");
  auto renewed = get_jmap_session(*pool_, account_, "changed");
  ASSERT_TRUE(renewed.ok()) << renewed.error().text();
  EXPECT_EQ(basic_password(*net::jmap::cached_jmap_session(*pool_, account_.id)), "alice:changed");
}

TEST_F(CyrusJmapTest, MailboxGetListsTheUsersMailboxes) {
  const json calls = json::array({json::array({"Mailbox/get", {{"accountId", "alice"}, {"ids", nullptr}}, "0"})});
  auto r = jmap_call(*pool_, account_, "secret", kMailCaps, calls);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto found = find_method_response(r->method_responses, "0");
  ASSERT_TRUE(found.has_value()) << r->method_responses.dump();
  EXPECT_EQ(found->first, "Mailbox/get");
  std::set<std::pair<std::string, std::string>> got;
  for (const json& m : found->second.at("list")) {
    got.insert({m.at("name").get<std::string>(), m.value("role", json()).is_string() ? m["role"].get<std::string>() : ""});
  }
  const std::set<std::pair<std::string, std::string>> want = {
      {"Inbox", "inbox"}, {"Drafts", "drafts"}, {"Sent", "sent"}, {"Trash", "trash"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r->session.api_url, peer_->https_base() + "/jmap/");
}

// The cached session carries the old password after it was changed on the server: the
// first post gets 401, the session is discovered again with the password the caller now
// has, and the same request goes out once more.
TEST_F(CyrusJmapTest, A401OnTheCachedSessionRenewsItOnce) {
  auto stale = get_jmap_session(*pool_, account_, "secret");
  ASSERT_TRUE(stale.ok()) << stale.error().text();
  ASSERT_TRUE(peer_->set_password("rotated"));

  const json calls = json::array({json::array({"Mailbox/get", {{"accountId", "alice"}, {"ids", nullptr}}, "m"})});
  auto r = jmap_call(*pool_, account_, "rotated", kMailCaps, calls);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(basic_password(r->session), "alice:rotated");
  EXPECT_EQ(basic_password(*net::jmap::cached_jmap_session(*pool_, account_.id)), "alice:rotated");
  auto found = find_method_response(r->method_responses, "m");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, "Mailbox/get");

  // When the renewal itself is refused, the call fails with the discovery's text and
  // nothing stays cached.
  ASSERT_TRUE(peer_->set_password("rotated-again"));
  auto refused = jmap_call(*pool_, account_, "rotated", kMailCaps, calls);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "JMAP Authentifizierung abgelehnt (HTTP 401). Bitte Passwort oder API-Token prüfen.");
  EXPECT_FALSE(net::jmap::cached_jmap_session(*pool_, account_.id).has_value());
}

}  // namespace
}  // namespace corvane::net::jmap
