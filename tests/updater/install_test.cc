// Installing over a fake install root laid out as `cmake --install --prefix ~/.local`
// leaves it: our program among other programs' files and links, and our data folder under
// share/. The package made by the release tool, the verification chain with its refusals,
// the file-by-file swap of our files only, the helper script's relaunch and its rollback
// when the new version does not start, and the refusals to swap where it cannot be told
// which files are ours.
#include "updater/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/encoding.h"
#include "platform/fault_injecting_file_system.h"
#include "platform/process.h"
#include "support/file_watch.h"
#include "support/forwarding_file_system.h"
#include "support/recording_desktop.h"
#include "support/temp_dir.h"
#include "update_keys.h"
#include "updater/download.h"
#include "updater/package.h"
#include "updater/swap.h"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using testing::TestKeyPair;

const std::string kTool = std::string(CORVANE_BINARY_DIR) + "/update_tool";

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in for the program. Started, it appends "<which> <arguments>" to "relaunched"
// two folders above it (beside the install root); when a pipe "hold-<which>" lies there
// it then waits for a line on it and appends "<which> released"; it ends with `exit_code`.
std::string fake_program(const std::string& which, int exit_code = 0) {
  return "#!/bin/sh\n"
         "top=\"$(dirname \"$0\")/../..\"\n"
         "echo " + which + " \"$@\" >> \"$top/relaunched\"\n"
         "if [ -p \"$top/hold-" + which + "\" ]; then\n"
         "  read line < \"$top/hold-" + which + "\"\n"
         "  echo " + which + " released >> \"$top/relaunched\"\n"
         "fi\n"
         "exit " + std::to_string(exit_code) + "\n";
}

// Everything in a tree: kind, content or link target, and mode, by relative path.
struct Entry {
  char kind;  // 'f' file, 'd' folder, 'l' link
  std::string content;
  unsigned mode;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* out) {
  *out << e.kind << " " << std::oct << e.mode << std::dec << " \"" << e.content.substr(0, 40) << "\"";
}
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshot(const fs::path& root) {
  Snapshot out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    unsigned mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      out[rel] = {'l', fs::read_symlink(it->path()).string(), 0};
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = {'d', "", mode};
    } else {
      out[rel] = {'f', read(it->path()), mode};
    }
  }
  return out;
}

// The entries of `s` that are none of the program's: what no update may touch.
Snapshot others(Snapshot s) {
  const std::set<std::string> ours = {"bin/corvane-desktop", "share/applications/corvane-desktop.desktop",
                                      "share/corvane-desktop", "share/corvane-desktop/notes.txt",
                                      "share/corvane-desktop/help.txt", "lib/corvane-desktop"};
  std::erase_if(s, [&](const auto& kv) {
    return ours.contains(kv.first) || kv.first.starts_with("lib/corvane-desktop/");
  });
  return s;
}

// An install root as `cmake --install --prefix ~/.local` leaves it among other programs.
void make_local_root(const fs::path& root) {
  write(root / "bin" / "corvane-desktop", fake_program("old"), fs::perms(0755));
  write(root / "bin" / "other-tool", "#!/bin/sh\necho other\n", fs::perms(0755));
  fs::create_symlink("/usr/bin/python3", root / "bin" / "python3");
  const fs::path data = root / "share" / "de.corvane.corvane-desktop";
  write(data / "corvane-desktop.db", std::string("SQLite format 3\0mail", 20), fs::perms(0600));
  write(data / "vault.key", "0123456789abcdef0123456789abcdef", fs::perms(0600));
  write(data / "blobs" / "ab" / "cdef.bin", "attachment", fs::perms(0600));
  write(root / "share" / "other-app" / "settings.json", "{\"theme\":\"dark\"}\n");
  write(root / "share" / "applications" / "other.desktop", "[Desktop Entry]\nName=Other\n");
  write(root / "lib" / "python3.11" / "site-packages" / "mod.py", "x = 1\n");
}

// The tree of a release: `which` names the program stand-in; version 1.2.18 ships the
// notes, 1.2.19 the help instead.
void make_release_tree(const fs::path& tree, const std::string& which, int exit_code, bool with_notes) {
  fs::remove_all(tree);
  write(tree / "bin" / "corvane-desktop", fake_program(which, exit_code), fs::perms(0755));
  write(tree / "share" / "applications" / "corvane-desktop.desktop", "[Desktop Entry]\nName=" + which + "\n");
  write(tree / "share" / "corvane-desktop" / (with_notes ? "notes.txt" : "help.txt"), "text of " + which + "\n");
}

// A pid that no process has any more.
int gone_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::vector<fs::path> update_folders(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / kOwnFolder, ec)) {
    if (is_update_folder_name(e.path().filename().string())) out.push_back(e.path());
  }
  return out;
}

class Install : public ::testing::Test {
 protected:
  Install() {
    config_ = testing::test_config(feed_, publisher_);
    root_ = dir_ / "home" / ".local";
    config_.install_root = root_;
    config_.exit_pid = gone_pid();
    make_local_root(root_);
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

  ~Install() override {
    for (int fd : holds_) ::close(fd);
  }

  // A package of `tree` at `package_` whose file list is signed by `signer`, names
  // `publisher` and `version`; `tamper` runs on the tree after the list was made.
  void make_package(const fs::path& tree, const TestKeyPair& signer, const std::string& publisher,
                    const std::string& version = "1.2.18",
                    const std::function<void(const fs::path&)>& tamper = {}) {
    fs::path copy = dir_ / "pkgtree";
    fs::remove_all(copy);
    fs::copy(tree, copy, fs::copy_options::recursive);
    FileList list;
    list.publisher = publisher;
    list.team_id = "V3LDR4GMBH";
    list.version = version;
    list.files = *list_tree(copy);
    std::string text = write_file_list(list);
    if (tamper) tamper(copy);
    fs::create_directories(package_.parent_path());
    ASSERT_TRUE(write_package(package_, text, sign_text(text, signer.sk), copy).ok());
  }

  // The package of `tree` made by the release tool, as a release makes it.
  void make_package_with_tool(const fs::path& tree, const std::string& version) {
    fs::path key = dir_ / "publisher.key";
    write(key, hex_encode(publisher_.sk) + "\n");
    platform::ProcessOptions tool;
    tool.argv = {kTool, "make-package", key.string(), "Veldra GmbH", "V3LDR4GMBH", version, tree.string(),
                 package_.string()};
    Result<platform::ProcessResult> made = platform::run_process(tool);
    ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->stderr_data : made.error().text());
    EXPECT_EQ(made->stdout_data.substr(0, 64), hex_encode(hash_file(package_)->sha256));
  }

  // Makes the stand-in `which` wait, once started, until release() (the pipe is held
  // open for reading and writing, so neither side's open blocks).
  void hold(const std::string& which) {
    fs::path pipe = dir_ / "home" / ("hold-" + which);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    int fd = ::open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    holds_.push_back(fd);
  }
  void release(const std::string& which) {
    ASSERT_FALSE(holds_.empty());
    ASSERT_EQ(::write(holds_.back(), "go\n", 3), 3);
    ASSERT_TRUE(wait_for_launches(which + " released\n"));
  }

  Result<UpdateInstallResult> install(platform::FileSystem* files = nullptr) {
    InstallContext ctx{config_, dir_ / "data", desktop_, files};
    return install_update(ctx, info_, package_, hooks_);
  }

  fs::path marker() const { return dir_ / "data" / "updates" / kInstallResultMarker; }
  std::string launches() const { return read(dir_ / "home" / "relaunched"); }

  bool wait_for_launches(const std::string& tail) {
    return testing::wait_until({dir_ / "home"}, [&] { return launches().ends_with(tail); });
  }
  bool wait_for_marker(const std::string& text) {
    return testing::wait_until({marker().parent_path()}, [&] { return read(marker()) == text; });
  }

  // Installs the package in place, lets the new program confirm its start as the real one
  // does at the end of its setup, and waits for the helper to record the installation.
  void install_and_start(const std::string& which) {
    fs::remove(marker());
    hold(which);
    Result<UpdateInstallResult> got = install();
    ASSERT_TRUE(got.ok()) << got.error().text() << " / " << got.error().detail();
    ASSERT_EQ(got->status, "restarting");
    ASSERT_TRUE(wait_for_launches(which + " --http\n")) << launches();
    confirm_started_install(config_);
    ASSERT_TRUE(wait_for_marker("installed\n")) << read(marker());
    release(which);
  }

  bool staging_left() const {
    for (const auto& e : fs::directory_iterator(package_.parent_path())) {
      if (e.path().filename().string().find(".update-") != std::string::npos) return true;
    }
    return !update_folders(root_).empty();
  }

  testing::TempDir dir_;
  TestKeyPair feed_;
  TestKeyPair publisher_;
  UpdaterConfig config_;
  fs::path root_;
  UpdateInfo info_;
  fs::path package_;
  InstallHooks hooks_;
  int wind_downs_ = 0;
  int locks_ = 0;
  std::vector<fs::path> shown_;
  Status show_result_ = ok_status();
  std::vector<int> holds_;
  testing::RecordingDesktop desktop_;
};

// The first update of a root that `cmake --install` made: only the running program is
// known to be ours. It is replaced, the package's new files are added, the signed list
// is kept in the root, and every other file, folder and link stays exactly as it was.
TEST_F(Install, FirstUpdateReplacesOnlyTheProgramAndAddsItsFiles) {
  make_release_tree(dir_ / "new", "new", 0, true);
  make_package_with_tool(dir_ / "new", "1.2.18");
  const Snapshot before = snapshot(root_);

  hold("new");
  Result<UpdateInstallResult> got = install();
  ASSERT_TRUE(got.ok()) << got.error().text() << " / " << got.error().detail();
  EXPECT_EQ(install_result_to_json(*got).dump(),
            nlohmann::ordered_json({{"status", "restarting"}, {"filePath", root_.string()},
                                    {"message", "corvane Desktop v1.2.18 wurde signiert verifiziert und startet jetzt neu."}})
                .dump());
  EXPECT_EQ(wind_downs_, 1);
  EXPECT_EQ(locks_, 0);
  ASSERT_EQ(desktop_.events().size(), 1u);
  EXPECT_EQ(desktop_.events()[0].payload.dump(),
            R"({"phase":"installing","downloadedBytes":10,"totalBytes":10,"percent":100,"message":"Starte Installation von corvane Desktop v1.2.18 ..."})");

  // The new program runs; until it has confirmed its start the previous one is kept.
  ASSERT_TRUE(wait_for_launches("new --http\n")) << launches();
  std::vector<fs::path> pending = update_folders(root_);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(read(pending[0] / kPreviousName / "bin" / "corvane-desktop"), fake_program("old"));
  EXPECT_TRUE(fs::exists(pending[0] / kPendingMark));

  confirm_started_install(config_);
  ASSERT_TRUE(wait_for_marker("installed\n")) << read(marker());
  release("new");
  EXPECT_TRUE(update_folders(root_).empty());
  EXPECT_FALSE(fs::exists(package_));

  EXPECT_EQ(read(root_ / "bin" / "corvane-desktop"), fake_program("new"));
  EXPECT_EQ(fs::status(root_ / "bin" / "corvane-desktop").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(read(root_ / "share" / "corvane-desktop" / "notes.txt"), "text of new\n");
  EXPECT_EQ(read(root_ / "share" / "applications" / "corvane-desktop.desktop"), "[Desktop Entry]\nName=new\n");
  // The list of what is installed now, checked as the next update will check it.
  Result<std::optional<FileList>> recorded = [&] {
    UpdaterConfig next = config_;
    next.running_version = "1.2.18";
    return read_installed_list(next, root_);
  }();
  ASSERT_TRUE(recorded.ok()) << recorded.error().text();
  ASSERT_TRUE(recorded->has_value());
  EXPECT_EQ((*recorded)->files.size(), 3u);
  EXPECT_EQ(others(snapshot(root_)), others(before));
  EXPECT_EQ(launches(), "new --http\nnew released\n");

  // The next start logs the marker and removes it.
  log_last_install_result(dir_ / "data");
  EXPECT_FALSE(fs::exists(marker()));
}

// With the list in the root, an update takes away the installed files the new package no
// longer has, and nothing else: a file the user put into our folder stays.
TEST_F(Install, LaterUpdateRemovesOnlyFilesItInstalled) {
  make_release_tree(dir_ / "new", "new", 0, true);
  make_package(dir_ / "new", publisher_, "Veldra GmbH");
  install_and_start("new");
  write(root_ / "share" / "corvane-desktop" / "user-notes.txt", "mine\n", fs::perms(0600));
  const Snapshot before = snapshot(root_);

  config_.running_version = "1.2.18";
  info_.latest_version = "1.2.19";
  package_ = dir_ / "data" / "updates" / "1.2.19" / "corvane-1.2.19.tar";
  make_release_tree(dir_ / "newer", "newer", 0, false);
  make_package(dir_ / "newer", publisher_, "Veldra GmbH", "1.2.19");
  install_and_start("newer");

  EXPECT_EQ(read(root_ / "bin" / "corvane-desktop"), fake_program("newer"));
  EXPECT_FALSE(fs::exists(root_ / "share" / "corvane-desktop" / "notes.txt"));
  EXPECT_EQ(read(root_ / "share" / "corvane-desktop" / "help.txt"), "text of newer\n");
  EXPECT_EQ(read(root_ / "share" / "corvane-desktop" / "user-notes.txt"), "mine\n");
  EXPECT_EQ(others(snapshot(root_)), others(before));
  EXPECT_TRUE(update_folders(root_).empty());
}

// A new version that ends without confirming its start is swapped back: the previous
// files return, the added ones go, and the previous version is started again.
TEST_F(Install, FailedStartPutsThePreviousVersionBack) {
  make_release_tree(dir_ / "new", "new", 1, true);
  make_package(dir_ / "new", publisher_, "Veldra GmbH");
  const Snapshot before = snapshot(root_);

  Result<UpdateInstallResult> got = install();
  ASSERT_TRUE(got.ok()) << got.error().text() << " / " << got.error().detail();
  ASSERT_EQ(got->status, "restarting");
  ASSERT_TRUE(wait_for_marker("rolled-back\n")) << read(marker());
  ASSERT_TRUE(wait_for_launches("old --http\n")) << launches();
  EXPECT_EQ(launches(), "new --http\nold --http\n");

  // The root is as it was before the update, to the last folder.
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_FALSE(fs::exists(root_ / kOwnFolder));
  // The package stays for another try.
  EXPECT_TRUE(fs::exists(package_));
  log_last_install_result(dir_ / "data");
  EXPECT_FALSE(fs::exists(marker()));
}

// Whichever move of the swap fails, what it changed is put back and the program goes on.
TEST_F(Install, SwapFailingHalfWayChangesNothing) {
  make_release_tree(dir_ / "new", "new", 0, true);
  make_package(dir_ / "new", publisher_, "Veldra GmbH");
  const Snapshot before = snapshot(root_);
  // Five files (the program, two new ones, the list and its signature): six moves, and
  // the one that marks the swap complete.
  for (int n = 1; n <= 7; ++n) {
    SCOPED_TRACE("failing move " + std::to_string(n));
    platform::FaultInjectingFileSystem files(platform::real_file_system());
    files.fail_nth(platform::FaultInjectingFileSystem::Op::kRename, n);
    Result<UpdateInstallResult> got = install(&files);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(),
              "corvane Desktop v1.2.18 konnte nicht installiert werden; die bisherige Version bleibt unverändert.");
    EXPECT_EQ(got.error().detail(), "Input/output error (os error 5)");
    EXPECT_EQ(wind_downs_, 0);
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_FALSE(staging_left());
    EXPECT_TRUE(fs::exists(package_));
  }
}

// The real file system whose renames fail once `last` was renamed, as a disk that turns
// read-only half-way through would.
class RenamesFailAfter final : public corvane::testing::ForwardingFileSystem {
 public:
  explicit RenamesFailAfter(const fs::path& last) : last_(fs::weakly_canonical(last)) {}
  Status rename(const Path& from, const Path& to) override {
    if (failing_) return Error::message("Read-only file system (os error 30)");
    failing_ = fs::weakly_canonical(from) == last_;
    return real_.rename(from, to);
  }

 private:
  fs::path last_;
  bool failing_ = false;
};

// When the undo of a failed swap cannot put the previous program back, the saved copy is
// the only one left: it must stay, and the next start finishes the undo.
TEST_F(Install, AnUndoThatCannotRestoreKeepsThePreviousVersionForTheNextStart) {
  make_release_tree(dir_ / "new", "new", 0, true);
  make_package(dir_ / "new", publisher_, "Veldra GmbH");
  const Snapshot before = snapshot(root_);
  // The running program is put aside; every move after it fails, the undo's too.
  RenamesFailAfter files(root_ / "bin" / "corvane-desktop");
  Result<UpdateInstallResult> got = install(&files);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().detail(), "Read-only file system (os error 30)");
  EXPECT_NE(snapshot(root_), before);
  std::vector<fs::path> left = update_folders(root_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(left[0] / kSwappingMark));

  confirm_started_install(config_);
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_TRUE(update_folders(root_).empty());
}

// A swap that did not get to its end (the process was killed) is undone by the next start.
TEST_F(Install, InterruptedSwapIsUndoneAtTheNextStart) {
  make_release_tree(dir_ / "new", "new", 0, true);
  fs::path staged = dir_ / "staged";
  fs::copy(dir_ / "new", staged, fs::copy_options::recursive);
  FileList list;
  list.publisher = "Veldra GmbH";
  list.team_id = "V3LDR4GMBH";
  list.version = "1.2.18";
  list.files = *list_tree(staged);
  const std::string text = write_file_list(list);
  write(staged / kOwnFolder / kFileListName, text);
  write(staged / kOwnFolder / kFileListSignatureName, sign_text(text, publisher_.sk));
  const Snapshot before = snapshot(root_);

  Result<SwapPlan> plan = plan_swap(config_, root_, list);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  fs::path update = root_ / kOwnFolder / ("update-" + std::string(32, 'a'));
  fs::create_directories(update);
  ASSERT_TRUE(apply_swap(platform::real_file_system(), *plan, staged, update).ok());
  EXPECT_EQ(read(root_ / "bin" / "corvane-desktop"), fake_program("new"));
  // As if the process had ended before it marked the swap complete.
  fs::rename(update / kPendingMark, update / kSwappingMark);

  confirm_started_install(config_);
  EXPECT_EQ(snapshot(root_), before);
}

// Where it cannot be told which files are ours, nothing in the root changes and the
// verified package is shown instead.
TEST_F(Install, WhereItCannotTellItShowsThePackage) {
  make_release_tree(dir_ / "new", "new", 0, true);
  make_package(dir_ / "new", publisher_, "Veldra GmbH");
  TestKeyPair stranger;
  auto plant_list = [&](const fs::path& root, const TestKeyPair& signer, const std::string& version,
                        const std::string& notes_digest) {
    FileList list;
    list.publisher = "Veldra GmbH";
    list.team_id = "V3LDR4GMBH";
    list.version = version;
    list.files = {{"bin/corvane-desktop", 0755, hex_encode(hash_file(root / "bin" / "corvane-desktop")->sha256)},
                  {"share/corvane-desktop/notes.txt", 0644, notes_digest}};
    std::string text = write_file_list(list);
    write(root / kOwnFolder / kFileListName, text);
    write(root / kOwnFolder / kFileListSignatureName, sign_text(text, signer.sk));
  };
  auto sha = [](const std::string& text) {
    fs::path p = fs::temp_directory_path() / ("cv-digest-" + std::to_string(::getpid()));
    write(p, text);
    std::string digest = hex_encode(hash_file(p)->sha256);
    fs::remove(p);
    return digest;
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"a file of the package is already there and not ours",
       [&](const fs::path& r) { write(r / "share" / "applications" / "corvane-desktop.desktop", "someone's\n"); }},
      {"the installed list is signed by another key",
       [&](const fs::path& r) { plant_list(r, stranger, "1.2.17", sha("x")); }},
      {"the installed list is of another version",
       [&](const fs::path& r) { plant_list(r, publisher_, "1.2.16", sha("x")); }},
      {"an installed file was changed since",
       [&](const fs::path& r) {
         plant_list(r, publisher_, "1.2.17", sha("original\n"));
         write(r / "share" / "corvane-desktop" / "notes.txt", "edited by hand\n");
       }},
      {"a link on the way",
       [&](const fs::path& r) {
         fs::path elsewhere = r.parent_path() / "elsewhere-apps";
         fs::rename(r / "share" / "applications", elsewhere);
         fs::create_directory_symlink(elsewhere, r / "share" / "applications");
       }},
      {"the program is a link",
       [&](const fs::path& r) {
         fs::rename(r / "bin" / "corvane-desktop", r / "bin" / "corvane-desktop.real");
         fs::create_symlink("corvane-desktop.real", r / "bin" / "corvane-desktop");
       }},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = dir_ / ("row" + std::to_string(++row)) / ".local";
    make_local_root(root);
    c.prepare(root);
    config_.install_root = root;
    shown_.clear();
    const Snapshot before = snapshot(root);
    Result<UpdateInstallResult> got = install();
    ASSERT_TRUE(got.ok()) << got.error().text() << " / " << got.error().detail();
    EXPECT_EQ(got->status, "installer_launched");
    EXPECT_EQ(got->file_path, package_.string());
    EXPECT_EQ(shown_, std::vector<fs::path>{package_.parent_path()});
    EXPECT_EQ(wind_downs_, 0);
    EXPECT_EQ(snapshot(root), before);
    EXPECT_FALSE(staging_left());
    EXPECT_TRUE(fs::exists(package_));
  }
}

TEST_F(Install, RefusedPackagesLeaveTheOldTreeRunning) {
  make_release_tree(dir_ / "new", "new", 0, true);
  const Snapshot before = snapshot(root_);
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
       [](const fs::path& t) { write(t / "share" / "corvane-desktop" / "notes.txt", "evil\n"); }, "digest differs"},
      {"extra file", &publisher_, "Veldra GmbH",
       [](const fs::path& t) { write(t / "bin" / "helper", "x"); }, "file not in the list"},
      {"missing file", &publisher_, "Veldra GmbH",
       [](const fs::path& t) { fs::remove(t / "share" / "corvane-desktop" / "notes.txt"); }, "listed files missing"},
      {"link in the tree", &publisher_, "Veldra GmbH",
       [](const fs::path& t) { fs::create_symlink("/etc/passwd", t / "share" / "passwd"); }, "not a regular file"},
      {"wrong publisher", &publisher_, "Other GmbH", {}, "publisher"},
      {"publisher with more text", &publisher_, "Veldra GmbH Ltd", {}, "publisher"},
      {"publisher inside a longer name", &publisher_, "Not Veldra GmbH", {}, "publisher"},
      {"list signed by another key", &stranger, "Veldra GmbH", {}, "file list signature invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_package(dir_ / "new", *c.signer, c.publisher, "1.2.18", c.tamper);
    Result<UpdateInstallResult> got = install();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "Signatur- oder Herausgeberprüfung (Veldra GmbH) des Update-Pakets fehlgeschlagen!");
    EXPECT_TRUE(got.error().detail().starts_with(c.reason)) << got.error().detail();
    EXPECT_EQ(wind_downs_, 0);
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_TRUE(fs::exists(package_));
    EXPECT_FALSE(staging_left());
  }
  // A package may not name the folder where an installation keeps its list.
  make_package(dir_ / "new", publisher_, "Veldra GmbH", "1.2.18");
  {
    fs::path tree = dir_ / "reserved";
    fs::remove_all(tree);
    fs::copy(dir_ / "new", tree, fs::copy_options::recursive);
    write(tree / kOwnFolder / kFileListName, "forged");
    FileList list;
    list.publisher = "Veldra GmbH";
    list.team_id = "V3LDR4GMBH";
    list.version = "1.2.18";
    list.files = *list_tree(tree);
    list.files.push_back({std::string(kOwnFolder) + "/" + kFileListName, 0644,
                          hex_encode(hash_file(tree / kOwnFolder / kFileListName)->sha256)});
    std::sort(list.files.begin(), list.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    std::string text = write_file_list(list);
    fs::path work = dir_ / "reserved-pkg";
    write(work / kFileListName, text);
    write(work / kFileListSignatureName, sign_text(text, publisher_.sk) + "\n");
    fs::copy(tree, work / kPackageTreeName, fs::copy_options::recursive);
    platform::ProcessOptions tar;
    tar.argv = {"/bin/tar", "--create", "--file=" + package_.string(), "--directory=" + work.string(), "."};
    ASSERT_TRUE(platform::run_process(tar)->success());
    Result<UpdateInstallResult> got = install();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().detail().starts_with("reserved path lib/corvane-desktop/")) << got.error().detail();
    EXPECT_EQ(snapshot(root_), before);
  }
  // A file that is no archive at all.
  write(package_, "not a tar");
  Result<UpdateInstallResult> garbage = install();
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(wind_downs_, 0);
  EXPECT_FALSE(staging_left());
}

TEST_F(Install, WithoutAReplaceableRootTheVerifiedFolderIsShown) {
  make_release_tree(dir_ / "new", "new", 0, true);
  make_package(dir_ / "new", publisher_, "Veldra GmbH");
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
  EXPECT_FALSE(staging_left());
  EXPECT_TRUE(fs::is_empty(config_.install_root));

  // When the opener cannot show it, the failure names where the package is.
  show_result_ = Error::message("no file manager");
  Result<UpdateInstallResult> failed = install();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Das verifizierte Update-Paket v1.2.18 liegt unter " + package_.string() +
                                       ", der Ordner konnte aber nicht geöffnet werden.");
  EXPECT_TRUE(fs::exists(package_));
}

// The release tool takes relative paths, and leaves out what an updated root keeps for
// its updates.
TEST_F(Install, ReleaseToolTakesRelativePaths) {
  make_release_tree(dir_ / "newtree", "new", 0, true);
  write(dir_ / "newtree" / kOwnFolder / kFileListName, "an earlier installation's list\n");
  write(dir_ / "publisher.key", hex_encode(publisher_.sk) + "\n");
  platform::ProcessOptions tool;
  tool.argv = {kTool, "make-package", "publisher.key", "Veldra GmbH", "V3LDR4GMBH", "1.2.18", "newtree",
               "out.tar"};
  tool.working_dir = dir_.path();
  Result<platform::ProcessResult> made = platform::run_process(tool);
  ASSERT_TRUE(made.ok() && made->success()) << (made.ok() ? made->stderr_data : made.error().text());
  fs::path unpacked = dir_ / "unpacked";
  fs::create_directories(unpacked);
  ASSERT_TRUE(extract_package(dir_ / "out.tar", unpacked).ok());
  Result<FileList> verified = verify_extracted_package(config_, unpacked, "1.2.18");
  ASSERT_TRUE(verified.ok()) << verified.error().detail();
  std::vector<std::string> paths;
  for (const PackageFile& f : verified->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"bin/corvane-desktop", "share/applications/corvane-desktop.desktop",
                                             "share/corvane-desktop/notes.txt"}));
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
