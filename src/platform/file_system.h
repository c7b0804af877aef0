// The file-system seam: every file the storage layer touches goes through a FileSystem,
// so tests can run the same code over FaultInjectingFileSystem (lost unsynced writes,
// failing writes or syncs).
//
// Errors carry the system's text, e.g. "No such file or directory (os error 2)", as
// ErrorKind::kLocal, with the path in the detail. Thread-safety: FileSystem objects are
// thread-safe; one File may be used by several threads (reads and writes are positional),
// but close() must not race with other calls on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::platform {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The system's text for an errno value: "<strerror> (os error <n>)".
Error os_error(int error_number);

struct OpenOptions {
  bool write = false;      // open for reading and writing (else read only)
  bool create = false;     // create when missing (needs write)
  bool exclusive = false;  // with create: fail when the file exists
  bool truncate = false;   // with write: cut to zero length
  bool no_follow = false;  // refuse a symbolic link at `path` instead of following it
  mode_t mode = 0600;      // permissions of a created file
};

// An open file. Closing happens on destruction too; close() reports the error of the
// close itself.
class File {
 public:
  virtual ~File() = default;

  // Reads up to out.size() bytes at `offset`; fewer only at the end of the file.
  [[nodiscard]] virtual Result<std::size_t> read_at(std::uint64_t offset,
                                                    std::span<std::uint8_t> out) = 0;
  // Writes every byte at `offset` (retrying short writes), extending the file as needed.
  [[nodiscard]] virtual Status write_at(std::uint64_t offset, ByteSpan data) = 0;
  // Makes the file's content durable (fsync; F_FULLFSYNC where the system has it).
  [[nodiscard]] virtual Status sync() = 0;
  // Starts writing the file's content to the disk and returns without waiting (Linux's
  // sync_file_range; nothing elsewhere). Only a hint: sync() still makes it durable. A
  // batch of new files started this way is placed and written together, so the sync of
  // each file after it finds its data on the way and its metadata committed with the rest.
  virtual void start_writeback() {}
  // Sets the open file's permission bits exactly (fchmod: the umask does not apply).
  [[nodiscard]] virtual Status set_mode(mode_t mode) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> size() = 0;
  [[nodiscard]] virtual Status truncate(std::uint64_t size) = 0;
  [[nodiscard]] virtual Status close() = 0;
};

class FileSystem {
 public:
  using Path = std::filesystem::path;
  virtual ~FileSystem() = default;

  [[nodiscard]] virtual Result<std::unique_ptr<File>> open(const Path& path,
                                                           const OpenOptions& options) = 0;
  // Makes creations, renames and removals inside `dir` durable.
  [[nodiscard]] virtual Status sync_dir(const Path& dir) = 0;
  // Atomically replaces `to` with `from`.
  [[nodiscard]] virtual Status rename(const Path& from, const Path& to) = 0;
  // Removes a file (not a directory). A missing file is an error.
  [[nodiscard]] virtual Status remove(const Path& path) = 0;
  // Whether anything exists at `path`; errors other than "not found" are reported.
  [[nodiscard]] virtual Result<bool> exists(const Path& path) = 0;
  [[nodiscard]] virtual Result<std::uint64_t> file_size(const Path& path) = 0;
  [[nodiscard]] virtual Status truncate(const Path& path, std::uint64_t size) = 0;
  // Creates one directory with `mode`; an existing directory is success.
  [[nodiscard]] virtual Status create_dir(const Path& path, mode_t mode = 0700) = 0;
  [[nodiscard]] virtual Status chmod(const Path& path, mode_t mode) = 0;
  // The names in `dir` without "." and "..", sorted.
  [[nodiscard]] virtual Result<std::vector<std::string>> list_dir(const Path& dir) = 0;

  // Whole-file helpers built on open/read_at/write_at, so wrappers see their calls.
  [[nodiscard]] Result<Bytes> read_file(const Path& path);
  // Creates or truncates `path` (new files get `mode`) and writes `data`; with `sync`
  // the file is fsynced before it is closed. Not atomic: see write_file_atomic.
  [[nodiscard]] Status write_file(const Path& path, ByteSpan data, bool sync = false,
                                  mode_t mode = 0600);
};

// The POSIX file system: descriptors opened with O_CLOEXEC, calls retried on EINTR.
// One process-wide instance, never destroyed.
FileSystem& real_file_system();

}  // namespace corvane::platform
