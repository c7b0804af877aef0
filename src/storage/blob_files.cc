#include "storage/blob_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/secret.h"
#include "platform/file_replace.h"
#include "storage/atomic_file.h"
#include "storage/file_seam.h"
#include "storage/posix_io.h"

namespace corvane::storage {

namespace {

constexpr char kMagic[8] = {'C', 'V', 'B', 'L', 'B', '0', '1', '\0'};
constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kChunkHeaderSize = 17;

// Syncs of one batch that run at the same time. Each sync ends in a flush of the disk's
// write cache, which costs about the same for one file as for many; flushes that are
// pending together are merged into one, so syncing side by side costs a few flushes
// instead of one per file and directory.
constexpr std::size_t kParallelSyncs = 16;

// The threads that run the syncs side by side: started once, when first needed, and kept
// for the life of the process, instead of a dozen threads made and joined per batch.
class SyncThreads {
 public:
  static SyncThreads& shared() {
    static SyncThreads threads;
    return threads;
  }

  ~SyncThreads() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Runs `task` on one of the threads, starting another while fewer than `kParallelSyncs
  // - 1` exist and all are busy.
  void post(std::function<void()> task) {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ < queue_.size() && threads_.size() + 1 < kParallelSyncs) {
      threads_.emplace_back([this] { loop(); });
    }
    wake_.notify_one();
  }

 private:
  SyncThreads() = default;

  void loop() {
    UniqueLock lock(mutex_);
    while (true) {
      ++idle_;
      wake_.wait(lock, [&] {
        mutex_.assert_held();
        return stopping_ || !queue_.empty();
      });
      --idle_;
      if (queue_.empty()) return;  // stopping
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  Mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

// Runs step(0) .. step(count - 1) on the calling thread and up to kParallelSyncs - 1 of the
// sync threads, and returns the failure of the lowest index that failed (no step starts
// after a failure), or success. Returns once every helper it asked for has finished.
Status run_side_by_side(std::size_t count, const std::function<Status(std::size_t)>& step) {
  if (count <= 1) return count == 1 ? step(0) : ok_status();
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    Mutex mutex;
    std::condition_variable_any done;
    std::size_t running GUARDED_BY(mutex) = 0;
    std::optional<std::pair<std::size_t, Error>> first_failure GUARDED_BY(mutex);
  } shared;
  auto work = [&] {
    while (!shared.failed.load()) {
      const std::size_t i = shared.next.fetch_add(1);
      if (i >= count) return;
      Status s = step(i);
      if (!s.ok()) {
        MutexLock lock(shared.mutex);
        if (!shared.first_failure || i < shared.first_failure->first) {
          shared.first_failure.emplace(i, s.error());
        }
        shared.failed = true;
      }
    }
  };
  const std::size_t helpers = std::min(count, kParallelSyncs) - 1;
  {
    MutexLock lock(shared.mutex);
    shared.running = helpers;
  }
  for (std::size_t t = 0; t < helpers; ++t) {
    SyncThreads::shared().post([&] {
      work();
      MutexLock lock(shared.mutex);
      if (--shared.running == 0) shared.done.notify_all();
    });
  }
  work();
  UniqueLock lock(shared.mutex);
  shared.done.wait(lock, [&] {
    shared.mutex.assert_held();
    return shared.running == 0;
  });
  if (shared.first_failure) return std::move(shared.first_failure->second);
  return ok_status();
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::array<std::uint8_t, 41> chunk_aad(const std::uint8_t* header_random, std::uint64_t index,
                                       bool last) {
  std::array<std::uint8_t, 41> aad;
  std::memcpy(aad.data(), header_random, 32);
  for (int i = 0; i < 8; ++i) aad[32 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  aad[40] = last ? 1 : 0;
  return aad;
}

// Writes one CVBLB01 stream to the start of `file`; `next` fills a buffer and returns how
// much it filled (less than the buffer only at the end of the input).
Status write_blob_stream(platform::File& file, KeyView key,
                         const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& next) {
  std::uint8_t header[kHeaderSize];
  std::memcpy(header, kMagic, sizeof kMagic);
  random_bytes(std::span<std::uint8_t>(header + 8, 32));
  CV_RETURN_IF_ERROR(file.write_at(0, header));
  std::uint64_t offset = kHeaderSize;

  GcmCipher cipher(key);
  std::vector<std::uint8_t> plain(kBlobChunkSize);
  std::vector<std::uint8_t> record(kChunkHeaderSize + kBlobChunkSize + kGcmTagSize);
  Status status;
  for (std::uint64_t index = 0;; ++index) {
    Result<std::size_t> filled = next(plain);
    if (!filled.ok()) {
      status = std::move(filled).error();
      break;
    }
    const bool last = *filled < plain.size();
    const std::uint32_t sealed_length = static_cast<std::uint32_t>(*filled + kGcmTagSize);
    for (int i = 0; i < 4; ++i) record[i] = static_cast<std::uint8_t>(sealed_length >> (8 * i));
    record[4] = last ? 1 : 0;
    std::span<std::uint8_t, kGcmNonceSize> nonce(record.data() + 5, kGcmNonceSize);
    random_bytes(nonce);
    if (!cipher.seal(nonce, chunk_aad(header + 8, index, last),
                     ByteView(plain.data(), *filled),
                     std::span<std::uint8_t>(record.data() + kChunkHeaderSize, sealed_length))) {
      status = Error::message("blob chunk encryption failed");
      break;
    }
    const std::size_t record_size = kChunkHeaderSize + sealed_length;
    status = file.write_at(offset, ByteView(record.data(), record_size));
    offset += record_size;
    if (!status.ok() || last) break;
  }
  wipe_vector(plain);
  return status;
}

// Temporary file, stream, fsync, rename, directory fsync; the temporary file never stays.
Status write_blob_atomically(const std::filesystem::path& path, KeyView key,
                             const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& next) {
  if (path.has_parent_path()) CV_RETURN_IF_ERROR(create_private_dir(path.parent_path()));
  platform::FileSystem& fs = storage_file_system();
  CV_ASSIGN_OR_RETURN(platform::NewTemporary tmp, platform::create_temporary_beside(fs, path));
  Status status = write_blob_stream(*tmp.file, key, next);
  if (status.ok()) status = tmp.file->sync();
  if (status.ok()) status = tmp.file->close();
  if (status.ok()) status = fs.rename(tmp.path, path);
  if (!status.ok()) {
    tmp.file.reset();
    (void)fs.remove(tmp.path);  // the write's own error is the one reported
    return status;
  }
  io::sync_parent_dir_after_rename(path);
  return ok_status();
}

// Reads exactly out.size() bytes; false when the file ended first.
Result<bool> read_exact(int fd, std::span<std::uint8_t> out) {
  CV_ASSIGN_OR_RETURN(std::size_t n, io::read_up_to(fd, out));
  return n == out.size();
}

}  // namespace

KeyBytes derive_blob_subkey(KeyView data_key) {
  return derive_labelled_key(labels::kBlobKey, {data_key});
}

std::string blob_relative_path(std::string_view attachment_id, std::string_view extension) {
  std::string dir;
  for (char c : attachment_id) {
    if (!is_hex(c)) continue;
    dir.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    if (dir.size() == 2) break;
  }
  std::string file = std::string(attachment_id) + "." + std::string(extension);
  return dir.size() == 2 ? dir + "/" + file : file;
}

Result<std::filesystem::path> resolve_blob_path(const std::filesystem::path& blob_dir,
                                                std::string_view relative) {
  const Error invalid = Error::message(kInvalidBlobPathText);
  if (relative.empty() || relative.find("..") != std::string_view::npos ||
      relative.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos ||
      relative.front() == '/') {
    return invalid;
  }
  std::filesystem::path full = blob_dir;
  std::size_t segments = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    std::string_view segment = relative.substr(start, slash == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : slash - start);
    if (segment.empty() || segment == "." || ++segments > 2) return invalid;
    full /= std::string(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return full;
}

Status write_blob_file(ByteView bytes, const std::filesystem::path& path, KeyView blob_key) {
  std::size_t offset = 0;
  return write_blob_atomically(path, blob_key, [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    std::size_t n = std::min(buffer.size(), bytes.size() - offset);
    if (n > 0) std::memcpy(buffer.data(), bytes.data() + offset, n);
    offset += n;
    return n;
  });
}

Status encrypt_file_to_blob(const std::filesystem::path& plain_path,
                            const std::filesystem::path& path, KeyView blob_key) {
  int fd = ::open(plain_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io::os_error(errno);
  io::FdCloser closer(fd);
  return write_blob_atomically(path, blob_key, [&](std::span<std::uint8_t> buffer) {
    return io::read_up_to(fd, buffer);
  });
}

Result<std::string> store_attachment_blob(const std::filesystem::path& blob_dir,
                                          std::string_view attachment_id, ByteView bytes,
                                          std::optional<KeyView> blob_key) {
  CV_RETURN_IF_ERROR(create_private_dir(blob_dir));
  std::string relative = blob_relative_path(attachment_id, blob_key ? "cvblob" : "bin");
  CV_ASSIGN_OR_RETURN(std::filesystem::path full, resolve_blob_path(blob_dir, relative));
  if (blob_key) {
    CV_RETURN_IF_ERROR(write_blob_file(bytes, full, *blob_key));
  } else {
    CV_RETURN_IF_ERROR(write_file_atomic(full, bytes));
  }
  return relative;
}

Result<StagedBlobFile> stage_blob_file(const std::filesystem::path& blob_dir,
                                       std::string_view attachment_id, ByteView bytes,
                                       std::optional<KeyView> blob_key) {
  StagedBlobFile staged;
  staged.encrypted = blob_key.has_value();
  staged.relative = blob_relative_path(attachment_id, blob_key ? "cvblob" : "bin");
  CV_ASSIGN_OR_RETURN(staged.final_path, resolve_blob_path(blob_dir, staged.relative));
  // A directory made here needs its own entry synced too (in its parent), at the commit.
  const std::filesystem::path dir = staged.final_path.parent_path();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) staged.created_dir = true;
  if (dir != blob_dir && ::stat(blob_dir.c_str(), &st) != 0) staged.created_dir = true;
  // Also for a folder that is there: it refuses a link planted in a folder's place.
  CV_RETURN_IF_ERROR(create_private_dir(dir));
  CV_ASSIGN_OR_RETURN(platform::NewTemporary tmp,
                      platform::create_temporary_beside(storage_file_system(), staged.final_path));
  staged.temporary = std::move(tmp.path);
  std::unique_ptr<platform::File> file = std::move(tmp.file);
  Status written;
  if (blob_key) {
    std::size_t offset = 0;
    written = write_blob_stream(*file, *blob_key, [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
      std::size_t n = std::min(buffer.size(), bytes.size() - offset);
      if (n > 0) std::memcpy(buffer.data(), bytes.data() + offset, n);
      offset += n;
      return n;
    });
  } else {
    written = file->write_at(0, bytes);
  }
  // The data goes to the disk now, while the next files are written; the batch's syncs
  // then mostly wait for writes already under way.
  if (written.ok()) file->start_writeback();
  if (written.ok()) written = file->close();
  if (!written.ok()) {
    file.reset();
    (void)storage_file_system().remove(staged.temporary);  // the write's error is reported
    return std::move(written).error();
  }
  return staged;
}

void discard_staged_blob(const StagedBlobFile& staged, bool overwrite) {
  // As remove_blob_file: encrypted files are overwritten before the unlink.
  if (staged.encrypted || overwrite) {
    remove_file_if_exists(staged.temporary);
  } else {
    // A plain temporary left behind is swept at the next start.
    (void)storage_file_system().remove(staged.temporary);
  }
}

BlobBatchWriter::BlobBatchWriter(std::filesystem::path blob_dir, std::optional<KeyView> blob_key,
                                 FaultHook fault_hook)
    : blob_dir_(std::move(blob_dir)), blob_key_(blob_key), fault_hook_(std::move(fault_hook)) {}

BlobBatchWriter::~BlobBatchWriter() {
  if (!committed_) abandon();
}

Result<std::string> BlobBatchWriter::add(std::string_view attachment_id, ByteView bytes) {
  if (fault_hook_) CV_RETURN_IF_ERROR(fault_hook_(Step::kWrite, pending_.size()));
  CV_ASSIGN_OR_RETURN(StagedBlobFile staged, stage_blob_file(blob_dir_, attachment_id, bytes, blob_key_));
  adopt(staged);
  return staged.relative;
}

void BlobBatchWriter::adopt(const StagedBlobFile& staged) {
  created_dir_ = created_dir_ || staged.created_dir;
  pending_.push_back({staged.temporary, staged.final_path});
}

Status BlobBatchWriter::sync_and_rename() {
  // All files first, side by side: their data was started on its way in add(), and syncs
  // pending together share the disk's cache flushes.
  platform::FileSystem& fs = storage_file_system();
  CV_RETURN_IF_ERROR(run_side_by_side(pending_.size(), [&](std::size_t i) -> Status {
    if (fault_hook_) CV_RETURN_IF_ERROR(fault_hook_(Step::kSync, i));
    CV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                        fs.open(pending_[i].temporary, platform::OpenOptions{.no_follow = true}));
    CV_RETURN_IF_ERROR(file->sync());
    return file->close();
  }));
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (fault_hook_) CV_RETURN_IF_ERROR(fault_hook_(Step::kRename, i));
    CV_RETURN_IF_ERROR(fs.rename(pending_[i].temporary, pending_[i].final_path));
    pending_[i].renamed = true;
  }
  std::vector<std::filesystem::path> dirs;
  for (const Pending& p : pending_) {
    std::filesystem::path dir = p.final_path.parent_path();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  if (created_dir_ && std::find(dirs.begin(), dirs.end(), blob_dir_) == dirs.end()) {
    dirs.push_back(blob_dir_);
  }
  return run_side_by_side(dirs.size(), [&](std::size_t i) -> Status {
    if (fault_hook_) CV_RETURN_IF_ERROR(fault_hook_(Step::kSyncDir, i));
    return fs.sync_dir(dirs[i]);
  });
}

Status BlobBatchWriter::commit() {
  Status status = sync_and_rename();
  if (!status.ok()) {
    abandon();
    return status;
  }
  committed_ = true;
  return ok_status();
}

void BlobBatchWriter::abandon() {
  for (const Pending& p : pending_) {
    const std::filesystem::path& path = p.renamed ? p.final_path : p.temporary;
    // As remove_blob_file: encrypted files are overwritten before the unlink.
    if (blob_key_) {
      remove_file_if_exists(path);
    } else {
      (void)storage_file_system().remove(path);  // a leftover is swept at the next start
    }
  }
  pending_.clear();
}

Status remove_blob_file(const std::filesystem::path& blob_dir, std::string_view relative,
                        bool encrypted) {
  CV_ASSIGN_OR_RETURN(std::filesystem::path full, resolve_blob_path(blob_dir, relative));
  if (encrypted) {
    remove_file_if_exists(full);
  } else {
    (void)storage_file_system().remove(full);  // ignored, as the header says
  }
  return ok_status();
}

Result<std::uint64_t> decrypt_blob_to(const std::filesystem::path& source, KeyView blob_key,
                                      const BlobSink& sink) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io::os_error(errno);
  io::FdCloser closer(fd);

  std::uint8_t header[kHeaderSize];
  CV_ASSIGN_OR_RETURN(bool whole_header, read_exact(fd, header));
  if (!whole_header) return Error::message("failed to fill whole buffer");
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return Error::message(kBlobFormatText);

  GcmCipher cipher(blob_key);
  std::vector<std::uint8_t> sealed(kBlobMaxReadSealedLength);
  std::vector<std::uint8_t> plain(kBlobMaxReadSealedLength);
  std::uint64_t total = 0;
  Result<std::uint64_t> result = total;
  for (std::uint64_t index = 0;; ++index) {
    std::uint8_t chunk_header[kChunkHeaderSize];
    Result<bool> got = read_exact(fd, chunk_header);
    if (!got.ok() || !*got) {
      result = got.ok() ? Error::message(kBlobTruncatedText) : std::move(got).error();
      break;
    }
    const std::uint32_t length = chunk_header[0] | (chunk_header[1] << 8) |
                                 (chunk_header[2] << 16) |
                                 (static_cast<std::uint32_t>(chunk_header[3]) << 24);
    const bool last = chunk_header[4] != 0;
    if (length > kBlobMaxReadSealedLength) {
      result = Error::message(kBlobChunkSizeText);
      break;
    }
    got = read_exact(fd, std::span<std::uint8_t>(sealed.data(), length));
    if (!got.ok() || !*got) {
      result = got.ok() ? Error::message("failed to fill whole buffer") : std::move(got).error();
      break;
    }
    // A length below the tag size cannot come from our writer: treat it as tampering.
    if (length < kGcmTagSize ||
        !cipher.open(std::span<const std::uint8_t, kGcmNonceSize>(chunk_header + 5, kGcmNonceSize),
                     chunk_aad(header + 8, index, last), ByteView(sealed.data(), length),
                     std::span<std::uint8_t>(plain.data(), length - kGcmTagSize))) {
      result = Error::message(kBlobDecryptText);
      break;
    }
    Status written = sink(ByteView(plain.data(), length - kGcmTagSize));
    wipe_memory(plain.data(), length - kGcmTagSize);
    if (!written.ok()) {
      result = std::move(written).error();
      break;
    }
    total += length - kGcmTagSize;
    if (last) {
      result = total;
      break;
    }
  }
  wipe_vector(plain);
  return result;
}

Result<std::uint64_t> decrypt_blob_file(const std::filesystem::path& source, int output_fd,
                                        KeyView blob_key) {
  return decrypt_blob_to(source, blob_key,
                         [output_fd](ByteView plaintext) { return io::write_all(output_fd, plaintext); });
}

}  // namespace corvane::storage
