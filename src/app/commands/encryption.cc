/*
 * Turns a frontend call about local encryption into a storage job and then brings the rest of the
 * application in line with the result. A call that carries a password moves it into a
 * SecretString, tries vault_sync_lock, runs the job, sends the change event and answers with the
 * new status. The permit is a local of the body, so it covers the job and the steps after it.
 * Enabling also needs keychain entry names, which come from the account rows and from sources
 * registered in a process-wide list. Unlocking has further work afterwards: start tasks held back
 * so far, tray, badge and the frontend's lists.
 */
#include "app/commands/encryption.h"

#include <chrono>
#include <cstdint>
#include <mutex>

#include "accounts/account_store.h"
#include "app/badge.h"
#include "app/encryption.h"
#include "app/setup.h"
#include "app/tray.h"
#include "core/log.h"
#include "core/secret.h"
#include "storage/encryption_status.h"
#include "storage/local_encryption.h"
#include "storage/ui_language.h"
#include "net/http/session_pool.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

// The user's last activity is stamped on the app's clock, which the auto-lock reads too.
std::uint64_t now_seconds(const AppState& state) {
  return runtime::wall_seconds(state.sessions->clock());
}

// Takes the password out of the call's arguments: the text in the argument object is
// wiped as it moves into the SecretString, so no other copy lives while the job runs. A
// missing or non-text value reads as empty (and then fails the policy or the header).
SecretString take_password_arg(CommandContext& ctx, std::string_view key) {
  // A call without writable arguments has nothing that could be wiped, so it takes the same
  // empty-password path as a missing key.
  if (ctx.writable_args == nullptr) return SecretString(std::string_view());
  auto it = ctx.writable_args->find(key);
  if (it == ctx.writable_args->end() || !it->is_string()) return SecretString(std::string_view());
  // get_ref yields the string inside the JSON value itself; get<std::string>() would make a second
  // copy of the password that nothing wipes.
  return SecretString(std::move(it->get_ref<std::string&>()));
}

// Guards the list in sources(); hold it for each access to that list. Being a function-local
// static, it is built on first use, so a registration during static initialisation finds it ready.
std::mutex& sources_mutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::function<std::vector<std::string>()>>& sources() {
  static std::vector<std::function<std::vector<std::string>()>> list;
  return list;
}

// Collects the account ids and then whatever the registered sources return, without removing
// duplicates. If the accounts cannot be read, the list simply lacks their ids and no error reaches
// the caller.
std::vector<std::string> keychain_entry_names(storage::DbState& db) {
  std::vector<std::string> names;
  if (Result<std::vector<accounts::Account>> accounts = accounts::query_accounts(db);
      accounts.ok()) {
    for (const accounts::Account& account : *accounts) names.push_back(account.id);
  }
  // The sources are copied under the mutex and called after it is released. A source that
  // registers another one, or takes a lock of its own, therefore cannot deadlock here.
  std::vector<std::function<std::vector<std::string>()>> copy;
  {
    std::lock_guard lock(sources_mutex());
    copy = sources();
  }
  for (const auto& source : copy) {
    // Names that a source returned before this one failed stay in the list, and the loop goes on
    // with the next source.
    try {
      for (std::string& name : source()) names.push_back(std::move(name));
    } catch (...) {
      spdlog::warn("a keychain entry name source failed");
    }
  }
  return names;
}

ojson status_json(const storage::EncryptionStatus& status) {
  return storage::encryption_status_to_json(status);
}

}  // namespace

Error encryption_busy_error() {
  return Error::localized("Ein Verschlüsselungsvorgang läuft bereits.",
                          "An encryption operation is already in progress.");
}
Error password_change_busy_error() {
  return Error::localized("Ein Passwortwechsel läuft bereits.",
                          "A password change is already in progress.");
}
Error unlock_busy_error() {
  return Error::localized("Entsperrung läuft bereits. Bitte kurz warten.",
                          "Unlock is already in progress. Please wait.");
}

void register_keychain_entry_names(std::function<std::vector<std::string>()> source) {
  std::lock_guard lock(sources_mutex());
  sources().push_back(std::move(source));
}

Result<ojson> get_encryption_status_body(CommandContext& ctx) {
  return status_json(storage::current_encryption_status(*ctx.state.db));
}

Result<ojson> record_user_activity_body(CommandContext& ctx) {
  // Activity reported while the store is locked is dropped, yet the call still succeeds with null.
  // The stamp thus keeps its old value through a locked period until an unlock renews it.
  if (!ctx.state.db->locked.load()) ctx.state.last_user_activity->store(now_seconds(ctx.state));
  return ojson(nullptr);
}

Result<ojson> enable_local_encryption_body(CommandContext& ctx) {
  SecretString password = take_password_arg(ctx, "password");
  AppState& state = ctx.state;
  bool german = storage::is_german_ui(*state.db);
  // An empty optional means another operation holds the lock. The permit must stay a named local:
  // as a temporary it would end with this statement and the job would run unguarded.
  std::optional<runtime::Permit> permit = state.vault_sync_lock->try_acquire();
  if (!permit) return Error::message(encryption_busy_error().text(german));
  // Gathered after the permit is held and before the job starts, so a refused call never runs the
  // sources.
  std::vector<std::string> names = keychain_entry_names(*state.db);
  CV_ASSIGN_OR_RETURN(storage::EncryptionStatus status,
                      storage::enable_encryption_job(password.view(), *state.db, *state.vault,
                                                     names));
  state.last_user_activity->store(now_seconds(state));
  state.unlock_notifier->notify_all();
  emit_encryption_changed(ctx.app, status);
  return status_json(status);
}

// The follow-up steps run only after unlock_job succeeds, because an error returns at once; a
// wrong password therefore leaves the start tasks pending and sends no event.
Result<ojson> unlock_local_encryption_body(CommandContext& ctx) {
  SecretString password = take_password_arg(ctx, "password");
  AppState& state = ctx.state;
  bool german = storage::is_german_ui(*state.db);
  std::optional<runtime::Permit> permit = state.vault_sync_lock->try_acquire();
  if (!permit) return Error::message(unlock_busy_error().text(german));
  CV_ASSIGN_OR_RETURN(storage::UnlockOutcome outcome,
                      storage::unlock_job(password.view(), *state.db, *state.vault));
  if (outcome.language) storage::cache_ui_language(*outcome.language);
  // exchange(false) reads and clears the flag in one atomic step, so the tasks run at the first
  // successful unlock and not again at later ones while the flag stays false.
  if (state.start_tasks_pending && state.start_tasks_pending->exchange(false)) {
    run_store_start_tasks(*state.db);
  }
  refresh_tray(ctx.app);
  refresh_badge(ctx.app, state.db);
  // Without a new stamp the idle time would include the locked period: with the last activity at
  // second 1000 and the unlock at 9000, the auto-lock would see 8000 idle seconds.
  state.last_user_activity->store(now_seconds(state));
  state.unlock_notifier->notify_all();
  emit_encryption_changed(ctx.app, outcome.status);
  ctx.app.emit("accounts:changed", nullptr);
  ctx.app.emit("mail:updated", nullptr);
  return status_json(outcome.status);
}

Result<ojson> lock_local_encryption_body(CommandContext& ctx) {
  // No permit is taken here because lock_vault waits for the lock itself; holding one across this
  // call would make it wait for its own caller.
  CV_ASSIGN_OR_RETURN(storage::EncryptionStatus status, lock_vault(ctx.app, ctx.state));
  return status_json(status);
}

Result<ojson> change_local_encryption_password_body(CommandContext& ctx) {
  SecretString current = take_password_arg(ctx, "currentPassword");
  SecretString next = take_password_arg(ctx, "newPassword");
  AppState& state = ctx.state;
  bool german = storage::is_german_ui(*state.db);
  std::optional<runtime::Permit> permit = state.vault_sync_lock->try_acquire();
  if (!permit) return Error::message(password_change_busy_error().text(german));
  bool fell_locked = false;
  // The result is kept instead of returned on error, since fell_locked has to be dealt with before
  // the error goes out.
  Result<storage::EncryptionStatus> changed = storage::change_password_job(
      current.view(), next.view(), *state.db, *state.vault, &fell_locked);
  if (fell_locked) {
    // The container could not be opened again: the store is locked now, and everything
    // that a lock releases goes too, with its event.
    Result<storage::EncryptionStatus> locked = lock_vault_holding(ctx.app, state);
    // A failure of this clean-up is only logged, so the user still gets the error of the password
    // change itself.
    if (!locked.ok()) spdlog::warn("lock after a failed reopen: {}", locked.error().text());
  }
  if (!changed.ok()) return std::move(changed).error();
  emit_encryption_changed(ctx.app, *changed);
  return status_json(*changed);
}

Result<ojson> disable_local_encryption_body(CommandContext& ctx) {
  SecretString password = take_password_arg(ctx, "currentPassword");
  AppState& state = ctx.state;
  bool german = storage::is_german_ui(*state.db);
  std::optional<runtime::Permit> permit = state.vault_sync_lock->try_acquire();
  if (!permit) return Error::message(encryption_busy_error().text(german));
  // Read before the job, which may change it. Together with the locked flag afterwards it tells a
  // store that fell locked from one that never had encryption on.
  bool was_enabled = state.db->encryption_enabled.load();
  Result<storage::EncryptionStatus> disabled =
      storage::disable_encryption_job(password.view(), *state.db, *state.vault);
  if (!disabled.ok()) {
    // A failure changes the state only by falling locked (the container could not be
    // opened again): then everything a lock releases goes too, with its event.
    if (was_enabled && state.db->locked.load()) {
      // The permit is still held here, so the variant for a caller that already has the lock is
      // needed.
      Result<storage::EncryptionStatus> locked = lock_vault_holding(ctx.app, state);
      if (!locked.ok()) spdlog::warn("lock after a failed reopen: {}", locked.error().text());
    }
    return std::move(disabled).error();
  }
  emit_encryption_changed(ctx.app, *disabled);
  return status_json(*disabled);
}

}  // namespace corvane::app
