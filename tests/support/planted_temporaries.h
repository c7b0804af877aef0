// Links planted under the names a writer will try for its temporary file: the first name
// is a hard link to one victim file, the second a symbolic link to another, and the
// names after them are free. Writing the victims' bytes anywhere but into a new file of
// our own shows as a changed victim. While it lives, platform::temporary_token() hands out
// "planted-a", "planted-b", then "free-1", "free-2", ...
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::testing {

class PlantedTemporaries {
 public:
  using Name = std::function<std::filesystem::path(const std::filesystem::path& target,
                                                   std::string_view token)>;

  // The victims live in `victim_dir`; `name` forms the temporary names of `target` as
  // the writer under test does.
  PlantedTemporaries(const std::filesystem::path& victim_dir, const std::filesystem::path& target,
                     Name name);
  ~PlantedTemporaries();
  PlantedTemporaries(const PlantedTemporaries&) = delete;
  PlantedTemporaries& operator=(const PlantedTemporaries&) = delete;

  // Adds failures to the current test when a victim's content changed.
  void expect_victims_untouched() const;
  // Adds failures when a planted link was removed or replaced: an entry that is not ours
  // is never touched.
  void expect_links_in_place() const;

  static constexpr std::string_view kVictimContent = "the victim's own bytes";

 private:
  std::filesystem::path hard_victim_;
  std::filesystem::path soft_victim_;
  std::filesystem::path hard_link_;
  std::filesystem::path soft_link_;
  std::atomic<int> next_{0};
};

}  // namespace corvane::testing
