// Installing over a fake install root in temporary folders: the package made by the
// release tool, the verification chain with its refusals, the swap by the helper script
// (with the old tree put back when the second move fails) and the relaunch.
#include "updater/install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "platform/process.h"
#include "support/recording_desktop.h"
#include "support/temp_dir.h"
#include "update_keys.h"
#include "updater/download.h"
#include "updater/package.h"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using testing::TestKeyPair;

const std::string kTool = std::string(CORVANE_BINARY_DIR) + "/update_tool";

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_file(const fs::path& p) {
  for (int i = 0; i < 400; ++i) {
    if (fs::exists(p) && !read(p).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A program tree as `cmake --install` lays it out; its program tells, when started, which
// tree it belongs to by writing "<root>.../relaunched" beside the root.
void make_tree(const fs::path& root, const std::string& which) {
  write(root / "bin" / "corvane-desktop",
        "#!/bin/sh\necho " + which + " \"$@\" > \"$(dirname \"$0\")/../../relaunched\"\n", fs::perms(0755));
  write(root / "share" / "corvane" / "notes.txt", "tree " + which + "\n");
}

// A pid that no process has any more.
int gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

class Install : public ::testing::Test {
 protected:
  Install() {
    config_ = testing::test_config(feed_, publisher_);
    config_.install_root = dir_ / "opt" / "corvane";
    config_.exit_pid = gone_pid();
    make_tree(config_.install_root, "old");
    make_tree(dir_ / "new", "new");
    package_ = dir_ / "data" / "updates" / "1.2.18" / "corvane-1.2.18.tar";
    fs::create_directories(package_.parent_path());
    info_.latest_version = "1.2.18";
    info_.size_bytes = 10;
    hooks_.wind_down = [this] { ++wind_downs_; };
    hooks_.lock_after_failure = [this] { ++locks_; };
    hooks_.show_folder = [this](const fs::path& folder) -> Status {
      shown_.push_back(folder);
      return show_result_;
    };
  }

  // A package of `tree` whose file list is signed by `signer` and names `publisher`;
  // `tamper` runs on the tree after the list was made.
  void make_package(const TestKeyPair& signer, const std::string& publisher,
                    const std::function<void(const fs::path&)>& tamper = {}) {
    fs::path tree = dir_ / "pkgtree";
    fs::remove_all(tree);
    fs::copy(dir_ / "new", tree, fs::copy_options::recursive);
    FileList list;
    list.publisher = publisher;
    list.team_id = "V3LDR4GMBH";
    list.version = "1.2.18";
    list.files = *list_tree(tree);
    std::string text = write_file_list(list);
    if (tamper) tamper(tree);
    ASSERT_TRUE(write_package(package_, text, sign_text(text, signer.sk), tree).ok());
  }

  Result<UpdateInstallResult> install() {
    InstallContext ctx{config_, dir_ / "data", desktop_};
    return install_update(ctx, info_, package_, hooks_);
  }

  std::vector<fs::path> staging_left() const {
    std::vector<fs::path> out;
    for (const auto& root : {dir_ / "opt", package_.parent_path()}) {
      for (const auto& e : fs::directory_iterator(root)) {
        if (e.path().filename().string().find(".update-") != std::string::npos) out.push_back(e.path());
      }
    }
    return out;
  }

  testing::TempDir dir_;
  TestKeyPair feed_;
  TestKeyPair publisher_;
  UpdaterConfig config_;
  UpdateInfo info_;
  fs::path package_;
  InstallHooks hooks_;
  int wind_downs_ = 0;
  int locks_ = 0;
  std::vector<fs::path> shown_;
  Status show_result_ = ok_status();
  testing::RecordingDesktop desktop_;
};

TEST_F(Install, ReplacesTheTreeAndRelaunchesIt) {
  // The package comes from the release tool, as a release makes it.
  fs::path key = dir_ / "publisher.key";
  write(key, hex_encode(publisher_.sk) + "\n");
  platform::ProcessOptions tool;
  tool.argv = {kTool, "make-package", key.string(), "Veldra GmbH", "V3LDR4GMBH", "1.2.18",
               (dir_ / "new").string(), package_.string()};
  Result<platform::ProcessResult> made = platform::run_process(tool);
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->stderr_data : made.error().text());
  EXPECT_EQ(made->stdout_data.substr(0, 64), hex_encode(hash_file(package_)->sha256));

  Result<UpdateInstallResult> got = install();
  ASSERT_TRUE(got.ok()) << got.error().text() << " / " << got.error().detail();
  EXPECT_EQ(install_result_to_json(*got).dump(),
            nlohmann::ordered_json({{"status", "restarting"}, {"filePath", config_.install_root.string()},
                            {"message", "corvane Desktop v1.2.18 wurde signiert verifiziert und startet jetzt neu."}})
                .dump());
  EXPECT_EQ(wind_downs_, 1);
  EXPECT_EQ(locks_, 0);
  ASSERT_EQ(desktop_.events().size(), 1u);
  EXPECT_EQ(desktop_.events()[0].payload.dump(),
            R"({"phase":"installing","downloadedBytes":10,"totalBytes":10,"percent":100,"message":"Starte Installation von corvane Desktop v1.2.18 ..."})");

  fs::path marker = dir_ / "data" / "updates" / kInstallResultMarker;
  ASSERT_TRUE(wait_for_file(marker));
  EXPECT_EQ(read(marker), "installed\n");
  EXPECT_EQ(read(config_.install_root / "share" / "corvane" / "notes.txt"), "tree new\n");
  EXPECT_EQ(fs::status(config_.install_root / "bin" / "corvane-desktop").permissions() & fs::perms::all,
            fs::perms(0755));
  EXPECT_FALSE(fs::exists(dir_ / "opt" / "corvane.bak"));
  EXPECT_FALSE(fs::exists(package_));
  EXPECT_TRUE(staging_left().empty());
  ASSERT_TRUE(wait_for_file(dir_ / "opt" / "relaunched"));
  EXPECT_EQ(read(dir_ / "opt" / "relaunched"), "new --http\n");

  // The next start logs the marker and removes it.
  log_last_install_result(dir_ / "data");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Install, RefusedPackagesLeaveTheOldTreeRunning) {
  TestKeyPair stranger;
  struct Case {
    std::string name;
    const TestKeyPair* signer;
    std::string publisher;
    std::function<void(const fs::path&)> tamper;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"tampered file", &publisher_, "Veldra GmbH",
       [](const fs::path& t) { write(t / "share" / "corvane" / "notes.txt", "tree evil\n"); }, "digest differs"},
      {"extra file", &publisher_, "Veldra GmbH",
       [](const fs::path& t) { write(t / "bin" / "helper", "x"); }, "file not in the list"},
      {"missing file", &publisher_, "Veldra GmbH",
       [](const fs::path& t) { fs::remove(t / "share" / "corvane" / "notes.txt"); }, "listed files missing"},
      {"link in the tree", &publisher_, "Veldra GmbH",
       [](const fs::path& t) { fs::create_symlink("/etc/passwd", t / "share" / "passwd"); }, "not a regular file"},
      {"wrong publisher", &publisher_, "Other GmbH", {}, "publisher"},
      {"publisher with more text", &publisher_, "Veldra GmbH Ltd", {}, "publisher"},
      {"publisher inside a longer name", &publisher_, "Not Veldra GmbH", {}, "publisher"},
      {"list signed by another key", &stranger, "Veldra GmbH", {}, "file list signature invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_package(*c.signer, c.publisher, c.tamper);
    Result<UpdateInstallResult> got = install();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "Signatur- oder Herausgeberprüfung (Veldra GmbH) des Update-Pakets fehlgeschlagen!");
    EXPECT_TRUE(got.error().detail().starts_with(c.reason)) << got.error().detail();
    EXPECT_EQ(wind_downs_, 0);
    EXPECT_EQ(read(config_.install_root / "share" / "corvane" / "notes.txt"), "tree old\n");
    EXPECT_TRUE(fs::exists(package_));
    EXPECT_TRUE(staging_left().empty());
  }
  // A file that is no archive at all.
  write(package_, "not a tar");
  Result<UpdateInstallResult> garbage = install();
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(wind_downs_, 0);
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(Install, FailingSecondMovePutsTheOldTreeBack) {
  fs::path marker = dir_ / "data" / "updates" / kInstallResultMarker;
  fs::path staging = dir_ / "opt" / ".corvane.update-x";
  fs::create_directories(staging);
  // The staged tree is missing, so the move into the root fails after the root went aside.
  platform::ProcessOptions script;
  script.argv = {"/bin/sh", "-c", swap_script_text(), "corvane-updater", std::to_string(gone_pid()),
                 (staging / "tree").string(), config_.install_root.string(), staging.string(),
                 package_.string(), marker.string()};
  write(package_, "package");
  Result<platform::ProcessResult> ran = platform::run_process(script);
  ASSERT_TRUE(ran.ok() && ran->success());
  EXPECT_EQ(read(marker), "restored\n");
  EXPECT_EQ(read(config_.install_root / "share" / "corvane" / "notes.txt"), "tree old\n");
  EXPECT_FALSE(fs::exists(dir_ / "opt" / "corvane.bak"));
  EXPECT_FALSE(fs::exists(staging));
  // The package stays for another try; the old tree is started again.
  EXPECT_TRUE(fs::exists(package_));
  ASSERT_TRUE(wait_for_file(dir_ / "opt" / "relaunched"));
  EXPECT_EQ(read(dir_ / "opt" / "relaunched"), "old --http\n");
}

TEST_F(Install, WithoutAReplaceableRootTheVerifiedFolderIsShown) {
  make_package(publisher_, "Veldra GmbH");
  // Not an install root: no bin/corvane-desktop.
  config_.install_root = dir_ / "elsewhere";
  fs::create_directories(config_.install_root);
  Result<UpdateInstallResult> got = install();
  ASSERT_TRUE(got.ok()) << got.error().text() << " / " << got.error().detail();
  EXPECT_EQ(got->status, "installer_launched");
  EXPECT_EQ(got->file_path, package_.string());
  EXPECT_EQ(got->message, "Verifiziertes Update-Paket v1.2.18: Der Ordner wurde geöffnet. Installieren Sie "
                          "corvane Desktop von dort.");
  EXPECT_EQ(shown_, std::vector<fs::path>{package_.parent_path()});
  EXPECT_EQ(wind_downs_, 0);
  EXPECT_TRUE(staging_left().empty());

  // When the opener cannot show it, the failure names where the package is.
  show_result_ = Error::message("no file manager");
  Result<UpdateInstallResult> failed = install();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Das verifizierte Update-Paket v1.2.18 liegt unter " + package_.string() +
                                       ", der Ordner konnte aber nicht geöffnet werden.");
  EXPECT_TRUE(fs::exists(package_));
}

TEST(Probe, CreatesAndRemovesItsFile) {
  testing::TempDir dir;
  EXPECT_TRUE(probe_writable(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(probe_writable("/proc"));
  // A link planted under the probe's name is not followed.
  fs::create_symlink(dir / "target", dir / (".cv-upd-probe-" + std::to_string(::getpid())));
  EXPECT_FALSE(probe_writable(dir.path()));
  EXPECT_FALSE(fs::exists(dir / "target"));
}

TEST(FileList, ReadsOnlyWellFormedLists) {
  const std::string digest(64, 'a');
  const std::string head = "corvane-update-files 1\npublisher Veldra GmbH\nteam T\nversion 1.2.18\n";
  Result<FileList> good = read_file_list(head + "0755 " + digest + " bin/corvane desktop\n");
  ASSERT_TRUE(good.ok()) << good.error().text();
  EXPECT_EQ(good->publisher, "Veldra GmbH");
  EXPECT_EQ(good->files[0].path, "bin/corvane desktop");
  EXPECT_EQ(good->files[0].mode, 0755u);
  EXPECT_EQ(write_file_list(*good), head + "0755 " + digest + " bin/corvane desktop\n");
  for (const std::string& line :
       {"0644 " + digest + " ../x", "0644 " + digest + " /etc/x", "0644 " + digest + " a//b",
        "0644 " + digest + " a/./b", "4755 " + digest + " a", "0644 " + std::string(64, 'A') + " a",
        "0644 " + digest + " a\\b", "0644 " + digest + " a\tb", "0644 " + digest.substr(1) + " a"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(read_file_list(head + line + "\n").ok());
  }
  EXPECT_FALSE(read_file_list(head + "0644 " + digest + " a\n0644 " + digest + " a\n").ok());
  EXPECT_FALSE(read_file_list(head + "0644 " + digest + " a").ok());
}

}  // namespace
}  // namespace corvane::updater
