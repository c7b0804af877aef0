#include "diagnostics/system_info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/keychain.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<storage::DbState>> opened = storage::open_database_state(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    Result<std::shared_ptr<storage::CredentialVault>> vault =
        storage::CredentialVault::open_local({dir_.path(), platform::make_no_keychain(), "test"});
    ASSERT_TRUE(vault.ok());
    vault_ = *vault;
  }
  void exec(const std::string& sql) {
    ASSERT_TRUE(db_->with_connection([&](storage::Connection& c) { return c.exec(sql); }).ok()) << sql;
  }

  testing::TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
  std::shared_ptr<storage::CredentialVault> vault_;
};

TEST_F(SystemInfoTest, CountsAndPathsOfAPlainStore) {
  exec("INSERT INTO accounts (id, kind, display_name, email, color, enabled) VALUES "
       "('a1', 'imap_smtp', 'A', 'a@x', '#000000', 1)");
  Result<SystemInfo> info = read_system_info(*db_, *vault_);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->db_path, (dir_.path() / "corvane-desktop.db").string());
  EXPECT_EQ(info->total_accounts, 1);
  EXPECT_EQ(info->total_messages, 0);
  EXPECT_EQ(info->outbox_queued, 0);
  EXPECT_EQ(info->db_size_bytes, fs::file_size(dir_.path() / "corvane-desktop.db"));
  EXPECT_EQ(info->vault_backend, kKeychainVault);
  EXPECT_FALSE(info->encrypted);

  nlohmann::ordered_json json = system_info_json(*info);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appVersion", "os", "arch", "dbPath", "dbSizeBytes",
                                            "totalMessages", "totalAccounts", "outboxQueued",
                                            "vaultBackend", "encrypted"}));
}

TEST_F(SystemInfoTest, EncryptedPathFallsBackToTheOlderContainer) {
  db_->encryption_enabled.store(true);
  Result<SystemInfo> neither = read_system_info(*db_, *vault_);
  ASSERT_TRUE(neither.ok());
  EXPECT_EQ(neither->db_path, (dir_.path() / "corvane-desktop.cvvfs").string());
  std::ofstream(dir_.path() / "corvane-desktop.db.cvenc") << "xx";
  Result<SystemInfo> older = read_system_info(*db_, *vault_);
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older->db_path, (dir_.path() / "corvane-desktop.db.cvenc").string());
  EXPECT_TRUE(older->encrypted);
}

TEST(SystemInfo, LockedStoreIsNotTouched) {
  testing::TempDir dir;
  std::shared_ptr<storage::DbState> db = storage::DbState::create_locked(storage::DbPaths::in(dir.path()));
  std::shared_ptr<storage::CredentialVault> vault =
      storage::CredentialVault::open_locked({dir.path(), platform::make_no_keychain(), "test"});
  Result<SystemInfo> info = read_system_info(*db, *vault);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->db_path, "");
  EXPECT_EQ(info->db_size_bytes, 0u);
  EXPECT_EQ(info->total_messages, 0);
  EXPECT_TRUE(info->encrypted);
  EXPECT_EQ(info->vault_backend, kMasterPasswordVault);
}

}  // namespace
}  // namespace corvane::diagnostics
