/*
 * Small steps that the encryption jobs chain together: header reads and writes, durable renames, a
 * database copy and clean-up. Header writes and renames go through storage_file_system(), so a
 * substituted file system sees them, while header reads use POSIX calls directly. The test hook is
 * shared state, set and read under one mutex.
 */
#include "storage/encryption_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/files.h"
#include "storage/file_seam.h"
#include "storage/local_encryption.h"
#include "storage/posix_io.h"

namespace corvane::storage {

namespace {

std::mutex& hook_mutex() {
  static std::mutex mu;
  return mu;
}

EncryptionFaultHook& hook() {
  static EncryptionFaultHook h;
  return h;
}

}  // namespace

void set_encryption_fault_hook_for_testing(EncryptionFaultHook h) {
  std::lock_guard lock(hook_mutex());
  hook() = std::move(h);
}

namespace enc {

Status fault(std::string_view step) {
  EncryptionFaultHook h;
  {
    // The hook is copied under the lock and called after its release, so a hook that sets another
    // hook does not deadlock on this non-recursive mutex.
    std::lock_guard lock(hook_mutex());
    h = hook();
  }
  return h ? h(step) : ok_status();
}

bool exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<Header> read_header(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return io::os_error(errno).with_detail(path.string());
  io::FdCloser closer(fd);
  Header header{};
  CV_ASSIGN_OR_RETURN(std::size_t got, io::read_up_to(fd, header));
  if (got != header.size()) return Error::message("failed to fill whole buffer");
  return header;
}

Status write_header_in_place(const std::filesystem::path& path, const Header& header) {
  CV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                      storage_file_system().open(
                          path, platform::OpenOptions{.write = true, .no_follow = true}));
  CV_RETURN_IF_ERROR(file->write_at(0, header));
  CV_RETURN_IF_ERROR(file->sync());
  return file->close();
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  CV_RETURN_IF_ERROR(storage_file_system().rename(from, to));
  // The rename has already taken effect here. Reporting a failed directory sync would make the
  // disable job reopen the container under a name it no longer has.
  io::sync_parent_dir_after_rename(to);
  return ok_status();
}

Status backup_database(Connection& from, Connection& to) {
  sqlite3_backup* backup = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
  if (backup == nullptr) return sqlite_error(to.raw(), sqlite3_errcode(to.raw()));
  // -1 copies all remaining pages in one step, so success is SQLITE_DONE and not SQLITE_OK.
  int rc = sqlite3_backup_step(backup, -1);
  // Finish runs even after a failed step because it releases the backup object; the step's own
  // code is then reported first.
  int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return sqlite_error(to.raw(), rc);
  if (finished != SQLITE_OK) return sqlite_error(to.raw(), finished);
  return ok_status();
}

Result<std::vector<std::string>> encrypted_blob_paths(Connection& conn) {
  CV_ASSIGN_OR_RETURN(
      Statement st,
      conn.prepare("SELECT blob_path FROM attachments WHERE blob_path LIKE '%.cvblob'"));
  std::vector<std::string> out;
  for (;;) {
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    // Copied into a string, since SQLite's column memory lasts only until the next step.
    out.emplace_back(st.column_text(0));
  }
  return out;
}

// Only frees cache pages before the close; a failure changes nothing stored.
void shrink_and_close(Connection conn) { (void)conn.exec("PRAGMA shrink_memory;"); }

void remove_all(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) remove_file_if_exists(path);
}

}  // namespace enc
}  // namespace corvane::storage
