/*
 * Puts the synchronisation loop and the outbox passes into the state's background group. The loop
 * gets its dependencies through one context struct, whose flush hook leads back to
 * start_outbox_flushes, which turns each pass into a task of its own. The code the tasks run works
 * through plain references, so the tasks also capture shared pointers to what those references
 * name.
 */
#include "app/sync_scheduler.h"

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "app/first_sync.h"
#include "runtime/sync.h"
#include "runtime/task_group.h"
#include "send/outbox_sender.h"
#include "sync/push_state.h"
#include "sync/scheduler.h"

namespace corvane::app {

void start_outbox_flushes(App& app, AppState& state) {
  // Each task keeps its own handles to the shared state it uses.
  auto keep = std::make_shared<std::tuple<std::shared_ptr<storage::DbState>,
                                          std::shared_ptr<storage::CredentialVault>,
                                          std::shared_ptr<net::http::HttpSessionPool>>>(
      state.db, state.vault, state.sessions);
  std::shared_ptr<runtime::TaskGroup> background = state.background;
  App* owner = &app;
  // The references passed here stay valid inside the tasks because the callback copies `keep` into
  // each one. Nothing reads the tuple; it only holds the reference counts.
  send::start_outbox_flushes(app, *state.db, *state.vault, *state.sessions,
                             [owner, background, keep](send::OutboxTask task) {
                               owner->spawn("outbox-flush",
                                            background->wrap([keep, task = std::move(task)](
                                                                 std::stop_token stop) {
                                              task(std::move(stop));
                                            }));
                             });
}

void start_sync_scheduler(App& app, AppState& state, runtime::Clock& clock) {
  // The task keeps its own handles to the shared state it uses.
  auto keep = std::make_shared<std::tuple<std::shared_ptr<storage::DbState>,
                                          std::shared_ptr<storage::CredentialVault>,
                                          std::shared_ptr<net::http::HttpSessionPool>,
                                          std::shared_ptr<runtime::Notifier>>>(
      state.db, state.vault, state.sessions, state.unlock_notifier);
  sync::AccountSyncContext ctx = account_sync_context(app, state);
  // A plain reference into the object that the fourth member of `keep` owns. Without that member
  // it would dangle once the state is gone.
  runtime::Notifier& unlock = *state.unlock_notifier;
  // Accounts whose push connection is live are polled less often.
  std::function<bool(const std::string&)> push_connected;
  // Without a push state the function stays empty. Otherwise the lambda owns a share of the push
  // state, so it can be asked for as long as the function exists.
  if (std::shared_ptr<sync::PushState> push = state.push_state) {
    push_connected = [push](const std::string& id) { return push->is_connected(id); };
  }
  app.spawn("sync-scheduler",
            state.background->wrap([ctx, keep, &unlock, &clock, &app, &state,
                                    push_connected](std::stop_token stop) {
              sync::SchedulerContext scheduler{ctx, unlock, clock, push_connected, {}, {}, {}};
              // The pass starts the outbox passes beside it and goes on at once.
              scheduler.flush_outbox = [&app, &state] { start_outbox_flushes(app, state); };
              // The context is a local of the task, so it lives exactly as long as this call.
              sync::run_sync_scheduler(scheduler, std::move(stop));
            }));
}

}  // namespace corvane::app
