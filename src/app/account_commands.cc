#include "app/account_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "accounts/account_store.h"
#include "accounts/discovery.h"
#include "runtime/executor.h"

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

}  // namespace corvane::app
