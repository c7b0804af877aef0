#include "app/server_account.h"

#include "app/settings.h"
#include "app/ui_language.h"
#include "app/window_policy.h"
#include "storage/sqlite.h"
#include "storage/vault.h"

namespace corvane::app {
namespace {


std::optional<std::string> nullable_text(const storage::Statement& stmt, int col) {
  if (stmt.column_is_null(col)) return std::nullopt;
  return std::string(stmt.column_text(col));
}

}  // namespace

Result<std::optional<sync::AccountRef>> find_account_ref(storage::DbState& db,
                                                         std::string_view account_id) {
  return db.with_connection(
      [&](storage::Connection& conn) -> Result<std::optional<sync::AccountRef>> {
        CV_ASSIGN_OR_RETURN(
            storage::Statement stmt,
            conn.prepare("SELECT id, kind, email, server_url, username FROM accounts "
                         "WHERE id = ?1"));
        stmt.bind_text(1, account_id);
        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) return std::optional<sync::AccountRef>();
        sync::AccountRef ref;
        ref.id = std::string(stmt.column_text(0));
        ref.kind = std::string(stmt.column_text(1));
        ref.email = std::string(stmt.column_text(2));
        ref.server_url = nullable_text(stmt, 3);
        ref.username = nullable_text(stmt, 4).value_or(std::string());
        return std::optional<sync::AccountRef>(std::move(ref));
      });
}

server_api::ServerAccountSources server_account_sources(AppState& state) {
  server_api::ServerAccountSources sources;
  sources.require_unlocked = [&state] {
    return require_unlocked(*state.db, *state.last_user_activity);
  };
  sources.offline_mode = [&state]() -> std::optional<bool> {
    Result<AppSettings> settings = load_app_settings(*state.db);
    if (!settings.ok()) return std::nullopt;
    return settings->offline_mode;
  };
  sources.load_account = [&state](std::string_view id) { return find_account_ref(*state.db, id); };
  sources.vault_secret = [&state](std::string_view name) -> Result<std::optional<SecretString>> {
    if (!state.vault) return Error::message(storage::kVaultNotInitializedText);
    return storage::vault_get_secret(*state.vault, name);
  };
  return sources;
}

Result<server_api::ServerAccountAccess> require_server_account(AppState& state,
                                                               std::string_view account_id) {
  Result<server_api::ServerAccountAccess> access =
      server_api::require_server_account(server_account_sources(state), account_id);
  if (access.ok()) return access;
  const Error& error = access.error();
  if (!error.is_pair()) return error;
  return Error::message(error.text(is_german_ui(*state.db)), error.kind());
}

}  // namespace corvane::app
