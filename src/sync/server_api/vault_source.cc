/*
 * Adapts a shared credential vault to a lookup function by name; each call asks the vault again,
 * nothing is kept here.
 */
#include "sync/server_api/vault_source.h"

#include <cassert>
#include <utility>

namespace corvane::server_api {

std::function<Result<std::optional<SecretString>>(std::string_view name)> vault_secret_source(
    std::shared_ptr<storage::CredentialVault> vault) {
  assert(vault != nullptr);
  return [vault = std::move(vault)](std::string_view name) { return storage::vault_get_secret(*vault, name); };
}

}  // namespace corvane::server_api
