/*
 * Chooses the keychain backend: the Secret Service if connecting works, else one that holds no
 * items, so callers get a usable object either way. The choice is made once per call and is not
 * revisited if the bus later goes away.
 */
#include "platform/keychain.h"

#include <spdlog/spdlog.h>

namespace corvane::platform {

namespace {

class NoKeychain final : public Keychain {
 public:
  Result<std::optional<SecretString>> get_password(std::string_view, std::string_view) override {
    return std::optional<SecretString>();
  }
  Status set_password(std::string_view, std::string_view, std::string_view) override {
    // An error rather than silent success, so the caller learns that the secret was not kept.
    return Error::message(std::string(kNoKeychainText));
  }
  Status delete_password(std::string_view, std::string_view) override { return ok_status(); }
  // There are no items, so none can stay locked.
  Status unlock(std::string_view, std::string_view) override { return ok_status(); }
  std::string_view backend_name() const override { return "none"; }
};

}  // namespace

std::shared_ptr<Keychain> make_no_keychain() { return std::make_shared<NoKeychain>(); }

std::shared_ptr<Keychain> open_system_keychain() {
  Result<std::shared_ptr<Keychain>> service = connect_secret_service();
  if (service.ok()) {
    spdlog::info("keychain: using the Secret Service of the session bus");
    return std::move(service).value();
  }
  spdlog::info("keychain: none available ({})", service.error().text());
  return make_no_keychain();
}

}  // namespace corvane::platform
