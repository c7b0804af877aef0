// The keychain seam: generic-password items found by service and account name.
//
// Backends:
//   - the Secret Service (libsecret) when one answers on the session bus;
//   - "no keychain", which holds nothing and refuses every store, so that callers fall
//     back to their own files;
//   - MemoryKeychain (memory_keychain.h), an in-memory fake for tests.
//
// Every call tells "no such item" apart from every other failure: a locked keyring, a
// denied access or a broken bus is an error, never an absent item. Callers that would
// create a new secret when none exists must only do so on "no such item".
//
// Thread-safety: every backend may be called from any thread; calls may block on the bus.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"

namespace corvane::platform {

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The secret of the item, std::nullopt when no item has this service and account, or
  // an error for anything else (locked, access denied, bus failure, unreadable item).
  virtual Result<std::optional<SecretString>> get_password(std::string_view service,
                                                         std::string_view account) = 0;
  // Creates or replaces the item. An error means the item was not stored.
  virtual Status set_password(std::string_view service, std::string_view account,
                              std::string_view secret) = 0;
  // Removes the item; succeeds also when there was none.
  virtual Status delete_password(std::string_view service, std::string_view account) = 0;
  // Asks the keychain to unlock the item (a desktop keyring may show its password
  // prompt and wait for the user). Succeeds when no item of this service and account
  // stays locked; an error when the user declined, no prompt could be shown or the
  // backend cannot unlock at all.
  virtual Status unlock(std::string_view service, std::string_view account) = 0;

  // "secret-service", "none" or "memory"; for the log.
  virtual std::string_view backend_name() const = 0;
};

// The text every backend uses for a refused store when it holds no items at all.
inline constexpr std::string_view kNoKeychainText = "no keychain available";

// A keychain that holds nothing: get finds nothing, set fails, delete succeeds.
std::shared_ptr<Keychain> make_no_keychain();

// The Secret Service of the session bus, or an error when no session bus exists or no
// Secret Service answers on it.
Result<std::shared_ptr<Keychain>> connect_secret_service();

// The keychain of this machine: the Secret Service when it answers, else "no keychain".
// Logs which one is used.
std::shared_ptr<Keychain> open_system_keychain();

}  // namespace corvane::platform
