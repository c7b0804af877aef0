#include "storage/data_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "storage/db_state.h"
#include "storage/posix_io.h"
#include "storage/vault_file.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNoteBytes = 4096;

// Every file of the store and the vault, by name inside the data directory.
std::array<std::string, 10> store_file_names() {
  const std::string db = kPlainDbFileName;
  const std::string container = kContainerFileName;
  return {db,
          db + "-wal",
          db + "-shm",
          db + "-journal",
          container,
          container + "-journal",
          container + ".hdr.bak",
          kLegacyContainerFileName,
          kVaultFileName,
          kVaultKeyFileName};
}

// 0700 on a folder through a descriptor that never follows a link.
void tighten_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fchmod(fd, 0700);  // best effort: the folder works as it is
  ::close(fd);
}

bool is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_real_dir(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One entry below "blobs": only entries that others may reach are touched, so a start
// over many blob files costs one lstat each.
void tighten_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  if (S_ISDIR(st.st_mode)) {
    tighten_dir(path);
  } else if (S_ISREG(st.st_mode)) {
    (void)restrict_file_permissions(path);  // best effort, as for the folders
  }
}

}  // namespace

Result<std::optional<DataDirLock>> DataDirLock::try_acquire(const fs::path& data_dir) {
  const fs::path path = data_dir / kLockFileName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return Error::message(kRefusedLinkText).with_detail(path.string());
    return io::os_error(errno);
  }
  DataDirLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io::os_error(errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::message("the lock file is not a regular file").with_detail(path.string());
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<DataDirLock>();
    return io::os_error(errno);
  }
  return std::optional<DataDirLock>(std::move(lock));
}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status DataDirLock::publish(std::string_view note) {
  const std::string line = std::string(note) + "\n";
  if (::ftruncate(fd_, 0) != 0) return io::os_error(errno);
  // One positional write: a reader sees either no line or the whole one.
  const ssize_t n = ::pwrite(fd_, line.data(), line.size(), 0);
  if (n < 0) return io::os_error(errno);
  if (static_cast<std::size_t>(n) != line.size()) return io::os_error(EIO);
  return ok_status();
}

std::optional<std::string> read_lock_note(const fs::path& data_dir) {
  const fs::path path = data_dir / kLockFileName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  io::FdCloser closer(fd);
  std::string buffer(kMaxNoteBytes, '\0');
  Result<std::size_t> got =
      io::read_up_to(fd, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer.data()),
                                                 buffer.size()));
  if (!got.ok()) return std::nullopt;
  buffer.resize(*got);
  const std::size_t nl = buffer.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  return buffer.substr(0, nl);
}

Status refuse_linked_store_files(const fs::path& data_dir) {
  for (const std::string& name : store_file_names()) {
    struct stat st {};
    if (::lstat((data_dir / name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return Error::message(fmt::format(
                                "refusing to start: \"{}\" in the data folder is a symbolic "
                                "link; move it away and start again",
                                name))
          .with_detail((data_dir / name).string());
    }
  }
  return ok_status();
}

void tighten_data_dir_modes(const fs::path& data_dir) {
  for (const std::string& name : store_file_names()) {
    const fs::path path = data_dir / name;
    // Best effort: a store file with wider modes still works.
    if (is_plain_file(path)) (void)restrict_file_permissions(path);
  }
  const fs::path crash_dir = data_dir / "crash-reports";
  if (is_real_dir(crash_dir)) tighten_dir(crash_dir);

  const fs::path blob_dir = data_dir / kBlobDirName;
  if (!is_real_dir(blob_dir)) return;
  tighten_dir(blob_dir);
  std::error_code ec;
  // The iterator does not descend into linked folders; entries are judged by lstat.
  fs::recursive_directory_iterator it(blob_dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    tighten_entry(it->path());
  }
}

}  // namespace corvane::storage
