/*
 * Implements the file layer directly on POSIX calls. Opening a path yields an object that owns one
 * descriptor, and its reads and writes pass explicit offsets, so no file position is shared
 * between callers. Reported failures carry the errno text with the path as detail. Durability
 * takes two steps: syncing a file covers its content, and syncing its directory covers its name.
 * The whole-file helpers at the end use only the virtual interface, so they work over other
 * implementations too.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::platform {

Error os_error(int error_number) {
  Error error = Error::message(std::string(std::strerror(error_number)) + " (os error " +
                               std::to_string(error_number) + ")");
  // EEXIST alone also gets a code, so a caller of an exclusive create can recognise it without
  // parsing the text.
  if (error_number == EEXIST) error.with_code(ErrorCode::kFileExists);
  return error;
}

namespace {

Error path_error(int error_number, const std::filesystem::path& path) {
  return os_error(error_number).with_detail(path.string());
}

// Retries a system call that failed with EINTR.
template <class F>
auto retry(F f) {
  // Takes the call's own type, so an ssize_t count is not narrowed to int. The callable must
  // return -1 and set errno on failure.
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

Status sync_fd(int fd) {
#ifdef F_FULLFSYNC
  // fsync on macOS does not reach the platter; F_FULLFSYNC does. Fall back when the file
  // system does not support it.
  if (retry([&] { return ::fcntl(fd, F_FULLFSYNC); }) == 0) return ok_status();
#endif
  // Every failure of F_FULLFSYNC lands here, not just an unsupported one, so the error reported is
  // that of fsync.
  if (retry([&] { return ::fsync(fd); }) != 0) return os_error(errno);
  return ok_status();
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    // An error is lost here. After close() the descriptor is -1 and nothing is closed twice.
    if (fd_ >= 0) ::close(fd_);
  }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    // pread may return less than asked. With 10 bytes wanted at offset 100 and 4 delivered, the
    // next pass asks for 6 at offset 104. An empty buffer returns 0 without a system call.
    while (done < out.size()) {
      ssize_t n = retry([&] {
        return ::pread(fd_, out.data() + done, out.size() - done,
                       static_cast<off_t>(offset + done));
      });
      if (n < 0) return path_error(errno, path_);
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  Status write_at(std::uint64_t offset, ByteSpan data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = retry([&] {
        return ::pwrite(fd_, data.data() + done, data.size() - done,
                        static_cast<off_t>(offset + done));
      });
      // Bytes written by earlier passes stay in the file, and the error does not say how many
      // there were.
      if (n < 0) return path_error(errno, path_);
      done += static_cast<std::size_t>(n);
    }
    return ok_status();
  }

  Status sync() override {
    Status s = sync_fd(fd_);
    // sync_fd sees only a descriptor, so the path is added here.
    if (!s.ok()) return std::move(s).error().with_detail(path_.string());
    return s;
  }

  // Offset 0 with length 0 means the whole file up to its end. The result is dropped because
  // nothing depends on this call.
  void start_writeback() override {
#ifdef SYNC_FILE_RANGE_WRITE
    (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
  }

  Status set_mode(mode_t mode) override {
    if (::fchmod(fd_, mode) != 0) return path_error(errno, path_);
    return ok_status();
  }

  Result<std::uint64_t> size() override {
    struct stat st {};
    // Asks the descriptor, so the answer stays right after the path was renamed or removed.
    if (::fstat(fd_, &st) != 0) return path_error(errno, path_);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status truncate(std::uint64_t size) override {
    if (retry([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) != 0) {
      return path_error(errno, path_);
    }
    return ok_status();
  }

  Status close() override {
    if (fd_ < 0) return ok_status();
    int fd = fd_;
    // Cleared before the close, so that neither a second close() nor the destructor can close a
    // number the system has since given to another file.
    fd_ = -1;
    // Not retried on EINTR: on Linux the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) return path_error(errno, path_);
    return ok_status();
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const Path& path, const OpenOptions& o) override {
    // O_CLOEXEC keeps the descriptor out of programs started by exec. Without write, the create,
    // exclusive and truncate options are ignored.
    int flags = O_CLOEXEC | (o.write ? O_RDWR : O_RDONLY);
    if (o.write && o.create) flags |= O_CREAT;
    if (o.write && o.create && o.exclusive) flags |= O_EXCL;
    if (o.write && o.truncate) flags |= O_TRUNC;
    if (o.no_follow) flags |= O_NOFOLLOW;
    // The mode matters only when the file is created, and the umask still applies to it;
    // set_mode() gives exact bits.
    int fd = retry([&] { return ::open(path.c_str(), flags, o.mode); });
    if (fd < 0) return path_error(errno, path);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
  }

  Status sync_dir(const Path& dir) override {
    int fd = retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return path_error(errno, dir);
    // The outcome is stored before the descriptor is closed, since close may change errno.
    Status s = sync_fd(fd);
    ::close(fd);
    if (!s.ok()) return std::move(s).error().with_detail(dir.string());
    return ok_status();
  }

  Status rename(const Path& from, const Path& to) override {
    // The detail names the source even when the target caused the failure.
    if (::rename(from.c_str(), to.c_str()) != 0) return path_error(errno, from);
    return ok_status();
  }

  Status remove(const Path& path) override {
    if (::unlink(path.c_str()) != 0) return path_error(errno, path);
    return ok_status();
  }

  Result<bool> exists(const Path& path) override {
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    if (::lstat(path.c_str(), &st) == 0) return true;
    // ENOTDIR means a parent in the path is not a directory, so nothing can exist below it.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return path_error(errno, path);
  }

  Result<std::uint64_t> file_size(const Path& path) override {
    struct stat st {};
    // Follows links, unlike exists(): a dangling link exists but has no size here.
    if (::stat(path.c_str(), &st) != 0) return path_error(errno, path);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status truncate(const Path& path, std::uint64_t size) override {
    if (retry([&] { return ::truncate(path.c_str(), static_cast<off_t>(size)); }) != 0) {
      return path_error(errno, path);
    }
    return ok_status();
  }

  Status create_dir(const Path& path, mode_t mode) override {
    // Creating first and looking afterwards leaves no gap in which another process could make the
    // directory unnoticed. An existing directory keeps its mode.
    if (::mkdir(path.c_str(), mode) == 0) return ok_status();
    // Saved because the stat below may overwrite errno. If a plain file is in the way, the caller
    // still gets EEXIST.
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return ok_status();
    }
    return path_error(err, path);
  }

  Status chmod(const Path& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return path_error(errno, path);
    return ok_status();
  }

  Result<std::vector<std::string>> list_dir(const Path& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return path_error(errno, dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // zero before.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Read before closedir, which may change it.
    int err = errno;
    ::closedir(d);
    if (err != 0) return path_error(err, dir);
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

Result<Bytes> FileSystem::read_file(const Path& path) {
  CV_ASSIGN_OR_RETURN(std::unique_ptr<File> file, open(path, OpenOptions{}));
  CV_ASSIGN_OR_RETURN(std::uint64_t size, file->size());
  Bytes out(static_cast<std::size_t>(size));
  CV_ASSIGN_OR_RETURN(std::size_t n, file->read_at(0, out));
  // If the file shrank after size(), the unread tail is cut off, so out.size() is also the offset
  // of the next read.
  out.resize(n);
  // The file may have grown since size(): read on until the end.
  std::uint8_t chunk[16384];
  // A file sized at 100 bytes that has grown to 20100 yields 16384 bytes at offset 100, 3616 at
  // 16484, then 0, which ends the loop.
  for (;;) {
    CV_ASSIGN_OR_RETURN(std::size_t more, file->read_at(out.size(), chunk));
    if (more == 0) break;
    out.insert(out.end(), chunk, chunk + more);
  }
  CV_RETURN_IF_ERROR(file->close());
  return out;
}

Status FileSystem::write_file(const Path& path, ByteSpan data, bool sync, mode_t mode) {
  CV_ASSIGN_OR_RETURN(std::unique_ptr<File> file,
                      open(path, OpenOptions{.write = true, .create = true, .truncate = true,
                                             .mode = mode}));
  CV_RETURN_IF_ERROR(file->write_at(0, data));
  // Must come before close(), while the descriptor is open. A new file's name becomes durable only
  // with sync_dir().
  if (sync) CV_RETURN_IF_ERROR(file->sync());
  return file->close();
}

FileSystem& real_file_system() {
  // Initialised once even when threads race, and never deleted, so destructors of other static
  // objects can still use it at exit.
  static FileSystem* fs = new PosixFileSystem();
  return *fs;
}

}  // namespace corvane::platform
