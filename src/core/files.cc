#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/random.h"
#include "core/secret.h"

namespace corvane {
namespace {

constexpr std::size_t kOverwriteBufferSize = 1 << 20;

Error os_error(std::string_view what, int error_number) {
  return Error::message(
      fmt::format("{}: {} (os error {})", what, std::strerror(error_number), error_number));
}

// Overwrites the open regular file of `size` bytes from its start. Stops at the first
// write error: the unlink that follows matters more than a complete overwrite.
void overwrite_with_random(int fd, std::uint64_t size) {
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(size, kOverwriteBufferSize));
  random_bytes(std::span<std::uint8_t>(buffer));
  std::uint64_t written = 0;
  while (written < size) {
    const std::size_t chunk = std::min<std::uint64_t>(size - written, buffer.size());
    const ssize_t n = ::pwrite(fd, buffer.data(), chunk, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::uint64_t>(n);
  }
  (void)::fsync(fd);  // best effort; the unlink follows either way
  wipe_vector(buffer);
}

}  // namespace

Status create_private_dir(const std::filesystem::path& path) {
  // The missing folders, innermost first. mkdir's mode is only ever narrowed by the
  // umask, so 0700 stays 0700 (or less) whatever the umask is.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) break;  // the mkdir below reports what is wrong
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::message(fmt::format("cannot create directory: {}", std::strerror(errno)))
          .with_detail(it->string());
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error::message(kRefusedLinkText).with_detail(path.string());
    }
    if (error == ENOTDIR || (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))) {
      return Error::message("cannot create directory: a file is in the way")
          .with_detail(path.string());
    }
    return Error::message(fmt::format("cannot create directory: {}", std::strerror(error)))
        .with_detail(path.string());
  }
  (void)::fchmod(fd, 0700);  // ignored on purpose: the folder exists and is usable
  ::close(fd);
  return ok_status();
}

Status restrict_file_permissions(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return Error::message(kRefusedLinkText).with_detail(path.string());
    // A file we may not read (mode 0200, say) is still ours to chmod; the call refuses a
    // link by itself.
    if (error == EACCES && ::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) == 0) {
      return ok_status();
    }
    return os_error("cannot restrict file mode", error);
  }
  Status result = ok_status();
  if (::fchmod(fd, 0600) != 0) result = os_error("cannot restrict file mode", errno);
  ::close(fd);
  return result;
}

void remove_file_if_exists(const std::filesystem::path& path) {
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) != 0) return;
  if (S_ISREG(link_info.st_mode) && link_info.st_nlink == 1 && link_info.st_size > 0) {
    // O_NOFOLLOW: if the entry was swapped for a symlink since lstat, do not follow it.
    // O_NONBLOCK: if it was swapped for a FIFO, do not hang opening it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == link_info.st_dev &&
          info.st_ino == link_info.st_ino && info.st_nlink == 1 && info.st_size > 0) {
        overwrite_with_random(fd, static_cast<std::uint64_t>(info.st_size));
      }
      ::close(fd);
    }
  }
  (void)::unlink(path.c_str());
}

}  // namespace corvane
