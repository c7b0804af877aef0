/*
 * Simulates crashes and I/O errors on top of the real file system and checks what is left on disk.
 * Tests change files through fs_, call drop_unsynced_data() as the crash, and then read the result
 * from the real file system. File data and directory entries become durable separately: the first
 * by syncing the file, the second by sync_dir on its folder. Injected faults are armed per kind of
 * operation and hit either one call or all until cleared.
 */
#include "platform/fault_injecting_file_system.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

using Op = FaultInjectingFileSystem::Op;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The members are public because the case lambdas reach them through a reference to this base
// class, which protected access would not allow from the derived test classes.
class FaultInjectingFileSystemTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A durable starting point: "a" holds "old" and its directory entry is synced.
    ASSERT_TRUE(fs_.write_file(path("a"), bytes("old"), /*sync=*/true).ok());
    ASSERT_TRUE(fs_.sync_dir(dir_.path()).ok());
    ASSERT_EQ(fs_.unsynced_count(), 0u);
  }

  std::filesystem::path path(const char* name) const { return dir_ / name; }

  // The content of each name after the crash; nullopt for a missing file.
  std::optional<std::string> content(const char* name) {
    // Asks the real file system directly, so the answer is what lies on disk and not what fs_
    // believes.
    if (!*real_file_system().exists(path(name))) return std::nullopt;
    return text(*real_file_system().read_file(path(name)));
  }

  // Appends: the write position is the current size, which is 0 for a file just created. Closing
  // does not sync, so with sync false the data stays at risk. An error leaves early and the handle
  // is closed by its owner.
  Status write(const char* name, std::string_view data, bool sync) {
    CV_ASSIGN_OR_RETURN(auto f, fs_.open(path(name), {.write = true, .create = true}));
    CV_ASSIGN_OR_RETURN(std::uint64_t size, f->size());
    CV_RETURN_IF_ERROR(f->write_at(size, bytes(data)));
    if (sync) CV_RETURN_IF_ERROR(f->sync());
    return f->close();
  }

  corvane::testing::TempDir dir_;
  FaultInjectingFileSystem fs_{real_file_system()};
};

// In each case the steps run from the same durable state, then the crash follows, and the names
// listed in want are compared. Names that are not listed go unchecked.
TEST_F(FaultInjectingFileSystemTest, CrashKeepsExactlyWhatWasSynced) {
  using Want = std::map<std::string, std::optional<std::string>>;
  struct Case {
    const char* name;
    std::function<void(FaultInjectingFileSystemTest&)> steps;
    Want want;
  };
  // A failing ASSERT leaves just this lambda; the remaining steps of the case still run.
  auto ok = [](Status s) { ASSERT_TRUE(s.ok()) << s.error().text(); };
  const std::vector<Case> cases = {
      {"unsynced append is lost",
       [&](auto& t) { ok(t.write("a", "+new", false)); },
       {{"a", "old"}}},
      {"synced append is kept",
       [&](auto& t) { ok(t.write("a", "+new", true)); },
       {{"a", "old+new"}}},
      {"unsynced overwrite in the middle is undone",
       [&](auto& t) {
         // Before the crash the file reads "oXd". The handle closes at the end of the lambda, so
         // the undo applies to a file that is no longer open.
         auto f = t.fs_.open(t.path("a"), {.write = true});
         ok(f.ok() ? (*f)->write_at(1, bytes("X")) : f.error());
       },
       {{"a", "old"}}},
      {"unsynced truncate is undone",
       [&](auto& t) { ok(t.fs_.truncate(t.path("a"), 1)); },
       {{"a", "old"}}},
      {"write_file over a synced file without sync is undone",
       [&](auto& t) { ok(t.fs_.write_file(t.path("a"), bytes("replaced"))); },
       {{"a", "old"}}},
      {"new synced file without directory sync vanishes",
       [&](auto& t) { ok(t.write("b", "data", true)); },
       {{"a", "old"}, {"b", std::nullopt}}},
      {"new file with directory sync but unsynced data is empty",
       [&](auto& t) {
         ok(t.write("b", "data", false));
         // Makes the name durable but not the bytes, hence an existing file with empty content
         // after the crash.
         ok(t.fs_.sync_dir(t.dir_.path()));
       },
       {{"b", ""}}},
      {"rename without directory sync is undone",
       [&](auto& t) {
         ok(t.write("a.tmp", "new", true));
         ok(t.fs_.rename(t.path("a.tmp"), t.path("a")));
       },
       {{"a", "old"}, {"a.tmp", std::nullopt}}},
      {"rename with directory sync is kept",
       [&](auto& t) {
         // The full sequence for replacing a file durably: sync the new data, rename it over the
         // old name, sync the directory. The cases around this one each leave out a step and lose
         // either the rename or the content.
         ok(t.write("a.tmp", "new", true));
         ok(t.fs_.rename(t.path("a.tmp"), t.path("a")));
         ok(t.fs_.sync_dir(t.dir_.path()));
       },
       {{"a", "new"}, {"a.tmp", std::nullopt}}},
      {"rename of unsynced data with directory sync leaves an empty file",
       [&](auto& t) {
         ok(t.write("a.tmp", "new", false));
         ok(t.fs_.rename(t.path("a.tmp"), t.path("a")));
         ok(t.fs_.sync_dir(t.dir_.path()));
       },
       {{"a", ""}, {"a.tmp", std::nullopt}}},
      {"remove without directory sync is undone",
       [&](auto& t) { ok(t.fs_.remove(t.path("a"))); },
       {{"a", "old"}}},
      {"remove with directory sync stays",
       [&](auto& t) {
         ok(t.fs_.remove(t.path("a")));
         ok(t.fs_.sync_dir(t.dir_.path()));
       },
       {{"a", std::nullopt}}},
      {"unsynced write before a removal is not resurrected",
       [&](auto& t) {
         ok(t.write("a", "+lost", false));
         // The removal is not synced, so the crash brings "a" back, but with its last synced
         // content "old" and not "old+lost".
         ok(t.fs_.remove(t.path("a")));
       },
       {{"a", "old"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectingFileSystemTest& t = *this;
    // Each case starts from the durable "a" = "old".
    auto names = real_file_system().list_dir(dir_.path());
    ASSERT_TRUE(names.ok());
    // Deletes behind the back of fs_, on the real file system. Removed through fs_ without a
    // directory sync, the files would be restored by the drop that follows. SetUp then writes the
    // starting state anew.
    for (const auto& name : *names) ASSERT_TRUE(real_file_system().remove(dir_ / name).ok());
    ASSERT_TRUE(fs_.drop_unsynced_data().ok());
    SetUp();
    c.steps(t);
    ASSERT_TRUE(fs_.drop_unsynced_data().ok());
    EXPECT_EQ(fs_.unsynced_count(), 0u);
    for (const auto& [name, want] : c.want) {
      SCOPED_TRACE(name);
      EXPECT_EQ(content(name.c_str()), want);
    }
  }
}

// The handle is opened under the old name and used after the rename. Offset 5 is the end of
// "first", and the one sync through the handle covers both writes under the new name.
TEST_F(FaultInjectingFileSystemTest, OpenFileFollowsItsRename) {
  auto f = fs_.open(path("a.tmp"), {.write = true, .create = true});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE((*f)->write_at(0, bytes("first")).ok());
  ASSERT_TRUE(fs_.rename(path("a.tmp"), path("a")).ok());
  ASSERT_TRUE((*f)->write_at(5, bytes("+second")).ok());
  ASSERT_TRUE((*f)->sync().ok());
  ASSERT_TRUE(fs_.sync_dir(dir_.path()).ok());
  f->reset();
  ASSERT_TRUE(fs_.drop_unsynced_data().ok());
  EXPECT_EQ(content("a"), "first+second");
}

// The crash also invalidates handles opened before it: a late write fails with the error of a
// closed descriptor and does not touch the durable content.
TEST_F(FaultInjectingFileSystemTest, FilesOpenAtTheCrashAreDead) {
  auto f = fs_.open(path("a"), {.write = true});
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(fs_.drop_unsynced_data().ok());
  Status s = (*f)->write_at(0, bytes("zombie"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(content("a"), "old");
}

// The count starts when the fault is armed, so the second call fails and the third works again.
// Helper operations of another kind, such as the write_file before each rename, do not count
// towards it.
TEST_F(FaultInjectingFileSystemTest, NthCallFailsAndChangesNothing) {
  struct Case {
    const char* name;
    Op op;
    std::function<Status(FaultInjectingFileSystemTest&, int)> call;  // i-th call
  };
  const std::vector<Case> cases = {
      {"write", Op::kWrite,
       [](auto& t, int i) { return t.write("a", std::to_string(i), false); }},
      {"sync", Op::kSync,
       [](auto& t, int) -> Status {
         CV_ASSIGN_OR_RETURN(auto f, t.fs_.open(t.path("a"), {.write = true}));
         return f->sync();
       }},
      {"directory sync", Op::kSyncDir,
       [](auto& t, int) { return t.fs_.sync_dir(t.dir_.path()); }},
      {"rename", Op::kRename,
       [](auto& t, int i) -> Status {
         std::string name = "r" + std::to_string(i);
         CV_RETURN_IF_ERROR(t.fs_.write_file(t.path(name.c_str()), bytes("x")));
         return t.fs_.rename(t.path(name.c_str()), t.path("renamed"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.fail_nth(c.op, 2);
    EXPECT_TRUE(c.call(*this, 1).ok());
    Status second = c.call(*this, 2);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text(), "Input/output error (os error 5)");
    EXPECT_TRUE(c.call(*this, 3).ok());
  }
  // The failed write appended nothing, the failed rename left its source in place.
  EXPECT_EQ(content("a"), "old13");
  EXPECT_EQ(content("r2"), "x");
  EXPECT_EQ(content("r1"), std::nullopt);
}

// Each failing round appends its "x" before the sync is refused, so the data is in the file but
// not durable. The next round appends after it, which is why three of them precede the "y".
TEST_F(FaultInjectingFileSystemTest, FailAlwaysUntilCleared) {
  fs_.fail_always(Op::kSync, Error::message("No space left on device (os error 28)"));
  for (int i = 0; i < 3; ++i) {
    Status s = write("a", "x", /*sync=*/true);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "No space left on device (os error 28)");
  }
  fs_.clear_faults();
  EXPECT_TRUE(write("a", "y", /*sync=*/true).ok());
  ASSERT_TRUE(fs_.drop_unsynced_data().ok());
  // The writes whose sync failed were made durable by the later successful sync.
  EXPECT_EQ(content("a"), "oldxxxy");
}

}  // namespace
}  // namespace corvane::platform
