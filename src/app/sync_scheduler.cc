#include "app/sync_scheduler.h"

#include <memory>
#include <tuple>
#include <utility>

#include "app/first_sync.h"
#include "runtime/sync.h"
#include "runtime/task_group.h"
#include "sync/scheduler.h"

namespace corvane::app {

void start_sync_scheduler(App& app, AppState& state, runtime::Clock& clock) {
  // The task keeps its own handles to the shared state it uses.
  auto keep = std::make_shared<std::tuple<std::shared_ptr<storage::DbState>,
                                          std::shared_ptr<storage::CredentialVault>,
                                          std::shared_ptr<server_api::HttpSessionPool>,
                                          std::shared_ptr<runtime::Notifier>>>(
      state.db, state.vault, state.sessions, state.unlock_notifier);
  sync::AccountSyncContext ctx = account_sync_context(app, state);
  runtime::Notifier& unlock = *state.unlock_notifier;
  app.spawn("sync-scheduler",
            state.background->wrap([ctx, keep, &unlock, &clock](std::stop_token stop) {
              // No push listener exists yet, so every account is polled on every pass.
              sync::SchedulerContext scheduler{ctx, unlock, clock, {}, {}, {}, {}};
              sync::run_sync_scheduler(scheduler, std::move(stop));
            }));
}

}  // namespace corvane::app
