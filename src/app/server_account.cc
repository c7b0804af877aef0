/*
 * Connects the server client's account guard to the application state. The guard gets callbacks
 * for the lock check, the offline setting, the account row and the vault, and each reads the state
 * when called, not when the sources are built. A refusal comes back with its text settled in one
 * language.
 */
#include "app/server_account.h"

#include "accounts/account_store.h"
#include "app/window_policy.h"
#include "storage/settings.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "net/http/session_pool.h"

namespace corvane::app {


Result<std::optional<net::AccountRef>> find_account_ref(storage::DbState& db,
                                                         std::string_view account_id) {
  CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> account,
                      accounts::load_account(db, account_id));
  // An unknown id is a success with an empty value, so callers can tell it from a failed read.
  if (!account) return std::optional<net::AccountRef>();
  net::AccountRef ref;
  ref.id = std::move(account->id);
  ref.kind = std::string(accounts::account_kind_text(account->kind));
  ref.email = std::move(account->email);
  ref.server_url = std::move(account->server_url);
  // An account without a user name gets an empty string.
  ref.username = account->username.value_or(std::string());
  return std::optional<net::AccountRef>(std::move(ref));
}

net::server_api::ServerAccountSources server_account_sources(AppState& state) {
  net::server_api::ServerAccountSources sources;
  sources.require_unlocked = [&state] {
    return require_unlocked(*state.db, *state.last_user_activity, state.sessions->clock());
  };
  sources.offline_mode = [&state]() -> std::optional<bool> {
    Result<storage::AppSettings> settings = storage::load_app_settings(*state.db);
    // Unreadable settings give no value rather than false, so the guard can tell "unknown" from
    // "online".
    if (!settings.ok()) return std::nullopt;
    return settings->offline_mode;
  };
  sources.load_account = [&state](std::string_view id) { return find_account_ref(*state.db, id); };
  sources.vault_secret = [&state](std::string_view name) -> Result<std::optional<SecretString>> {
    // A missing vault is an error, kept apart from a vault lookup that finds no secret.
    if (!state.vault) return Error::message(storage::kVaultNotInitializedText);
    return storage::vault_get_secret(*state.vault, name);
  };
  return sources;
}

Result<net::server_api::ServerAccountAccess> require_server_account(AppState& state,
                                                               std::string_view account_id) {
  Result<net::server_api::ServerAccountAccess> access =
      net::server_api::require_server_account(server_account_sources(state), account_id);
  if (access.ok()) return access;
  const Error& error = access.error();
  if (!error.is_pair()) return error;
  // The stored language is looked up only for a two-language refusal; the new error keeps its
  // kind.
  return Error::message(error.text(storage::is_german_ui(*state.db)), error.kind());
}

}  // namespace corvane::app
