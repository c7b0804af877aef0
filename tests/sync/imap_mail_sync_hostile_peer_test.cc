// The IMAP mail synchronisation against a scripted hostile server: a line without end, a
// literal announced as 2 GB, a BYE in the middle of an answer and a server that stops
// answering. In a message fetch, a fault of that message skips it (logged with its UID)
// and the next message comes over a fresh connection, while a connection that closes ends
// the folder's fetching; either way nothing of the broken message is stored, what came
// before it stays, and the next folder is synchronised. In the folder listing it fails that
// account with its text, and the next account still synchronises. The waits run on a clock 8 times faster than
// the real one, so the 25 s bounds cost about 3 s each.
#include "sync/imap_mail_sync.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "mail/mail_fixture.h"
#include "platform/keychain.h"
#include "storage/vault.h"
#include "support/fake_imap_server.h"
#include "support/fast_clock.h"
#include "support/recording_desktop.h"
#include "sync/account_sync.h"

namespace corvane::sync {
namespace {

using Names = std::vector<std::string>;

class HostileImapSyncTest : public mail::testing::MailStoreFixture {
 public:
  void SetUp() override {
    MailStoreFixture::SetUp();
    auto vault = storage::CredentialVault::open_local(
        {vault_dir_.path(), platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok()) << vault.error().text();
    vault_ = *std::move(vault);
    auto pool = net::http::HttpSessionPool::create(runtime::system_clock());
    ASSERT_TRUE(pool.ok());
    sessions_ = *std::move(pool);
    connect_.clock = &clock_;
    connect_.extra_ca_file = server_.ca_file();
    // What the synchronisation drops, it logs: the texts are read back from there.
    logged_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    spdlog::default_logger()->sinks().push_back(logged_);
  }
  void TearDown() override {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), logged_), sinks.end());
  }

  // An account whose login name tells the server how to misbehave.
  accounts::Account add(const std::string& id, const std::string& login) {
    accounts::Account a;
    a.id = id;
    a.kind = accounts::AccountKind::kImapSmtp;
    a.display_name = id;
    a.email = id + "@example.org";
    a.imap_host = "127.0.0.1";
    a.imap_port = static_cast<std::uint16_t>(server_.port());
    a.username = login;
    a.color = "#000000";
    EXPECT_TRUE(accounts::insert_account(db(), a).ok());
    EXPECT_TRUE(storage::vault_set_secret(*vault_, id, "pw").ok());
    return a;
  }

  int logins_of(const std::string& login) {
    int n = 0;
    for (const std::string& line : server_.commands()) {
      if (line.find(" LOGIN \"" + login + "\"") != std::string::npos) ++n;
    }
    return n;
  }
  bool logged(const std::string& text) {
    for (const std::string& line : logged_->last_formatted()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  Names stored(const std::string& account_id) {
    return column("SELECT f.remote_id || ' ' || m.remote_uid || ' ' || m.subject FROM messages m "
                  "JOIN folders f ON f.id = m.folder_id WHERE m.account_id = '" + account_id +
                  "' ORDER BY f.remote_id, m.remote_uid");
  }

  corvane::testing::FakeImapServer server_{"sync"};
  corvane::testing::FastClock clock_{8};
  net::imap::ImapConnectOptions connect_;
  corvane::testing::TempDir vault_dir_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::unique_ptr<net::http::HttpSessionPool> sessions_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> logged_;
};

struct Case {
  std::string behaviour;
  std::string text;
  bool skipped = false;  // a fault of the message, not of the connection
};

TEST_F(HostileImapSyncTest, AMisbehavingFetchSkipsItsMessageOrEndsItsFolder) {
  const std::vector<Case> cases = {
      {"endless", "IMAP Antwortzeile überschreitet Maximalgröße", true},
      {"huge", "IMAP Nachricht überschreitet Maximalgröße (2147483648 Bytes)", true},
      {"bye", "IMAP closed during FETCH", false},
      {"stall", "IMAP FETCH Literal Timeout", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string id = "acc-" + c.behaviour;
    accounts::Account account = add(id, "fetch-" + c.behaviour);
    ImapSyncOptions options;
    options.connect = connect_;
    auto synced = sync_imap_account(db(), *vault_, account, "pw", options);
    ASSERT_TRUE(synced.ok()) << synced.error().text();
    // The inbox message fetched before the broken one is stored, the broken one is not;
    // the one after it comes over a second connection unless the connection itself
    // broke, and the next folder is synchronised either way.
    const Names expected = c.skipped
        ? Names{"INBOX 10 INBOX 10", "INBOX 12 INBOX 12", "Next 21 Next 21"}
        : Names{"INBOX 12 INBOX 12", "Next 21 Next 21"};
    EXPECT_EQ(synced->new_messages, c.skipped ? 2 : 1);
    EXPECT_EQ(stored(id), expected);
    EXPECT_EQ(one("SELECT COUNT(*) FROM message_bodies b JOIN messages m ON m.id = b.message_id "
                  "WHERE m.account_id = '" + id + "'"),
              std::to_string(expected.size()));
    if (c.skipped) {
      EXPECT_TRUE(logged("IMAP message UID 11 skipped: " + c.text)) << c.text;
    } else {
      EXPECT_TRUE(logged("IMAP fetch ended for a folder: " + c.text)) << c.text;
    }
    EXPECT_EQ(logins_of("fetch-" + c.behaviour), 2);
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM attachments"), "0");
  EXPECT_TRUE(blob_files().empty());
}

// A message that takes longer than the literal bound in all but keeps coming arrives: the
// bound counts from the last bytes received.
TEST_F(HostileImapSyncTest, ASlowLiteralThatKeepsComingArrives) {
  accounts::Account account = add("acc-slow", "fetch-slow");
  ImapSyncOptions options;
  options.connect = connect_;
  auto synced = sync_imap_account(db(), *vault_, account, "pw", options);
  ASSERT_TRUE(synced.ok()) << synced.error().text();
  EXPECT_EQ(synced->new_messages, 3);  // the inbox's three
  EXPECT_EQ(stored("acc-slow"), (Names{"INBOX 10 INBOX 10", "INBOX 11 INBOX 11",
                                       "INBOX 12 INBOX 12", "Next 21 Next 21"}));
  EXPECT_EQ(logins_of("fetch-slow"), 1);
}

TEST_F(HostileImapSyncTest, AMisbehavingServerFailsOnlyItsAccount) {
  const std::vector<Case> cases = {
      {"endless", "IMAP Antwortzeile überschreitet Maximalgröße"},
      {"huge", "IMAP Antwort überschreitet Sicherheitslimit"},
      {"bye", "IMAP connection closed unexpectedly: * BYE server shutting down"},
      {"stall", "IMAP Zeitüberschreitung beim Lesen"},
  };
  corvane::testing::RecordingDesktop desktop;
  AccountSyncContext ctx{desktop, db(), *vault_, *sessions_, connect_};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::string bad = "bad-" + c.behaviour;
    const std::string good = "good-" + c.behaviour;
    add(bad, "list-" + c.behaviour);
    add(good, "good");
    const std::size_t before = desktop.events().size();

    Result<std::int64_t> failed = run_account_sync(ctx, bad);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), c.text);
    EXPECT_EQ(one("SELECT last_error FROM accounts WHERE id = '" + bad + "'"), c.text);
    EXPECT_EQ(one("SELECT COUNT(*) FROM folders WHERE account_id = '" + bad + "'"), "0");
    EXPECT_TRUE(stored(bad).empty());

    Result<std::int64_t> synced = run_account_sync(ctx, good);
    ASSERT_TRUE(synced.ok()) << synced.error().text();
    EXPECT_EQ(*synced, 3);
    EXPECT_EQ(stored(good), (Names{"INBOX 10 INBOX 10", "INBOX 11 INBOX 11", "INBOX 12 INBOX 12",
                                   "Next 21 Next 21"}));

    Names phases;
    const auto events = desktop.events();
    for (std::size_t i = before; i < events.size(); ++i) {
      phases.push_back(events[i].payload["phase"].get<std::string>() + " " +
                       events[i].payload["message"].get<std::string>());
    }
    EXPECT_EQ(phases, (Names{"syncing Synchronisiere " + bad + "@example.org ...",
                             "error " + c.text,
                             "syncing Synchronisiere " + good + "@example.org ...",
                             "done 3 neue Nachricht(en) in " + good + "@example.org"}));
  }
}

}  // namespace
}  // namespace corvane::sync
