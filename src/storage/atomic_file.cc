#include "storage/atomic_file.h"

#include "core/files.h"
#include "storage/file_seam.h"
#include "storage/posix_io.h"

namespace corvane::storage {

namespace {

Status write_and_sync(const std::filesystem::path& tmp, ByteView bytes) {
  CV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file, io::create_file(tmp));
  CV_RETURN_IF_ERROR(file->write_at(0, bytes));
  CV_RETURN_IF_ERROR(file->sync());
  return file->close();
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, ByteView bytes) {
  if (path.has_parent_path()) CV_RETURN_IF_ERROR(create_private_dir(path.parent_path()));
  platform::FileSystem& fs = storage_file_system();
  const std::filesystem::path tmp = io::temporary_sibling(path);
  Status written = write_and_sync(tmp, bytes);
  if (written.ok()) written = fs.rename(tmp, path);
  if (!written.ok()) {
    (void)fs.remove(tmp);  // missing when the create itself failed
    return written;
  }
  // The new name is only durable once the directory entry is on the device.
  io::sync_parent_dir_after_rename(path);
  return ok_status();
}

}  // namespace corvane::storage
