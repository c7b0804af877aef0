/*
 * Tests writes to real files in temporary folders at three levels: making a file only under a free
 * name, making a temporary next to a target, and replacing a target's whole content. The replacing
 * calls can take the content from a callback, whose status decides whether the target changes at
 * all. Afterwards the tests look at the disk itself, listing folders and reading content and
 * permission bits, so a leftover temporary shows up as well as a wrong result.
 */
#include "platform/file_replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/planted_temporaries.h"
#include "support/temp_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

using corvane::testing::names_in;
using corvane::testing::slurp;

// Writes at offset 0, so a second call on the same file overwrites the start instead of appending.
// The span only views the characters and copies nothing.
Status write_text(File& file, std::string_view text) {
  return file.write_at(0, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Whatever is already under the name, create_new_file neither opens nor changes it.
TEST(CreateNewFileTest, RefusesEveryEntryThatIsAlreadyThere) {
  testing::TempDir dir;
  std::ofstream(dir / "victim") << "kept";
  fs::create_hard_link(dir / "victim", dir / "hard");
  fs::create_symlink(dir / "victim", dir / "soft");
  // A create that followed this link would make the file nowhere; the exists check after the loop
  // would then find it.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "folder");
  for (const char* name : {"victim", "hard", "soft", "dangling", "folder"}) {
    SCOPED_TRACE(name);
    Result<std::unique_ptr<File>> file = create_new_file(real_file_system(), dir / name);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text(), "File exists (os error 17)");
  }
  // Three of the five names lead to this content, so one look shows a write through any of them.
  EXPECT_EQ(slurp(dir / "victim"), "kept");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  Result<std::unique_ptr<File>> fresh = create_new_file(real_file_system(), dir / "fresh", 0600);
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  ASSERT_TRUE(write_text(**fresh, "new").ok());
  ASSERT_TRUE((*fresh)->close().ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CreateTemporaryBesideTest, PassesOverTakenNamesAndGivesUpAfterEight) {
  testing::TempDir dir;
  testing::TempDir victims;
  const fs::path target = dir / "file";
  {
    testing::PlantedTemporaries planted(victims.path(), target, dot_tmp_name);
    Result<NewTemporary> made = create_temporary_beside(real_file_system(), target);
    ASSERT_TRUE(made.ok()) << made.error().text();
    // Names are built from the target, .tmp. and a token, so file with the token free-1 gives
    // file.tmp.free-1.
    EXPECT_EQ(made->path, dir / "file.tmp.free-1");
    planted.expect_links_in_place();
  }
  for (const auto& name : names_in(dir.path())) fs::remove(dir / name);

  // Every name taken: the create fails, and nothing of ours is left.
  set_temporary_tokens_for_testing([] { return std::string("same"); });
  std::ofstream(dir / "file.tmp.same") << "someone else's";
  Result<NewTemporary> refused = create_temporary_beside(real_file_system(), target);
  // Reset before the assertions: a failing ASSERT leaves the test at once, and the fixed token
  // would stay set for later tests.
  set_temporary_tokens_for_testing(nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "File exists (os error 17)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file.tmp.same"});
  EXPECT_EQ(slurp(dir / "file.tmp.same"), "someone else's");
}

TEST(ReplaceFileTest, ReplacesOnlyWhenEveryStepSucceeded) {
  testing::TempDir dir;
  const fs::path target = dir / "state";
  std::ofstream(target) << "old";
  ASSERT_TRUE(replace_file(real_file_system(), target, [](File& f) { return write_text(f, "new"); }).ok());
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state"});

  // The callback fails after half is already written, so a replacement that wrote straight into
  // the target would leave half there instead of new.
  Status failed = replace_file(real_file_system(), target, [](File& f) -> Status {
    CV_RETURN_IF_ERROR(write_text(f, "half"));
    return Error::message("source ended");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "source ended");
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state"});
}

// A save the user asked for names the failed step and the chosen file; an error of the
// content's own source passes unchanged. The target and the folder stay as they were.
TEST(ReplaceUserFileTest, FailuresNameTheStepAndTheTarget) {
  testing::TempDir dir;
  fs::create_directory(dir / "a-folder");
  std::ofstream(dir / "kept.txt") << "previous";
  struct Case {
    std::string name;
    fs::path target;
    std::function<Status(const ByteSink&)> fill;
    std::string german;
    std::string english;
  };
  auto bytes = [](std::string text) {
    return [text](const ByteSink& sink) { return sink(text); };
  };
  const fs::path missing = dir / "no-such-folder" / "x.eml";
  // A temporary can be made beside this folder, so the failure comes only when a file is to take
  // the folder's place: error 21, not the error 2 of a missing parent.
  const fs::path folder = dir / "a-folder";
  const fs::path kept = dir / "kept.txt";
  const std::vector<Case> cases = {
      {"folder missing", missing, bytes("x"),
       "Temporäre Datei konnte nicht angelegt werden: " + missing.string() + " (os error 2)",
       "Could not create a temporary file: " + missing.string() + " (os error 2)"},
      {"a folder is in the way", folder, bytes("x"),
       "Datei konnte nicht ersetzt werden: " + folder.string() + " (os error 21)",
       "Could not replace the file: " + folder.string() + " (os error 21)"},
      {"the source fails", kept,
       [](const ByteSink& sink) -> Status {
         CV_RETURN_IF_ERROR(sink("part"));
         return Error::localized("Anhang nicht lesbar", "Attachment unreadable");
       },
       "Anhang nicht lesbar", "Attachment unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status saved = replace_user_file(c.target, c.fill);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(true), c.german);
    EXPECT_EQ(saved.error().text(false), c.english);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a-folder", "kept.txt"}));
    EXPECT_EQ(slurp(kept), "previous");
    EXPECT_TRUE(fs::is_empty(folder));
  }

  ASSERT_TRUE(replace_user_file(kept, std::string_view("in pieces")).ok());
  EXPECT_EQ(slurp(kept), "in pieces");
  // Each sink call continues where the last one stopped, unlike write_text, which starts at offset
  // 0 each time.
  ASSERT_TRUE(replace_user_file(kept, [](const ByteSink& sink) -> Status {
                CV_RETURN_IF_ERROR(sink("one, "));
                return sink("two");
              }).ok());
  EXPECT_EQ(slurp(kept), "one, two");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a-folder", "kept.txt"}));
}

// The mask 07777 keeps the sticky bit, so 01777 does not come back as 0777. stat follows links, so
// a link yields its target's mode. EXPECT is used because ASSERT cannot return from a function
// that has a result; after a failed stat the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file the user chose is written where the user pointed, through the user's links, with
// the permissions any program gives a new file; the folder stays exactly as it was.
TEST(ReplaceUserFileTest, TheChosenFolderStaysAsItWasAndLinksAreFollowed) {
  testing::TempDir dir;
  // Fixes what a new file gets: 0666 without the bits of 022 is the 0644 expected below.
  const mode_t old_umask = ::umask(022);
  fs::create_directory(dir / "shared");
  // Set by chmod because the umask trims the mode of a new folder but does not touch chmod.
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
  fs::create_directory(dir / "real");
  ASSERT_EQ(::chmod((dir / "real").c_str(), 0755), 0);
  fs::create_directory_symlink(dir / "real", dir / "linked");
  std::ofstream(dir / "real" / "private.txt") << "old";
  ASSERT_EQ(::chmod((dir / "real" / "private.txt").c_str(), 0600), 0);
  // A relative link resolves from its own folder, real, not from the working directory.
  fs::create_symlink("private.txt", dir / "real" / "alias.txt");
  fs::create_symlink(dir / "real" / "new-target.txt", dir / "dangling.txt");

  struct Case {
    std::string name;
    fs::path chosen;
    fs::path written;  // where the content must land
    mode_t file_mode;
  };
  const std::vector<Case> cases = {
      {"a sticky world-writable folder", dir / "shared" / "report.txt", dir / "shared" / "report.txt", 0644},
      {"a folder reached through a link", dir / "linked" / "report.txt", dir / "real" / "report.txt", 0644},
      {"a file saved over keeps its mode", dir / "real" / "private.txt", dir / "real" / "private.txt", 0600},
      {"a link to a file", dir / "real" / "alias.txt", dir / "real" / "private.txt", 0600},
      {"a link to a file not there yet", dir / "dangling.txt", dir / "real" / "new-target.txt", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name goes into the content, so the link case cannot pass on what the previous
    // case left in private.txt.
    ASSERT_TRUE(replace_user_file(c.chosen, std::string_view("saved: " + c.name)).ok());
    EXPECT_EQ(slurp(c.written), "saved: " + c.name);
    EXPECT_EQ(mode_of(c.written), c.file_mode);
    EXPECT_EQ(mode_of(dir / "shared"), 01777u);
    EXPECT_EQ(mode_of(dir / "real"), 0755u);
    // Renaming over the chosen name itself would turn a link into a plain file; the links must
    // outlive the save.
    EXPECT_TRUE(fs::is_symlink(dir / "linked"));
    EXPECT_TRUE(fs::is_symlink(dir / "real" / "alias.txt"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.txt"));
  }
  EXPECT_EQ(names_in(dir / "shared"), std::vector<std::string>{"report.txt"});
  EXPECT_EQ(names_in(dir / "real"),
            (std::vector<std::string>{"alias.txt", "new-target.txt", "private.txt", "report.txt"}));
  ::umask(old_umask);
}

}  // namespace
}  // namespace corvane::platform
