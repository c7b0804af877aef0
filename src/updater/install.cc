#include "updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/log.h"
#include "core/random.h"
#include "platform/process.h"
#include "updater/download.h"
#include "updater/package.h"
#include "updater/swap.h"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;

// Every tool by absolute path; the paths come only as positional arguments. The swap is
// already done when this runs: it waits for this process to end, starts the new program
// with its web interface (--http, whose address it keeps in its URL file), and waits
// until that program has confirmed its start by removing the update folder ("installed")
// or has ended without doing so. Then it undoes the swap step by step from the folder's
// undo list (the names in it hold no tab, line break or backslash and no "." or ".."
// part): the files first, the folders the swap made once the update folder is gone;
// it writes "rolled-back" and starts the previous version again.
const char* const kSwapScript = R"(
pid="$1"
root="$2"
update="$3"
package="$4"
marker="$5"
i=0
while [ "$i" -lt 60 ]; do
  if ! /bin/kill -0 "$pid" 2>/dev/null; then break; fi
  /bin/sleep 0.25
  i=$((i + 1))
done
program="$root/bin/corvane-desktop"
( "$program" --http </dev/null >/dev/null 2>&1; : > "$update/exited" ) 2>/dev/null &
while [ -e "$update/pending" ] && [ ! -e "$update/exited" ]; do
  /bin/sleep 0.25
done
if [ -e "$update/pending" ]; then
  tab=$(printf '\t')
  while IFS="$tab" read -r op path; do
    case "$op" in
      restore) if [ -f "$update/previous/$path" ]; then /bin/mv -f "$update/previous/$path" "$root/$path"; fi ;;
      drop) if [ -f "$root/$path" ]; then /bin/rm -f "$root/$path"; fi ;;
    esac
  done < "$update/undo"
  /bin/mv -f "$update/undo" "$marker.undo"
  /bin/rm -rf "$update"
  while IFS="$tab" read -r op path; do
    if [ "$op" = rmdir ]; then /bin/rmdir "$root/$path" 2>/dev/null; fi
  done < "$marker.undo"
  /bin/rm -f "$marker.undo"
  printf 'rolled-back\n' > "$marker"
  "$program" --http </dev/null >/dev/null 2>&1 &
else
  /bin/rm -rf "$update"
  /bin/rm -f "$package"
  printf 'installed\n' > "$marker"
fi
)";

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A new folder "<parent>/.<name>.update-<32 hex>", made with mode 0700.
Result<fs::path> make_staging(const fs::path& parent, const std::string& name) {
  fs::path dir = parent / fmt::format(".{}.update-{}", name, new_uuid_simple());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return Error::message(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  return dir;
}

// The root's own folder (made 0755 as any installed folder, a link refused) and in it a
// new update folder "update-<32 hex>" (0700).
Result<fs::path> make_update_folder(const fs::path& root) {
  fs::path folder = root;
  for (const char* part : {"lib", "corvane-desktop"}) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::message(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Error::message(folder.string() + ": not a folder");
    }
  }
  fs::path dir = folder / ("update-" + new_uuid_simple());
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return Error::message(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
  }
  return dir;
}

// Extracts and verifies the package into `dir`; the user's text on a refusal.
Result<FileList> unpack_verified(const InstallContext& ctx, const fs::path& package, const fs::path& dir,
                                 const std::string& version) {
  if (Status unpacked = extract_package(package, dir); !unpacked.ok()) {
    return Error::message(package_rejected_text(ctx.config), ErrorKind::kRefused)
        .with_detail(unpacked.error().text());
  }
  Result<FileList> verified = verify_extracted_package(ctx.config, dir, version);
  if (!verified.ok()) spdlog::warn("update package refused: {}", verified.error().detail());
  return verified;
}

// The verified package moved (or, on another file system, unpacked and verified once
// more) into the update folder as "staged", with the list and its signature placed in
// the tree where the installation keeps them.
Result<fs::path> stage_in_root(const InstallContext& ctx, const fs::path& verified_dir, const fs::path& package,
                               const fs::path& update_dir, const FileList& planned, const std::string& version) {
  fs::path staged = update_dir / "staged";
  if (::rename(verified_dir.c_str(), staged.c_str()) != 0) {
    if (::mkdir(staged.c_str(), 0700) != 0) return Error::message(std::strerror(errno));
    CV_ASSIGN_OR_RETURN(FileList again, unpack_verified(ctx, package, staged, version));
    if (write_file_list(again) != write_file_list(planned)) return Error::message("the package changed");
  }
  fs::path own = staged / kPackageTreeName / kOwnFolder;
  std::error_code ec;
  fs::create_directories(own, ec);
  if (ec) return Error::message(ec.message());
  for (const char* name : {kFileListName, kFileListSignatureName}) {
    fs::rename(staged / name, own / name, ec);
    if (ec) return Error::message(ec.message());
    fs::permissions(own / name, fs::perms(0644), fs::perm_options::replace, ec);
  }
  return staged / kPackageTreeName;
}

}  // namespace

nlohmann::ordered_json install_result_to_json(const UpdateInstallResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["status"] = r.status;
  if (r.file_path) {
    j["filePath"] = *r.file_path;
  } else {
    j["filePath"] = nullptr;
  }
  j["message"] = r.message;
  return j;
}

const std::string& swap_script_text() {
  static const std::string text = kSwapScript;
  return text;
}

std::optional<fs::path> find_install_root(const UpdaterConfig& config) {
  if (!config.install_root.empty()) return config.install_root;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  fs::path bin = exe.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  fs::path root = bin.parent_path();
  if (root.empty() || root == root.root_path()) return std::nullopt;
  return root;
}

bool probe_writable(const fs::path& dir) {
  fs::path probe = dir / fmt::format(".cv-upd-probe-{}", ::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

Result<UpdateInstallResult> install_update(const InstallContext& ctx, const UpdateInfo& info,
                                           const fs::path& package, const InstallHooks& hooks) {
  const std::string& version = info.latest_version;
  report_update_progress(ctx.desktop, "installing", info.size_bytes, info.size_bytes, 100,
                         fmt::format("Starte Installation von corvane Desktop v{} ...", version));
  platform::FileSystem& files = ctx.files != nullptr ? *ctx.files : platform::real_file_system();

  // Verify first, beside the package.
  CV_ASSIGN_OR_RETURN(fs::path staging, make_staging(package.parent_path(), "package"));
  Result<FileList> verified = unpack_verified(ctx, package, staging, version);
  if (!verified.ok()) {
    remove_tree(staging);
    return std::move(verified).error();
  }

  // Then decide whether the installation can be told apart from what else is in its root.
  std::optional<fs::path> root = find_install_root(ctx.config);
  std::optional<SwapPlan> plan;
  if (root) {
    std::error_code ec;
    if (fs::is_regular_file(*root / kProgramPath, ec)) {
      Result<SwapPlan> planned = plan_swap(ctx.config, *root, *verified);
      if (planned.ok()) {
        plan = *std::move(planned);
      } else {
        spdlog::info("update not installed in place: {}", planned.error().text());
      }
    }
  }
  if (!plan) {
    remove_tree(staging);
    fs::path folder = package.parent_path();
    Status shown = hooks.show_folder ? hooks.show_folder(folder) : Error::message("no opener");
    if (!shown.ok()) {
      return Error::message(fmt::format(
          "Das verifizierte Update-Paket v{} liegt unter {}, der Ordner konnte aber nicht geöffnet werden.",
          version, package.string()));
    }
    return UpdateInstallResult{
        "installer_launched", package.string(),
        fmt::format("Verifiziertes Update-Paket v{}: Der Ordner wurde geöffnet. Installieren Sie "
                    "corvane Desktop von dort.",
                    version)};
  }

  Result<fs::path> update_dir = make_update_folder(*root);
  if (!update_dir.ok()) {
    remove_tree(staging);
    return std::move(update_dir).error();
  }
  Result<fs::path> staged = stage_in_root(ctx, staging, package, *update_dir, *verified, version);
  remove_tree(staging);
  if (!staged.ok()) {
    remove_tree(*update_dir);
    return std::move(staged).error();
  }
  // The swap runs while this process still does (a running program's file may be renamed
  // away); a failure puts back what it changed, and the program goes on as it was.
  if (Status swapped = apply_swap(files, *plan, *staged, *update_dir); !swapped.ok()) {
    return Error::message(fmt::format("corvane Desktop v{} konnte nicht installiert werden; die "
                                      "bisherige Version bleibt unverändert.",
                                      version))
        .with_detail(swapped.error().text());
  }

  // Wind down last, right before the helper takes over.
  if (hooks.wind_down) hooks.wind_down();
  fs::path marker = ctx.data_dir / "updates" / kInstallResultMarker;
  int pid = ctx.config.exit_pid > 0 ? ctx.config.exit_pid : static_cast<int>(::getpid());
  Status started = platform::spawn_detached({"/bin/sh", "-c", swap_script_text(), "corvane-updater",
                                             std::to_string(pid), root->string(), update_dir->string(),
                                             package.string(), marker.string()});
  if (!started.ok()) {
    spdlog::warn("update helper: {}", started.error().text());
    if (Status undone = undo_swap(files, *root, *update_dir); !undone.ok()) {
      spdlog::warn("the undo ends at the next start: {}", undone.error().text());
    }
    if (hooks.lock_after_failure) hooks.lock_after_failure();
    return Error::message("Linux Auto-Update-Helfer konnte nicht gestartet werden");
  }
  return UpdateInstallResult{
      "restarting", root->string(),
      fmt::format("corvane Desktop v{} wurde signiert verifiziert und startet jetzt neu.", version)};
}

void log_last_install_result(const fs::path& data_dir) {
  fs::path marker = data_dir / "updates" / kInstallResultMarker;
  std::error_code ec;
  if (fs::symlink_status(marker, ec).type() != fs::file_type::regular) return;
  std::ifstream in(marker);
  std::string result;
  std::getline(in, result);
  in.close();
  fs::remove(marker, ec);
  if (result == "installed") {
    spdlog::info("update installed");
  } else if (result == "rolled-back") {
    spdlog::warn("the updated program did not start; the previous version was put back");
  } else {
    spdlog::warn("last update installation: {}", result.substr(0, 32));
  }
}

}  // namespace corvane::updater
