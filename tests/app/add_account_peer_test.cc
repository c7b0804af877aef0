// add_account through the dispatcher against live peers on 127.0.0.1: the scripted
// stand-in of our server for server accounts, Cyrus for JMAP accounts and dovecot for
// IMAP accounts. What a passed check stores, what a failed one leaves (nothing), the
// password's way into the vault only, and the first synchronisation's events.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/imap_account.h"
#include "app/commands.h"
#include "app/setup.h"
#include "app_fixture.h"
#include "event_log.h"
#include "net/jmap/session_cache.h"
#include "net/server_api/token_cache.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "storage/vault_file.h"
#include "support/cyrus_peer.h"
#include "support/dovecot_peer.h"
#include "support/fake_http_server.h"
#include "net/imap/pool.h"
#include "net/imap/session.h"
#include "net/http/session_pool.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::AppFixture;
using testing::EventLog;

// The account list changes at once; the first synchronisation then reports its start
// and its end (a failure included), with a line per folder between them, and tells the
// windows to reload.
const std::vector<std::string> kAddedEvents = {"accounts:changed", "sync:progress",
                                               "sync:progress", "mail:updated", "chat:updated"};

// The record without what the first synchronisation, running already, may have written.
nlohmann::ordered_json without_sync_status(nlohmann::ordered_json record) {
  record["lastSyncUtc"] = nullptr;
  record["lastError"] = nullptr;
  return record;
}

std::int64_t account_rows(AppFixture& fx) {
  Result<std::int64_t> n =
      fx.state().db->with_connection([](storage::Connection& c) -> Result<std::int64_t> {
        CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare("SELECT COUNT(*) FROM accounts"));
        CV_ASSIGN_OR_RETURN(bool row, st.step());
        return row ? st.column_int64(0) : 0;
      });
  EXPECT_TRUE(n.ok());
  return n.ok() ? *n : -1;
}

std::size_t vault_entries(AppFixture& fx) {
  auto entries = storage::read_vault_file(fx.state().vault->vault_file_path());
  return entries.ok() ? entries->size() : 0;
}

std::optional<std::string> vault_secret(AppFixture& fx, const std::string& id) {
  auto secret = storage::vault_get_secret(*fx.state().vault, id);
  if (!secret.ok() || !secret->has_value()) return std::nullopt;
  return std::string((*secret)->view());
}

// True when any file under the data directory holds `text` as plain bytes.
bool any_file_contains(AppFixture& fx, const std::string& text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(fx.data_dir())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(text) != std::string::npos) return true;
  }
  return false;
}

// The stored row of an id, as the store reads it back.
accounts::Account stored(AppFixture& fx, const std::string& id) {
  auto account = accounts::load_account(*fx.state().db, id);
  EXPECT_TRUE(account.ok() && account->has_value());
  return account.ok() && account->has_value() ? **account : accounts::Account{};
}

SetupServices http_services(const std::string& ca_file) {
  SetupServices s;
  s.http_test = net::http::TestTransport{ca_file, {}};
  return s;
}

// ---------------------------------------------------------------------------------------
// Server accounts against the scripted stand-in of our server's REST API.

json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

json server_input(const std::string& url) {
  return {{"kind", "corvane"}, {"displayName", "  "}, {"email", " me@example.com "},
          {"password", "pw-Secret-1"}, {"serverUrl", url}};
}

class AddServerAccount : public ::testing::Test {
 protected:
  AddServerAccount() : fx_(false, http_services(server_.ca_file())) {
    storage::cache_ui_language("en");
    fx_.shell().set_observer(&log_);
  }
  ~AddServerAccount() override {
    fx_.shell().set_observer(nullptr);
    storage::reset_ui_language_cache_for_testing();
  }

  void script_login(const json& response) {
    server_.set_routes(json::array(
        {{{"method", "POST"}, {"path", "/api/auth/login"}, {"responses", {response}}}}));
  }
  CommandAnswer add(const json& input) {
    return fx_.call("main", "add_account", {{"input", input}});
  }
  json last_login_body() {
    auto logins = server_.requests_to("/api/auth/login");
    EXPECT_FALSE(logins.empty());
    return logins.empty() ? json() : json::parse(logins.back()["body"].get<std::string>());
  }

  testing::FakeHttpServer server_;
  EventLog log_;  // outlives the app, whose late events it may still receive
  AppFixture fx_;
};

TEST_F(AddServerAccount, LogsInStoresTheNormalisedUrlAndKeepsTheLogin) {
  script_login(answer(200, R"({"token":"tok-1"})"));
  const std::string port = std::to_string(server_.https_port());
  CommandAnswer a = add(server_input("  localhost:" + port + "/ "));
  ASSERT_TRUE(a.ok) << a.error;
  const std::string want_url = "https://localhost:" + port;
  const std::string id = a.value.at("id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(a.value.at("kind"), "corvane");
  EXPECT_EQ(a.value.at("serverUrl"), want_url);
  EXPECT_EQ(a.value.at("email"), "me@example.com");
  EXPECT_EQ(a.value.at("displayName"), "me@example.com");
  EXPECT_EQ(a.value.at("color"), "#2563EB");
  EXPECT_EQ(a.value.at("enabled"), true);
  EXPECT_EQ(a.value.at("unreadCount"), 0);
  EXPECT_EQ(without_sync_status(accounts::account_to_json(stored(fx_, id))), without_sync_status(a.value));

  json sent = last_login_body();
  EXPECT_EQ(sent["email"], "me@example.com");
  EXPECT_EQ(sent["password"], "pw-Secret-1");
  EXPECT_FALSE(sent.contains("totpCode"));

  EXPECT_EQ(vault_secret(fx_, id), "pw-Secret-1");
  EXPECT_FALSE(any_file_contains(fx_, "pw-Secret-1"));
  auto token = net::server_api::cached_session_token(*fx_.state().sessions, id, want_url);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->view(), "tok-1");
  // The account list changed at once; the first synchronisation reports afterwards.
  EXPECT_EQ(log_.wait_for_outline(5), kAddedEvents);

  // Colours go round the palette by the number of stored accounts; a given one is kept
  // as typed. The same address again is a second account.
  struct Case {
    const char* name;
    json color;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"second account", nullptr, "#059669"}, {"given colour", "red", "red"},
      {"fourth account", nullptr, "#D97706"}, {"fifth", nullptr, "#E11D48"},
      {"sixth", nullptr, "#0D9488"},          {"seventh wraps", nullptr, "#2563EB"},
  };
  std::size_t events = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json input = server_input(want_url);
    if (!c.color.is_null()) input["color"] = c.color;
    a = add(input);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value.at("color"), c.want);
    EXPECT_NE(a.value.at("id"), id);
    events += 3;
    log_.wait_for(events);
  }
  EXPECT_EQ(account_rows(fx_), 7);
}

TEST_F(AddServerAccount, RefusedLoginsStoreNothing) {
  const std::string url = server_.https_base();
  struct Case {
    const char* name;
    json login_answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"second factor needed", answer(200, R"({"requiresTotp":true})"),
       "TOTP_REQUIRED: 6-stelliger 2FA-Code erforderlich."},
      {"wrong password", answer(401, R"({"message":"Falsches Passwort"})"),
       "corvane Anmeldung fehlgeschlagen: Falsches Passwort"},
      {"no token", answer(200, R"({"ok":true})"),
       "corvane Server lieferte kein Sitzungstoken zurück."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_login(c.login_answer);
    CommandAnswer a = add(server_input(url));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, c.want);
    EXPECT_EQ(server_.requests_to("/api/auth/login").size(), 1u);
    EXPECT_EQ(account_rows(fx_), 0);
    EXPECT_EQ(vault_entries(fx_), 0u);
  }
  EXPECT_TRUE(log_.events().empty());

  // The repeated call with the one-time code sends it trimmed; a blank code is not sent.
  script_login(answer(200, R"({"token":"t"})"));
  json blank = server_input(url);
  blank["totpCode"] = "   ";
  ASSERT_TRUE(add(blank).ok);
  EXPECT_FALSE(last_login_body().contains("totpCode"));
  json with_code = server_input(url);
  with_code["totpCode"] = " 123456 ";
  ASSERT_TRUE(add(with_code).ok);
  EXPECT_EQ(last_login_body()["totpCode"], "123456");
  log_.wait_for(6);
}

TEST_F(AddServerAccount, FailedInsertTakesThePasswordBackOutOfTheVault) {
  script_login(answer(200, R"({"token":"tok"})"));
  fx_.exec("CREATE TRIGGER refuse BEFORE INSERT ON accounts BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  CommandAnswer a = add(server_input(server_.https_base()));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "refused");
  EXPECT_EQ(account_rows(fx_), 0);
  EXPECT_EQ(vault_entries(fx_), 0u);
  EXPECT_FALSE(any_file_contains(fx_, "pw-Secret-1"));
  EXPECT_TRUE(log_.events().empty());
}

TEST_F(AddServerAccount, FailedVaultWriteLeavesNoRow) {
  script_login(answer(200, R"({"token":"tok"})"));
  // A directory where the vault file belongs: the vault cannot write its entries.
  const std::filesystem::path vault_file = fx_.state().vault->vault_file_path();
  std::filesystem::remove(vault_file);
  std::filesystem::create_directory(vault_file);
  CommandAnswer a = add(server_input(server_.https_base()));
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.error.empty());
  EXPECT_EQ(account_rows(fx_), 0);
  EXPECT_TRUE(log_.events().empty());
}

// ---------------------------------------------------------------------------------------
// JMAP accounts against Cyrus (one server for the whole program).

class AddJmapAccount : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    // Started by the first test, so that a server that cannot start fails a test.
    if (peer_ == nullptr) peer_ = new testing::CyrusPeer();
    ASSERT_TRUE(peer_->started());
    storage::cache_ui_language("en");
  }
  void TearDown() override { storage::reset_ui_language_cache_for_testing(); }

  json input(const std::string& url) const {
    return {{"kind", "jmap"},        {"displayName", "Alice"},       {"email", "alice@example.test"},
            {"username", peer_->user()}, {"password", peer_->password()}, {"serverUrl", url}};
  }

  static testing::CyrusPeer* peer_;
};
testing::CyrusPeer* AddJmapAccount::peer_ = nullptr;

TEST_F(AddJmapAccount, KeepsTheTypedUrlOrNormalisesABareHostAndCachesTheSession) {
  const std::string port = std::to_string(peer_->https_port());
  struct Case {
    const char* name;
    std::string typed;
    std::string email, username;
    std::string want_stored;
    json want_username;
  };
  const std::vector<Case> cases = {
      {"full URL with a path, kept exactly as typed", " https://localhost:" + port + "/.well-known/jmap/ ",
       "alice@example.test", peer_->user(), " https://localhost:" + port + "/.well-known/jmap/ ",
       peer_->user()},
      // A blank user name logs in with the trimmed address.
      {"bare host, normalised", "localhost:" + port + "/", "  " + peer_->user() + " ", "   ",
       "https://localhost:" + port, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    // The push supervisor's "jmap:push-status" events for the new account would come among
    // the events counted here at times of their own.
    SetupServices services = http_services(peer_->ca_file());
    services.jmap_push = false;
    AppFixture fx(false, services);
    fx.shell().set_observer(&log);
    json in = input(c.typed);
    in["email"] = c.email;
    in["username"] = c.username;
    CommandAnswer a = fx.call("main", "add_account", {{"input", in}});
    ASSERT_TRUE(a.ok) << a.error;
    const std::string id = a.value.at("id");
    EXPECT_EQ(a.value.at("kind"), "jmap");
    EXPECT_EQ(a.value.at("serverUrl"), c.want_stored);
    EXPECT_EQ(a.value.at("username"), c.want_username);
    EXPECT_EQ(stored(fx, id).server_url, c.want_stored);
    auto cached = net::jmap::cached_jmap_session(*fx.state().sessions, id);
    ASSERT_TRUE(cached.has_value());
    EXPECT_FALSE(cached->mail_account_id.empty());
    EXPECT_FALSE(cached->api_url.empty());
    EXPECT_EQ(vault_secret(fx, id), peer_->password());
    EXPECT_EQ(log.wait_for_outline(5), kAddedEvents);
  }
}

TEST_F(AddJmapAccount, RefusedCredentialsStoreNothing) {
  EventLog log;
  AppFixture fx(false, http_services(peer_->ca_file()));
  fx.shell().set_observer(&log);
  json in = input(peer_->https_base("localhost"));
  in["password"] = "not-the-password";
  CommandAnswer a = fx.call("main", "add_account", {{"input", in}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error,
            "JMAP Authentifizierung abgelehnt (HTTP 401). Bitte Passwort oder API-Token prüfen.");
  EXPECT_EQ(account_rows(fx), 0);
  EXPECT_EQ(vault_entries(fx), 0u);
  EXPECT_FALSE(any_file_contains(fx, "not-the-password"));
  EXPECT_TRUE(log.events().empty());
}

// ---------------------------------------------------------------------------------------
// IMAP accounts against dovecot.

SetupServices imap_services(const testing::DovecotPeer& peer) {
  SetupServices s;
  s.imap_extra_ca_file = peer.ca_file().string();
  return s;
}

json imap_input(const testing::DovecotPeer& peer, const std::string& host, int port) {
  return {{"kind", "imap_smtp"},   {"displayName", " Mail "}, {"email", " " + peer.user() + " "},
          {"password", peer.password()}, {"imapHost", host},      {"imapPort", port},
          {"smtpHost", " smtp.example.test "}, {"smtpPort", 587},  {"smtpTls", "starttls"},
          {"username", "   "}};
}

TEST(AddImapAccount, LogsInListsFoldersAndStoresTheFieldsAsGiven) {
  testing::DovecotPeer peer;
  struct Case {
    const char* name;
    std::string host;
    int port;
    json tls;  // null: absent from the input
  };
  const std::vector<Case> cases = {
      {"implicit TLS when no mode is given", "127.0.0.1", peer.tls_port(), nullptr},
      {"STARTTLS, host with blanks", " localhost ", peer.starttls_port(), "starttls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog log;
    AppFixture fx(false, imap_services(peer));
    fx.shell().set_observer(&log);
    json in = imap_input(peer, c.host, c.port);
    if (!c.tls.is_null()) in["imapTls"] = c.tls;
    const int logins = peer.login_count();
    CommandAnswer a = fx.call("main", "add_account", {{"input", in}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(peer.wait_for_logins(logins + 1)) << peer.log();
    EXPECT_EQ(peer.login_count(), logins + 1);
    const std::string id = a.value.at("id");
    EXPECT_EQ(a.value.at("kind"), "imap_smtp");
    EXPECT_EQ(a.value.at("displayName"), "Mail");
    EXPECT_EQ(a.value.at("email"), peer.user());
    EXPECT_EQ(a.value.at("imapHost"), c.host);
    EXPECT_EQ(a.value.at("imapPort"), c.port);
    EXPECT_EQ(a.value.at("imapTls"), c.tls);
    EXPECT_EQ(a.value.at("smtpHost"), " smtp.example.test ");
    EXPECT_EQ(a.value.at("smtpPort"), 587);
    EXPECT_EQ(a.value.at("smtpTls"), "starttls");
    EXPECT_TRUE(a.value.at("username").is_null());
    EXPECT_TRUE(a.value.at("serverUrl").is_null());
    EXPECT_EQ(a.value.at("color"), "#2563EB");
    EXPECT_EQ(without_sync_status(accounts::account_to_json(stored(fx, id))), without_sync_status(a.value));
    EXPECT_EQ(vault_secret(fx, id), peer.password());
    EXPECT_FALSE(any_file_contains(fx, peer.password()));
    // The check's own connection is not kept: no folder rows, no pooled session.
    EXPECT_EQ(fx.state().imap_pool->idle_count(), 0u);
    EXPECT_EQ(log.wait_for_outline(5), kAddedEvents);
  }
}

TEST(AddImapAccount, RefusedLoginAndUnreachableServerStoreNothing) {
  testing::DovecotPeer peer;
  EventLog log;
  AppFixture fx(false, imap_services(peer));
  fx.shell().set_observer(&log);
  json wrong = imap_input(peer, "127.0.0.1", peer.tls_port());
  wrong["password"] = "not-the-password";
  CommandAnswer a = fx.call("main", "add_account", {{"input", wrong}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("IMAP error (LOGIN): ", 0), 0u) << a.error;

  // A server that speaks plain text where TLS is expected.
  json plain = imap_input(peer, "127.0.0.1", peer.starttls_port());
  a = fx.call("main", "add_account", {{"input", plain}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.error.empty());

  EXPECT_EQ(account_rows(fx), 0);
  EXPECT_EQ(vault_entries(fx), 0u);
  EXPECT_FALSE(any_file_contains(fx, "not-the-password"));
  EXPECT_TRUE(log.events().empty());
}

// The session pool in AppState: a returned session stays idle for its account until the
// account is deleted, and the exit event empties the pool.
TEST(ImapPoolWiring, IdleSessionsGoWithTheirAccountAndAtExit) {
  testing::DovecotPeer peer;
  EventLog log;
  AppFixture fx(false, imap_services(peer));
  fx.shell().set_observer(&log);
  net::imap::ImapSessionPool& pool = *fx.state().imap_pool;

  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    CommandAnswer a =
        fx.call("main", "add_account", {{"input", imap_input(peer, "127.0.0.1", peer.tls_port())}});
    ASSERT_TRUE(a.ok) << a.error;
    ids.push_back(a.value.at("id"));
  }
  log.wait_for(6);
  // The pool logs in with the password the command put into the vault.
  auto check_out_and_return = [&](const std::string& id) {
    auto session = pool.checkout_imap_session(accounts::imap_account(stored(fx, id)));
    ASSERT_TRUE(session.ok()) << session.error().text();
    EXPECT_FALSE(session->reused);
    pool.return_imap_session(id, *std::move(session));
  };
  check_out_and_return(ids[0]);
  EXPECT_EQ(pool.idle_count(), 1u);

  CommandAnswer deleted = fx.call("main", "delete_account", {{"accountId", ids[0]}});
  ASSERT_TRUE(deleted.ok) << deleted.error;
  EXPECT_EQ(pool.idle_count(), 0u);

  check_out_and_return(ids[1]);
  EXPECT_EQ(pool.idle_count(), 1u);
  handle_run_event(fx.app(), shell::RunEvent{shell::RunEventKind::kExit});
  EXPECT_EQ(pool.idle_count(), 0u);
}

}  // namespace
}  // namespace corvane::app
