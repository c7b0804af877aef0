// Credential sources read from the credential vault, for the protocol layers that take a
// source instead of the vault itself: the server commands' guard and the IMAP pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"
#include "storage/vault.h"

namespace corvane::storage {

// A `ServerAccountSources::vault_secret` that reads the entry of that name (an account
// password is stored under the account id) with vault_get_secret. The function keeps the
// vault alive and may be called from any thread; it blocks like every vault operation.
// Errors are the vault's own ("Tresor ist gesperrt", "Tresor nicht initialisiert", ...).
std::function<Result<std::optional<SecretString>>(std::string_view name)> vault_secret_source(
    std::shared_ptr<CredentialVault> vault);

// An IMAP pool's `PasswordSource`: reads passwords from the credential vault; no entry
// fails with "Zugangsdaten nicht im Tresor gefunden." / "Credentials not found in vault.".
// The vault must outlive the source.
std::function<Result<SecretString>(std::string_view account_id)> vault_password_source(
    CredentialVault& vault);

}  // namespace corvane::storage
