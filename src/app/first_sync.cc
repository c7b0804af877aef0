#include "app/first_sync.h"

#include <memory>
#include <utility>

#include "mail/change_queue.h"
#include "runtime/task_group.h"
#include "net/imap/pool.h"

namespace corvane::app {

mail::MailServices app_mail_services(App& app, AppState& state) {
  App* shared_app = &app;
  mail::MailServices services;
  services.db = state.db;
  services.vault = state.vault;
  services.sessions = state.sessions;
  services.imap_pool = state.imap_pool;
  services.desktop = shared_app;
  // The app's tasks get its stop token, raised by the exit request.
  services.spawn = [shared_app](std::string name, mail::MailServices::Task task) {
    shared_app->spawn(std::move(name), std::move(task));
  };
  if (state.imap_pool) services.clock = state.imap_pool->connect_options().clock;
  if (state.background) services.stop = state.background->stop_token();
  return services;
}

sync::AccountSyncContext account_sync_context(App& app, AppState& state) {
  net::imap::ImapConnectOptions connect;
  if (state.imap_pool) connect = state.imap_pool->connect_options();
  sync::AccountSyncContext ctx{app, *state.db, *state.vault, *state.sessions, connect,
                               connect.clock};
  const mail::MailServices services = app_mail_services(app, state);
  ctx.send_queued_changes = [services](const std::string& account_id, std::stop_token stop) {
    Result<bool> sent = mail::send_queued_changes(services, account_id, std::move(stop));
    (void)sent;  // what could not go waits in the queue; the run goes on either way
  };
  return ctx;
}

void run_first_sync(const sync::AccountSyncContext& ctx, const std::string& account_id,
                    std::stop_token stop) {
  // The outcome is dropped on purpose: the interface reloads on the events either way.
  // Each folder's start is told, so the user sees how far the new account has come.
  sync::AccountSyncContext first = ctx;
  first.report_folders = true;
  (void)sync::run_account_sync(first, account_id, std::move(stop));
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
