#include "app/first_sync.h"

#include <memory>
#include <utility>

#include "runtime/task_group.h"
#include "net/imap/pool.h"

namespace corvane::app {

sync::AccountSyncContext account_sync_context(App& app, AppState& state) {
  net::imap::ImapConnectOptions connect;
  if (state.imap_pool) connect = state.imap_pool->connect_options();
  return sync::AccountSyncContext{app, *state.db, *state.vault, *state.sessions, connect,
                                  connect.clock};
}

void run_first_sync(const sync::AccountSyncContext& ctx, const std::string& account_id,
                    std::stop_token stop) {
  // The outcome is dropped on purpose: the interface reloads on the events either way.
  (void)sync::run_account_sync(ctx, account_id, std::move(stop));
  ctx.desktop.emit("mail:updated", nullptr);
  ctx.desktop.emit("chat:updated", nullptr);
}

void start_first_sync(App& app, AppState& state, std::string account_id) {
  // The task keeps its own handles to the shared state it uses.
  auto keep = std::make_shared<std::tuple<std::shared_ptr<storage::DbState>,
                                          std::shared_ptr<storage::CredentialVault>,
                                          std::shared_ptr<net::http::HttpSessionPool>>>(
      state.db, state.vault, state.sessions);
  sync::AccountSyncContext ctx = account_sync_context(app, state);
  app.spawn("first-sync", state.background->wrap([ctx, keep, id = std::move(account_id)](
                                                     std::stop_token stop) {
    run_first_sync(ctx, id, std::move(stop));
  }));
}

}  // namespace corvane::app
