#include "storage/wal_coalescing_vfs.h"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/sqlite.h"
#include "storage/vfs_forwarding.h"

namespace corvane::storage {

namespace {

constexpr int kFrameHeaderBytes = 24;  // a log frame's header, written on its own

struct LogState;

// Shared by a database file and its log. One mutex for both guards the log's buffer and
// the link, so the database file can write the log's buffer out without an order of locks.
struct WalLink {
  std::mutex mutex;
  LogState* log = nullptr;  // the open log of this database file, if any
};

struct FileState {
  sqlite3_file* under = nullptr;
  std::shared_ptr<WalLink> link;  // main database files and their logs only
};

// The buffer of a log: bytes of contiguous writes starting at `offset`.
struct LogState {
  FileState* file = nullptr;
  bool coalesce = false;
  std::vector<unsigned char> bytes;
  sqlite3_int64 offset = 0;
  // The end of the last write, buffered or not: a write there continues the sequence.
  sqlite3_int64 next_offset = -1;
  // The header of a commit frame is buffered: its page is the last write of the commit.
  bool commit_pending = false;
  // A failed write-out that the call which made it could not report.
  int deferred_rc = SQLITE_OK;
};

struct ShimFile {
  sqlite3_file base;
  FileState* state;
  LogState* log;  // null unless this is a write-ahead log
};

// The default VFS's file sits right behind ours in the block SQLite allocates.
constexpr int kUnderOffset = static_cast<int>((sizeof(ShimFile) + 15) / 16 * 16);

ShimFile* shim(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file); }
sqlite3_file* under(sqlite3_file* file) { return shim(file)->state->under; }
const sqlite3_io_methods* under_methods(sqlite3_file* file) { return under(file)->pMethods; }
sqlite3_vfs* base_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Writes the buffer out. On failure its bytes are gone: the caller reports the error, and
// no later write continues the lost sequence. REQUIRES: the link's mutex is held.
int write_out(LogState& log) {
  log.commit_pending = false;
  if (log.bytes.empty()) return SQLITE_OK;
  sqlite3_file* u = log.file->under;
  const int rc = u->pMethods->xWrite(u, log.bytes.data(), static_cast<int>(log.bytes.size()),
                                     log.offset);
  log.bytes.clear();
  if (rc != SQLITE_OK) log.next_offset = -1;
  return rc;
}

// For calls on the log that return a code: an earlier failure no call could report first,
// then the buffer written out. REQUIRES: the link's mutex is held.
int settle(LogState& log) {
  if (log.deferred_rc != SQLITE_OK) {
    const int rc = log.deferred_rc;
    log.deferred_rc = write_out(log);  // a new failure waits for the next call
    return rc;
  }
  return write_out(log);
}

// For calls on the database file that cannot report an error of the log.
void write_out_linked(sqlite3_file* db) {
  const std::shared_ptr<WalLink>& link = shim(db)->state->link;
  if (!link) return;
  std::lock_guard lock(link->mutex);
  if (link->log == nullptr) return;
  const int rc = write_out(*link->log);
  if (rc != SQLITE_OK && link->log->deferred_rc == SQLITE_OK) link->log->deferred_rc = rc;
}

// A log's lock: the link's, or none when the log is passed straight through.
std::unique_lock<std::mutex> lock_log(sqlite3_file* file) {
  ShimFile* f = shim(file);
  if (f->log == nullptr || !f->log->coalesce) return {};
  return std::unique_lock(f->state->link->mutex);
}

bool buffered(sqlite3_file* file) { return shim(file)->log != nullptr && shim(file)->log->coalesce; }

// ---- io methods

int shim_close(sqlite3_file* file) {
  ShimFile* f = shim(file);
  int rc = SQLITE_OK;
  if (f->log != nullptr && f->log->coalesce) {
    // The last frames of a log must reach the kernel before the file is gone.
    std::lock_guard lock(f->state->link->mutex);
    rc = settle(*f->log);
    if (f->state->link->log == f->log) f->state->link->log = nullptr;
  } else if (f->log == nullptr) {
    // SQLite closes a log before its database file; should it not, the log's frames are
    // written out all the same.
    write_out_linked(file);
  }
  sqlite3_file* u = under(file);
  const int closed = u->pMethods != nullptr ? u->pMethods->xClose(u) : SQLITE_OK;
  delete f->log;
  delete f->state;
  f->log = nullptr;
  f->state = nullptr;
  f->base.pMethods = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int shim_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  auto lock = lock_log(file);
  if (buffered(file)) {
    // Reads of the log are of frames written before (a spilled page read back, recovery,
    // a checkpoint): they must find them in the file.
    if (int rc = settle(*shim(file)->log); rc != SQLITE_OK) return rc;
  }
  return under_methods(file)->xRead(under(file), out, amount, offset);
}

bool is_commit_frame_header(const void* data, int amount) {
  if (amount != kFrameHeaderBytes) return false;
  const auto* b = static_cast<const unsigned char*>(data);
  // Bytes 4..7: the database size after the commit, zero for the frames before it.
  return (b[4] | b[5] | b[6] | b[7]) != 0;
}

int shim_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  auto lock = lock_log(file);
  if (!buffered(file)) return under_methods(file)->xWrite(under(file), data, amount, offset);
  LogState& log = *shim(file)->log;
  if (log.deferred_rc != SQLITE_OK) return settle(log);

  const bool in_sequence = offset == log.next_offset;
  const bool commit_header = is_commit_frame_header(data, amount);
  if (!log.bytes.empty()) {
    const bool continues = offset == log.offset + static_cast<sqlite3_int64>(log.bytes.size());
    const bool fits = log.bytes.size() + static_cast<std::size_t>(amount) <=
                      static_cast<std::size_t>(kWalCoalescingBufferBytes);
    // Writes reach the kernel in the order SQLite made them; a rewritten frame must not be
    // overtaken by its older bytes.
    if (!continues || !fits) {
      if (int rc = write_out(log); rc != SQLITE_OK) return rc;
    }
  }
  // A write as large as the buffer gains nothing from it. A commit frame header out of
  // sequence is a checksum rewrite at the end of a commit: no page follows it, so it is
  // written at once, where its error can still fail the commit.
  if (amount >= kWalCoalescingBufferBytes || (commit_header && !in_sequence)) {
    const int rc = under_methods(file)->xWrite(under(file), data, amount, offset);
    log.next_offset = rc == SQLITE_OK ? offset + amount : -1;
    return rc;
  }
  if (log.bytes.empty()) {
    log.offset = offset;
    log.bytes.reserve(kWalCoalescingBufferBytes);
  }
  const auto* b = static_cast<const unsigned char*>(data);
  log.bytes.insert(log.bytes.end(), b, b + amount);
  log.next_offset = offset + amount;
  if (commit_header) {
    log.commit_pending = true;
    return SQLITE_OK;
  }
  // The page of a commit frame ends the commit's frames. In synchronous = NORMAL no sync
  // follows, and SQLite publishes the commit next (the wal-index header, behind the
  // database file's barrier), which cannot report an error: so the commit's frames go to
  // the kernel here, where a failure still fails the commit before anyone can see it.
  if (log.commit_pending) return write_out(log);
  return SQLITE_OK;
}

int shim_truncate(sqlite3_file* file, sqlite3_int64 size) {
  auto lock = lock_log(file);
  // Buffered frames past the new end must not come back after the truncation.
  if (buffered(file)) {
    if (int rc = settle(*shim(file)->log); rc != SQLITE_OK) return rc;
  }
  return under_methods(file)->xTruncate(under(file), size);
}

int shim_sync(sqlite3_file* file, int flags) {
  auto lock = lock_log(file);
  // A sync makes durable what was written before it, so that must be in the kernel.
  if (buffered(file)) {
    if (int rc = settle(*shim(file)->log); rc != SQLITE_OK) return rc;
  }
  return under_methods(file)->xSync(under(file), flags);
}

int shim_file_size(sqlite3_file* file, sqlite3_int64* size) {
  auto lock = lock_log(file);
  // SQLite sizes the log for recovery and for its size limit: buffered frames count.
  if (buffered(file)) {
    if (int rc = settle(*shim(file)->log); rc != SQLITE_OK) return rc;
  }
  return under_methods(file)->xFileSize(under(file), size);
}

int shim_lock(sqlite3_file* file, int level) { return under_methods(file)->xLock(under(file), level); }

int shim_unlock(sqlite3_file* file, int level) {
  // Leaving a lock on the database file ends what this connection did under it.
  write_out_linked(file);
  return under_methods(file)->xUnlock(under(file), level);
}

int shim_check_reserved_lock(sqlite3_file* file, int* out) {
  return under_methods(file)->xCheckReservedLock(under(file), out);
}

int shim_file_control(sqlite3_file* file, int op, void* arg) {
  auto lock = lock_log(file);
  if (buffered(file)) {
    // Whatever the control asks of the log (a size hint, its state) must see all of it.
    // SQLite ignores the code of hints, so a failure is also kept for the next call.
    LogState& log = *shim(file)->log;
    if (int rc = settle(log); rc != SQLITE_OK) {
      log.deferred_rc = rc;
      return rc;
    }
  }
  return under_methods(file)->xFileControl(under(file), op, arg);
}

int shim_sector_size(sqlite3_file* file) { return under_methods(file)->xSectorSize(under(file)); }

int shim_device_characteristics(sqlite3_file* file) {
  return under_methods(file)->xDeviceCharacteristics(under(file));
}

int shim_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  return under_methods(file)->xShmMap(under(file), region, size, extend, out);
}

int shim_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  // Releasing the log's write lock lets another writer append at the end of the log, and
  // a reader's lock follows a commit it may read: frames still held here would be
  // overtaken, or missing. (Before every wal-index lock change, so none is missed.)
  write_out_linked(file);
  return under_methods(file)->xShmLock(under(file), offset, n, flags);
}

void shim_shm_barrier(sqlite3_file* file) {
  // SQLite publishes a commit by writing the wal-index header between two barriers on the
  // database file; in synchronous = NORMAL nothing else marks the moment. The frames of
  // the commit are in the kernel by now (see shim_write); anything still held goes first.
  write_out_linked(file);
  under_methods(file)->xShmBarrier(under(file));
}

int shim_shm_unmap(sqlite3_file* file, int delete_flag) {
  // The wal-index goes (the log is being closed or given up): nothing stays behind.
  write_out_linked(file);
  return under_methods(file)->xShmUnmap(under(file), delete_flag);
}

int shim_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return under_methods(file)->xFetch(under(file), offset, amount, out);
}

int shim_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return under_methods(file)->xUnfetch(under(file), offset, page);
}

// One table per version of the default VFS's file methods, with or without a wal-index
// (SQLite offers the write-ahead log only when xShmMap is there, so ours must be absent
// where the one underneath is).
sqlite3_io_methods make_methods(int version, bool shm) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = shim_close;
  m.xRead = shim_read;
  m.xWrite = shim_write;
  m.xTruncate = shim_truncate;
  m.xSync = shim_sync;
  m.xFileSize = shim_file_size;
  m.xLock = shim_lock;
  m.xUnlock = shim_unlock;
  m.xCheckReservedLock = shim_check_reserved_lock;
  m.xFileControl = shim_file_control;
  m.xSectorSize = shim_sector_size;
  m.xDeviceCharacteristics = shim_device_characteristics;
  if (version >= 2 && shm) {
    m.xShmMap = shim_shm_map;
    m.xShmLock = shim_shm_lock;
    m.xShmBarrier = shim_shm_barrier;
    m.xShmUnmap = shim_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = shim_fetch;
    m.xUnfetch = shim_unfetch;
  }
  return m;
}

const std::array<sqlite3_io_methods, 6>& method_tables() {
  static const std::array<sqlite3_io_methods, 6> tables{
      make_methods(1, false), make_methods(1, true),  make_methods(2, false),
      make_methods(2, true),  make_methods(3, false), make_methods(3, true)};
  return tables;
}

const sqlite3_io_methods* methods_for(const sqlite3_io_methods* base) {
  const int version = base->iVersion < 1 ? 1 : (base->iVersion > 3 ? 3 : base->iVersion);
  const bool shm = version >= 2 && base->xShmMap != nullptr;
  return &method_tables()[static_cast<std::size_t>((version - 1) * 2 + (shm ? 1 : 0))];
}

bool is_ours(const sqlite3_file* file) {
  const auto& tables = method_tables();
  return file != nullptr && file->pMethods >= tables.data() &&
         file->pMethods < tables.data() + tables.size();
}

// ---- vfs methods

int shim_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = base_vfs(vfs);
  ShimFile* f = shim(file);
  f->base.pMethods = nullptr;
  f->state = nullptr;
  f->log = nullptr;
  auto* u = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kUnderOffset);
  std::memset(u, 0, static_cast<std::size_t>(base->szOsFile));
  int rc = base->xOpen(base, name, u, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The default VFS may leave methods set on failure; its contract is to be closed then.
    if (u->pMethods != nullptr) u->pMethods->xClose(u);
    return rc;
  }
  if (u->pMethods == nullptr) return SQLITE_OK;  // nothing open, nothing to wrap

  auto state = std::make_unique<FileState>();
  state->under = u;
  std::unique_ptr<LogState> log;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    state->link = std::make_shared<WalLink>();
  } else if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    log = std::make_unique<LogState>();
    log->file = state.get();
    sqlite3_file* db = sqlite3_database_file_object(name);
    // Buffered only where the database file can write the buffer out before a commit is
    // published, and on devices where SQLite writes whole frames (see the header).
    const bool powersafe =
        (u->pMethods->xDeviceCharacteristics(u) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) != 0;
    if (is_ours(db) && shim(db)->state != nullptr && shim(db)->state->link && powersafe) {
      state->link = shim(db)->state->link;
      log->coalesce = true;
      std::lock_guard lock(state->link->mutex);
      state->link->log = log.get();
    }
  }
  f->state = state.release();
  f->log = log.release();
  f->base.pMethods = methods_for(u->pMethods);
  return SQLITE_OK;
}

int shim_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return base_vfs(vfs)->xDelete(base_vfs(vfs), name, sync_dir);
}
int shim_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return base_vfs(vfs)->xAccess(base_vfs(vfs), name, flags, out);
}
int shim_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return base_vfs(vfs)->xFullPathname(base_vfs(vfs), name, size, out);
}
Status register_over(const char* name, sqlite3_vfs* base, bool make_default) {
  if (base == nullptr) return Error::message("SQLite default OS VFS not found");
  // Registered VFSes live as long as the process.
  auto* vfs = new sqlite3_vfs{};
  vfs->iVersion = 2;
  vfs->szOsFile = kUnderOffset + base->szOsFile;
  vfs->mxPathname = base->mxPathname;
  vfs->zName = name;
  vfs->pAppData = base;
  vfs->xOpen = shim_open;
  vfs->xDelete = shim_delete;
  vfs->xAccess = shim_access;
  vfs->xFullPathname = shim_full_pathname;
  forward_process_methods(*vfs);
  if (const int rc = sqlite3_vfs_register(vfs, make_default ? 1 : 0); rc != SQLITE_OK) {
    delete vfs;
    return Error::message("sqlite3_vfs_register failed with code " + std::to_string(rc));
  }
  return ok_status();
}

}  // namespace

Status ensure_wal_coalescing_vfs_registered() {
  static const Status* outcome = [] {
    // Before the lookup below initializes SQLite.
    ensure_sqlite_configured();
    return new Status(register_over(kWalCoalescingVfsName, sqlite3_vfs_find(nullptr), false));
  }();
  return *outcome;
}

Status register_wal_coalescing_vfs_for_testing(const char* name, sqlite3_vfs* base) {
  ensure_sqlite_configured();
  return register_over(name, base, false);
}

}  // namespace corvane::storage
