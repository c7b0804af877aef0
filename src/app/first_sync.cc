#include "app/first_sync.h"

#include <utility>

#include "sync/account_sync.h"

namespace corvane::app {

void run_first_sync(runtime::DesktopServices& desktop,
                    const std::shared_ptr<storage::DbState>& db,
                    const std::shared_ptr<storage::CredentialVault>& vault,
                    const std::shared_ptr<server_api::HttpSessionPool>& sessions,
                    const std::string& account_id) {
  // The outcome is dropped on purpose: the interface reloads on the events either way.
  (void)sync::run_account_sync(*db, *vault, *sessions, account_id);
  desktop.emit("mail:updated", nullptr);
  desktop.emit("chat:updated", nullptr);
}

void start_first_sync(App& app, std::shared_ptr<storage::DbState> db,
                      std::shared_ptr<storage::CredentialVault> vault,
                      std::shared_ptr<server_api::HttpSessionPool> sessions,
                      std::string account_id) {
  runtime::DesktopServices& desktop = app;
  app.spawn("first-sync", [&desktop, db = std::move(db), vault = std::move(vault),
                           sessions = std::move(sessions), id = std::move(account_id)]() {
    run_first_sync(desktop, db, vault, sessions, id);
  });
}

}  // namespace corvane::app
