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

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;

// Every tool by absolute path; the paths come only as positional arguments. The program
// comes back with its web interface (--http), whose address it keeps in its URL file.
const char* const kSwapScript = R"(
pid="$1"
new_tree="$2"
root="$3"
staging="$4"
package="$5"
marker="$6"
i=0
while [ "$i" -lt 60 ]; do
  if ! /bin/kill -0 "$pid" 2>/dev/null; then break; fi
  /bin/sleep 0.25
  i=$((i + 1))
done
result=failed
/bin/rm -rf "${root}.bak"
if /bin/mv "$root" "${root}.bak"; then
  if /bin/mv "$new_tree" "$root"; then
    result=installed
    /bin/rm -rf "${root}.bak"
    /bin/rm -f "$package"
  elif /bin/mv "${root}.bak" "$root"; then
    result=restored
  else
    result=lost
  fi
fi
/bin/rm -rf "$staging"
printf '%s\n' "$result" > "$marker"
"$root/bin/corvane-desktop" --http </dev/null >/dev/null 2>&1 &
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
  std::optional<fs::path> root = find_install_root(ctx.config);
  bool in_place = false;
  if (root && root->has_parent_path() && root->has_filename()) {
    std::error_code ec;
    in_place = fs::is_regular_file(*root / "bin" / "corvane-desktop", ec) &&
               probe_writable(root->parent_path());
  }

  // Verify first: staging beside the root when it will be swapped, else beside the package.
  fs::path staging_parent = in_place ? root->parent_path() : package.parent_path();
  std::string staging_name = in_place ? root->filename().string() : "package";
  CV_ASSIGN_OR_RETURN(fs::path staging, make_staging(staging_parent, staging_name));
  if (Status unpacked = extract_package(package, staging); !unpacked.ok()) {
    remove_tree(staging);
    return Error::message(package_rejected_text(ctx.config), ErrorKind::kRefused)
        .with_detail(unpacked.error().text());
  }
  Result<FileList> verified = verify_extracted_package(ctx.config, staging, version);
  if (!verified.ok()) {
    spdlog::warn("update package refused: {}", verified.error().detail());
    remove_tree(staging);
    return std::move(verified).error();
  }

  if (!in_place) {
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

  // Wind down last, right before the swap starts.
  if (hooks.wind_down) hooks.wind_down();
  fs::path marker = ctx.data_dir / "updates" / kInstallResultMarker;
  int pid = ctx.config.exit_pid > 0 ? ctx.config.exit_pid : static_cast<int>(::getpid());
  Status started = platform::spawn_detached(
      {"/bin/sh", "-c", swap_script_text(), "corvane-updater", std::to_string(pid),
       (staging / kPackageTreeName).string(), root->string(), staging.string(), package.string(),
       marker.string()});
  if (!started.ok()) {
    spdlog::warn("update helper: {}", started.error().text());
    remove_tree(staging);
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
  } else {
    spdlog::warn("last update installation: {}", result.substr(0, 32));
  }
}

}  // namespace corvane::updater
