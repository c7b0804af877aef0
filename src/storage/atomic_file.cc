#include "storage/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "storage/posix_io.h"

namespace corvane::storage {

namespace {

Status write_and_sync(const std::filesystem::path& tmp, ByteView bytes) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io::os_error(errno);
  io::FdCloser closer(fd);
  CV_RETURN_IF_ERROR(io::write_all(fd, bytes));
  if (::fsync(fd) != 0) return io::os_error(errno);
  return closer.close();
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, ByteView bytes) {
  if (path.has_parent_path()) CV_RETURN_IF_ERROR(create_private_dir(path.parent_path()));
  const std::filesystem::path tmp = io::temporary_sibling(path);
  Status written = write_and_sync(tmp, bytes);
  if (written.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) written = io::os_error(errno);
  if (!written.ok()) {
    (void)::unlink(tmp.c_str());
    return written;
  }
  // The new name is only durable once the directory entry is on the device.
  io::sync_parent_dir_after_rename(path);
  return ok_status();
}

}  // namespace corvane::storage
