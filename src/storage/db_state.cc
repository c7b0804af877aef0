/*
 * Builds the shared database state for its two starts: with an open plain connection, or with an
 * empty slot and the locked flags set. Both factories fill the slot under its mutex, then set the
 * atomics, and return the pointer last, so no other thread meets a half-set state.
 */
#include "storage/db_state.h"

#include <utility>

namespace corvane::storage {

Error db_locked_error() { return Error::message(kDbLockedText); }
Error db_closed_error() { return Error::message(kDbClosedText); }

DbPaths DbPaths::in(const std::filesystem::path& data_dir) {
  // Filled by position: the order must match the members of DbPaths. All five are paths, so a
  // swapped pair would still compile.
  return DbPaths{data_dir, data_dir / kPlainDbFileName, data_dir / kContainerFileName,
                 data_dir / kLegacyContainerFileName, data_dir / kBlobDirName};
}

DbState::DbState(DbPaths paths)
    : data_dir(std::move(paths.data_dir)),
      plain_db_path(std::move(paths.plain_db_path)),
      container_path(std::move(paths.container_path)),
      legacy_container_path(std::move(paths.legacy_container_path)),
      blob_dir(std::move(paths.blob_dir)) {}

std::shared_ptr<DbState> DbState::create_plain(DbPaths paths, Connection connection,
                                               std::uint64_t encrypted_blob_bytes) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<DbState> state(new DbState(std::move(paths)));
  {
    MutexLock lock(state->slot_mutex_);  // nobody else has the state yet; the rule holds
    state->slot_.connection.emplace(std::move(connection));
    state->slot_.encrypted = false;
  }
  state->encrypted_blob_bytes.store(encrypted_blob_bytes, std::memory_order_relaxed);
  return state;
}

std::shared_ptr<DbState> DbState::create_locked(DbPaths paths) {
  std::shared_ptr<DbState> state(new DbState(std::move(paths)));
  {
    MutexLock lock(state->slot_mutex_);
    // The connection stays empty, so with_connection() returns db_locked_error() until one is put
    // in.
    state->slot_.encrypted = true;
  }
  // Repeats slot_.encrypted for readers that do not take the mutex.
  state->encryption_enabled.store(true, std::memory_order_relaxed);
  state->locked.store(true, std::memory_order_relaxed);
  state->auto_lock_minutes.store(15, std::memory_order_relaxed);
  state->minimize_to_tray.store(false, std::memory_order_relaxed);
  state->offline_mode.store(false, std::memory_order_relaxed);
  state->encrypted_blob_bytes.store(0, std::memory_order_relaxed);
  state->blob_sweep_due.store(true, std::memory_order_relaxed);
  return state;
}

}  // namespace corvane::storage
