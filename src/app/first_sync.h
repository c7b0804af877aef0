// The first synchronisation of a newly added account, run in the background.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "sync/server_api/session_pool.h"

namespace corvane::app {

// Synchronises the account once and drops the outcome (a failure shows up in the
// account's last error and is retried by the next scheduled pass), then emits
// "mail:updated" and "chat:updated" with null payloads. Blocks; reports nothing to its
// caller and does not touch the badge. `desktop` must outlive the call.
void run_first_sync(runtime::DesktopServices& desktop,
                    const std::shared_ptr<storage::DbState>& db,
                    const std::shared_ptr<storage::CredentialVault>& vault,
                    const std::shared_ptr<server_api::HttpSessionPool>& sessions,
                    const std::string& account_id);

// Starts run_first_sync as a detached task of the app, with the app as its desktop, and
// returns at once. The task holds its own handles to the shared state.
void start_first_sync(App& app, std::shared_ptr<storage::DbState> db,
                      std::shared_ptr<storage::CredentialVault> vault,
                      std::shared_ptr<server_api::HttpSessionPool> sessions,
                      std::string account_id);

}  // namespace corvane::app
