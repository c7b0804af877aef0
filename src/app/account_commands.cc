#include "app/account_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "accounts/account_store.h"
#include "accounts/discovery.h"
#include "core/log.h"
#include "runtime/executor.h"
#include "storage/vault.h"
#include "sync/imap/pool.h"
#include "sync/server_api/session_pool.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

std::string text_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  return (it != args.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

ojson accounts_to_json(const std::vector<accounts::Account>& list) {
  ojson out = ojson::array();
  for (const accounts::Account& account : list) out.push_back(accounts::account_to_json(account));
  return out;
}

// The per-account synchronisation state kept in kv_settings.
constexpr const char* kJmapStatePrefixes[] = {"jmap_state:", "jmap_state:email:",
                                              "jmap_state:mailbox:"};

void emit_null(App& app, std::string_view event) { app.emit(event, nullptr); }

}  // namespace

Result<ojson> list_accounts_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::optional<std::string> reader_account;
  if (ctx.findings.reader_account) reader_account = ctx.findings.reader_account->account_id;
  CV_ASSIGN_OR_RETURN(
      std::vector<accounts::Account> list,
      runtime::run_blocking([db, reader_account]() -> Result<std::vector<accounts::Account>> {
        if (!reader_account) return accounts::list_accounts_with_unread(*db);
        CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> one,
                            accounts::load_account(*db, *reader_account));
        std::vector<accounts::Account> only;
        if (one) only.push_back(std::move(*one));
        return only;
      }));
  return accounts_to_json(list);
}

Result<ojson> discover_account_body(CommandContext& ctx) {
  std::string input = text_arg(ctx.args, "emailOrHost");
  return accounts::discovery_result_to_json(accounts::discover_account_settings(input));
}

Result<ojson> delete_account_body(CommandContext& ctx) {
  std::string id = text_arg(ctx.args, "accountId");
  server_api::invalidate_account_sessions(*ctx.state.sessions, id);
  if (ctx.state.imap_pool) ctx.state.imap_pool->close_account_imap_session(id);
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  std::shared_ptr<storage::CredentialVault> vault = ctx.state.vault;
  Status removed = runtime::run_blocking([db, vault, id]() -> Status {
    // The rows go first: a purge that fails leaves a complete account (password and sync
    // state included) that still works and can be deleted again.
    CV_RETURN_IF_ERROR(accounts::purge_account_data(*db, id));
    if (!storage::vault_remove_secret(*vault, id).ok()) {
      spdlog::warn("delete_account: the vault entry could not be removed");
    }
    for (const char* prefix : kJmapStatePrefixes) {
      (void)accounts::delete_setting(*db, std::string(prefix) + id);
    }
    return ok_status();
  });
  CV_RETURN_IF_ERROR(removed);
  // Only after the commit, so a window reloading on the first event no longer sees it.
  emit_null(ctx.app, "accounts:changed");
  emit_null(ctx.app, "mail:updated");
  emit_null(ctx.app, "chat:updated");
  return ojson(nullptr);
}

}  // namespace corvane::app
