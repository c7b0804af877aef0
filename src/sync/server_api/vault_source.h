// The credential source of the server commands' guard, read from the credential vault.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"
#include "storage/vault.h"

namespace corvane::server_api {

// A `ServerAccountSources::vault_secret` that reads the entry of that name (an account
// password is stored under the account id) with vault_get_secret. The function keeps the
// vault alive and may be called from any thread; it blocks like every vault operation.
// Errors are the vault's own ("Tresor ist gesperrt", "Tresor nicht initialisiert", ...).
std::function<Result<std::optional<SecretString>>(std::string_view name)> vault_secret_source(
    std::shared_ptr<storage::CredentialVault> vault);

}  // namespace corvane::server_api
