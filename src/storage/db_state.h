// The shared database state: the one connection of the process behind the slot mutex,
// the key material of an open encrypted database, and the flags other parts read without
// the mutex.
//
// Access rule for every database user: go through with_connection() (or with_slot() for
// the encryption operations that swap the connection). It takes the slot mutex, refuses
// with kDbLockedText when no connection is open, and runs the work while holding the lock.
// REQUIRES: never hold the slot mutex across network or file work, and never call an
// accessor while already holding it (the mutex is not re-entrant). Frequent fixed texts go
// through the connection's statement cache (Connection::prepare_cached); it lives and dies
// with the connection, so replacing the connection also drops its compiled statements.
//
// Lock order: the vault synchronisation lock, then this slot mutex; the credential
// vault's mutex only after this one is released; never together with the window map.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "core/mutex.h"
#include "core/result.h"
#include "storage/sqlite.h"

namespace corvane::storage {

// Defined with the credential vault: a 32-byte key in locked memory.
class LockedKey;

// German in both UI languages: storage texts exist in German only.
inline constexpr const char* kDbLockedText =
    "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren.";

// File names inside the data directory.
inline constexpr const char* kPlainDbFileName = "corvane-desktop.db";
inline constexpr const char* kContainerFileName = "corvane-desktop.cvvfs";
inline constexpr const char* kLegacyContainerFileName = "corvane-desktop.db.cvenc";
inline constexpr const char* kBlobDirName = "blobs";

Error db_locked_error();

// What a database user meets once the exit has closed the store: the work is refused, but
// not as if the store were locked (nothing is to be unlocked).
inline constexpr const char* kDbClosedText = "database closed: the program is ending";
Error db_closed_error();

// What a writer that drops the lock mid-work notes first and compares when it takes the
// lock again: if either changed, the connection was closed or replaced in between (lock,
// unlock, enable, disable) and the writer must give up.
struct SlotStamp {
  std::uint64_t generation = 0;
  bool encrypted = false;
  friend bool operator==(const SlotStamp&, const SlotStamp&) = default;
};

// The record guarded by the slot mutex.
struct DbSlot {
  // The one connection; empty while locked and while an encryption operation swaps it.
  std::optional<Connection> connection;
  // The data key of the open encrypted database (null otherwise).
  std::shared_ptr<LockedKey> data_key;
  // Main-header values of the open container.
  std::array<std::uint8_t, 32> kdf_salt{};
  std::uint32_t kdf_memory_kib = 0;
  std::uint32_t kdf_iterations = 0;
  std::uint32_t kdf_parallelism = 0;
  // Present exactly while an encrypted connection is open.
  std::optional<std::array<std::uint8_t, 16>> file_id;
  // Raised whenever an encrypted connection is put into or taken out of the slot.
  std::uint64_t generation = 1;
  // Local encryption is on.
  bool encrypted = false;
  // The exit closed the connection; it is not opened again.
  bool closed_at_exit = false;

  // Why the slot holds no connection: closed at exit, else locked.
  Error no_connection_error() const {
    return closed_at_exit ? db_closed_error() : db_locked_error();
  }

  SlotStamp stamp() const { return {generation, encrypted}; }
  bool unchanged_since(const SlotStamp& noted) const { return stamp() == noted; }
};

// The paths DbState keeps; all inside the data directory.
struct DbPaths {
  std::filesystem::path data_dir;
  std::filesystem::path plain_db_path;
  std::filesystem::path container_path;
  std::filesystem::path legacy_container_path;
  std::filesystem::path blob_dir;

  static DbPaths in(const std::filesystem::path& data_dir);
};

class DbState {
 public:
  // A plain start: the connection is in the slot, encryption off, unlocked. The setting
  // copies keep their defaults until the caller copies the stored settings in.
  static std::shared_ptr<DbState> create_plain(DbPaths paths, Connection connection,
                                               std::uint64_t encrypted_blob_bytes);
  // A locked start: empty slot, `encrypted` set, encryption_enabled and locked set,
  // auto-lock 15 minutes, minimize-to-tray and offline off, no blob bytes, blob sweep due.
  static std::shared_ptr<DbState> create_locked(DbPaths paths);

  DbState(const DbState&) = delete;
  DbState& operator=(const DbState&) = delete;

  // Runs f(Connection&) under the slot mutex. Fails with db_locked_error() when the slot
  // holds no connection (db_closed_error() once the exit closed it). f returns a Result<T>
  // or Status; so does this call.
  template <class F>
  auto with_connection(F&& f) -> std::invoke_result_t<F, Connection&> {
    MutexLock lock(slot_mutex_);
    if (!slot_.connection) return slot_.no_connection_error();
    return std::forward<F>(f)(*slot_.connection);
  }

  // with_connection without waiting: nullopt when another thread holds the slot mutex
  // right now. For readers on the main thread that must never wait behind a long
  // database job (the encryption status).
  template <class F>
  auto try_with_connection(F&& f) -> std::optional<std::invoke_result_t<F, Connection&>> {
    if (!slot_mutex_.try_lock()) return std::nullopt;
    MutexLock lock(slot_mutex_, kAdoptLock);
    if (!slot_.connection) return std::invoke_result_t<F, Connection&>(slot_.no_connection_error());
    return std::forward<F>(f)(*slot_.connection);
  }

  // Runs f(DbSlot&) under the slot mutex, whatever the slot holds. For the operations that
  // open, swap or close the connection and for writers that note or re-check the stamp.
  template <class F>
  auto with_slot(F&& f) -> std::invoke_result_t<F, DbSlot&> {
    MutexLock lock(slot_mutex_);
    return std::forward<F>(f)(slot_);
  }

  // The exit's close: drops the connection (closing the database) and marks the slot, so
  // that work still running is refused with db_closed_error().
  void close_for_exit() {
    MutexLock lock(slot_mutex_);
    slot_.connection.reset();
    slot_.closed_at_exit = true;
  }

  const std::filesystem::path data_dir;
  const std::filesystem::path plain_db_path;
  const std::filesystem::path container_path;
  const std::filesystem::path legacy_container_path;
  const std::filesystem::path blob_dir;

  // Read and written without the slot mutex; relaxed order suffices (each is a copy or a
  // status flag, never used to publish other data).
  std::atomic<bool> encryption_enabled{false};
  std::atomic<bool> locked{false};
  std::atomic<std::uint32_t> auto_lock_minutes{15};
  std::atomic<bool> minimize_to_tray{false};
  std::atomic<bool> offline_mode{false};
  // A locked start has not yet looked at the blob folder with the rows at hand: the first
  // unlock removes what a crash left there (storage/blob_sweep.h).
  std::atomic<bool> blob_sweep_due{false};
  // Sum of size_bytes of attachments kept as blob files, for the status while locked.
  std::atomic<std::uint64_t> encrypted_blob_bytes{0};
  // Starts at 1; writers of mail, chat or key data add 1 after each committed change.
  std::atomic<std::uint64_t> change_counter{1};
  // The outbox may hold items to send. True at start; written only by the outbox store
  // while it holds the slot mutex for its statement (so it can never read false after an
  // insert was committed); read without the mutex by the outbox sender.
  std::atomic<bool> outbox_pending{true};

  // The store's one object of type `T` (default-constructible), made on first use and kept
  // as long as the store and every holder of the returned handle: what a subsystem keeps
  // beside the records of this store (the per-account locks of its passes, the times of
  // its last runs). Each store starts without them, so no two stores, and no two tests,
  // share one. Thread-safe; the object guards its own data.
  template <class T>
  std::shared_ptr<T> companion() {
    MutexLock lock(companions_mu_);
    std::shared_ptr<void>& slot = companions_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return std::static_pointer_cast<T>(slot);
  }

 private:
  explicit DbState(DbPaths paths);

  Mutex slot_mutex_;
  DbSlot slot_ GUARDED_BY(slot_mutex_);
  Mutex companions_mu_;
  std::map<std::type_index, std::shared_ptr<void>> companions_ GUARDED_BY(companions_mu_);
};

}  // namespace corvane::storage
