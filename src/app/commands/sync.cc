#include "app/commands/sync.h"

#include <cstdint>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "app/commands/args.h"
#include "app/first_sync.h"
#include "app/sync_scheduler.h"
#include "mail/unread_badge.h"
#include "sync/account_sync.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

// What follows every synchronisation command, whatever the runs found.
void after_sync(CommandContext& ctx) {
  AppState& state = ctx.state;
  // Beside the answer, not before it: the outbox's failures show in the outbox itself.
  start_outbox_flushes(ctx.app, state);
  ctx.app.emit("mail:updated", nullptr);
  ctx.app.emit("chat:updated", nullptr);
  mail::show_unread_badge(ctx.app, *ctx.state.db);
}

}  // namespace

Result<ojson> sync_account_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(std::int64_t n,
                      sync::run_account_sync(account_sync_context(ctx.app, ctx.state),
                                             arg_text(ctx.args, "accountId"), ctx.stop));
  after_sync(ctx);
  return ojson(n);
}

Result<ojson> sync_all_accounts_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(std::vector<accounts::Account> list, accounts::query_accounts(*ctx.state.db));
  const sync::AccountSyncContext sync_ctx = account_sync_context(ctx.app, ctx.state);
  std::int64_t total = 0;
  for (const accounts::Account& account : list) {
    if (ctx.stop.stop_requested()) break;
    Result<std::int64_t> n = sync::run_account_sync(sync_ctx, account.id, ctx.stop);
    if (n.ok()) total += *n;
  }
  after_sync(ctx);
  return ojson(total);
}

}  // namespace corvane::app
