#include "storage/vault.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "platform/memory_keychain.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;
constexpr const char* kService = "org.corvane.test";

using corvane::testing::slurp;

class VaultTest : public ::testing::Test {
 protected:
  VaultTest() : keychain_(std::make_shared<platform::MemoryKeychain>()) {}

  std::shared_ptr<CredentialVault> open_local(std::shared_ptr<platform::Keychain> keychain) {
    Result<std::shared_ptr<CredentialVault>> vault =
        CredentialVault::open_local({dir_.path(), std::move(keychain), kService});
    EXPECT_TRUE(vault.ok()) << (vault.ok() ? "" : vault.error().text());
    return vault.ok() ? *vault : nullptr;
  }
  std::optional<std::string> get(CredentialVault& vault, std::string_view name) {
    Result<std::optional<SecretString>> r = vault_get_secret(vault, name);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok() || !r->has_value()) return std::nullopt;
    return std::string((*r)->view());
  }
  VaultEntries file_entries() {
    Result<VaultEntries> e = read_vault_file(dir_ / kVaultFileName);
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : VaultEntries{};
  }

  testing::TempDir dir_;
  std::shared_ptr<platform::MemoryKeychain> keychain_;
  std::array<std::uint8_t, kKeySize> data_key_{7, 7, 7};
};

TEST_F(VaultTest, LocalModeKeepsSecretsInTheKeychainWhenItTakesThem) {
  auto vault = open_local(keychain_);
  ASSERT_TRUE(vault);
  EXPECT_EQ(get(*vault, "nobody"), std::nullopt);
  ASSERT_TRUE(vault_set_secret(*vault, "acct-1", "hunter2").ok());
  EXPECT_EQ(keychain_->peek(kService, "acct-1"), "hunter2");
  EXPECT_TRUE(file_entries().empty());

  // A fresh vault (empty cache) still finds it.
  auto reopened = open_local(keychain_);
  EXPECT_EQ(get(*reopened, "acct-1"), "hunter2");
  ASSERT_TRUE(vault_remove_secret(*reopened, "acct-1").ok());
  EXPECT_EQ(keychain_->peek(kService, "acct-1"), std::nullopt);
  EXPECT_EQ(get(*reopened, "acct-1"), std::nullopt);
}

// A keychain that refuses the delete keeps the item, and the next lookup would bring it
// back: the removal must fail, not report success.
TEST_F(VaultTest, RemovalThatTheKeychainRefusesIsAnError) {
  auto vault = open_local(keychain_);
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault_set_secret(*vault, "acct-1", "hunter2").ok());
  keychain_->fail_deletes(Error::message("keyring busy"));
  Status removed = vault_remove_secret(*vault, "acct-1");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().text(), "keyring busy");
  EXPECT_EQ(keychain_->peek(kService, "acct-1"), "hunter2");

  keychain_->fail_deletes(std::nullopt);
  ASSERT_TRUE(vault_remove_secret(*vault, "acct-1").ok());
  EXPECT_EQ(get(*open_local(keychain_), "acct-1"), std::nullopt);
}

TEST_F(VaultTest, RefusingKeychainFallsBackToTheFileAndSetMovesEntriesOut) {
  keychain_->fail_stores(Error::message("denied"));
  auto vault = open_local(keychain_);
  ASSERT_TRUE(vault);
  EXPECT_TRUE(fs::exists(dir_ / kVaultKeyFileName));
  ASSERT_TRUE(vault_set_secret(*vault, "acct-1", "in the file").ok());
  EXPECT_EQ(file_entries().count("acct-1"), 1u);
  EXPECT_EQ(get(*open_local(keychain_), "acct-1"), "in the file");

  // Once the keychain takes items, setting a secret the file held removes it there.
  keychain_->fail_stores(std::nullopt);
  ASSERT_TRUE(vault_set_secret(*vault, "acct-1", "now in keychain").ok());
  EXPECT_EQ(file_entries().count("acct-1"), 0u);
  EXPECT_EQ(keychain_->peek(kService, "acct-1"), "now in keychain");
}

TEST_F(VaultTest, DamagedFileIsReportedAndNeverOverwritten) {
  auto vault = open_local(platform::make_no_keychain());
  ASSERT_TRUE(vault);
  { std::ofstream(dir_ / kVaultFileName) << "[1, 2]"; }
  struct Case {
    const char* name;
    std::function<Status()> op;
  };
  const std::vector<Case> cases = {
      {"get", [&] {
         Result<std::optional<SecretString>> r = vault_get_secret(*vault, "x");
         return r.ok() ? ok_status() : Status(r.error());
       }},
      {"set", [&] { return vault_set_secret(*vault, "x", "y"); }},
      {"remove", [&] { return vault_remove_secret(*vault, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.op();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), kVaultCorruptText);
    EXPECT_EQ(slurp(dir_ / kVaultFileName), "[1, 2]");
  }
}

// Without the key the entries depend on, the vault starts without one and says so per
// operation; it never makes a key that would orphan them, and recovers once the
// keychain answers.
TEST_F(VaultTest, AnUnreadableKeychainStartsTheVaultWithoutAKeyUntilItAnswers) {
  {
    auto first = open_local(keychain_);
    ASSERT_TRUE(first);
    keychain_->fail_stores(Error::message("denied"));  // the secret goes to the file
    ASSERT_TRUE(vault_set_secret(*first, "acct-1", "pw").ok());
    keychain_->fail_stores(std::nullopt);
  }
  const std::string file_before = slurp(dir_ / kVaultFileName);
  const std::optional<std::string> item_before = keychain_->peek(kService, kLocalKeyAccount);
  ASSERT_TRUE(item_before.has_value());

  keychain_->lock_until_unlocked();
  keychain_->refuse_unlocks(true);
  auto vault = open_local(keychain_);
  ASSERT_TRUE(vault);
  EXPECT_EQ(keychain_->unlock_calls(), 1);
  EXPECT_FALSE(vault->has_key());
  EXPECT_FALSE(vault->master_password_mode());
  Result<std::optional<SecretString>> read = vault_get_secret(*vault, "acct-1");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), kVaultNotInitializedText);
  EXPECT_EQ(vault_set_secret(*vault, "acct-2", "x").error().text(), kVaultNotInitializedText);
  EXPECT_EQ(vault_switch_to_master_password(*vault, KeyView(data_key_), {}).error().text(),
            kVaultNotInitializedText);
  EXPECT_EQ(slurp(dir_ / kVaultFileName), file_before);
  EXPECT_FALSE(fs::exists(dir_ / kVaultKeyFileName));
  EXPECT_EQ(keychain_->unlock_calls(), 1);  // operations never prompt

  // The user unlocks the keyring: the next operation finds the key.
  keychain_->refuse_unlocks(false);
  ASSERT_TRUE(keychain_->unlock(kService, kLocalKeyAccount).ok());
  EXPECT_EQ(get(*vault, "acct-1"), "pw");
  EXPECT_TRUE(vault->has_key());
  EXPECT_EQ(keychain_->peek(kService, kLocalKeyAccount), item_before);
}

// A session without a keychain keeps its key in ".vault.key"; when the keychain answers
// again with its older key, what that session stored must still open.
TEST_F(VaultTest, SecretsStoredWhileTheKeychainWasAwaySurviveItsReturn) {
  ASSERT_TRUE(open_local(keychain_));  // the keychain holds a local key from now on
  {
    auto away = open_local(platform::make_no_keychain());
    ASSERT_TRUE(away);
    ASSERT_TRUE(fs::exists(dir_ / kVaultKeyFileName));
    ASSERT_TRUE(vault_set_secret(*away, "acct-1", "saved meanwhile").ok());
  }
  auto back = open_local(keychain_);
  ASSERT_TRUE(back);
  EXPECT_EQ(get(*back, "acct-1"), "saved meanwhile");
  EXPECT_FALSE(fs::exists(dir_ / kVaultKeyFileName));
  EXPECT_EQ(get(*open_local(keychain_), "acct-1"), "saved meanwhile");
}

// A link planted at ".vault.key" (or at the vault file) would let whoever planted it pick
// the key that the next passwords are encrypted under: the vault stays without a key, and
// nothing is written through the link.
TEST_F(VaultTest, LinkedKeyOrVaultFileIsNeverRead) {
  for (const char* name : {kVaultKeyFileName, kVaultFileName}) {
    SCOPED_TRACE(name);
    testing::TempDir dir;
    { std::ofstream(dir / "planted") << std::string(kKeySize, 'K'); }
    fs::create_symlink(dir / "planted", dir / name);
    Result<std::shared_ptr<CredentialVault>> vault =
        CredentialVault::open_local({dir.path(), platform::make_no_keychain(), kService});
    ASSERT_TRUE(vault.ok());
    EXPECT_FALSE((*vault)->has_key());
    EXPECT_FALSE(vault_set_secret(**vault, "acct-1", "hunter2").ok());
    EXPECT_EQ(slurp(dir / "planted"), std::string(kKeySize, 'K'));
    EXPECT_TRUE(fs::is_symlink(dir / name));
  }
}

TEST_F(VaultTest, LockedVaultRefusesEverything) {
  auto vault = CredentialVault::open_locked({dir_.path(), keychain_, kService});
  EXPECT_EQ(vault_get_secret(*vault, "a").error().text(), kVaultLockedText);
  EXPECT_EQ(vault_set_secret(*vault, "a", "b").error().text(), kVaultLockedText);
  EXPECT_EQ(vault_remove_secret(*vault, "a").error().text(), kVaultLockedText);
  EXPECT_EQ(vault_switch_to_local_key(*vault).error().text(), kVaultLockedText);
}

TEST_F(VaultTest, EncryptionLifecycleKeepsEverySecret) {
  auto vault = open_local(keychain_);
  ASSERT_TRUE(vault);
  ASSERT_TRUE(vault_set_secret(*vault, "acct-1", "pw one").ok());  // keychain item
  keychain_->fail_stores(Error::message("denied"));
  ASSERT_TRUE(vault_set_secret(*vault, "acct-2", "pw two").ok());  // file entry
  keychain_->fail_stores(std::nullopt);

  // Enabling: everything moves into the file under the derived key.
  ASSERT_TRUE(vault_switch_to_master_password(*vault, KeyView(data_key_), {"acct-1"}).ok());
  EXPECT_TRUE(vault->master_password_mode());
  EXPECT_EQ(keychain_->size(), 0u);  // entry items and the local key item are gone
  EXPECT_FALSE(fs::exists(dir_ / kVaultKeyFileName));
  VaultEntries entries = file_entries();
  ASSERT_EQ(entries.size(), 2u);
  KeyBytes derived = derive_vault_subkey(KeyView(data_key_));
  EXPECT_EQ(decrypt_vault_entry(derived.view(), "acct-1", entries["acct-1"])->view(), "pw one");

  // Locking drops the key; unlocking derives it again.
  ASSERT_TRUE(lock_credential_vault(*vault).ok());
  EXPECT_EQ(vault_get_secret(*vault, "acct-1").error().text(), kVaultLockedText);
  ASSERT_TRUE(vault_unlock_with_data_key(*vault, KeyView(data_key_)).ok());
  EXPECT_EQ(get(*vault, "acct-2"), "pw two");
  ASSERT_TRUE(vault_set_secret(*vault, "acct-3", "pw three").ok());
  EXPECT_EQ(keychain_->size(), 0u);  // master-password mode never uses the keychain

  // An entry that does not open under the derived key is left out when disabling.
  VaultEntries with_broken = file_entries();
  with_broken["broken"] = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";
  ASSERT_TRUE(write_vault_file(dir_ / kVaultFileName, with_broken).ok());

  ASSERT_TRUE(vault_switch_to_local_key(*vault).ok());
  EXPECT_FALSE(vault->master_password_mode());
  EXPECT_EQ(file_entries().size(), 3u);
  ASSERT_TRUE(lock_credential_vault(*vault).ok());  // local mode: only the cache goes
  EXPECT_EQ(get(*vault, "acct-1"), "pw one");
  auto after_restart = open_local(keychain_);
  ASSERT_TRUE(after_restart);
  EXPECT_EQ(get(*after_restart, "acct-3"), "pw three");
  EXPECT_EQ(get(*after_restart, "broken"), std::nullopt);
}

}  // namespace
}  // namespace corvane::storage
