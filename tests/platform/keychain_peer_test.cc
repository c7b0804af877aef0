// The Secret Service backend against a real gnome-keyring on a private session bus.
//
// The outer test starts dbus-run-session with tests/peers/keyring_session.sh, which
// unlocks a fresh keyring and runs this program again with CORVANE_KEYRING_SESSION=1 and
// a filter for the inner test; the inner test is skipped everywhere else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/keychain.h"
#include "storage/vault.h"
#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
constexpr const char* kService = "org.corvane.desktop.keychain-test";

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe"); }

TEST(KeychainPeerTest, SecretServiceUnderDbusRunSession) {
  if (std::getenv("CORVANE_KEYRING_SESSION") != nullptr) GTEST_SKIP() << "inner run";
  std::string command = "dbus-run-session -- bash '" CORVANE_TEST_PEERS_DIR
                        "/keyring_session.sh' '" + self_exe() +
                        "' --gtest_filter=KeychainPeerInner.* 2>&1";
  std::string output = run(command);
  EXPECT_NE(output.find("[  PASSED  ] 2 tests"), std::string::npos) << output;
}

// secret-tool stores its items without the schema attribute; the keyring does not see
// our item as the same one, so without care the older item would stay and, depending on
// the keyring's order, still answer lookups.
TEST(KeychainPeerInner, StoringReplacesAnItemOfAnotherTool) {
  if (std::getenv("CORVANE_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "outer run only";
  Result<std::shared_ptr<Keychain>> keychain = connect_secret_service();
  ASSERT_TRUE(keychain.ok()) << keychain.error().text();
  const std::string service = std::string(kService) + ".replace";
  run("printf 'older' | secret-tool store --label=x service " + service + " account acct");
  ASSERT_TRUE((*keychain)->set_password(service, "acct", "newer").ok());
  const std::string listing = run("secret-tool search --all service " + service + " 2>&1");
  std::size_t items = 0;
  for (std::size_t at = listing.find("secret = "); at != std::string::npos;
       at = listing.find("secret = ", at + 1)) {
    ++items;
  }
  EXPECT_EQ(items, 1u) << listing;
  EXPECT_EQ(run("secret-tool lookup service " + service + " account acct"), "newer");
  Result<std::optional<SecretString>> back = (*keychain)->get_password(service, "acct");
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->view(), "newer");

  // Storing again keeps one item.
  ASSERT_TRUE((*keychain)->set_password(service, "acct", "newest").ok());
  EXPECT_EQ(run("secret-tool lookup service " + service + " account acct"), "newest");
  EXPECT_EQ(run("secret-tool search --all service " + service + " 2>&1").find("newer"),
            std::string::npos);
}

TEST(KeychainPeerInner, VaultUsesTheKeyringAndNeverReplacesAnUnreadableKey) {
  if (std::getenv("CORVANE_KEYRING_SESSION") == nullptr) GTEST_SKIP() << "outer run only";
  Result<std::shared_ptr<Keychain>> keychain = connect_secret_service();
  ASSERT_TRUE(keychain.ok()) << keychain.error().text();
  EXPECT_EQ((*keychain)->backend_name(), "secret-service");

  Result<std::optional<SecretString>> missing = (*keychain)->get_password(kService, "nobody");
  ASSERT_TRUE(missing.ok()) << missing.error().text();
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE((*keychain)->delete_password(kService, "nobody").ok());

  testing::TempDir dir;
  {
    Result<std::shared_ptr<storage::CredentialVault>> vault =
        storage::CredentialVault::open_local({dir.path(), *keychain, kService});
    ASSERT_TRUE(vault.ok()) << vault.error().text();
    ASSERT_TRUE(storage::vault_set_secret(**vault, "acct-1", "hunter2").ok());
    ASSERT_TRUE(storage::vault_set_secret(**vault, "crypto_key:F00D", "key material").ok());
  }
  EXPECT_FALSE(fs::exists(dir / storage::kVaultKeyFileName));
  const std::string listing = run(std::string("secret-tool search --all service ") + kService + " 2>&1");
  EXPECT_NE(listing.find("attribute.account = __vault_local_key__"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.account = acct-1"), std::string::npos) << listing;
  EXPECT_NE(listing.find("attribute.account = crypto_key:F00D"), std::string::npos) << listing;
  EXPECT_EQ(run(std::string("secret-tool lookup service ") + kService + " account acct-1"), "hunter2");

  // A fresh vault reads the secrets back through the keyring.
  Result<std::shared_ptr<storage::CredentialVault>> again =
      storage::CredentialVault::open_local({dir.path(), *keychain, kService});
  ASSERT_TRUE(again.ok());
  Result<std::optional<SecretString>> secret = storage::vault_get_secret(**again, "acct-1");
  ASSERT_TRUE(secret.ok());
  ASSERT_TRUE(secret->has_value());
  EXPECT_EQ((*secret)->view(), "hunter2");

  // A malformed key item with nothing depending on it is replaced by a working key.
  const std::string other = std::string(kService) + ".malformed";
  run("printf 'not a key' | secret-tool store --label=x service " + other +
      " account __vault_local_key__");
  testing::TempDir empty;
  Result<std::shared_ptr<storage::CredentialVault>> replaced =
      storage::CredentialVault::open_local({empty.path(), *keychain, other});
  ASSERT_TRUE(replaced.ok());
  EXPECT_TRUE((*replaced)->has_key());
  EXPECT_EQ(run("secret-tool lookup service " + other + " account __vault_local_key__").size(), 44u);
  EXPECT_FALSE(fs::exists(empty / storage::kVaultKeyFileName));

  // Locked keyring with an existing vault file: the one unlock prompt cannot be shown
  // here, so the vault starts without a key; none is made or replaced.
  ASSERT_TRUE(storage::write_vault_file(dir / storage::kVaultFileName,
                                        {{"old", "QUJDREVGR0hJSktMTU5PUA=="}}).ok());
  run("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
      "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
      "array:objpath:/org/freedesktop/secrets/collection/login");
  Result<std::optional<SecretString>> locked = (*keychain)->get_password(kService, "acct-1");
  EXPECT_FALSE(locked.ok());
  EXPECT_FALSE((*keychain)->unlock(kService, storage::kLocalKeyAccount).ok());
  Result<std::shared_ptr<storage::CredentialVault>> unavailable =
      storage::CredentialVault::open_local({dir.path(), *keychain, kService});
  ASSERT_TRUE(unavailable.ok());
  EXPECT_FALSE((*unavailable)->has_key());
  Result<std::optional<SecretString>> refused = storage::vault_get_secret(**unavailable, "acct-1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), storage::kVaultNotInitializedText);
  EXPECT_FALSE(fs::exists(dir / storage::kVaultKeyFileName));
  const std::string after = run(std::string("secret-tool search --all service ") + kService + " 2>&1");
  EXPECT_NE(after.find("attribute.account = __vault_local_key__"), std::string::npos) << after;
}

}  // namespace
}  // namespace corvane::platform
