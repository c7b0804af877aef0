// The application side of the updater: the background update checks started by setup,
// and the wind-down and exit around an installation.
#pragma once

#include "app/app.h"
#include "runtime/clock.h"
#include "updater/install.h"

namespace corvane::app {

// How long after an installation's result the program asks to exit.
inline constexpr std::chrono::milliseconds kExitAfterInstall{200};

// Starts the update check loop in the state's background group, on `clock`.
void start_update_checks(App& app, AppState& state, runtime::Clock& clock);

// The hooks of an installation: the wind-down (secondary windows, server sessions, the
// database and the vault), the complete lock procedure after a failure, and the opener.
updater::InstallHooks install_hooks(App& app, AppState& state);

// Asks the shell to exit with code 0 after kExitAfterInstall, from a task of its own.
void exit_after_install(App& app);

}  // namespace corvane::app
