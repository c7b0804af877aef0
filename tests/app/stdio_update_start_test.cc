// The program started from an install root confirms the update that brought it once its
// setup is done: a complete swap is kept (the previous version it kept goes), an
// interrupted one is undone, and nothing else in the root is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/random.h"
#include "stdio_program.h"
#include "support/file_watch.h"
#include "support/temp_dir.h"
#include "updater/package.h"
#include "updater/swap.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::Program;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An install root beside the build, so that the built program can be linked into it
// rather than copied; removed with everything in it at scope exit.
struct RootBesideTheBuild {
  fs::path top = fs::path(CORVANE_BINARY_DIR) / "test-roots" / new_uuid_simple();
  fs::path root = top / ".local";
  ~RootBesideTheBuild() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
};

TEST(StdioUpdateStart, KeepsACompleteSwapAndUndoesAnInterruptedOne) {
  corvane::testing::TempDir home;
  RootBesideTheBuild at;
  const fs::path program = at.root / updater::kProgramPath;
  fs::create_directories(program.parent_path());
  std::error_code linked;
  fs::create_hard_link(testing::kProgram, program, linked);
  if (linked) fs::copy_file(testing::kProgram, program);
  const fs::path own = at.root / updater::kOwnFolder;
  const fs::path complete = own / ("update-" + std::string(32, 'a'));
  write(complete / updater::kPendingMark, "");
  write(complete / updater::kPreviousName / "bin" / "corvane-desktop", "the previous version");
  const fs::path interrupted = own / ("update-" + std::string(32, 'b'));
  write(interrupted / updater::kSwappingMark, "");
  write(interrupted / updater::kUndoName, "drop\tshare/corvane-desktop/new.txt\nrmdir\tshare/corvane-desktop\n");
  write(at.root / "share" / "corvane-desktop" / "new.txt", "half-way");
  write(own / "not-an-update" / "keep.txt", "kept");
  write(at.root / "share" / "other-app" / "keep.txt", "kept");

  Program run(home.path(), {"--stdio"}, {}, std::nullopt, program.string());
  ASSERT_EQ(run.next_line()["shell"], "window-opened");
  ASSERT_TRUE(run.call(1, "main", "get_settings", json::object()).contains("ok"));
  ASSERT_TRUE(corvane::testing::wait_until(
      {own}, [&] { return !fs::exists(complete) && !fs::exists(interrupted); }));
  EXPECT_FALSE(fs::exists(at.root / "share" / "corvane-desktop"));
  EXPECT_TRUE(fs::exists(own / "not-an-update" / "keep.txt"));
  EXPECT_TRUE(fs::exists(at.root / "share" / "other-app" / "keep.txt"));
  EXPECT_TRUE(fs::is_regular_file(program));
}

}  // namespace
}  // namespace corvane::app
