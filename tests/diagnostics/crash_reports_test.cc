#include "diagnostics/crash_reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::diagnostics {
namespace {

namespace fs = std::filesystem;

CrashReportEntry entry(std::string id) {
  CrashReportEntry e;
  e.id = std::move(id);
  e.timestamp_utc = "2026-12-16T09:00:01.250+00:00";
  e.app_version = "1.2.17";
  e.os = "linux";
  e.arch = "x86_64";
  e.thread = "main";
  e.location = "src/x.cc:10:5";
  e.message = "Büro \"kaputt\"";
  e.backtrace = "#0 a\n#1 b";
  return e;
}

void put(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(CrashReportFile, WrittenPrettyInTheFixedOrderWithoutTrailingLineBreak) {
  EXPECT_EQ(crash_report_file_text(entry("crash-20261216-090001")),
            "{\n"
            "  \"id\": \"crash-20261216-090001\",\n"
            "  \"timestampUtc\": \"2026-12-16T09:00:01.250+00:00\",\n"
            "  \"appVersion\": \"1.2.17\",\n"
            "  \"os\": \"linux\",\n"
            "  \"arch\": \"x86_64\",\n"
            "  \"thread\": \"main\",\n"
            "  \"location\": \"src/x.cc:10:5\",\n"
            "  \"message\": \"Büro \\\"kaputt\\\"\",\n"
            "  \"backtrace\": \"#0 a\\n#1 b\"\n"
            "}");
  std::optional<CrashReportEntry> back = parse_crash_report(crash_report_file_text(entry("x")));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->message, "Büro \"kaputt\"");
  EXPECT_EQ(back->backtrace, "#0 a\n#1 b");
}

TEST(CrashReportFile, ReaderTakesOnlyCompleteRecords) {
  std::string good = crash_report_file_text(entry("crash-1"));
  struct Row {
    const char* name;
    std::string text;
    bool parses;
  };
  std::string extra = good;
  extra.insert(2, "\"more\": 1,\n");
  std::string missing = good;
  missing.erase(missing.find("  \"os\""), std::string("  \"os\": \"linux\",\n").size());
  std::string twice = good;
  twice.insert(2, "\"os\": \"linux\",\n");
  std::string number = good;
  number.replace(number.find("\"1.2.17\""), 8, "1");
  const std::vector<Row> rows = {
      {"as written", good, true},
      {"extra key", extra, true},
      {"trailing white space", good + " \n", true},
      {"key missing", missing, false},
      {"key twice", twice, false},
      {"number instead of string", number, false},
      {"text after the object", good + "x", false},
      {"not utf-8", std::string("{\"id\": \"\xff\"}"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_crash_report(row.text).has_value(), row.parses);
  }
}

TEST(CrashReportFolder, WritingTrimsToTheTenGreatestNames) {
  testing::TempDir dir;
  fs::path folder = dir.path() / "crash-reports";
  ASSERT_TRUE(write_crash_report(folder, entry("crash-20260101-000000")));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "crash-20260101-000000.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (int i = 1; i <= 10; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "crash-20260101-0000%02d", i);
    put(folder / (std::string(id) + ".json"), crash_report_file_text(entry(id)));
  }
  put(folder / "a.json", "{}");        // sorts first: trimmed first
  put(folder / "zz.json", "nonsense");  // sorts last: never trimmed
  put(folder / "X.JSON", "");
  put(folder / ".json", "");
  put(folder / "notes.txt", "");
  // 14 report files with the new one: the four smallest names go.
  ASSERT_TRUE(write_crash_report(folder, entry("crash-20260101-000011")));
  std::set<std::string> names = names_in(folder);
  EXPECT_FALSE(names.contains("a.json"));
  EXPECT_FALSE(names.contains("crash-20260101-000000.json"));
  EXPECT_FALSE(names.contains("crash-20260101-000001.json"));
  EXPECT_FALSE(names.contains("crash-20260101-000002.json"));
  EXPECT_TRUE(names.contains("crash-20260101-000003.json"));
  EXPECT_TRUE(names.contains("crash-20260101-000011.json"));
  EXPECT_TRUE(names.contains("zz.json"));
  for (const char* kept : {"X.JSON", ".json", "notes.txt"}) EXPECT_TRUE(names.contains(kept)) << kept;

  // The reader examines ten names from the greatest; zz.json fails and still counts.
  std::vector<CrashReportEntry> pending = read_pending_crash_reports(folder);
  ASSERT_EQ(pending.size(), 9u);
  EXPECT_EQ(pending.front().id, "crash-20260101-000011");
  EXPECT_EQ(pending.back().id, "crash-20260101-000003");
}

// Two crashes in one second share a name: the later report replaces the earlier whole,
// and nothing of the write is left beside it.
TEST(CrashReportFolder, SameSecondTheLaterReportReplacesTheEarlier) {
  testing::TempDir dir;
  CrashReportEntry first = entry("crash-20260101-000000");
  CrashReportEntry second = first;
  second.message = "second";
  second.backtrace = "#0 c";
  ASSERT_TRUE(write_crash_report(dir.path(), first));
  ASSERT_TRUE(write_crash_report(dir.path(), second));
  std::vector<CrashReportEntry> pending = read_pending_crash_reports(dir.path());
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].message, "second");
  EXPECT_EQ(pending[0].backtrace, "#0 c");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"crash-20260101-000000.json"});
  EXPECT_EQ(fs::status(dir.path() / "crash-20260101-000000.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A report file that this build did not write is cleaned as the hook cleans its own
// before anyone sees it, and a link in the folder is not read through.
TEST(CrashReportFolder, ForeignFilesAreCleanedAndLinksNotFollowed) {
  testing::TempDir dir;
  fs::path folder = dir.path() / "crash-reports";
  fs::create_directories(folder);
  CrashReportEntry planted = entry("crash-20260101-000001");
  planted.thread = "worker Bearer abc.def-123";
  planted.location = "/home/anna/src/x.cc:1:2";
  planted.message = "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.sig password=hunter2 " +
                    std::string(600, 'm');
  planted.backtrace = "#0 at /home/anna/x\n" + std::string(3000, 'b');
  put(folder / "crash-20260101-000001.json", crash_report_file_text(planted));
  // Clean text comes back as it was.
  put(folder / "crash-20260101-000000.json", crash_report_file_text(entry("crash-20260101-000000")));
  // A link under a report name, to a valid report elsewhere.
  put(dir.path() / "elsewhere.json", crash_report_file_text(entry("crash-20260101-000009")));
  fs::create_symlink(dir.path() / "elsewhere.json", folder / "crash-20260101-000009.json");

  std::vector<CrashReportEntry> pending = read_pending_crash_reports(folder);
  ASSERT_EQ(pending.size(), 2u);
  const CrashReportEntry& cleaned = pending[0];
  EXPECT_EQ(cleaned.id, "crash-20260101-000001");
  EXPECT_EQ(cleaned.thread, "worker Bearer [REDACTED]");
  EXPECT_EQ(cleaned.location, "/home/<USER>/src/x.cc:1:2");
  EXPECT_EQ(cleaned.message, "Authorization: [REDACTED]");
  EXPECT_TRUE(cleaned.backtrace.starts_with("#0 at /home/<USER>/x\n")) << cleaned.backtrace.substr(0, 40);
  EXPECT_EQ(cleaned.backtrace.size(), 2200u);
  CrashReportEntry clean = entry("crash-20260101-000000");
  EXPECT_EQ(crash_report_file_text(pending[1]), crash_report_file_text(clean));
}

TEST(CrashReportFolder, ReadingAndDeleting) {
  testing::TempDir dir;
  fs::path folder = dir.path() / "crash-reports";
  EXPECT_TRUE(read_pending_crash_reports(folder).empty());
  EXPECT_EQ(delete_crash_reports(folder), 0u);
  fs::create_directories(folder);
  for (int i = 0; i < 15; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "crash-20260101-0000%02d", i);
    put(folder / (std::string(id) + ".json"), crash_report_file_text(entry(id)));
  }
  std::vector<CrashReportEntry> pending = read_pending_crash_reports(folder);
  ASSERT_EQ(pending.size(), 10u);
  EXPECT_EQ(pending.front().id, "crash-20260101-000014");
  EXPECT_EQ(pending.back().id, "crash-20260101-000005");

  // A file above 64 KiB is no report of ours.
  CrashReportEntry big = entry("crash-20260101-000099");
  big.backtrace = std::string(70 * 1024, 'x');
  put(folder / "crash-20260101-000099.json", crash_report_file_text(big));
  EXPECT_EQ(read_pending_crash_reports(folder).front().id, "crash-20260101-000014");

  // Deleting by id leaves the others, also a name that tries to leave the folder.
  put(dir.path() / "outside.json", "{}");
  EXPECT_EQ(delete_crash_reports(folder, {"crash-20260101-000014", "crash-20260101-000013",
                                          "../outside", "crash-none"}),
            2u);
  EXPECT_TRUE(fs::exists(dir.path() / "outside.json"));
  put(folder / "notes.txt", "");
  EXPECT_EQ(delete_crash_reports(folder), 14u);
  EXPECT_EQ(names_in(folder), std::set<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace corvane::diagnostics
