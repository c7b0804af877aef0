// Guards of the data directory as a whole: the lock that keeps a second process off it,
// the refusal of files planted as symbolic links, and owner-only modes on whatever holds
// secrets or mail.
//
// Thread-safety: the free functions are stateless. A DataDirLock belongs to one process;
// its lock goes with the descriptor (closed by the destructor or at process end).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace corvane::storage {

// The lock file inside the data directory.
inline constexpr const char* kLockFileName = "corvane-desktop.lock";

// An exclusive flock on the data directory's lock file. Only one process at a time holds
// it, and the store and the vault are opened only by that process: two of them would
// overwrite each other's vault file and race for new keys.
class DataDirLock {
 public:
  // Takes the lock without waiting. std::nullopt when another process holds it; an error
  // when the lock file cannot be opened (a symbolic link under its name is refused).
  // The data directory must exist.
  [[nodiscard]] static Result<std::optional<DataDirLock>> try_acquire(
      const std::filesystem::path& data_dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

  // Replaces the lock file's content with `note` and a line break: how a later launch
  // finds this process (the hand-over socket's path). Errors are the system's.
  [[nodiscard]] Status publish(std::string_view note);

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The note published by the lock's holder: the lock file's first line, or std::nullopt
// while it holds no complete line (not written yet, or no lock file).
std::optional<std::string> read_lock_note(const std::filesystem::path& data_dir);

// Refuses, before anything is opened, a data directory where one of the store's or the
// vault's files is a symbolic link: the database with its "-wal", "-shm" and "-journal"
// companions, both containers, the header backup, "vault.enc.json" and ".vault.key".
// The error names the file.
[[nodiscard]] Status refuse_linked_store_files(const std::filesystem::path& data_dir);

// Sets those files (when present and not links) to 0600, "blobs" and every folder below
// it to 0700 and its files to 0600, and "crash-reports" to 0700: files restored from a
// backup with lax modes are owner-only again. Links are skipped, never followed; errors
// are skipped.
void tighten_data_dir_modes(const std::filesystem::path& data_dir);

}  // namespace corvane::storage
