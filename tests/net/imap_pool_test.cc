// The session pool's bookkeeping without a server: sessions on local socket pairs, whose
// other end shows whether the pool has closed them; and passwords from a real vault.
#include "net/imap/pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "platform/keychain.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "storage/vault.h"
#include "storage/vault_source.h"
#include "support/temp_dir.h"
#include "net/imap/stream.h"

namespace corvane::net::imap {
namespace {

using namespace std::chrono_literals;

Result<SecretString> no_password(std::string_view) {
  return Error::message("no password in these tests");
}

class PoolBookkeeping : public ::testing::Test {
 protected:
  ~PoolBookkeeping() override {
    for (auto& [id, fd] : peers_) close(fd);
    for (auto& [id, fds] : closed_before_) {
      for (int fd : fds) close(fd);
    }
  }

  // Returns a session for `id` to `pool`, as if it had been checked out before any clear.
  void put(ImapSessionPool& pool, const std::string& id) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    if (auto old = peers_.find(id); old != peers_.end()) {
      closed_before_[id].push_back(old->second);
    }
    peers_[id] = sv[1];
    pool.return_imap_session(
        id, PooledSession{ImapSession(std::make_unique<ImapStream>(sv[0], clock_), 0)});
  }
  // Whether the pool has closed the newest session it was given for `id`.
  bool closed(const std::string& id) const { return is_closed(peers_.at(id)); }
  static bool is_closed(int fd) {
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }

  runtime::ManualClock clock_;
  std::map<std::string, int> peers_;
  std::map<std::string, std::vector<int>> closed_before_;
};

TEST_F(PoolBookkeeping, ClearAndCloseNeverWaitForTheLockAndFinishWhenItIsFree) {
  struct Case {
    const char* name;
    std::function<void(ImapSessionPool&)> call;
    std::vector<std::string> stay;
  };
  const std::vector<Case> cases = {
      {"clear_imap_pool", [](ImapSessionPool& p) { p.clear_imap_pool(); }, {}},
      {"close_account_imap_session",
       [](ImapSessionPool& p) { p.close_account_imap_session("b"); }, {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::Executor executor;
    ImapSessionPool pool(no_password, ImapSessionPool::Options{&clock_, &executor, {}});
    for (const char* id : {"a", "b", "c"}) put(pool, id);
    ASSERT_EQ(pool.idle_count(), 3u);
    {
      runtime::Permit held = pool.lock_for_testing();
      auto call = std::async(std::launch::async, [&] { c.call(pool); });
      // Bounded only so that a call that waits for the lock fails instead of hanging.
      ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
      for (const char* id : {"a", "b", "c"}) EXPECT_FALSE(closed(id)) << id;
    }
    executor.shutdown();  // lets the deferred clear, now free to take the lock, finish
    EXPECT_EQ(pool.idle_count(), c.stay.size());
    for (const char* id : {"a", "b", "c"}) {
      const bool stays = std::find(c.stay.begin(), c.stay.end(), id) != c.stay.end();
      EXPECT_EQ(closed(id), !stays) << id;
    }
  }
}

TEST_F(PoolBookkeeping, ClearAndCloseWithAFreeLockAreDoneOnReturn) {
  runtime::Executor executor;
  ImapSessionPool pool(no_password, ImapSessionPool::Options{&clock_, &executor, {}});
  for (const char* id : {"a", "b"}) put(pool, id);
  pool.close_account_imap_session("a");
  EXPECT_TRUE(closed("a"));
  EXPECT_FALSE(closed("b"));
  EXPECT_EQ(pool.idle_count(), 1u);
  pool.clear_imap_pool();
  EXPECT_TRUE(closed("b"));
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST_F(PoolBookkeeping, ASecondReturnForAnAccountReplacesAndClosesTheFirst) {
  ImapSessionPool pool(no_password, ImapSessionPool::Options{&clock_, nullptr, {}});
  put(pool, "a");
  put(pool, "b");
  put(pool, "a");
  EXPECT_EQ(pool.idle_count(), 2u);
  ASSERT_EQ(closed_before_["a"].size(), 1u);
  EXPECT_TRUE(is_closed(closed_before_["a"][0]));
  EXPECT_FALSE(closed("a"));
  EXPECT_FALSE(closed("b"));
  // The pooled one is the newer session: it comes back reused without any I/O.
  auto out = pool.checkout_imap_session(ImapAccount{"a", "localhost", 1, "tls", {}, "me@x"});
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_TRUE(out->reused);
}

class VaultPasswords : public ::testing::Test {
 protected:
  storage::VaultConfig config() const {
    return storage::VaultConfig{dir_.path(), platform::make_no_keychain(), "corvane-test"};
  }
  testing::TempDir dir_;
};

TEST_F(VaultPasswords, EntriesAreReadAsSecretsAndMissingOnesOrALockedVaultRefused) {
  auto vault = storage::CredentialVault::open_local(config());
  ASSERT_TRUE(vault.ok()) << vault.error().text();
  ASSERT_TRUE(storage::vault_set_secret(**vault, "acc-1", "pässwort \"1\"").ok());
  PasswordSource open = storage::vault_password_source(**vault);
  auto locked_vault = storage::CredentialVault::open_locked(config());
  PasswordSource locked = storage::vault_password_source(*locked_vault);

  struct Case {
    const char* name;
    PasswordSource* source;
    std::string account;
    std::string password;  // empty: must fail with the two texts below
    std::string de, en;
  };
  const std::vector<Case> cases = {
      {"stored entry", &open, "acc-1", "pässwort \"1\"", "", ""},
      {"no entry", &open, "acc-2", "", "Zugangsdaten nicht im Tresor gefunden.",
       "Credentials not found in vault."},
      {"locked vault", &locked, "acc-1", "", storage::kVaultLockedText,
       storage::kVaultLockedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SecretString> got = (*c.source)(c.account);
    if (!c.password.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->view(), c.password);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(true), c.de);
    EXPECT_EQ(got.error().text(false), c.en);
  }
}

}  // namespace
}  // namespace corvane::net::imap
