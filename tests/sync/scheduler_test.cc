// The scheduler on a manual clock: its rhythm, its permits, the push spacing, what a pass
// tells the windows, the lock and offline rules, and the optimisation every 1800 s. The
// account runs, the outbox flush and the optimisation are stand-ins the test controls (one
// test runs the real ones); the store, the counts and the settings are real.
#include "sync/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.h"
#include "mail/mail_fixture.h"
#include "platform/keychain.h"
#include "storage/settings.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "support/recording_desktop.h"

namespace corvane::sync {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

TEST(SchedulerInterval, ClampsTo15To900) {
  struct Case {
    std::uint64_t secs;
    std::chrono::seconds want;
  };
  for (const Case& c : std::vector<Case>{
           {0, 15s}, {14, 15s}, {15, 15s}, {16, 16s}, {900, 900s}, {901, 900s}, {5000, 900s}}) {
    SCOPED_TRACE(c.secs);
    EXPECT_EQ(scheduler_interval(c.secs), c.want);
  }
}

// A recording desktop whose calls a test can wait for.
class WaitableDesktop final : public runtime::DesktopServices {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    record_.emit(event, payload);
    changed();
  }
  void notify(std::string_view title, std::string_view body) override {
    record_.notify(title, body);
    changed();
  }
  void set_badge(std::int64_t count) override {
    record_.set_badge(count);
    changed();
  }
  runtime::DialogAnswer ask_dialog(const runtime::DialogRequest& r) override {
    return record_.ask_dialog(r);
  }
  Status open_url(std::string_view url) override { return record_.open_url(url); }

  // Blocks until the badge has been set `n` times.
  void wait_for_badges(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return record_.badges().size() >= n; });
  }
  const corvane::testing::RecordingDesktop& record() const { return record_; }

 private:
  void changed() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  corvane::testing::RecordingDesktop record_;
  std::mutex mu_;
  std::condition_variable cv_;
};

class SchedulerTest : public mail::testing::MailStoreFixture {
 public:
  void SetUp() override {
    MailStoreFixture::SetUp();
    storage::reset_ui_language_cache_for_testing();
    auto vault = storage::CredentialVault::open_local(
        {vault_dir_.path(), platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok()) << vault.error().text();
    vault_ = *std::move(vault);
    auto pool = net::http::HttpSessionPool::create(runtime::system_clock());
    ASSERT_TRUE(pool.ok());
    sessions_ = *std::move(pool);
    exec("INSERT INTO kv_settings (key, value) VALUES ('app_settings', '{}')");
  }
  void TearDown() override {
    stop();
    storage::reset_ui_language_cache_for_testing();
  }

  void add(const std::string& id, accounts::AccountKind kind) {
    accounts::Account a;
    a.id = id;
    a.kind = kind;
    a.display_name = id;
    a.email = id + "@example.org";
    a.color = "#123456";
    ASSERT_TRUE(accounts::insert_account(db(), a).ok());
  }
  void set(const std::function<void(storage::AppSettings&)>& change) {
    Result<storage::AppSettings> s = storage::load_app_settings(db());
    storage::AppSettings next = s.ok() ? *s : storage::default_app_settings();
    change(next);
    ASSERT_TRUE(storage::store_app_settings(db(), next).ok());
  }
  void add_unread_inbox_mail(const std::string& account, int n) {
    exec("INSERT OR IGNORE INTO folders (id, account_id, remote_id, name, special_use) "
         "VALUES ('f-in', '" + account + "', 'INBOX', 'Posteingang', 'inbox')");
    for (int i = 0; i < n; ++i) {
      const std::string id = "m" + std::to_string(next_message_++);
      exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc, "
           "is_read) VALUES ('" + id + "', '" + account + "', 'f-in', '" + id + "', "
           "'2024-01-01T00:00:00+00:00', 0)");
    }
  }

  // Starts the scheduler with stand-ins; `real` runs the real account runs, outbox flush
  // and optimisation instead.
  void start(bool real = false) {
    SchedulerContext ctx{AccountSyncContext{desktop_, db(), *vault_, *sessions_, {}},
                         notifier_, clock_,
                         [this](const std::string& id) {
                           std::lock_guard lock(mu_);
                           return pushed_.contains(id);
                         },
                         {}, {}, {}};
    if (!real) {
      ctx.run_account = [this](const std::string& id, std::stop_token) -> Result<std::int64_t> {
        std::unique_lock lock(mu_);
        runs_.push_back(id);
        ++running_;
        max_running_ = std::max(max_running_, running_);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
        --running_;
        auto it = results_.find(id);
        if (it == results_.end()) return 0;
        if (it->second < 0) return Error::message("refused by the server");
        return it->second;
      };
      ctx.flush_outbox = [this] { ++flushes_; };
      ctx.optimize_database = [this] { ++optimizations_; };
    }
    ctx_ = std::make_unique<SchedulerContext>(std::move(ctx));
    thread_ = std::jthread([this](std::stop_token stop) { run_sync_scheduler(*ctx_, stop); });
  }
  void stop() {
    release();
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  void wait_for_running(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == n; });
  }

  // Waits until the scheduler sleeps and returns how long that sleep is.
  runtime::Clock::Duration next_sleep() {
    clock_.wait_for_sleepers(1);
    return clock_.next_deadline() - clock_.now();
  }
  // Moves time to the end of the current sleep; the pass runs; returns once the scheduler
  // sleeps again.
  void run_pass() {
    clock_.advance(next_sleep());
    clock_.wait_for_sleepers(1);
  }
  Names runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  Names events() const { return desktop_.record().event_names(); }
  std::vector<std::int64_t> badges() const { return desktop_.record().badges(); }
  Names notifications() const {
    Names out;
    for (const auto& n : desktop_.record().notifications()) out.push_back(n.title + ": " + n.body);
    return out;
  }

  corvane::testing::TempDir vault_dir_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::unique_ptr<net::http::HttpSessionPool> sessions_;
  WaitableDesktop desktop_;
  runtime::Notifier notifier_;
  runtime::ManualClock clock_;
  std::unique_ptr<SchedulerContext> ctx_;
  std::jthread thread_;
  int next_message_ = 1;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> pushed_;                 // GUARDED_BY(mu_)
  std::map<std::string, std::int64_t> results_;  // GUARDED_BY(mu_); below 0: the run fails
  Names runs_;                                   // GUARDED_BY(mu_)
  int running_ = 0, max_running_ = 0;            // GUARDED_BY(mu_)
  bool hold_ = false;                            // GUARDED_BY(mu_)
  std::atomic<int> flushes_{0}, optimizations_{0};
};

TEST_F(SchedulerTest, FirstPassAfterTwoSecondsThenTheClampedInterval) {
  add("imap-1", accounts::AccountKind::kImapSmtp);
  set([](storage::AppSettings& s) { s.sync_interval_secs = 5000; });
  start();
  EXPECT_EQ(next_sleep(), 2s);
  clock_.advance(1999ms);
  EXPECT_EQ(next_sleep(), 1ms);
  EXPECT_TRUE(runs().empty());
  run_pass();
  EXPECT_EQ(runs(), Names{"imap-1"});
  struct Case {
    const char* name;
    std::function<void()> change;
    runtime::Clock::Duration want;
  };
  const std::vector<Case> cases = {
      {"5000 s", [] {}, 900s},
      {"0 s", [&] { set([](storage::AppSettings& s) { s.sync_interval_secs = 0; }); }, 15s},
      {"16 s", [&] { set([](storage::AppSettings& s) { s.sync_interval_secs = 16; }); }, 16s},
      {"unreadable settings",
       [&] { exec("UPDATE kv_settings SET value = 'not json' WHERE key = 'app_settings'"); }, 20s},
  };
  // The pause is read after each pass, measured from its end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    run_pass();
    EXPECT_EQ(next_sleep(), c.want);
  }
  EXPECT_EQ(runs().size(), 1u + cases.size());
  EXPECT_EQ(flushes_.load(), static_cast<int>(1 + cases.size()));
}

TEST_F(SchedulerTest, NeverMoreThanFourRunsAtOnce) {
  for (int i = 0; i < 6; ++i) add("a" + std::to_string(i), accounts::AccountKind::kImapSmtp);
  hold();
  start();
  clock_.advance(next_sleep());
  wait_for_running(4);
  EXPECT_EQ(runs().size(), 4u);
  release();
  clock_.wait_for_sleepers(1);
  std::lock_guard lock(mu_);
  EXPECT_EQ(runs_.size(), 6u);
  EXPECT_EQ(max_running_, 4);
}

TEST_F(SchedulerTest, APassTellsTheWindowsNotifiesOnceAndSetsTheBadge) {
  add("a", accounts::AccountKind::kImapSmtp);
  add("b", accounts::AccountKind::kImapSmtp);
  add_unread_inbox_mail("a", 2);
  {
    std::lock_guard lock(mu_);
    results_ = {{"a", 2}, {"b", 1}};
  }
  start();
  EXPECT_EQ(next_sleep(), 2s);
  // Chat that arrives after the scheduler read its starting total counts as new.
  exec("INSERT INTO chat_channels (account_id, channel_id, unread_count, payload_json, "
       "updated_at_utc) VALUES ('a', 'c1', 5, '{}', '')");
  run_pass();
  EXPECT_EQ(events(), (Names{"mail:updated", "chat:updated"}));
  EXPECT_EQ(notifications(), (Names{"corvane Desktop: 3 neue E-Mail(s) eingegangen",
                                    "corvane Team-Chat: 5 neue Chat-Nachricht(en)"}));
  EXPECT_EQ(badges(), std::vector<std::int64_t>{7});

  // Chat falls: an update without a notification. IMAP accounts always ask for the mail
  // event, even without news.
  exec("UPDATE chat_channels SET unread_count = 2");
  {
    std::lock_guard lock(mu_);
    results_.clear();
  }
  run_pass();
  EXPECT_EQ(events(), (Names{"mail:updated", "chat:updated", "mail:updated", "chat:updated"}));
  EXPECT_EQ(notifications().size(), 2u);
  EXPECT_EQ(badges(), (std::vector<std::int64_t>{7, 4}));
}

TEST_F(SchedulerTest, NotificationTextsFollowTheLanguageAndTheSetting) {
  add("a", accounts::AccountKind::kImapSmtp);
  {
    std::lock_guard lock(mu_);
    results_ = {{"a", 1}};
  }
  struct Case {
    const char* language;
    bool notifications;
    Names want;
  };
  // A regional German code is German, as everywhere else in the program.
  const std::vector<Case> cases = {
      {"de", true, {"corvane Desktop: 1 neue E-Mail(s) eingegangen"}},
      {"de-AT", true, {"corvane Desktop: 1 neue E-Mail(s) eingegangen"}},
      {"en", true, {"corvane Desktop: 1 new email(s) received"}},
      {"en", false, {}},
  };
  start();
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.notifications ? " on" : " off"));
    set([&](storage::AppSettings& s) {
      s.language = c.language;
      s.desktop_notifications = c.notifications;
    });
    run_pass();
    Names all = notifications();
    EXPECT_EQ(Names(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.want);
    before = all.size();
  }
  // Chat in English.
  exec("INSERT INTO chat_channels (account_id, channel_id, unread_count, payload_json, "
       "updated_at_utc) VALUES ('a', 'c1', 2, '{}', '')");
  set([](storage::AppSettings& s) { s.desktop_notifications = true; });
  run_pass();
  EXPECT_EQ(notifications().back(), "corvane Team Chat: 2 new chat message(s)");
}

TEST_F(SchedulerTest, PushConnectedAccountsAreSyncedAtMostEveryTenMinutes) {
  add("jm", accounts::AccountKind::kJmap);
  set([](storage::AppSettings& s) { s.sync_interval_secs = 300; });
  {
    std::lock_guard lock(mu_);
    pushed_ = {"jm"};
  }
  start();
  run_pass();  // at 2 s: no entry yet, a job
  run_pass();  // at 302 s: 300 s after the last job, none
  EXPECT_EQ(runs().size(), 1u);
  run_pass();  // at 602 s: 600 s, a job
  EXPECT_EQ(runs().size(), 2u);
  {
    std::lock_guard lock(mu_);
    pushed_.clear();
  }
  run_pass();  // the push connection is down: a job on every pass
  run_pass();
  EXPECT_EQ(runs().size(), 4u);
  // Only the first job carried the mail event; quiet passes tell nobody.
  EXPECT_EQ(events(), Names{"mail:updated"});
}

TEST_F(SchedulerTest, QuietPassesTellNobodyButAMovedChangeCounterRecounts) {
  add("jm", accounts::AccountKind::kJmap);
  add_unread_inbox_mail("jm", 1);
  {
    std::lock_guard lock(mu_);
    results_ = {{"jm", -1}};  // a failed run neither counts nor asks for the mail event
  }
  start();
  // The first pass recounts: the store has changed since "never".
  run_pass();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(badges(), std::vector<std::int64_t>{1});
  run_pass();
  EXPECT_EQ(runs().size(), 2u);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(badges(), std::vector<std::int64_t>{1});
  // A local change since the last recount: badge, no events, no notification.
  add_unread_inbox_mail("jm", 1);
  db().change_counter.fetch_add(1);
  run_pass();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(notifications().empty());
  EXPECT_EQ(badges(), (std::vector<std::int64_t>{1, 2}));
  run_pass();
  EXPECT_EQ(badges(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(SchedulerTest, OfflineSkipsPassesAndKeepsTheBadge) {
  add("a", accounts::AccountKind::kImapSmtp);
  start();
  run_pass();
  EXPECT_EQ(badges(), std::vector<std::int64_t>{0});
  db().offline_mode.store(true);
  run_pass();
  run_pass();
  EXPECT_EQ(runs(), Names{"a"});
  EXPECT_EQ(flushes_.load(), 1);
  EXPECT_EQ(badges(), std::vector<std::int64_t>{0});
  db().offline_mode.store(false);
  run_pass();
  EXPECT_EQ(runs(), (Names{"a", "a"}));
}

TEST_F(SchedulerTest, LockedStoreShowsZeroAndWaitsForTheUnlock) {
  add("a", accounts::AccountKind::kImapSmtp);
  db().locked.store(true);
  start();
  desktop_.wait_for_badges(1);
  EXPECT_EQ(badges(), std::vector<std::int64_t>{0});
  EXPECT_EQ(clock_.sleepers(), 0u);  // waiting for the notifier, not the clock
  db().locked.store(false);
  notifier_.notify_all();
  EXPECT_EQ(next_sleep(), 2s);
  run_pass();
  EXPECT_EQ(runs(), Names{"a"});

  // Locked during a sleep: no pass, badge 0, and again 2 s after the unlock.
  db().locked.store(true);
  clock_.advance(next_sleep());
  desktop_.wait_for_badges(3);
  EXPECT_EQ(runs(), Names{"a"});
  db().locked.store(false);
  notifier_.notify_all();
  EXPECT_EQ(next_sleep(), 2s);
}

TEST_F(SchedulerTest, LockedWhileJobsRunEndsThePassAfterTheJobs) {
  add("a", accounts::AccountKind::kImapSmtp);
  {
    std::lock_guard lock(mu_);
    results_ = {{"a", 3}};
  }
  hold();
  start();
  clock_.advance(next_sleep());
  wait_for_running(1);
  db().locked.store(true);
  release();
  desktop_.wait_for_badges(1);
  EXPECT_EQ(flushes_.load(), 0);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(notifications().empty());
  EXPECT_EQ(badges(), std::vector<std::int64_t>{0});
}

TEST_F(SchedulerTest, OptimisesAfter1800Seconds) {
  set([](storage::AppSettings& s) { s.sync_interval_secs = 900; });
  start();
  run_pass();  // 2 s
  run_pass();  // 902 s
  EXPECT_EQ(optimizations_.load(), 0);
  run_pass();  // 1802 s
  EXPECT_EQ(optimizations_.load(), 1);
  run_pass();  // 2702 s
  EXPECT_EQ(optimizations_.load(), 1);
  run_pass();  // 3602 s
  EXPECT_EQ(optimizations_.load(), 2);
}

// The real account runs: an IMAP account without a password shows its error phase, and a
// failed run leaves the pass quiet.
TEST_F(SchedulerTest, RealRunsReportThroughSyncProgress) {
  add("a", accounts::AccountKind::kImapSmtp);
  set([](storage::AppSettings& s) { s.sync_interval_secs = 900; });
  start(/*real=*/true);
  run_pass();
  std::vector<std::string> phases;
  for (const auto& e : desktop_.record().events()) {
    ASSERT_EQ(e.name, "sync:progress");
    phases.push_back(e.payload["phase"].get<std::string>() + " " +
                     e.payload["message"].get<std::string>());
  }
  EXPECT_EQ(phases, (Names{"syncing Synchronisiere a@example.org ...",
                           "error Zugangsdaten für a@example.org nicht im Tresor gefunden. "
                           "Bitte Konto neu verbinden."}));
  run_pass();
  run_pass();  // past 1800 s: "PRAGMA optimize;" on the real connection does no harm
  EXPECT_EQ(desktop_.record().events().size(), 6u);
}

}  // namespace
}  // namespace corvane::sync
