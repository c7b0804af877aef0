// The server commands' guard reading account passwords from a real credential vault.
#include "storage/vault_source.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keychain.h"
#include "support/temp_dir.h"
#include "net/server_api/server_request.h"

namespace corvane::net::server_api {
namespace {

// Runs require_server_account against a CredentialVault in a temporary directory, while the other
// account sources are stubs. Each test opens a vault, passes it to sources() and compares the
// password or error text that comes back. No keychain is available, so stored secrets go to the
// vault file under dir_.
class VaultSourceTest : public ::testing::Test {
 protected:
  ServerAccountSources sources(std::shared_ptr<storage::CredentialVault> vault) {
    return ServerAccountSources{
        .require_unlocked = [] { return ok_status(); },
        .offline_mode = [] { return std::optional<bool>(false); },
        .load_account = [](std::string_view id) -> Result<std::optional<net::AccountRef>> {
          // Echoes back whatever id is asked for, so "acc-3" gets past the account lookup and
          // fails only at the password.
          return std::optional<net::AccountRef>(net::AccountRef{std::string(id), "corvane", "u@example.test",
                                                                  "https://srv.example.test", ""});
        },
        .vault_secret = storage::vault_secret_source(std::move(vault)),
    };
  }
  testing::TempDir dir_;
};

TEST_F(VaultSourceTest, GuardReadsThePasswordStoredUnderTheAccountId) {
  auto vault = storage::CredentialVault::open_local({dir_.path(), platform::make_no_keychain(), "svc"});
  ASSERT_TRUE(vault.ok()) << vault.error().text();
  // Two entries with different passwords: a lookup that ignored the id would fail one of the
  // cases.
  ASSERT_TRUE(storage::vault_set_secret(**vault, "acc-1", "pw one").ok());
  ASSERT_TRUE(storage::vault_set_secret(**vault, "acc-2", "pw two").ok());
  const ServerAccountSources s = sources(*vault);

  struct Case {
    std::string name, account_id, want;  // password, or the English error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"first account", "acc-1", "pw one", true},
      {"second account", "acc-2", "pw two", true},
      {"no entry", "acc-3", "Credentials not found in vault. Please reconnect the account.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = require_server_account(s, c.account_id);
    // A mismatch ends the test here, so the next line never compares a password with an expected
    // error text.
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? std::string(r->password.view()) : r.error().text(false), c.want);
    if (r.ok()) {
      EXPECT_EQ(r->account.id, c.account_id);
    }
  }
}

TEST_F(VaultSourceTest, ALockedVaultFailsWithTheVaultsText) {
  auto vault = storage::CredentialVault::open_locked({dir_.path(), platform::make_no_keychain(), "svc"});
  // Nothing was stored under "acc-1", yet the expected error is the locked text, not the one for a
  // missing entry.
  auto r = require_server_account(sources(vault), "acc-1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), storage::kVaultLockedText);
}

}  // namespace
}  // namespace corvane::net::server_api
