#include "storage/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "storage/crypto_base.h"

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

Status sync_parent_dir(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  FdCloser closer(fd);
  if (::fsync(fd) != 0) return os_error(errno);
  return closer.close();
}

Result<std::filesystem::path> temporary_sibling(const std::filesystem::path& path) {
  std::uint8_t b[16];
  CV_RETURN_IF_ERROR(fill_random(b));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string uuid;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid.push_back('-');
    uuid.push_back(kHex[b[i] >> 4]);
    uuid.push_back(kHex[b[i] & 15]);
  }
  std::filesystem::path tmp = path;
  tmp += ".tmp." + uuid;
  return tmp;
}

Status create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return os_error(ec.value());
  (void)::chmod(path.c_str(), 0700);
  return ok_status();
}

// The whole file, or std::nullopt when it does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is an empty vault; any other failure must not let a later
    // write replace a file that could not be read.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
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
      secure_wipe(content.data(), content.capacity());
      secure_wipe(buffer.data(), buffer.size());
      return std::move(n).error();
    }
    content.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (*n < buffer.size()) break;
  }
  secure_wipe(buffer.data(), buffer.size());
  return std::optional<std::string>(std::move(content));
}

void remove_file_if_exists(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (st.st_size > 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      const std::size_t buffer_size =
          static_cast<std::size_t>(std::min<off_t>(st.st_size, 1 << 20));
      std::vector<std::uint8_t> buffer(buffer_size);
      if (fill_random(buffer).ok()) {
        off_t offset = 0;
        while (offset < st.st_size) {
          std::size_t n =
              static_cast<std::size_t>(std::min<off_t>(st.st_size - offset, buffer_size));
          ssize_t written = ::pwrite(fd, buffer.data(), n, offset);
          if (written <= 0) break;
          offset += written;
        }
      }
      (void)::fsync(fd);
      secure_wipe(buffer.data(), buffer.size());
      ::close(fd);
    }
  }
  (void)::unlink(path.c_str());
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
