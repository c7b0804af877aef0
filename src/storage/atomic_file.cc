#include "storage/atomic_file.h"

#include "core/files.h"
#include "platform/file_replace.h"
#include "storage/file_seam.h"
#include "storage/posix_io.h"

namespace corvane::storage {

namespace {

Status write_and_sync(platform::File& file, ByteView bytes) {
  CV_RETURN_IF_ERROR(file.write_at(0, bytes));
  CV_RETURN_IF_ERROR(file.sync());
  return file.close();
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, ByteView bytes) {
  if (path.has_parent_path()) CV_RETURN_IF_ERROR(create_private_dir(path.parent_path()));
  platform::FileSystem& fs = storage_file_system();
  // A new file of our own: whatever someone planted under a temporary name is passed over.
  CV_ASSIGN_OR_RETURN(platform::NewTemporary tmp, platform::create_temporary_beside(fs, path));
  Status written = write_and_sync(*tmp.file, bytes);
  if (written.ok()) written = fs.rename(tmp.path, path);
  if (!written.ok()) {
    tmp.file.reset();
    (void)fs.remove(tmp.path);  // the write's own error is the one reported
    return written;
  }
  // The new name is only durable once the directory entry is on the device.
  io::sync_parent_dir_after_rename(path);
  return ok_status();
}

}  // namespace corvane::storage
