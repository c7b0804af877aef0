// The first synchronisation of a newly added account, run in the background, and the
// synchronisation context that the app's callers build from its state.
#pragma once

#include <stop_token>
#include <string>

#include "app/app.h"
#include "mail/write_back.h"
#include "runtime/desktop_services.h"
#include "sync/account_sync.h"

namespace corvane::app {

// The mail commands' services over the app's shared state: the app as the desktop and as
// the spawner of detached tasks, the pool's clock, and the state's background stop.
mail::MailServices app_mail_services(App& app, AppState& state);

// The context of run_account_sync over the app's shared state, with the app as the
// desktop. The state must outlive every run made with it.
sync::AccountSyncContext account_sync_context(App& app, AppState& state);

// Synchronises the account once, telling the start of each IMAP folder as a further
// "syncing" event (AccountSyncContext::report_folders), and drops the outcome (a failure
// shows up in the "sync:progress" error phase and the account's last error, and is
// retried by the next scheduled pass), then emits "mail:updated" and "chat:updated" with
// null payloads.
// Blocks; reports nothing to its caller and does not touch the badge.
void run_first_sync(const sync::AccountSyncContext& ctx, const std::string& account_id,
                    std::stop_token stop = {});

// Starts run_first_sync as a task of the state's background group and returns at once;
// the task is stopped and awaited when the state goes.
void start_first_sync(App& app, AppState& state, std::string account_id);

}  // namespace corvane::app
