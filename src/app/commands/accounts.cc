/*
 * Turns account calls from the windows into work on the shared AppState and its results into JSON.
 * A body takes its values from the call's arguments, hands them with the database, vault or
 * sessions to the accounts, mail or demo functions, and returns on the first error. Events are
 * emitted after the work has succeeded, so a failed call leaves the windows as they were. Adding,
 * seeding and deleting emit; the listing, discovery and authserv bodies emit nothing themselves.
 */
#include "app/commands/accounts.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "accounts/account_lifecycle.h"
#include "demo/demo_account.h"
#include "accounts/discovery.h"
#include "app/commands/args.h"
#include "app/commands/mail.h"
#include "app/first_sync.h"
#include "mail/authserv_domain.h"
#include "runtime/executor.h"
#include "net/http/session_pool.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

ojson accounts_to_json(const std::vector<accounts::Account>& list) {
  ojson out = ojson::array();
  for (const accounts::Account& account : list) out.push_back(accounts::account_to_json(account));
  return out;
}

}  // namespace

// Parses the value just to learn whether it parses: the parser's error becomes the reason in the
// invalid-args text. A check hands nothing on, so add_account_body has to parse the same value
// again.
Status check_account_input_arg(const nlohmann::json& value) {
  // The parsed copy (and the secrets in it) is wiped when it goes.
  CV_RETURN_IF_ERROR(accounts::account_input_from_json(value));
  return ok_status();
}

Result<ojson> add_account_body(CommandContext& ctx) {
  // at() throws on a missing key, unlike the arg_text readers, so this body relies on its row to
  // demand "input".
  CV_ASSIGN_OR_RETURN(accounts::AccountInput input,
                      accounts::account_input_from_json(ctx.args.at("input")));
  AppState& state = ctx.state;
  runtime::Clock& clock = state.sessions->clock();
  // The input is moved in because it carries secrets; it must not be read afterwards. The seeding
  // is passed as a callback, so add_account decides whether it runs; the clock it refers to
  // belongs to the sessions and outlives the call.
  CV_ASSIGN_OR_RETURN(accounts::Account account,
                      accounts::add_account(std::move(input), *state.db, *state.vault,
                                            *state.sessions, state.imap_pool.get(),
                                            [&clock](storage::DbState& db) {
                                              return demo::seed_demo_data(db, clock.wall_now());
                                            }));
  ctx.app.emit("accounts:changed", nullptr);
  start_first_sync(ctx.app, state, account.id);
  return accounts::account_to_json(account);
}

Result<ojson> list_accounts_body(CommandContext& ctx) {
  // Left empty for a window that is not a reader, which means no narrowing to one account.
  std::optional<std::string> reader_account;
  if (ctx.findings.reader_account) reader_account = ctx.findings.reader_account->account_id;
  CV_ASSIGN_OR_RETURN(std::vector<accounts::Account> list,
                      accounts::list_accounts_for(ctx.state.db, std::move(reader_account)));
  return accounts_to_json(list);
}

Result<ojson> get_account_authserv_id_body(CommandContext& ctx) {
  return mail::authserv_settings_command(*ctx.state.db, arg_text(ctx.args, "accountId"));
}

Result<ojson> set_account_authserv_id_body(CommandContext& ctx) {
  return mail::save_authserv_setting_command(*ctx.state.db, arg_text(ctx.args, "accountId"),
                                             arg_text(ctx.args, "authservId"));
}

Result<ojson> discover_account_body(CommandContext& ctx) {
  return accounts::discovery_result_to_json(
      accounts::discover_account_settings(arg_text(ctx.args, "emailOrHost")));
}

Result<ojson> seed_demo_body(CommandContext& ctx) {
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  runtime::Clock& clock = ctx.state.sessions->clock();
  // The job holds its own share of the database, and the body waits for it, so the events and the
  // badge refresh below come after the demo data is written.
  CV_ASSIGN_OR_RETURN(accounts::Account account, runtime::run_blocking([db, &clock] {
                        return demo::seed_demo_data(*db, clock.wall_now());
                      }));
  ctx.app.emit("accounts:changed", nullptr);
  ctx.app.emit("mail:updated", nullptr);
  mail::refresh_badge(mail_services(ctx));
  return accounts::account_to_json(account);
}

Result<ojson> delete_account_body(CommandContext& ctx) {
  CV_RETURN_IF_ERROR(accounts::delete_account(ctx.state.db, ctx.state.vault, *ctx.state.sessions,
                                              ctx.state.imap_pool.get(),
                                              arg_text(ctx.args, "accountId")));
  // Only after the commit, so a window reloading on the first event no longer sees it.
  ctx.app.emit("accounts:changed", nullptr);
  // Mail and chat views may still show data of the deleted account, so each gets its own event.
  ctx.app.emit("mail:updated", nullptr);
  ctx.app.emit("chat:updated", nullptr);
  return ojson(nullptr);
}

}  // namespace corvane::app
