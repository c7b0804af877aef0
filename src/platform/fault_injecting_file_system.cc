/*
 * Wraps a base file system so that a test can make calls fail and roll unsynced changes back.
 * Changes go straight to the base; what a crash must restore is kept aside in synced_content_ (old
 * bytes by current path) and dir_ops_ (a log of name changes). Open files share these records and
 * the fault counters through a pointer to the file system, under its one lock. Mutating calls keep
 * an order: consume a fault, save the old state, change the base, then log or forget, so a failed
 * call leaves no false record.
 */
#include "platform/fault_injecting_file_system.h"

#include <cerrno>

namespace corvane::platform {

// An open handle that reports its changes to the file system which made it. The destructor locks
// and uses that file system, so a handle must be destroyed before it, and not while mu_ is held.
class FaultInjectingFileSystem::FaultFile final : public File {
 public:
  FaultFile(FaultInjectingFileSystem* fs, std::unique_ptr<File> base, Path path,
            std::uint64_t epoch) REQUIRES(fs->mu_)
      : path_(std::move(path)), fs_(fs), base_(std::move(base)), epoch_(epoch) {
    // Registration lets rename, remove and a simulated crash update path_ in handles that are
    // already open.
    fs->open_files_.insert(this);
  }
  ~FaultFile() override {
    MutexLock lock(fs_->mu_);
    fs_->open_files_.erase(this);
  }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    MutexLock lock(fs_->mu_);
    CV_RETURN_IF_ERROR(alive_locked());
    return base_->read_at(offset, out);
  }

  Status write_at(std::uint64_t offset, ByteSpan data) override {
    MutexLock lock(fs_->mu_);
    CV_RETURN_IF_ERROR(alive_locked());
    // The fault comes before tracking and the base call, so an injected failure leaves both file
    // and records unchanged.
    if (auto fault = fs_->take_fault_locked(Op::kWrite)) return *fault;
    // The snapshot is read from the base by path, so it must be taken before the new bytes land
    // there.
    if (!path_.empty()) CV_RETURN_IF_ERROR(fs_->track_locked(path_));
    return base_->write_at(offset, data);
  }

  Status sync() override {
    MutexLock lock(fs_->mu_);
    CV_RETURN_IF_ERROR(alive_locked());
    if (auto fault = fs_->take_fault_locked(Op::kSync)) return *fault;
    CV_RETURN_IF_ERROR(base_->sync());
    // Without an entry, the base's present content counts as durable. A failed sync returns
    // earlier and keeps the old snapshot.
    if (!path_.empty()) fs_->synced_content_.erase(path_);
    return ok_status();
  }

  // Gives no durability: the snapshot stays, so a crash still undoes the written data.
  void start_writeback() override {
    MutexLock lock(fs_->mu_);
    if (alive_locked().ok()) base_->start_writeback();
  }

  Status set_mode(mode_t mode) override {
    MutexLock lock(fs_->mu_);
    CV_RETURN_IF_ERROR(alive_locked());
    return base_->set_mode(mode);
  }

  Result<std::uint64_t> size() override {
    MutexLock lock(fs_->mu_);
    CV_RETURN_IF_ERROR(alive_locked());
    return base_->size();
  }

  Status truncate(std::uint64_t size) override {
    MutexLock lock(fs_->mu_);
    CV_RETURN_IF_ERROR(alive_locked());
    if (auto fault = fs_->take_fault_locked(Op::kWrite)) return *fault;
    if (!path_.empty()) CV_RETURN_IF_ERROR(fs_->track_locked(path_));
    return base_->truncate(size);
  }

  Status close() override {
    MutexLock lock(fs_->mu_);
    return base_->close();
  }

  // Where the file lives now: renames move it, a rename over it or a removal orphans it
  // (empty path: its changes no longer reach any name, so they are not tracked). Guarded
  // by fs_->mu_, which the file system's own functions hold as their mu_; the analysis
  // cannot see that the two are one lock, so the rule stays a comment.
  Path path_;

 private:
  // A handle is alive while its epoch is the file system's; one crash raises the latter and
  // invalidates all earlier handles at once.
  Status alive_locked() const REQUIRES(fs_->mu_) {
    if (epoch_ != fs_->epoch_) return os_error(EBADF);
    return ok_status();
  }

  FaultInjectingFileSystem* fs_;
  std::unique_ptr<File> base_;
  std::uint64_t epoch_;
};

FaultInjectingFileSystem::FaultInjectingFileSystem(FileSystem& base) : base_(base) {}

FaultInjectingFileSystem::~FaultInjectingFileSystem() = default;

// Gives different spellings of a path one map key, e.g. "/d/x/../f" becomes "/d/f". It works on
// the text alone and does not resolve links.
FileSystem::Path FaultInjectingFileSystem::normal(const Path& p) {
  return std::filesystem::absolute(p).lexically_normal();
}

void FaultInjectingFileSystem::fail_nth(Op op, int n, Error error) {
  MutexLock lock(mu_);
  Fault& f = faults_[static_cast<std::size_t>(op)];
  // The call count is carried over, so arming or clearing a fault does not restart call_count().
  f = Fault{n, false, std::move(error), f.calls};
}

void FaultInjectingFileSystem::fail_always(Op op, Error error) {
  MutexLock lock(mu_);
  Fault& f = faults_[static_cast<std::size_t>(op)];
  f = Fault{0, true, std::move(error), f.calls};
}

void FaultInjectingFileSystem::clear_faults() {
  MutexLock lock(mu_);
  for (Fault& f : faults_) f = Fault{0, false, std::nullopt, f.calls};
}

int FaultInjectingFileSystem::call_count(Op op) const {
  MutexLock lock(mu_);
  return faults_[static_cast<std::size_t>(op)].calls;
}

std::optional<Error> FaultInjectingFileSystem::take_fault_locked(Op op) {
  Fault& f = faults_[static_cast<std::size_t>(op)];
  // Counted before the decision, so injected failures are included.
  ++f.calls;
  if (f.always) return f.error;
  // With n = 3 the countdown goes 2, 1, 0 and the third call fails; at 0 the first test stops
  // further decrements, so later calls pass.
  if (f.countdown > 0 && --f.countdown == 0) return f.error;
  return std::nullopt;
}

Result<Bytes> FaultInjectingFileSystem::durable_content_locked(const Path& path) {
  auto it = synced_content_.find(path);
  if (it != synced_content_.end()) return it->second;
  return base_.read_file(path);
}

// Only the first change after a sync takes a snapshot; a later one would save bytes that were
// never synced.
Status FaultInjectingFileSystem::track_locked(const Path& path) {
  if (synced_content_.contains(path)) return ok_status();
  CV_ASSIGN_OR_RETURN(Bytes content, base_.read_file(path));
  synced_content_.emplace(path, std::move(content));
  return ok_status();
}

// A newly created file counts twice, once for its content and once for its directory entry.
std::size_t FaultInjectingFileSystem::unsynced_count() const {
  MutexLock lock(mu_);
  return synced_content_.size() + dir_ops_.size();
}

Result<std::unique_ptr<File>> FaultInjectingFileSystem::open(const Path& raw,
                                                             const OpenOptions& options) {
  Path path = normal(raw);
  MutexLock lock(mu_);
  // Asked before opening, because afterwards a created file looks like an existing one.
  CV_ASSIGN_OR_RETURN(bool existed, base_.exists(path));
  // The base empties the file during open, so its old bytes must be saved first.
  if (existed && options.write && options.truncate) CV_RETURN_IF_ERROR(track_locked(path));
  CV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, base_.open(path, options));
  if (!existed) {
    dir_ops_.push_back(DirOp{DirOp::kCreate, path.parent_path(), path, {}, std::nullopt});
    // A new file's durable content is nothing at all: the creation itself is undone
    // unless its directory is synced, and its bytes are lost unless it is synced.
    synced_content_[path] = Bytes();
  }
  return std::unique_ptr<File>(
      std::make_unique<FaultFile>(this, std::move(file), path, epoch_));
}

Status FaultInjectingFileSystem::sync_dir(const Path& raw) {
  Path dir = normal(raw);
  MutexLock lock(mu_);
  if (auto fault = take_fault_locked(Op::kSyncDir)) return *fault;
  CV_RETURN_IF_ERROR(base_.sync_dir(dir));
  // Only names become durable here. A file created and written but not synced survives a crash as
  // an empty file once its directory is synced.
  std::erase_if(dir_ops_, [&](const DirOp& op) { return op.dir == dir; });
  return ok_status();
}

Status FaultInjectingFileSystem::rename(const Path& raw_from, const Path& raw_to) {
  Path from = normal(raw_from);
  Path to = normal(raw_to);
  MutexLock lock(mu_);
  if (auto fault = take_fault_locked(Op::kRename)) return *fault;
  std::optional<Bytes> replaced;
  CV_ASSIGN_OR_RETURN(bool target_exists, base_.exists(to));
  if (target_exists) {
    // Read before the base rename destroys it. This is the last synced content, not necessarily
    // the latest.
    CV_ASSIGN_OR_RETURN(Bytes old, durable_content_locked(to));
    replaced = std::move(old);
  }
  CV_RETURN_IF_ERROR(base_.rename(from, to));

  // The replaced file's snapshot now lives in the log entry; left here, it would block the insert
  // below, since a map keeps an existing key.
  synced_content_.erase(to);
  if (auto node = synced_content_.extract(from)) {
    node.key() = to;
    synced_content_.insert(std::move(node));
  }
  // Handles of the replaced file are orphaned before the moved ones take its name; in reverse
  // order the moved handles would be cleared too.
  for (FaultFile* f : open_files_) {
    if (f->path_ == to) f->path_.clear();
  }
  for (FaultFile* f : open_files_) {
    if (f->path_ == from) f->path_ = to;
  }
  dir_ops_.push_back(DirOp{DirOp::kRename, to.parent_path(), to, from, std::move(replaced)});
  return ok_status();
}

Status FaultInjectingFileSystem::remove(const Path& raw) {
  Path path = normal(raw);
  MutexLock lock(mu_);
  CV_ASSIGN_OR_RETURN(bool present, base_.exists(path));
  std::optional<Bytes> content;
  if (present) {
    auto old = durable_content_locked(path);
    // A failed read does not stop the removal, but then there is no content from which a crash
    // could restore the file.
    if (old.ok()) content = std::move(old).value();
  }
  CV_RETURN_IF_ERROR(base_.remove(path));
  synced_content_.erase(path);
  for (FaultFile* f : open_files_) {
    if (f->path_ == path) f->path_.clear();
  }
  dir_ops_.push_back(DirOp{DirOp::kRemove, path.parent_path(), path, {}, std::move(content)});
  return ok_status();
}

Result<bool> FaultInjectingFileSystem::exists(const Path& path) {
  MutexLock lock(mu_);
  return base_.exists(normal(path));
}

Result<std::uint64_t> FaultInjectingFileSystem::file_size(const Path& path) {
  MutexLock lock(mu_);
  return base_.file_size(normal(path));
}

Status FaultInjectingFileSystem::truncate(const Path& raw, std::uint64_t size) {
  Path path = normal(raw);
  MutexLock lock(mu_);
  // Shares the kWrite counter and fault with writes made through handles.
  if (auto fault = take_fault_locked(Op::kWrite)) return *fault;
  CV_RETURN_IF_ERROR(track_locked(path));
  return base_.truncate(path, size);
}

Status FaultInjectingFileSystem::create_dir(const Path& path, mode_t mode) {
  MutexLock lock(mu_);
  return base_.create_dir(normal(path), mode);
}

Status FaultInjectingFileSystem::chmod(const Path& path, mode_t mode) {
  MutexLock lock(mu_);
  return base_.chmod(normal(path), mode);
}

Result<std::vector<std::string>> FaultInjectingFileSystem::list_dir(const Path& dir) {
  MutexLock lock(mu_);
  return base_.list_dir(normal(dir));
}

Status FaultInjectingFileSystem::drop_unsynced_data() {
  MutexLock lock(mu_);
  // Raised before any restoring, so old handles are dead even if a base call below fails.
  ++epoch_;
  for (FaultFile* f : open_files_) f->path_.clear();
  // First the contents, at the names the files have now; then the directory changes,
  // newest first, which carries each restored file back to where it durably lived.
  for (const auto& [path, content] : synced_content_) {
    CV_ASSIGN_OR_RETURN(bool present, base_.exists(path));
    if (present) CV_RETURN_IF_ERROR(base_.write_file(path, content));
  }
  synced_content_.clear();
  for (auto it = dir_ops_.rbegin(); it != dir_ops_.rend(); ++it) {
    switch (it->kind) {
      case DirOp::kCreate: {
        // The file may have durably moved: create /a/f, rename it to /b/f, sync /b. The rename has
        // left the log, the creation has not, and /a/f no longer exists.
        CV_ASSIGN_OR_RETURN(bool present, base_.exists(it->path));
        if (present) CV_RETURN_IF_ERROR(base_.remove(it->path));
        break;
      }
      case DirOp::kRename:
        // Moving the file back first frees the target name; writing the replaced content first
        // would send those bytes to the source instead.
        CV_RETURN_IF_ERROR(base_.rename(it->path, it->from));
        if (it->content) CV_RETURN_IF_ERROR(base_.write_file(it->path, *it->content));
        break;
      case DirOp::kRemove:
        // For a file created and removed without syncs, this writes it back empty, and undoing the
        // older creation then removes it.
        if (it->content) CV_RETURN_IF_ERROR(base_.write_file(it->path, *it->content));
        break;
    }
  }
  dir_ops_.clear();
  return ok_status();
}

}  // namespace corvane::platform
