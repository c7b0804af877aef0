// A FileSystem for tests that remembers what a crash would lose and can make calls fail.
//
// It passes every call to a base file system and records, since the last sync:
//   - for each file written or truncated, its content at its last File::sync();
//   - each file creation, rename and removal not yet followed by sync_dir() of the
//     directory it happened in (for a rename: the target's directory).
// drop_unsynced_data() then does what a power cut would: every file gets back its last
// synced content, and the unsynced creations, renames and removals are undone, newest
// first. Directory creation and chmod count as durable at once.
//
// Thread-safe (one lock around everything, which also serialises the base calls).
// Files opened before drop_unsynced_data() fail every later call with EBADF, like the
// descriptors of a process that did not survive the crash.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/mutex.h"
#include "platform/file_system.h"

namespace corvane::platform {

class FaultInjectingFileSystem final : public FileSystem {
 public:
  // `base` must outlive this object.
  explicit FaultInjectingFileSystem(FileSystem& base);
  ~FaultInjectingFileSystem() override;

  enum class Op { kWrite, kSync, kSyncDir, kRename };

  // The n-th call of `op` from now on (1 = the next one) fails with `error` and changes
  // nothing. Replaces an earlier fault of the same op.
  void fail_nth(Op op, int n, Error error = os_error(5 /* EIO */));
  // Every call of `op` fails until clear_faults().
  void fail_always(Op op, Error error = os_error(5 /* EIO */));
  void clear_faults();

  // Simulates a crash (see above). Errors of the base file system are returned.
  [[nodiscard]] Status drop_unsynced_data();
  // Files with unsynced content plus unsynced directory changes (for tests).
  std::size_t unsynced_count() const;
  // How many calls of `op` were made so far, failed ones included (truncate counts as a
  // write), so that a test can fail each one of an operation in turn.
  int call_count(Op op) const;

  Result<std::unique_ptr<File>> open(const Path& path, const OpenOptions& options) override;
  Status sync_dir(const Path& dir) override;
  Status rename(const Path& from, const Path& to) override;
  Status remove(const Path& path) override;
  Result<bool> exists(const Path& path) override;
  Result<std::uint64_t> file_size(const Path& path) override;
  Status truncate(const Path& path, std::uint64_t size) override;
  Status create_dir(const Path& path, mode_t mode) override;
  Status chmod(const Path& path, mode_t mode) override;
  Result<std::vector<std::string>> list_dir(const Path& dir) override;

 private:
  class FaultFile;
  friend class FaultFile;

  struct Fault {
    int countdown = 0;  // 0: none
    bool always = false;
    std::optional<Error> error;
    int calls = 0;
  };
  struct DirOp {
    enum Kind { kCreate, kRename, kRemove } kind;
    Path dir;                      // the directory whose sync makes it durable
    Path path;                     // created/removed file, or the rename target
    Path from;                     // rename source
    std::optional<Bytes> content;  // removed file, or the file the rename replaced
  };

  static Path normal(const Path& p);
  std::optional<Error> take_fault_locked(Op op) REQUIRES(mu_);
  // Remembers the durable content of `path` before its first unsynced change.
  Status track_locked(const Path& path) REQUIRES(mu_);
  Result<Bytes> durable_content_locked(const Path& path) REQUIRES(mu_);

  FileSystem& base_;
  mutable Mutex mu_;
  std::array<Fault, 4> faults_ GUARDED_BY(mu_);
  std::map<Path, Bytes> synced_content_ GUARDED_BY(mu_);  // files changed since sync
  std::vector<DirOp> dir_ops_ GUARDED_BY(mu_);  // oldest first
  std::set<FaultFile*> open_files_ GUARDED_BY(mu_);
  std::uint64_t epoch_ GUARDED_BY(mu_) = 0;  // bumped by each crash
};

}  // namespace corvane::platform
