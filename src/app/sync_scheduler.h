// The synchronisation scheduler as a background task of the app: started once by setup,
// stopped with the state's background group (at exit, or when the state goes).
#pragma once

#include "app/app.h"
#include "runtime/clock.h"

namespace corvane::app {

// Starts run_sync_scheduler in the state's background group with the app as its desktop,
// the state's database, vault, session pool and unlock notifier, and `clock` (which must
// outlive the state). Returns at once.
void start_sync_scheduler(App& app, AppState& state, runtime::Clock& clock);

// Starts the outbox passes of the accounts with waiting items in the state's background
// group (send::start_outbox_flushes) and returns at once; what follows every
// synchronisation command and every scheduled pass.
void start_outbox_flushes(App& app, AppState& state);

}  // namespace corvane::app
