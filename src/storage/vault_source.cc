/*
 * Two adapters turn a vault into callable lookups, both going through vault_get_secret on each
 * call. The first passes a missing entry on as an empty optional; the second turns it into an
 * error, so its callers get a password or a failure.
 */
#include "storage/vault_source.h"

#include <cassert>
#include <utility>

namespace corvane::storage {

std::function<Result<std::optional<SecretString>>(std::string_view name)> vault_secret_source(
    std::shared_ptr<CredentialVault> vault) {
  assert(vault != nullptr);
  return [vault = std::move(vault)](std::string_view name) { return vault_get_secret(*vault, name); };
}

std::function<Result<SecretString>(std::string_view account_id)> vault_password_source(
    CredentialVault& vault) {
  return [&vault](std::string_view account_id) -> Result<SecretString> {
    CV_ASSIGN_OR_RETURN(auto secret, vault_get_secret(vault, account_id));
    if (!secret) {
      return Error::localized("Zugangsdaten nicht im Tresor gefunden.",
                              "Credentials not found in vault.", ErrorKind::kLocal);
    }
    return std::move(*secret);
  };
}

}  // namespace corvane::storage
