#include "platform/file_replace.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/random.h"

namespace corvane::platform {

namespace {

namespace fs = std::filesystem;

constexpr int kTemporaryNameTries = 8;

std::mutex g_token_mutex;
std::function<std::string()> g_test_tokens;  // guarded by g_token_mutex

enum class Step { kCreate, kWrite, kSync, kRename };

// The steps of replace_file; `failed` tells which one went wrong.
Status replace_in_steps(FileSystem& files, const fs::path& target,
                        const std::function<Status(File&)>& write, TemporaryName name,
                        mode_t mode, Step& failed) {
  failed = Step::kCreate;
  CV_ASSIGN_OR_RETURN(NewTemporary temporary, create_temporary_beside(files, target, name, mode));
  failed = Step::kWrite;
  Status status = write(*temporary.file);
  if (status.ok()) {
    failed = Step::kSync;
    status = temporary.file->sync();
  }
  if (status.ok()) status = temporary.file->close();
  if (status.ok()) {
    failed = Step::kRename;
    status = files.rename(temporary.path, target);
  }
  if (!status.ok()) {
    temporary.file.reset();
    (void)files.remove(temporary.path);  // ours: created exclusively above
    return status;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (Status synced = files.sync_dir(dir); !synced.ok()) {
    spdlog::warn("directory sync after replacing {} failed: {}", target.filename().string(),
                 synced.error().text());
  }
  return ok_status();
}

// "(os error N)" at the end of a file system error, else the whole text in brackets.
std::string os_error_suffix(const Error& error) {
  const std::string& text = error.text();
  const std::size_t at = text.rfind("(os error ");
  return at == std::string::npos ? "(" + text + ")" : text.substr(at);
}

Error user_file_error(Step step, const fs::path& target, const Error& cause) {
  std::string german;
  std::string english;
  switch (step) {
    case Step::kCreate:
      german = "Temporäre Datei konnte nicht angelegt werden";
      english = "Could not create a temporary file";
      break;
    case Step::kWrite:
      german = "Datei konnte nicht geschrieben werden";
      english = "Could not write the file";
      break;
    case Step::kSync:
      german = "Datei konnte nicht auf den Datenträger geschrieben werden";
      english = "Could not flush the file to disk";
      break;
    case Step::kRename:
      german = "Datei konnte nicht ersetzt werden";
      english = "Could not replace the file";
      break;
  }
  const std::string tail = ": " + target.string() + " " + os_error_suffix(cause);
  return Error::localized(german + tail, english + tail, cause.kind())
      .with_detail(cause.text() + (cause.detail().empty() ? "" : " " + cause.detail()));
}

}  // namespace

Result<std::unique_ptr<File>> create_new_file(FileSystem& files, const fs::path& path,
                                              mode_t mode) {
  return files.open(path, OpenOptions{.write = true,
                                      .create = true,
                                      .exclusive = true,
                                      .no_follow = true,
                                      .mode = mode});
}

fs::path dot_tmp_name(const fs::path& target, std::string_view token) {
  fs::path tmp = target;
  tmp += ".tmp.";
  tmp += std::string(token);
  return tmp;
}

fs::path hidden_part_name(const fs::path& target, std::string_view token) {
  return target.parent_path() /
         ("." + target.filename().string() + ".part-" + std::string(token));
}

std::string temporary_token() {
  {
    std::lock_guard<std::mutex> lock(g_token_mutex);
    if (g_test_tokens) return g_test_tokens();
  }
  return new_uuid_v4();
}

void set_temporary_tokens_for_testing(std::function<std::string()> next) {
  std::lock_guard<std::mutex> lock(g_token_mutex);
  g_test_tokens = std::move(next);
}

Result<NewTemporary> create_temporary_beside(FileSystem& files, const fs::path& target,
                                             TemporaryName name, mode_t mode) {
  for (int attempt = 1;; ++attempt) {
    fs::path path = name(target, temporary_token());
    Result<std::unique_ptr<File>> file = create_new_file(files, path, mode);
    if (file.ok()) return NewTemporary{std::move(path), std::move(file).value()};
    // Someone else's entry under a random name: never ours to touch, try another name.
    if (file.error().code() != ErrorCode::kFileExists || attempt == kTemporaryNameTries) {
      return std::move(file).error();
    }
  }
}

Status replace_file(FileSystem& files, const fs::path& target,
                    const std::function<Status(File&)>& write, TemporaryName name, mode_t mode) {
  Step failed = Step::kCreate;
  return replace_in_steps(files, target, write, name, mode, failed);
}

namespace {

constexpr int kMaxUserLinks = 40;  // as the kernel's own limit for one path

// The file a path the user chose stands for: a symbolic link there (a link to a link ...)
// is followed to the file it names, which need not exist yet. The folders on the way are
// left to the system, which follows their links itself.
fs::path resolve_user_target(const fs::path& target) {
  fs::path at = target;
  for (int hop = 0; hop < kMaxUserLinks; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec)) || ec) return at;
    fs::path next = fs::read_symlink(at, ec);
    if (ec) return at;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;  // a loop: the rename then replaces the last link, as any program's save would
}

}  // namespace

Status replace_user_file(const fs::path& chosen, const std::function<Status(const ByteSink&)>& fill) {
  const fs::path target = resolve_user_target(chosen);
  // A file saved over keeps the permissions it had; a new one gets the default of new
  // files (0666 less the umask).
  std::optional<mode_t> kept_mode;
  if (struct stat st {}; ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    kept_mode = st.st_mode & 07777;
  }
  Step failed = Step::kCreate;
  bool file_failed = false;  // a write of the file, not fill's source
  auto write = [&](File& file) -> Status {
    if (kept_mode) {
      if (Status set = file.set_mode(*kept_mode); !set.ok()) {
        file_failed = true;
        return set;
      }
    }
    std::uint64_t offset = 0;
    return fill([&](std::string_view bytes) -> Status {
      Status written = file.write_at(
          offset, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      if (!written.ok()) {
        file_failed = true;
        return written;
      }
      offset += bytes.size();
      return ok_status();
    });
  };
  Status status = replace_in_steps(real_file_system(), target, write, hidden_part_name, 0666, failed);
  if (status.ok()) return ok_status();
  if (failed == Step::kWrite && !file_failed) return status;
  return user_file_error(failed, target, status.error());
}

Status replace_user_file(const fs::path& target, std::string_view bytes) {
  return replace_user_file(target, [bytes](const ByteSink& sink) { return sink(bytes); });
}

}  // namespace corvane::platform
