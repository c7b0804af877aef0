#include "updater/swap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/log.h"
#include "updater/download.h"
#include "updater/install.h"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxListBytes = std::size_t{16} << 20;

Error cannot_tell(std::string why) { return Error::message(std::move(why), ErrorKind::kRefused); }

enum class Kind { kMissing, kRegular, kDirectory, kOther };

// What stands at `path`, links not followed. "Not a directory" on the way counts as other.
Kind kind_of(const fs::path& path, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Kind::kMissing : Kind::kOther;
  if (out != nullptr) *out = st;
  if (S_ISREG(st.st_mode)) return Kind::kRegular;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  return Kind::kOther;
}

// A small regular file's content, read without following a link.
std::optional<std::string> read_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxListBytes) {
    text.emplace();
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || text->size() > kMaxListBytes) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

std::optional<std::string> digest_of(const fs::path& path) {
  Result<FileDigest> digest = hash_file(path, std::numeric_limits<std::uint64_t>::max());
  if (!digest.ok()) return std::nullopt;
  return hex_encode(digest->sha256);
}

// The folders of `rel` below the root, outermost first ("a", "a/b" for "a/b/c").
std::vector<std::string> parent_folders(const std::string& rel) {
  std::vector<std::string> out;
  for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    out.push_back(rel.substr(0, slash));
  }
  return out;
}

struct Walk {
  fs::path root;
  dev_t device = 0;
  std::set<std::string> new_folders;
  std::vector<std::string> new_folder_order;
  std::set<fs::path> probed;  // folders a file will be moved into or out of
};

// Checks the folders on the way to `rel`: each one there is a real folder on the root's
// file system (never a link: nothing may be written outside the root); the missing ones
// are added to the plan.
Status check_way(Walk& walk, const std::string& rel) {
  bool missing = false;
  fs::path deepest = walk.root;  // the last folder on the way that is there
  for (const std::string& folder : parent_folders(rel)) {
    if (!missing) {
      struct stat st {};
      Kind kind = kind_of(walk.root / folder, &st);
      if (kind == Kind::kMissing) {
        missing = true;
      } else if (kind != Kind::kDirectory) {
        return cannot_tell("not a folder on the way: " + folder);
      } else if (st.st_dev != walk.device) {
        return cannot_tell("another file system: " + folder);
      } else {
        deepest = walk.root / folder;
        continue;
      }
    }
    if (walk.new_folders.insert(folder).second) walk.new_folder_order.push_back(folder);
  }
  if (walk.probed.insert(deepest).second && !probe_writable(deepest)) {
    return cannot_tell("cannot write in " + deepest.string());
  }
  return ok_status();
}

std::string undo_text(const SwapPlan& plan) {
  // The undo steps run from the last change back to the first.
  std::string out;
  for (auto it = plan.steps.rbegin(); it != plan.steps.rend(); ++it) {
    out += (it->action == SwapStep::Action::kAdd ? "drop\t" : "restore\t") + it->path + "\n";
  }
  for (auto it = plan.new_folders.rbegin(); it != plan.new_folders.rend(); ++it) {
    out += "rmdir\t" + *it + "\n";
  }
  return out;
}

Status write_new(platform::FileSystem& files, const fs::path& path, std::string_view text) {
  platform::ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  CV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                      files.open(path, platform::OpenOptions{.write = true, .create = true,
                                                             .exclusive = true, .no_follow = true,
                                                             .mode = 0600}));
  CV_RETURN_IF_ERROR(file->write_at(0, bytes));
  CV_RETURN_IF_ERROR(file->sync());
  return file->close();
}

// The private folders of `update_dir/previous` down to the parent of `rel`.
Status make_previous_folders(platform::FileSystem& files, const fs::path& previous, const std::string& rel) {
  CV_RETURN_IF_ERROR(files.create_dir(previous, 0700));
  for (const std::string& folder : parent_folders(rel)) {
    CV_RETURN_IF_ERROR(files.create_dir(previous / folder, 0700));
  }
  return ok_status();
}

Status apply_steps(platform::FileSystem& files, const SwapPlan& plan, const fs::path& staged,
                   const fs::path& update_dir) {
  const fs::path previous = update_dir / kPreviousName;
  for (const std::string& folder : plan.new_folders) {
    CV_RETURN_IF_ERROR(files.create_dir(plan.root / folder, 0755));
  }
  for (const SwapStep& step : plan.steps) {
    const fs::path target = plan.root / step.path;
    if (step.action != SwapStep::Action::kAdd) {
      CV_RETURN_IF_ERROR(make_previous_folders(files, previous, step.path));
      CV_RETURN_IF_ERROR(files.rename(target, previous / step.path));
    }
    if (step.action != SwapStep::Action::kRemove) {
      CV_RETURN_IF_ERROR(files.rename(staged / step.path, target));
    }
  }
  return ok_status();
}

}  // namespace

bool is_update_folder_name(std::string_view name) {
  constexpr std::string_view kPrefix = "update-";
  if (name.size() != kPrefix.size() + 32 || !name.starts_with(kPrefix)) return false;
  return name.substr(kPrefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::optional<FileList>> read_installed_list(const UpdaterConfig& config, const fs::path& root) {
  const fs::path own = root / kOwnFolder;
  for (const fs::path& folder : {root / "lib", own}) {
    Kind kind = kind_of(folder);
    if (kind == Kind::kMissing) return std::optional<FileList>();
    if (kind != Kind::kDirectory) return cannot_tell("not a folder: " + folder.string());
  }
  Kind list_kind = kind_of(own / kFileListName);
  Kind sig_kind = kind_of(own / kFileListSignatureName);
  if (list_kind == Kind::kMissing && sig_kind == Kind::kMissing) return std::optional<FileList>();
  std::optional<std::string> list_text = read_regular(own / kFileListName);
  std::optional<std::string> sig_text = read_regular(own / kFileListSignatureName);
  if (!list_text || !sig_text) return cannot_tell("the installed file list is unreadable");
  Result<FileList> list = check_signed_file_list(config, *list_text, *sig_text, config.running_version);
  if (!list.ok()) return cannot_tell("the installed file list does not check out: " + list.error().text());
  return std::optional<FileList>(*std::move(list));
}

Result<SwapPlan> plan_swap(const UpdaterConfig& config, const fs::path& root, const FileList& next) {
  CV_ASSIGN_OR_RETURN(std::optional<FileList> installed, read_installed_list(config, root));
  std::map<std::string, const PackageFile*> ours;
  if (installed) {
    for (const PackageFile& f : installed->files) ours[f.path] = &f;
    if (!ours.contains(kProgramPath)) return cannot_tell("the installed file list lacks the program");
  }
  std::set<std::string> next_paths;
  for (const PackageFile& f : next.files) next_paths.insert(f.path);
  if (!next_paths.contains(kProgramPath)) return cannot_tell("the package lacks the program");

  Walk walk;
  walk.root = root;
  struct stat root_st {};
  if (kind_of(root, &root_st) != Kind::kDirectory) return cannot_tell("the install root is no folder");
  walk.device = root_st.st_dev;

  // Whether the file at `rel` is one we installed, unchanged since.
  auto installed_unchanged = [&](const std::string& rel) -> Status {
    auto it = ours.find(rel);
    if (it == ours.end()) {
      // Without a list only the running program is known to be ours.
      if (!installed && rel == kProgramPath) return ok_status();
      return cannot_tell("not installed by this program: " + rel);
    }
    std::optional<std::string> digest = digest_of(root / rel);
    if (!digest || *digest != it->second->sha256) return cannot_tell("changed since it was installed: " + rel);
    return ok_status();
  };

  SwapPlan plan;
  plan.root = root;
  auto add_step = [&](const std::string& rel, bool in_next) -> Status {
    // An installed file that is gone already needs nothing, not even its folders.
    if (!in_next && kind_of(root / rel) == Kind::kMissing) return ok_status();
    CV_RETURN_IF_ERROR(check_way(walk, rel));
    Kind kind = kind_of(root / rel);
    if (kind == Kind::kMissing) {
      if (in_next) plan.steps.push_back({rel, SwapStep::Action::kAdd});
      return ok_status();
    }
    if (kind != Kind::kRegular) return cannot_tell("not a regular file: " + rel);
    CV_RETURN_IF_ERROR(installed_unchanged(rel));
    plan.steps.push_back({rel, in_next ? SwapStep::Action::kReplace : SwapStep::Action::kRemove});
    return ok_status();
  };
  for (const auto& [rel, file] : ours) {
    if (!next_paths.contains(rel)) CV_RETURN_IF_ERROR(add_step(rel, false));
  }
  for (const PackageFile& f : next.files) CV_RETURN_IF_ERROR(add_step(f.path, true));
  // The new list and its signature are ours by their place; the old ones go aside.
  for (const char* name : {kFileListName, kFileListSignatureName}) {
    std::string rel = std::string(kOwnFolder) + "/" + name;
    CV_RETURN_IF_ERROR(check_way(walk, rel));
    Kind kind = kind_of(root / rel);
    if (kind != Kind::kMissing && kind != Kind::kRegular) return cannot_tell("not a regular file: " + rel);
    plan.steps.push_back({rel, kind == Kind::kMissing ? SwapStep::Action::kAdd : SwapStep::Action::kReplace});
  }
  plan.new_folders = walk.new_folder_order;
  return plan;
}

Status apply_swap(platform::FileSystem& files, const SwapPlan& plan, const fs::path& staged,
                  const fs::path& update_dir) {
  // The undo steps are on the disk before the first change, so that whatever ends this
  // process half-way, the start after it can put the previous version back.
  CV_RETURN_IF_ERROR(write_new(files, update_dir / kUndoName, undo_text(plan)));
  CV_RETURN_IF_ERROR(write_new(files, update_dir / kSwappingMark, ""));
  CV_RETURN_IF_ERROR(files.sync_dir(update_dir));
  Status moved = apply_steps(files, plan, staged, update_dir);
  if (moved.ok()) moved = files.rename(update_dir / kSwappingMark, update_dir / kPendingMark);
  if (moved.ok()) moved = files.sync_dir(update_dir);
  if (!moved.ok()) {
    spdlog::warn("update swap failed, undoing it: {}", moved.error().text());
    if (Status undone = undo_swap(files, plan.root, update_dir); !undone.ok()) {
      spdlog::warn("the undo ends at the next start: {}", undone.error().text());
    }
    return moved;
  }
  return ok_status();
}

Status undo_swap(platform::FileSystem& files, const fs::path& root, const fs::path& update_dir) {
  std::optional<std::string> steps = read_regular(update_dir / kUndoName);
  Status restored = ok_status();
  std::istringstream lines(steps.value_or(""));
  std::string line;
  std::vector<fs::path> folders;
  while (std::getline(lines, line)) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string op = line.substr(0, tab);
    std::string rel = line.substr(tab + 1);
    // Only paths a file list can hold: nothing outside the root is touched.
    if (!is_valid_list_path(rel)) continue;
    const fs::path target = root / rel;
    if (op == "restore") {
      const fs::path saved = update_dir / kPreviousName / rel;
      if (kind_of(saved) == Kind::kRegular) {
        if (Status back = files.rename(saved, target); !back.ok()) {
          spdlog::warn("update undo: {} could not be put back: {}", rel, back.error().text());
          if (restored.ok()) restored = std::move(back);
        }
      }
    } else if (op == "drop") {
      // A new file left behind is one the previous version never reads.
      if (kind_of(target) == Kind::kRegular) (void)files.remove(target);
    } else if (op == "rmdir") {
      folders.push_back(target);
    }
  }
  if (!restored.ok()) {
    // The saved files are the only copy of the previous version: the folder stays, marked
    // as a swap not finished, so the next start undoes it again.
    if (kind_of(update_dir / kPendingMark) == Kind::kRegular) {
      Status marked = files.rename(update_dir / kPendingMark, update_dir / kSwappingMark);
      if (!marked.ok()) spdlog::warn("update undo: the swap could not be marked unfinished: {}", marked.error().text());
    }
    return restored;
  }
  std::error_code ec;
  fs::remove_all(update_dir, ec);
  // The folders the swap made, once the update folder inside one of them is gone; only an
  // empty folder goes (a folder that still holds something fails and stays).
  for (const fs::path& folder : folders) (void)::rmdir(folder.c_str());
  return ok_status();
}

void confirm_started_install(const UpdaterConfig& config) {
  std::optional<fs::path> root = find_install_root(config);
  if (!root) return;
  const fs::path own = *root / kOwnFolder;
  if (kind_of(*root / "lib") != Kind::kDirectory || kind_of(own) != Kind::kDirectory) return;
  std::error_code ec;
  std::vector<fs::path> folders;
  for (const fs::directory_entry& e : fs::directory_iterator(own, ec)) {
    if (is_update_folder_name(e.path().filename().string()) && kind_of(e.path()) == Kind::kDirectory) {
      folders.push_back(e.path());
    }
  }
  for (const fs::path& folder : folders) {
    if (kind_of(folder / kPendingMark) == Kind::kRegular) {
      spdlog::info("update started; its previous version is removed");
    } else if (kind_of(folder / kSwappingMark) == Kind::kRegular) {
      spdlog::warn("an interrupted update is undone");
      if (Status undone = undo_swap(platform::real_file_system(), *root, folder); !undone.ok()) {
        spdlog::warn("the undo ends at the next start: {}", undone.error().text());
      }
      continue;
    }
    fs::remove_all(folder, ec);
  }
}

}  // namespace corvane::updater
