// What setup puts into the AppState besides the database: the credential vault in the mode
// of the start (plain or locked) and the HTTP session pool; and what the exit handler
// releases. The keychain is always the in-memory one or none, never the system's.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <memory>

#include "accounts/account.h"
#include "accounts/account_store.h"
#include "app/setup.h"
#include "app_fixture.h"
#include "net/server_api/token_cache.h"
#include "platform/memory_keychain.h"
#include "storage/database.h"
#include "storage/vault.h"
#include "net/http/session_pool.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;

TEST(SetupVault, ModeAndKeyFollowTheStart) {
  struct Case {
    const char* name;
    bool locked;
    bool memory_keychain;
    bool want_key;
    bool want_key_file;
    bool want_keychain_item;
  } cases[] = {
      {"plain start without keychain keeps the key in its file", false, false, true, true, false},
      {"plain start with keychain keeps the key there", false, true, true, false, true},
      {"locked start has no key until unlock", true, false, false, false, false},
      {"locked start never asks the keychain for a key", true, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keychain = std::make_shared<platform::MemoryKeychain>();
    AppFixture fx(c.locked, c.memory_keychain ? keychain : nullptr);
    const AppState& state = fx.state();
    ASSERT_NE(state.vault, nullptr);
    EXPECT_EQ(state.vault->master_password_mode(), c.locked);
    EXPECT_EQ(state.vault->has_key(), c.want_key);
    EXPECT_EQ(state.vault->key_file_path(), fx.data_dir() / ".vault.key");
    EXPECT_EQ(state.vault->vault_file_path(), fx.data_dir() / "vault.enc.json");
    EXPECT_EQ(fs::exists(fx.data_dir() / ".vault.key"), c.want_key_file);
    EXPECT_EQ(keychain->peek("test.app", storage::kLocalKeyAccount).has_value(),
              c.want_keychain_item);

    ASSERT_NE(state.sessions, nullptr);
    EXPECT_EQ(state.sessions->generation(), 1u);
    EXPECT_FALSE(net::server_api::cached_session_token(*state.sessions, "acc-1", "https://cv.example").has_value());
  }
}

TEST(SetupVault, LockedVaultRefusesSecretsAndPlainVaultKeepsThem) {
  AppFixture locked(true);
  Result<std::optional<SecretString>> refused = storage::vault_get_secret(*locked.state().vault, "a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Tresor ist gesperrt");
  EXPECT_FALSE(storage::vault_set_secret(*locked.state().vault, "a", "pw").ok());

  AppFixture plain(false);
  ASSERT_TRUE(storage::vault_set_secret(*plain.state().vault, "a", "pw").ok());
  Result<std::optional<SecretString>> read = storage::vault_get_secret(*plain.state().vault, "a");
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->view(), "pw");
}

// A second start over the same data directory must find the key of the first, or every
// stored password would be lost.
TEST(SetupVault, RestartReadsSecretsStoredByTheEarlierRun) {
  testing::TempDir dir;
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  for (bool with_keychain : {false, true}) {
    SCOPED_TRACE(with_keychain ? "memory keychain" : "no keychain");
    fs::path data_dir = dir / (with_keychain ? "k" : "n");
    SetupServices services;
    if (with_keychain) services.keychain = keychain;
    {
      shell::HeadlessShell shell;
      App app(shell, "test.app", default_spawner());
      ASSERT_TRUE(setup_app(app, data_dir, services).ok());
      ASSERT_TRUE(storage::vault_set_secret(*app.state().vault, "acc-1", "pw-1").ok());
    }
    shell::HeadlessShell shell;
    App app(shell, "test.app", default_spawner());
    ASSERT_TRUE(setup_app(app, data_dir, services).ok());
    Result<std::optional<SecretString>> read = storage::vault_get_secret(*app.state().vault, "acc-1");
    ASSERT_TRUE(read.ok()) << read.error().text();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->view(), "pw-1");
  }
}

// The demo data of earlier versions goes at the first start and never again; a marker of
// any value (even "0") keeps the purge from running.
TEST(SetupLegacyDemo, RemovedOnceAndOnlyWithoutAMarker) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool demo_kept;
  };
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, false},
      {"marker 1", "1", true},
      {"marker 0", "0", true},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path data_dir = dir / c.name;
    auto start = [&](const std::function<void(storage::DbState&)>& then) {
      shell::HeadlessShell shell;
      App app(shell, "test.app", default_spawner());
      ASSERT_TRUE(setup_app(app, data_dir).ok());
      then(*app.state().db);
    };
    auto count_demo_rows = [](storage::DbState& db) {
      Result<std::int64_t> n = db.with_connection([](storage::Connection& conn) -> Result<std::int64_t> {
        CV_ASSIGN_OR_RETURN(storage::Statement st,
                            conn.prepare("SELECT (SELECT COUNT(*) FROM accounts WHERE id = ?1) + "
                                         "(SELECT COUNT(*) FROM folders WHERE account_id = ?1)"));
        st.bind_text(1, accounts::kDemoAccountId);
        CV_ASSIGN_OR_RETURN(bool row, st.step());
        return row ? st.column_int64(0) : -1;
      });
      return n.ok() ? *n : -1;
    };
    auto plant_demo = [&](storage::DbState& db) {
      const std::string id = accounts::kDemoAccountId;
      Status planted = db.with_connection([&](storage::Connection& conn) {
        return conn.exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES ('" + id +
                         "','demo','Demo','demo@example.com','#2563EB');"
                         "INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f-demo','" +
                         id + "','INBOX','Inbox');");
      });
      ASSERT_TRUE(planted.ok()) << planted.error().text();
    };
    // An older version left demo data and, depending on the case, a marker.
    start([&](storage::DbState& db) {
      ASSERT_TRUE(accounts::delete_setting(db, kLegacyDemoCleanedKey).ok());
      plant_demo(db);
      if (c.marker) {
        ASSERT_TRUE(storage::put_setting(db, kLegacyDemoCleanedKey, *c.marker).ok());
      }
    });
    start([&](storage::DbState& db) {
      EXPECT_EQ(count_demo_rows(db), c.demo_kept ? 2 : 0);
      Result<std::optional<std::string>> marker = storage::get_setting(db, kLegacyDemoCleanedKey);
      ASSERT_TRUE(marker.ok());
      EXPECT_EQ(marker->value_or("absent"), c.marker.value_or("1"));
      // Demo data written after the clean-up (by the current version) stays.
      if (!c.demo_kept) plant_demo(db);
    });
    start([&](storage::DbState& db) { EXPECT_EQ(count_demo_rows(db), 2); });
  }
}

// Plain attachment bytes in a leftover of a crashed write must not outlive the next start.
TEST(SetupDataFolder, StartUpRemovesLeftoverTemporaryFiles) {
  testing::TempDir dir;
  const fs::path leftover = dir / "blobs" / "ab" / "ab12.bin.tmp.0f8e2c1a-7b3d-4e5f-9a6b-1c2d3e4f5a6b";
  fs::create_directories(leftover.parent_path());
  std::FILE* f = std::fopen(leftover.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("plain attachment bytes", f);
  std::fclose(f);
  shell::HeadlessShell shell;
  App app(shell, "test.app", default_spawner());
  ASSERT_TRUE(setup_app(app, dir.path()).ok());
  EXPECT_FALSE(fs::exists(leftover));
}

// A locked keychain (its user declined to unlock it) does not end the start: the vault
// runs without a key and every operation that needs one says so.
TEST(SetupVault, UnreadableKeychainItemStartsWithTheVaultUnavailable) {
  testing::TempDir dir;
  auto keychain = std::make_shared<platform::MemoryKeychain>();
  keychain->fail_reads(Error::message("keyring is locked"));
  SetupServices services;
  services.keychain = keychain;
  shell::HeadlessShell shell;
  App app(shell, "test.app", default_spawner());
  ASSERT_TRUE(setup_app(app, dir.path(), services).ok());
  storage::CredentialVault& vault = *app.state().vault;
  EXPECT_FALSE(vault.has_key());
  Result<std::optional<SecretString>> read = storage::vault_get_secret(vault, "acc-1");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "Tresor nicht initialisiert");
  EXPECT_EQ(storage::vault_set_secret(vault, "acc-1", "pw").error().text(),
            "Tresor nicht initialisiert");
  // Making a new key here would orphan whatever the unreadable item protects.
  EXPECT_FALSE(fs::exists(dir / ".vault.key"));
  EXPECT_EQ(keychain->unlock_calls(), 1);
}

TEST(ExitEvent, ClearsSessionsClosesTheStoreAndLocksTheVault) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked start" : "plain start");
    AppFixture fx(locked);
    AppState& state = fx.state();
    net::http::HttpSessionPool& pool = *state.sessions;
    net::server_api::store_session_token(pool, "acc-1", "https://cv.example", SecretString("tok"), pool.generation());
    ASSERT_TRUE(net::server_api::cached_session_token(pool, "acc-1", "https://cv.example").has_value());
    if (!locked) {
      ASSERT_TRUE(storage::vault_set_secret(*state.vault, "acc-1", "pw").ok());
    }

    handle_run_event(fx.app(), shell::RunEvent{shell::RunEventKind::kExit});

    EXPECT_FALSE(net::server_api::cached_session_token(pool, "acc-1", "https://cv.example").has_value());
    EXPECT_EQ(pool.generation(), 2u);
    // Work still running meets a closed store, never a locked one: nothing is to be
    // unlocked.
    Status closed = state.db->with_connection([](storage::Connection&) { return ok_status(); });
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().text(), storage::kDbClosedText);
    if (!locked) {
      EXPECT_EQ(fx.call("main", "get_settings", nlohmann::json::object()).error,
                storage::kDbClosedText);
      Result<std::vector<accounts::Account>> listed = accounts::query_accounts(*state.db);
      ASSERT_FALSE(listed.ok());
      EXPECT_EQ(listed.error().text(), storage::kDbClosedText);
    }
    if (locked) {
      EXPECT_FALSE(state.vault->has_key());
    } else {
      // With its file gone, the secret can only come from a cache that locking must wipe.
      fs::remove(state.vault->vault_file_path());
      Result<std::optional<SecretString>> read = storage::vault_get_secret(*state.vault, "acc-1");
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_FALSE(read->has_value());
    }
  }
}

}  // namespace
}  // namespace corvane::app
