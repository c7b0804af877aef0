// Small POSIX file helpers shared by the storage formats (internal to storage). Private
// folders and the removal of files live in core/files.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "platform/file_system.h"

namespace corvane::storage::io {

// The system's text for an errno value, e.g. "No space left on device (os error 28)".
Error os_error(int error_number);

// Writes every byte, retrying on EINTR and short writes.
[[nodiscard]] Status write_all(int fd, std::span<const std::uint8_t> data);

// Reads until `out` is full or the file ends; returns the number of bytes read (less
// than out.size() only at the end of the file).
[[nodiscard]] Result<std::size_t> read_up_to(int fd, std::span<std::uint8_t> out);

// The whole content of a file, or std::nullopt when it does not exist (ENOENT or a
// missing directory on the way). Every other failure is an error, so that callers never
// take an unreadable file for an absent one; a symbolic link is refused, never followed.
// Buffers are wiped (the content may be a key).
[[nodiscard]] Result<std::optional<std::string>> read_file_if_exists(
    const std::filesystem::path& path);

// fsync of the directory that holds `path`, so that a rename or unlink in it is durable
// (through the storage file system, file_seam.h).
[[nodiscard]] Status sync_parent_dir(const std::filesystem::path& path);

// After a successful rename the new content is in place: a failed sync of the directory
// only weakens durability across a power cut. It is logged (naming `path`), never
// returned, so that callers do not undo a write that took effect.
void sync_parent_dir_after_rename(const std::filesystem::path& path);

// Tests only: while non-zero, sync_parent_dir fails with this errno without syncing.
void fail_dir_syncs_for_testing(int error_number);

// Creates or truncates `path` (mode 0600, a symbolic link refused) through the storage
// file system for writing. Not for temporaries: a hard link at `path` would be written
// through; those are made new with platform::create_temporary_beside.
[[nodiscard]] Result<std::unique_ptr<platform::File>> create_file(const std::filesystem::path& path);

// Closes a descriptor on scope exit.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser();
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error (a late write error on some file systems).
  [[nodiscard]] Status close();

 private:
  int fd_;
};

}  // namespace corvane::storage::io
