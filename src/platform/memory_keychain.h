// MemoryKeychain: an in-memory Keychain for tests, with switches that make it behave
// like a locked or refusing keychain. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.h"

namespace corvane::platform {

class MemoryKeychain final : public Keychain {
 public:
  Result<std::optional<SecretString>> get_password(std::string_view service,
                                                 std::string_view account) override;
  Status set_password(std::string_view service, std::string_view account,
                      std::string_view secret) override;
  Status delete_password(std::string_view service, std::string_view account) override;
  // Clears the switch of lock_until_unlocked unless refuse_unlocks is set.
  Status unlock(std::string_view service, std::string_view account) override;
  std::string_view backend_name() const override { return "memory"; }

  // Behaves like a locked keyring: every get fails with "keychain item is locked" until
  // unlock() is called (and succeeds).
  void lock_until_unlocked();
  // While true, unlock() fails with "keychain unlock dismissed" and leaves it locked.
  void refuse_unlocks(bool refuse);
  // How often unlock() was called.
  int unlock_calls() const;

  // While set, every get (also of missing items) fails with this error, as a locked
  // keyring does.
  void fail_reads(std::optional<Error> error);
  // While set, every set fails with this error and stores nothing.
  void fail_stores(std::optional<Error> error);
  // While set, every delete fails with this error and removes nothing.
  void fail_deletes(std::optional<Error> error);

  // Test inspection: the secret of an item, and the number of items.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, SecretString> items_;
  std::optional<Error> read_error_;
  std::optional<Error> store_error_;
  std::optional<Error> delete_error_;
  bool locked_ = false;
  bool refuse_unlocks_ = false;
  int unlock_calls_ = 0;
};

}  // namespace corvane::platform
