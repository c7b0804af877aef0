#include "storage/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/secret.h"
#include "storage/file_seam.h"

namespace corvane::storage::io {

Error os_error(int error_number) {
  return Error::message(std::string(std::strerror(error_number)) + " (os error " +
                        std::to_string(error_number) + ")");
}

Status write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return os_error(EIO);
    done += static_cast<std::size_t>(n);
  }
  return ok_status();
}

Result<std::size_t> read_up_to(int fd, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

namespace {
std::atomic<int> g_dir_sync_fault{0};
}  // namespace

void fail_dir_syncs_for_testing(int error_number) { g_dir_sync_fault.store(error_number); }

void sync_parent_dir_after_rename(const std::filesystem::path& path) {
  if (Status synced = sync_parent_dir(path); !synced.ok()) {
    spdlog::warn("directory sync after replacing {} failed: {}", path.filename().string(),
                 synced.error().text());
  }
}

Status sync_parent_dir(const std::filesystem::path& path) {
  if (const int fault = g_dir_sync_fault.load(); fault != 0) return os_error(fault);
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  return storage_file_system().sync_dir(parent);
}

Result<std::unique_ptr<platform::File>> create_file(const std::filesystem::path& path) {
  return storage_file_system().open(
      path, platform::OpenOptions{.write = true, .create = true, .truncate = true, .no_follow = true, .mode = 0600});
}

// The whole file, or std::nullopt when it does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link planted under a key's or the vault's name must not supply the
  // content (ELOOP, reported as an error below).
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is an empty vault; any other failure must not let a later
    // write replace a file that could not be read.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    if (errno == ELOOP) return Error::message("refusing to read a symbolic link").with_detail(path.string());
    return os_error(errno);
  }
  FdCloser closer(fd);
  std::string content;
  // Reserving the whole size up front keeps a growing string from leaving copies of a
  // key behind in freed memory.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    Result<std::size_t> n = read_up_to(fd, buffer);
    if (!n.ok()) {
      wipe_string(content);
      wipe_vector(buffer);
      return std::move(n).error();
    }
    content.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (*n < buffer.size()) break;
  }
  wipe_vector(buffer);
  return std::optional<std::string>(std::move(content));
}

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

Status FdCloser::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return ok_status();
}

}  // namespace corvane::storage::io
