/*
 * Tests the parts of the server API that can be checked without a server: path and URL rules,
 * cached tokens and JMAP sessions, the login lock of an account and the checks made before an
 * account is used. Cached entries belong to a session pool and are stored with the generation read
 * before the work began; clearing the pool moves that number on, and a store that carries the old
 * one is dropped. Time comes from a manual clock, so ages are exact to the second.
 */
#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "net/jmap/session_cache.h"
#include "net/server_api/server_login.h"
#include "net/server_api/server_request.h"
#include "net/http/session_pool.h"
#include "net/server_api/token_cache.h"

namespace corvane::net::server_api {
namespace {

// Shared by the two tables of text checks below; want_ok decides whether want is the result or the
// error.
struct TextCase {
  std::string name;
  std::string input;
  std::string want;  // the result, or the error text
  bool want_ok;
};

// The input is trimmed and must then begin with /api/ in lower case. The rules for dots and
// encoded characters apply to the path alone, so the same text behind a question mark passes, but
// a full URL is refused even there. Only whole segments count as dots: /api/a..b/.c passes while
// /api/a/. does not. The error text tells which rule answered.
TEST(ValidateApiPath, Table) {
  // The NUL row gives its length, 8, on purpose: six characters, the NUL and the y. Without it the
  // string would end at the NUL and leave /api/x, which is a valid path.
  const std::vector<TextCase> cases = {
      {"plain", "/api/mail/send", "/api/mail/send", true},
      {"trimmed", "  /api/x?y=1 \n", "/api/x?y=1", true},
      {"no trailing slash", "/api", "Nur relative /api/-Pfade sind erlaubt.", false},
      {"absolute", "https://evil/api/x", "Nur relative /api/-Pfade sind erlaubt.", false},
      {"upper case prefix", "/API/x", "Nur relative /api/-Pfade sind erlaubt.", false},
      {"url in query", "/api/x?next=https://evil", "Ungültiger API-Pfad.", false},
      {"line feed", "/api/x\ny", "Ungültiger API-Pfad.", false},
      {"nul", std::string("/api/x\0y", 8), "Ungültiger API-Pfad.", false},
      {"backslash", "/api/x\\y", "Ungültiger API-Pfad.", false},
      {"fragment", "/api/x#y", "Ungültiger API-Pfad.", false},
      {"encoded dot upper", "/api/%2E%2E/x", "Codiertes Pfad-Traversal nicht zulässig.", false},
      {"encoded dot lower", "/api/%2e/x", "Codiertes Pfad-Traversal nicht zulässig.", false},
      {"encoded slash", "/api/a%2Fb", "Codiertes Pfad-Traversal nicht zulässig.", false},
      {"encoded backslash", "/api/a%5cb", "Codiertes Pfad-Traversal nicht zulässig.", false},
      {"encoded in query passes", "/api/x?a=%2E%2E", "/api/x?a=%2E%2E", true},
      {"dot dot segment", "/api/a/../b", "Pfad-Traversal nicht zulässig.", false},
      {"dot segment at end", "/api/a/.", "Pfad-Traversal nicht zulässig.", false},
      {"dot dot in query passes", "/api/x?p=../y", "/api/x?p=../y", true},
      {"dots inside a segment pass", "/api/a..b/.c", "/api/a..b/.c", true},
      {"empty segments pass", "/api//x", "/api//x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_api_path(c.input);
    ASSERT_EQ(r.ok(), c.want_ok);
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.want);
  }
}

// Reduces a URL to its scheme, host and port. Of the row with mixed case, the host remains in
// lower case, port 443 goes because it is the default for https, and path, query and fragment are
// cut. For http the port dropped is 80. Plain http passes for localhost and the two loopback
// addresses, and is refused for the other host.
TEST(NormalizeServerUrl, Table) {
  const std::string https_needed =
      "Unverschlüsseltes HTTP ist für externe Server nicht zulässig (HTTPS erforderlich).";
  // In the ftp row the text after prefixing is read as host ftp with an empty port, which is
  // dropped together with the path, so only the host remains.
  const std::vector<TextCase> cases = {
      {"bare host with slash", " mail.example.com/ ", "https://mail.example.com", true},
      {"host case, default port, path, query", "https://Mail.Example.COM:443/x/y?q=1#f",
       "https://mail.example.com", true},
      {"non-default port stays", "https://mail.example.com:8443/", "https://mail.example.com:8443", true},
      {"user info dropped", "https://user:pw@example.com/a", "https://example.com", true},
      {"http to localhost any port", "http://localhost:3000", "http://localhost:3000", true},
      {"http to 127.0.0.1 default port", "http://127.0.0.1:80/", "http://127.0.0.1", true},
      {"http to ipv6 loopback", "http://[::1]:8080", "http://[::1]:8080", true},
      {"http elsewhere", "http://mail.example.com", https_needed, false},
      // Not recognised as schemes: "https://" goes in front, and the old scheme name
      // becomes the host.
      {"upper-case scheme is no scheme", "HTTP://mail.example.com", "https://http", true},
      {"other scheme gets https in front", "ftp://x", "https://ftp", true},
      {"empty", "  ", "Server-Host fehlt", false},
      {"junk", "exa mple.com", "Ungültige Server-URL: exa mple.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = normalize_server_url(c.input);
    ASSERT_EQ(r.ok(), c.want_ok) << (r.ok() ? *r : r.error().text());
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.want);
    if (r.ok()) {
      // Feeding the result in again must change nothing, so a URL that was already normalized can
      // go through a second time without harm.
      auto again = normalize_server_url(*r);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *r);  // idempotent
    }
  }
}

// A session with just an API URL and a bearer token; the cache tests only ask whether a session is
// there.
net::jmap::JmapSession some_session() {
  net::jmap::JmapSession s;
  s.api_url = "https://s.example.com/jmap";
  s.auth = net::jmap::JmapBearer{SecretString(std::string_view("t"))};
  return s;
}

// A pool on a clock that stands still until a test moves it. The clock is declared first, so it
// outlives the pool that reads it.
class SessionPoolTest : public ::testing::Test {
 protected:
  SessionPoolTest() {
    auto p = net::http::HttpSessionPool::create(clock_);
    EXPECT_TRUE(p.ok());
    pool_ = *std::move(p);
  }
  runtime::ManualClock clock_;
  std::unique_ptr<net::http::HttpSessionPool> pool_;
};

// The age must be below 14400 seconds, which is four hours: at 14399 the token is still given out,
// one second later it is gone. It is stored under a URL with a trailing slash and read without
// one, so both spellings must lead to the same entry.
TEST_F(SessionPoolTest, TokenAgesOutAt14400Seconds) {
  net::server_api::store_session_token(*pool_, "a1", "https://s.example.com/", SecretString(std::string_view("t1")), pool_->generation());
  clock_.advance(std::chrono::seconds(14399));
  auto fresh = net::server_api::cached_session_token(*pool_, "a1", "https://s.example.com");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->view(), "t1");
  clock_.advance(std::chrono::seconds(1));
  EXPECT_FALSE(net::server_api::cached_session_token(*pool_, "a1", "https://s.example.com").has_value());
}

// A token is found by account and base URL together. Another port on the same host is a different
// base, so a token is not handed out for a server it was not issued for.
TEST_F(SessionPoolTest, TokenIsOnlyForItsBaseUrl) {
  net::server_api::store_session_token(*pool_, "a1", "https://s.example.com", SecretString(std::string_view("t1")), pool_->generation());
  EXPECT_FALSE(net::server_api::cached_session_token(*pool_, "a1", "https://s.example.com:8443").has_value());
  EXPECT_FALSE(net::server_api::cached_session_token(*pool_, "a2", "https://s.example.com").has_value());
}

TEST_F(SessionPoolTest, ClearingMovesTheGenerationSoLateStoresAreDropped) {
  // Stands for the moment at which a login begins, before the clearing further down.
  const auto snapshot = pool_->generation();
  net::server_api::store_session_token(*pool_, "a1", "https://s.example.com", SecretString(std::string_view("t1")), snapshot);
  const net::jmap::JmapSession session = some_session();
  net::jmap::store_jmap_session(*pool_, "a1", session, snapshot);
  // Taken before the clearing, so that the wait below can tell that the signal was fired since.
  const auto ticket = pool_->reset_signal().ticket();
  pool_->clear_http_sessions();
  EXPECT_FALSE(net::server_api::cached_session_token(*pool_, "a1", "https://s.example.com").has_value());
  EXPECT_FALSE(net::jmap::cached_jmap_session(*pool_, "a1").has_value());
  EXPECT_TRUE(pool_->reset_signal().wait(ticket, {}));  // returns at once: it was fired
  // A login or discovery that began before the clearing stores nothing afterwards.
  net::server_api::store_session_token(*pool_, "a1", "https://s.example.com", SecretString(std::string_view("late")), snapshot);
  // Same old snapshot as the token store before it: the JMAP cache has to follow the generation as
  // well.
  net::jmap::store_jmap_session(*pool_, "a1", session, snapshot);
  EXPECT_FALSE(net::server_api::cached_session_token(*pool_, "a1", "https://s.example.com").has_value());
  EXPECT_FALSE(net::jmap::cached_jmap_session(*pool_, "a1").has_value());
}

// Removes the token and the JMAP session of one account and leaves the other account's token in
// place, unlike clearing the pool.
TEST_F(SessionPoolTest, InvalidateDropsOnlyThatAccount) {
  const auto g = pool_->generation();
  net::server_api::store_session_token(*pool_, "a1", "https://s.example.com", SecretString(std::string_view("t1")), g);
  net::server_api::store_session_token(*pool_, "a2", "https://s.example.com", SecretString(std::string_view("t2")), g);
  const net::jmap::JmapSession session = some_session();
  net::jmap::store_jmap_session(*pool_, "a1", session, g);
  net::http::invalidate_account_sessions(*pool_, "a1");
  EXPECT_FALSE(net::server_api::cached_session_token(*pool_, "a1", "https://s.example.com").has_value());
  EXPECT_FALSE(net::jmap::cached_jmap_session(*pool_, "a1").has_value());
  EXPECT_TRUE(net::server_api::cached_session_token(*pool_, "a2", "https://s.example.com").has_value());
}

// A login another task holds (one made without a stop, say) must not hold up a quit: the
// stop of the waiting call ends its wait for the account's login lock.
TEST_F(SessionPoolTest, AStopEndsTheWaitForTheAccountsLoginLock) {
  // The test itself holds the lock, in place of another task's login. The empty stop token means
  // this request for the lock cannot be cancelled.
  auto held = pool_->account_login_lock("a1", {});
  ASSERT_TRUE(held.has_value());
  std::stop_source quit;
  net::AccountRef ref;
  ref.id = "a1";
  ref.kind = "corvane";
  ref.email = "erika@example.org";
  ref.server_url = "https://s.example.com";
  // Ties the call to quit; without this the account would carry no stop that could end its wait.
  ref.stop = quit.get_token();
  auto call = std::async(std::launch::async, [&] { return get_server_session(*pool_, ref, "pw"); });
  // May come before or after the other thread starts to wait. Either order has to end in a
  // cancelled call.
  quit.request_stop();
  // The outcome is only noted here and asserted after the lock is released. The future of
  // std::async waits for its thread when destroyed, and it is destroyed before held, so a failed
  // assertion at this point could block for good on a call that still wants the lock.
  const bool ended = call.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
  held.reset();  // a call still waiting goes on now, so the test ends either way
  ASSERT_TRUE(ended) << "the call still waited for the login lock after its stop";
  Result<ServerSession> session = call.get();
  ASSERT_FALSE(session.ok());
  // A stop is reported as its own kind, so a caller can tell it from a failed login.
  EXPECT_EQ(session.error().kind(), ErrorKind::kCancelled);
  // The lock is free again for the next login.
  EXPECT_TRUE(pool_->account_login_lock("a1", {}).has_value());
}

// Each failing row breaks one condition and leaves the others met, so the message shows which
// check answered.
TEST(RequireServerAccount, ChecksInOrder) {
  const net::AccountRef server{"a1", "corvane", "u@example.com", "https://s.example.com", ""};
  const net::AccountRef imap{"a2", "imap_smtp", "u@example.com", std::nullopt, ""};
  struct Case {
    std::string name;
    bool locked;
    // No value means that the settings could not be read, which counts as not offline.
    std::optional<bool> offline;
    std::optional<net::AccountRef> account;
    bool has_secret;
    std::string want_en;  // empty: success
  };
  const std::vector<Case> cases = {
      {"locked", true, false, server, true, "locked"},
      {"offline", false, true, server, true, "Offline mode is active. Please go back online first."},
      {"settings unreadable pass", false, std::nullopt, server, true, ""},
      {"no account", false, false, std::nullopt, true, "Account not found."},
      {"not a server account", false, false, imap, true,
       "This feature requires a connected corvane server account."},
      {"no credentials", false, false, server, false,
       "Credentials not found in vault. Please reconnect the account."},
      {"all fine", false, false, server, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callbacks refer to the current row, so they are valid only within this pass of the loop.
    ServerAccountSources sources{
        .require_unlocked = [&]() -> Status {
          // Carries the German and the English text; the comparison below asks for the English
          // one.
          if (c.locked) return Error::localized("gesperrt", "locked");
          return ok_status();
        },
        .offline_mode = [&] { return c.offline; },
        .load_account = [&](std::string_view) -> Result<std::optional<net::AccountRef>> { return c.account; },
        .vault_secret = [&](std::string_view name) -> Result<std::optional<SecretString>> {
          // The secret is looked up under the id of the account. Reading that id needs an account
          // to be there, so the vault may be asked only after the missing account has been
          // refused.
          EXPECT_EQ(name, c.account->id);
          // A missing secret is a success with an empty optional, which keeps it apart from a
          // vault that could not be read.
          if (!c.has_secret) return std::optional<SecretString>();
          return std::optional<SecretString>(SecretString(std::string_view("pw")));
        },
    };
    auto r = require_server_account(sources, "a1");
    if (c.want_en.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->password.view(), "pw");
    } else {
      ASSERT_FALSE(r.ok());
      // The argument false selects the English text, which is what want_en holds.
      EXPECT_EQ(r.error().text(false), c.want_en);
    }
  }
}

}  // namespace
}  // namespace corvane::net::server_api
