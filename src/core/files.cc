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
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    return Error::message(fmt::format("cannot create directory: {}", ec.message()))
        .with_detail(path.string());
  }
  (void)::chmod(path.c_str(), 0700);  // ignored on purpose: the folder exists and is usable
  return ok_status();
}

Status restrict_file_permissions(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return os_error("cannot restrict file mode", errno);
  return ok_status();
}

void remove_file_if_exists(const std::filesystem::path& path) {
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) != 0) return;
  if (S_ISREG(link_info.st_mode) && link_info.st_size > 0) {
    // O_NOFOLLOW: if the entry was swapped for a symlink since lstat, do not follow it.
    // O_NONBLOCK: if it was swapped for a FIFO, do not hang opening it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat info {};
      if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == link_info.st_dev &&
          info.st_ino == link_info.st_ino && info.st_size > 0) {
        overwrite_with_random(fd, static_cast<std::uint64_t>(info.st_size));
      }
      ::close(fd);
    }
  }
  (void)::unlink(path.c_str());
}

}  // namespace corvane
