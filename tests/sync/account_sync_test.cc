// The account synchronisation's skip rules, its events and the account row, without a
// server: every path here ends before or at the first network step.
#include "sync/account_sync.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "mail/mail_fixture.h"
#include "platform/keychain.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "support/recording_desktop.h"

namespace corvane::sync {
namespace {

using nlohmann::ordered_json;

// Builds the expected payload with the same conversion the code under test offers, so comparisons
// cover the phase, message and count, not the JSON layout.
ordered_json progress(const std::string& phase, const std::string& message, std::int64_t n = 0) {
  return sync_progress_to_json(SyncProgress{"acc-1", phase, message, n});
}

// Fixture with a fresh store, a vault in its own folder and a desktop that records events. A test
// puts the row in with add(), calls run() and compares the result, the events and the row. The
// members are public because the case lambdas below reach them through a plain AccountSyncTest
// reference.
class AccountSyncTest : public mail::testing::MailStoreFixture {
 public:
  void SetUp() override {
    MailStoreFixture::SetUp();
    auto vault = storage::CredentialVault::open_local(
        {vault_dir_.path(), platform::make_no_keychain(), "test.corvane"});
    // A fatal failure in SetUp() keeps the test body from running, so the tests can dereference
    // vault_ and sessions_ without checking them.
    ASSERT_TRUE(vault.ok()) << vault.error().text();
    vault_ = *std::move(vault);
    auto pool = net::http::HttpSessionPool::create(runtime::system_clock());
    ASSERT_TRUE(pool.ok());
    sessions_ = *std::move(pool);
  }

  void add(accounts::AccountKind kind, bool enabled = true, bool with_password = true) {
    accounts::Account a;
    a.id = "acc-1";
    a.kind = kind;
    a.display_name = "A";
    a.email = "a@example.org";
    a.color = "#123456";
    a.enabled = enabled;  // no IMAP host: an IMAP run fails at its first step
    ASSERT_TRUE(accounts::insert_account(db(), a).ok());
    // Leaving the secret out is what makes the run fail at the credentials, before the kind of
    // account matters.
    if (with_password) ASSERT_TRUE(storage::vault_set_secret(*vault_, "acc-1", "pw").ok());
  }

  Result<std::int64_t> run(const std::string& id = "acc-1") {
    return run_account_sync(AccountSyncContext{desktop_, db(), *vault_, *sessions_, {}}, id);
  }

  // Starts at seen_ but does not move it, so a second call returns the same events again. A test
  // with several cases sets seen_ itself before each one.
  std::vector<ordered_json> progress_events() {
    std::vector<ordered_json> out;
    const auto events = desktop_.events();
    for (std::size_t i = seen_; i < events.size(); ++i) {
      const auto& e = events[i];
      EXPECT_EQ(e.name, "sync:progress");
      out.push_back(e.payload);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the folder, declared first, is removed only after
  // the fixture has let go of the vault.
  corvane::testing::TempDir vault_dir_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::unique_ptr<net::http::HttpSessionPool> sessions_;
  corvane::testing::RecordingDesktop desktop_;
  std::size_t seen_ = 0;  // events before this index belong to earlier cases
};

TEST_F(AccountSyncTest, SkippedRunsAnswerZeroWithoutEventsAndLeaveTheRow) {
  struct Case {
    std::string name;
    std::function<void(AccountSyncTest&)> prepare;
    std::string id = "acc-1";
  };
  const std::vector<Case> cases = {
      {"unknown account", [](AccountSyncTest&) {}, "nobody"},
      {"disabled", [](AccountSyncTest& t) { t.add(accounts::AccountKind::kImapSmtp, false); }},
      {"demo", [](AccountSyncTest& t) { t.add(accounts::AccountKind::kDemo); }},
      {"offline mode",
       [](AccountSyncTest& t) {
         t.add(accounts::AccountKind::kImapSmtp);
         storage::AppSettings s = storage::default_app_settings();
         s.offline_mode = true;
         ASSERT_TRUE(storage::store_app_settings(t.db(), s).ok());
       }},
      {"locked store",
       [](AccountSyncTest& t) {
         t.add(accounts::AccountKind::kImapSmtp);
         t.db().locked.store(true);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without accounts and settings. Otherwise the offline setting stored by one
    // case would still be there in the next, and the locked store could be skipped for the wrong
    // reason.
    exec("DELETE FROM accounts; DELETE FROM kv_settings;");
    db().locked.store(false);
    c.prepare(*this);
    auto r = run(c.id);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, 0);
    // The desktop is shared by the whole loop and not reset, so this also requires that no earlier
    // case has emitted anything.
    EXPECT_TRUE(desktop_.events().empty());
    db().locked.store(false);
    EXPECT_EQ(one("SELECT COALESCE(last_error, '-') || COALESCE(last_sync_utc, '-') FROM accounts"),
              c.id == "acc-1" ? "--" : "<none>");
  }
}

TEST_F(AccountSyncTest, AMissingPasswordEndsTheRunWithAnErrorPhase) {
  add(accounts::AccountKind::kImapSmtp, true, false);
  auto r = run();
  ASSERT_FALSE(r.ok());
  const std::string text =
      "Zugangsdaten für a@example.org nicht im Tresor gefunden. Bitte Konto neu verbinden.";
  EXPECT_EQ(r.error().text(), text);
  EXPECT_EQ(progress_events(), (std::vector<ordered_json>{
                                   progress("syncing", "Synchronisiere a@example.org ..."),
                                   progress("error", text)}));
  // The expression is 1 only if both columns are NULL: a missing password is reported through the
  // result and the event, but is not stored in the row. The failed runs in the next test do store
  // their text.
  EXPECT_EQ(one("SELECT last_error IS NULL AND last_sync_utc IS NULL FROM accounts"), "1");
}

TEST_F(AccountSyncTest, AFailedRunKeepsItsTextAndTheLastSuccessTime) {
  struct Case {
    accounts::AccountKind kind;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {accounts::AccountKind::kImapSmtp, "IMAP-Host fehlt"},
           {accounts::AccountKind::kJmap, "JMAP Server-URL fehlt für a@example.org"},
           // JMAP fails first (only logged); the REST path then names what is missing.
           {accounts::AccountKind::kCorvane, "corvane Server-URL fehlt"}}) {
    SCOPED_TRACE(c.want);
    exec("DELETE FROM accounts");
    // Hides the events of the earlier cases, so that exactly two are expected each time.
    seen_ = desktop_.events().size();
    add(c.kind);
    // Seeds an earlier success, since a fresh row could not show whether a failure leaves the time
    // alone.
    exec("UPDATE accounts SET last_sync_utc = '2024-01-01T00:00:00+00:00'");
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(progress_events(), (std::vector<ordered_json>{
                                     progress("syncing", "Synchronisiere a@example.org ..."),
                                     progress("error", c.want)}));
    // In SQL, joining with NULL gives NULL, so this matches only when the error was written and
    // the time is still there.
    EXPECT_EQ(one("SELECT last_error || ' ' || last_sync_utc FROM accounts"),
              c.want + " 2024-01-01T00:00:00+00:00");
  }
}

TEST_F(AccountSyncTest, StatusUpdateKeepsAnAbsentTimeAndClearsAnAbsentError) {
  add(accounts::AccountKind::kImapSmtp);
  ASSERT_TRUE(update_account_sync_status(db(), "acc-1", "2024-05-01T10:00:00.5+00:00", "boom").ok());
  // Both values are absent here, yet they act differently: the time from the first call stays,
  // while "boom" is cleared to NULL and reads as "-".
  ASSERT_TRUE(update_account_sync_status(db(), "acc-1", std::nullopt, std::nullopt).ok());
  EXPECT_EQ(one("SELECT COALESCE(last_error, '-') || ' ' || last_sync_utc FROM accounts"),
            "- 2024-05-01T10:00:00.5+00:00");
  db().locked.store(true);
  auto slot = db().with_slot([](storage::DbSlot& s) {
    // The lock flag alone is not the whole state: the connection is dropped too, so the update has
    // none to write through and must answer with the locked text.
    s.connection.reset();
    return 0;
  });
  (void)slot;
  Status locked = update_account_sync_status(db(), "acc-1", std::nullopt, std::nullopt);
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().text(), "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.");
}

}  // namespace
}  // namespace corvane::sync
