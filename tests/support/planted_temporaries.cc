/*
 * Sets a trap for code that writes through a temporary file: links to victim files already occupy
 * the first two names it will try. The constructor creates victims and links, then installs a
 * token source that leads the writer to those names first. After the writer has run, the test
 * calls the expect methods to compare the victims and links with what was planted.
 */
#include "support/planted_temporaries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/file_replace.h"

namespace corvane::testing {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty, so a missing victim fails the comparison as well.
std::string content_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

PlantedTemporaries::PlantedTemporaries(const fs::path& victim_dir, const fs::path& target, Name name)
    : hard_victim_(victim_dir / "hard-victim"),
      soft_victim_(victim_dir / "soft-victim"),
      hard_link_(name(target, "planted-a")),
      soft_link_(name(target, "planted-b")) {
  fs::create_directories(victim_dir);
  fs::create_directories(hard_link_.parent_path());
  std::ofstream(hard_victim_, std::ios::binary) << kVictimContent;
  std::ofstream(soft_victim_, std::ios::binary) << kVictimContent;
  fs::create_hard_link(hard_victim_, hard_link_);
  fs::create_symlink(soft_victim_, soft_link_);
  platform::set_temporary_tokens_for_testing([this] {
    // Counts calls from 0, so the third call has n == 2 and gives "free-1".
    const int n = next_.fetch_add(1);
    if (n == 0) return std::string("planted-a");
    if (n == 1) return std::string("planted-b");
    return "free-" + std::to_string(n - 1);
  });
}

// The token source captures this, so it must be removed before the object goes.
PlantedTemporaries::~PlantedTemporaries() { platform::set_temporary_tokens_for_testing(nullptr); }

void PlantedTemporaries::expect_victims_untouched() const {
  EXPECT_EQ(content_of(hard_victim_), kVictimContent) << "written through a hard link";
  EXPECT_EQ(content_of(soft_victim_), kVictimContent) << "written through a symbolic link";
}

void PlantedTemporaries::expect_links_in_place() const {
  struct stat link {};
  struct stat victim {};
  // lstat() looks at the entry itself. A file renamed over the link would have another inode
  // number than the victim, which the comparison below catches.
  EXPECT_EQ(::lstat(hard_link_.c_str(), &link), 0) << "planted hard link removed";
  EXPECT_EQ(::stat(hard_victim_.c_str(), &victim), 0);
  EXPECT_EQ(link.st_ino, victim.st_ino) << "planted hard link replaced";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(soft_link_))) << "planted symbolic link removed";
}

}  // namespace corvane::testing
