// The encryption commands through the dispatcher, the lock procedure and the auto-lock
// timer on a manual clock.
#include "app/commands/encryption.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/encryption.h"
#include "app/windows.h"
#include "app_fixture.h"
#include "event_log.h"
#include "runtime/clock.h"
#include "storage/page_vfs.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
constexpr const char* kPassword = "Correct-Horse-7";

// A hang guard for work that finishes on another thread, not a timing assumption.
template <class F>
bool eventually(F&& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class EncryptionCommandsTest : public ::testing::Test {
 protected:
  EncryptionCommandsTest() {
    storage::cache_ui_language("en");
    services_.clock = &clock_;
    // These tests count the database's users, the clock's sleepers and the events.
    services_.jmap_push = false;
    fx_.emplace(false, services_);
    fx_->shell().set_observer(&events_);
    dir_ = fx_->data_dir();
  }
  ~EncryptionCommandsTest() override {
    fx_.reset();
    storage::unregister_db_key(dir());
    storage::reset_ui_language_cache_for_testing();
  }

  CommandAnswer call(const std::string& cmd, json args = json::object(),
                     const std::string& label = "main") {
    return fx_->call(label, cmd, args);
  }
  json status() { return call("get_encryption_status").value; }
  std::filesystem::path dir() const { return dir_; }
  storage::DbState& db() { return *fx_->state().db; }

  runtime::ManualClock clock_;
  SetupServices services_;
  testing::TempDir restart_dir_;  // outlives every fixture started on it
  std::optional<testing::AppFixture> fx_;
  testing::EventLog events_;
  std::filesystem::path dir_;
};

TEST_F(EncryptionCommandsTest, StatusWhileOffAndFromForeignWindows) {
  CommandAnswer off = call("get_encryption_status");
  ASSERT_TRUE(off.ok);
  EXPECT_EQ(nlohmann::ordered_json(off.value).dump(),
            R"x({"enabled":false,"locked":false,)x"
            R"x("algorithm":"AES-256-GCM Page-VFS (CVVFS02, max. 32 MiB RAM-Cache)",)x"
            R"x("kdf":"Argon2id (64 MiB, t=3, p=4)","autoLockMinutes":15,"encryptedFileBytes":0})x");
  CommandAnswer foreign = call("get_encryption_status", json::object(), "meeting-1");
  EXPECT_FALSE(foreign.ok);
  EXPECT_EQ(foreign.error, "Disallowed call from an external window.");
  // Locking a plain store changes nothing and tells nobody.
  CommandAnswer lock = call("lock_local_encryption");
  ASSERT_TRUE(lock.ok);
  EXPECT_FALSE(lock.value["locked"].get<bool>());
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(EncryptionCommandsTest, EnableLockUnlockThroughTheCommands) {
  CommandAnswer weak = call("enable_local_encryption", {{"password", "short"}});
  EXPECT_EQ(weak.error, "Das Passwort muss mindestens 12 Zeichen lang sein.");
  EXPECT_EQ(call("enable_local_encryption", {{"password", kPassword}}, "compose-1").error,
            "Disallowed call from a restricted window.");

  CommandAnswer on = call("enable_local_encryption", {{"password", kPassword}});
  ASSERT_TRUE(on.ok) << on.error;
  EXPECT_TRUE(on.value["enabled"].get<bool>());
  EXPECT_EQ(events_.wait_for(1), std::vector<std::string>{"encryption:changed"});

  Result<std::string> compose = create_compose_window(fx_->app(), ComposeArgs{});
  ASSERT_TRUE(compose.ok());
  fx_->state().window_contexts->insert(*compose, ComposeContext{});
  CommandAnswer locked = call("lock_local_encryption");
  ASSERT_TRUE(locked.ok) << locked.error;
  EXPECT_TRUE(locked.value["locked"].get<bool>());
  // (The headless shell closes windows on its main loop, which this fixture does not run;
  // the closing itself is seen by the program-level test.)
  EXPECT_EQ(fx_->state().window_contexts->size(), 0u);
  fx_->shell().drain();
  EXPECT_EQ(fx_->shell().badge(), 0);
  EXPECT_EQ(fx_->app().badge_state().last_count.load(), -1);
  EXPECT_EQ(status()["encryptedFileBytes"].get<std::uint64_t>(),
            std::filesystem::file_size(db().container_path) + db().encrypted_blob_bytes.load());

  // While locked, activity does not count and guarded commands are refused.
  fx_->state().last_user_activity->store(7);
  ASSERT_TRUE(call("record_user_activity").ok);
  EXPECT_EQ(fx_->state().last_user_activity->load(), 7u);
  EXPECT_EQ(call("get_settings").error, "Vault is locked. Please unlock first.");

  CommandAnswer wrong = call("unlock_local_encryption", {{"password", "Wrong-Password-1"}});
  EXPECT_EQ(wrong.error, "Falsches Master-Passwort oder beschädigte Datenbank.");
  CommandAnswer right = call("unlock_local_encryption", {{"password", kPassword}});
  ASSERT_TRUE(right.ok) << right.error;
  EXPECT_FALSE(right.value["locked"].get<bool>());
  EXPECT_GT(fx_->state().last_user_activity->load(), 7u);
  std::vector<std::string> seen = events_.wait_for(5);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()),
            (std::vector<std::string>{"encryption:changed", "accounts:changed", "mail:updated"}));
  EXPECT_TRUE(call("get_settings").ok);

  // A second lock in a row emits again.
  ASSERT_TRUE(call("lock_local_encryption").ok);
  ASSERT_TRUE(call("lock_local_encryption").ok);
  EXPECT_EQ(events_.wait_for(7).back(), "encryption:changed");
}

TEST_F(EncryptionCommandsTest, ALockedStartPutsInterruptedMovesBackAtTheFirstUnlock) {
  // A program that died mid-move left a provisional row; the next start is locked, so the
  // recovery can only run once the store is open again.
  fx_.reset();
  storage::unregister_db_key(dir_);
  dir_ = restart_dir_.path();
  fx_.emplace(dir_, services_);
  fx_->exec("INSERT INTO accounts (id, kind, display_name, email) VALUES "
            "('acc-i', 'imap_smtp', 'I', 'i@example.test')");
  fx_->exec("INSERT INTO folders (id, account_id, remote_id, name, special_use) VALUES "
            "('f-in', 'acc-i', 'INBOX', 'Inbox', 'inbox'), ('f-ar', 'acc-i', 'Archive', 'Archive', 'archive')");
  ASSERT_TRUE(call("enable_local_encryption", {{"password", kPassword}}).ok);
  fx_->exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES "
            "('p1', 'acc-i', 'f-ar', 'local-moving-p1', '2026-01-01T00:00:00Z')");
  fx_->exec(R"(INSERT INTO kv_settings (key, value) VALUES ('imap_pending_move:p1', '{"folderId":"f-in","uid":"9"}'))");
  handle_run_event(fx_->app(), shell::RunEvent{shell::RunEventKind::kExit});
  fx_.reset();
  storage::unregister_db_key(dir_);

  fx_.emplace(dir_, services_);
  ASSERT_TRUE(status()["locked"].get<bool>());
  CommandAnswer unlocked = call("unlock_local_encryption", {{"password", kPassword}});
  ASSERT_TRUE(unlocked.ok) << unlocked.error;
  std::string place;
  ASSERT_TRUE(db().with_connection([&](storage::Connection& c) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Statement st,
                        c.prepare("SELECT folder_id || ' ' || remote_uid || ' ' || "
                                  "(SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'imap_pending_move:%') "
                                  "FROM messages WHERE id = 'p1'"));
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    if (row) place = std::string(st.column_text(0));
    return ok_status();
  }).ok());
  EXPECT_EQ(place, "f-in 9 0");
}

TEST_F(EncryptionCommandsTest, BusyOperationsRefuseAndTheLockWaits) {
  ASSERT_TRUE(call("enable_local_encryption", {{"password", kPassword}}).ok);
  std::optional<runtime::Permit> held = fx_->state().vault_sync_lock->try_acquire();
  ASSERT_TRUE(held);
  struct Case {
    const char* cmd;
    json args;
    const char* want;
  } cases[] = {
      {"enable_local_encryption", {{"password", kPassword}},
       "An encryption operation is already in progress."},
      {"disable_local_encryption", {{"currentPassword", kPassword}},
       "An encryption operation is already in progress."},
      {"change_local_encryption_password",
       {{"currentPassword", kPassword}, {"newPassword", kPassword}},
       "A password change is already in progress."},
      {"unlock_local_encryption", {{"password", kPassword}},
       "Unlock is already in progress. Please wait."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(call(c.cmd, c.args).error, c.want);
  }

  // The lock waits for the operation instead of refusing.
  std::thread locker([&] { EXPECT_TRUE(call("lock_local_encryption").ok); });
  ASSERT_TRUE(eventually([&] { return fx_->state().vault_sync_lock->waiting() == 1; }));
  EXPECT_FALSE(db().locked.load());
  held.reset();
  locker.join();
  EXPECT_TRUE(db().locked.load());
}

TEST_F(EncryptionCommandsTest, ChangeAndDisableThroughTheCommands) {
  ASSERT_TRUE(call("enable_local_encryption", {{"password", kPassword}}).ok);
  CommandAnswer changed = call("change_local_encryption_password",
                               {{"currentPassword", kPassword}, {"newPassword", "Battery-Staple-9"}});
  ASSERT_TRUE(changed.ok) << changed.error;
  CommandAnswer off = call("disable_local_encryption", {{"currentPassword", kPassword}});
  EXPECT_EQ(off.error, "Falsches Master-Passwort oder beschädigte Datenbank.");
  off = call("disable_local_encryption", {{"currentPassword", "Battery-Staple-9"}});
  ASSERT_TRUE(off.ok) << off.error;
  EXPECT_FALSE(off.value["enabled"].get<bool>());
  EXPECT_EQ(off.value["encryptedFileBytes"], 0);
  EXPECT_EQ(events_.wait_for(3), (std::vector<std::string>(3, "encryption:changed")));
}

// The user's activity is stamped on the app's clock, the one the auto-lock compares it with:
// at the start, on record_user_activity and on every command behind the unlocked guard.
TEST_F(EncryptionCommandsTest, UserActivityIsStampedOnTheAppsClock) {
  auto wall = [&] { return runtime::wall_seconds(clock_); };
  std::atomic<std::uint64_t>& activity = *fx_->state().last_user_activity;
  EXPECT_EQ(activity.load(), wall());
  activity.store(7);
  ASSERT_TRUE(call("record_user_activity").ok);
  EXPECT_EQ(activity.load(), wall());
  clock_.advance(std::chrono::seconds(90));
  ASSERT_TRUE(call("get_settings").ok);
  EXPECT_EQ(activity.load(), wall());
}

TEST_F(EncryptionCommandsTest, AutoLockAfterTheIdleTimeOnly) {
  ASSERT_TRUE(call("enable_local_encryption", {{"password", kPassword}}).ok);
  auto wall = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          clock_.wall_now().time_since_epoch())
                                          .count());
  };
  auto tick = [&] {
    clock_.wait_for_sleepers(1);
    clock_.advance(AutoLockTimer::kTick);
    clock_.wait_for_sleepers(1);  // the run after the tick has finished
  };
  std::atomic<std::uint64_t>& activity = *fx_->state().last_user_activity;

  // One second short at the tick (the tick moves the clock 10 s): no lock.
  activity.store(wall() + 10 - 15 * 60 + 1);
  tick();
  EXPECT_FALSE(db().locked.load());
  // The wall clock set back behind the last activity: idle counts as 0.
  activity.store(wall() + 3600);
  tick();
  EXPECT_FALSE(db().locked.load());
  // autoLockMinutes 0: never.
  db().auto_lock_minutes.store(0);
  activity.store(0);
  tick();
  EXPECT_FALSE(db().locked.load());
  // Exactly the idle time at a tick: locked.
  db().auto_lock_minutes.store(15);
  activity.store(wall() + 10 - 15 * 60);
  clock_.wait_for_sleepers(1);
  clock_.advance(AutoLockTimer::kTick);
  ASSERT_TRUE(eventually([&] { return db().locked.load(); }));
  EXPECT_EQ(events_.wait_for(2).back(), "encryption:changed");
}

// The status is answered on the main thread: a long job holding the database (an enable,
// an import) must not freeze the windows; the cached blob sum stands in meanwhile.
TEST_F(EncryptionCommandsTest, StatusNeverWaitsForTheDatabase) {
  ASSERT_TRUE(call("enable_local_encryption", {{"password", kPassword}}).ok);
  db().encrypted_blob_bytes.store(12345);
  std::promise<void> holding, release;
  std::thread holder([&] {
    db().with_slot([&](storage::DbSlot&) {
      holding.set_value();
      release.get_future().wait();
      return 0;
    });
  });
  holding.get_future().wait();
  CommandAnswer busy = call("get_encryption_status");
  release.set_value();
  holder.join();
  ASSERT_TRUE(busy.ok);
  EXPECT_EQ(busy.value["encryptedFileBytes"].get<std::uint64_t>(),
            std::filesystem::file_size(db().container_path) + 12345);
  // With the slot free again the sum is read afresh (and cached).
  EXPECT_NE(status()["encryptedFileBytes"].get<std::uint64_t>(),
            std::filesystem::file_size(db().container_path) + 12345);
}

TEST(AutoLockDue, IdleArithmetic) {
  EXPECT_FALSE(auto_lock_due(1000, 101, 15));
  EXPECT_TRUE(auto_lock_due(100 + 15 * 60, 100, 15));
  EXPECT_FALSE(auto_lock_due(100 + 15 * 60 - 1, 100, 15));
  EXPECT_FALSE(auto_lock_due(50, 100, 1));                   // clock before the stamp
  EXPECT_FALSE(auto_lock_due(UINT64_MAX, 0, 0));             // switched off
  EXPECT_TRUE(auto_lock_due(UINT64_MAX, 0, UINT32_MAX));     // 64-bit product
}

}  // namespace
}  // namespace corvane::app
