// AppState: the one record through which commands and handlers reach the shared
// resources. Created once by setup_app, handed to the App, never replaced.
//
// Every member except data_dir is a shared handle that guards its own data; AppState has
// no lock of its own. Background tasks receive copies of the member handles they need,
// never the record itself. Members owned by subsystems that do not exist yet start as
// their empty forms (null handles) and are filled in as those subsystems arrive.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/window_policy.h"
#include "diagnostics/diagnostics_state.h"
#include "storage/db_state.h"

namespace corvane::storage {
class CredentialVault;
}
namespace corvane::runtime {
class OnePermitLock;
class Notifier;
class TaskGroup;
}
namespace corvane::net::http {
class HttpSessionPool;
}
namespace corvane::net::imap {
class ImapSessionPool;
}
namespace corvane::sync {
class PushState;
}
namespace corvane::updater {
class UpdateCache;
struct UpdaterConfig;
}
namespace corvane::pst {
struct PstState;
}

namespace corvane::app {

class AutoLockTimer;
class PushService;

using diagnostics::DiagnosticsState;

struct AppState {
  std::filesystem::path data_dir;
  std::shared_ptr<storage::DbState> db;
  std::shared_ptr<storage::CredentialVault> vault;
  std::shared_ptr<net::http::HttpSessionPool> sessions;
  std::shared_ptr<net::imap::ImapSessionPool> imap_pool;
  std::shared_ptr<runtime::OnePermitLock> vault_sync_lock;
  std::shared_ptr<std::atomic<std::uint64_t>> last_user_activity;
  std::shared_ptr<runtime::Notifier> unlock_notifier;
  // Set by a locked start: the start-up tasks that need the store (the interrupted-move
  // recovery, the legacy clean-up) run once after the first unlock instead.
  std::shared_ptr<std::atomic<bool>> start_tasks_pending;
  std::shared_ptr<updater::UpdateCache> update_cache;
  // The updater's fixed settings (this build's, or a test's).
  std::shared_ptr<const updater::UpdaterConfig> updater_config;
  std::shared_ptr<runtime::OnePermitLock> update_download_lock;
  std::shared_ptr<pst::PstState> pst;  // the open archives and the migration flags
  std::shared_ptr<DiagnosticsState> diagnostics;
  std::shared_ptr<WindowContexts> window_contexts;
  // Which accounts have a live push connection (read by the synchronisation scheduler).
  std::shared_ptr<sync::PushState> push_state;
  // The JMAP push supervisor and its listeners; uses the members above, so it stops
  // before they go. Null when push could not be started.
  std::shared_ptr<PushService> push;
  // Near the end: its thread uses the members above, so it must stop before they go.
  std::shared_ptr<AutoLockTimer> auto_lock_timer;
  // The background work of the state (scheduler, first synchronisations). Declared last,
  // so that it goes first: its tasks are stopped and awaited before the rest is dropped.
  std::shared_ptr<runtime::TaskGroup> background;
};

}  // namespace corvane::app
