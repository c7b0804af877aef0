// Crash report files: one pretty JSON file per crash in the folder "crash-reports" of the
// data directory, named "<id>.json", mode 0600, the ten with the greatest names kept.
//
// A report file is any directory entry whose extension (the text after the last dot, the
// name's first character excluded) is exactly "json"; other entries are never read,
// trimmed or deleted. Nothing here fails: unreadable folders and files are passed over.
// Thread-safety: every function may run on any thread at once; no lock is taken, so a file
// being written while the folder is read may fail to parse and is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::diagnostics {

inline constexpr std::string_view kCrashFolderName = "crash-reports";
inline constexpr std::size_t kMaxCrashReports = 10;
// Larger files are no report of ours and are not read.
inline constexpr std::uintmax_t kMaxCrashFileBytes = 64 * 1024;
inline constexpr std::size_t kCrashMessageChars = 500;
inline constexpr std::size_t kCrashBacktraceChars = 2200;

struct CrashReportEntry {
  std::string id;             // "crash-YYYYMMDD-HHMMSS"
  std::string timestamp_utc;  // RFC 3339, "+00:00"
  std::string app_version;
  std::string os;
  std::string arch;
  std::string thread;
  std::string location;
  std::string message;
  std::string backtrace;
};

// The file's content: "{", one line per key in the fixed order ("  \"id\": \"...\","),
// "}" with no line break after it; non-ASCII written as UTF-8.
std::string crash_report_file_text(const CrashReportEntry& entry);
// The nine keys, each exactly once with a string value (other keys ignored, only white
// space after the value); nothing for anything else.
std::optional<CrashReportEntry> parse_crash_report(std::string_view text);
// The command form: the nine keys in the file's order.
nlohmann::ordered_json crash_report_json(const CrashReportEntry& entry);

// Newest first (names in descending byte order), at most ten files examined. Only regular
// files are read (a link is not followed); every field read is cleaned with
// redact_sensitive_text and the message and backtrace cut as the hook cuts them, since a
// file there need not come from this build.
std::vector<CrashReportEntry> read_pending_crash_reports(const std::filesystem::path& folder);
// Deletes every report file; the number deleted.
std::size_t delete_crash_reports(const std::filesystem::path& folder);
// Deletes the report files of these ids only (a report written meanwhile stays).
std::size_t delete_crash_reports(const std::filesystem::path& folder,
                                 const std::vector<std::string>& ids);

// Writes the entry as "<id>.json", mode 0600, into the folder (created private first when
// its parent exists): under a new temporary name that is renamed over "<id>.json", so the
// later of two crashes in one second replaces the earlier report. Then trims the folder to
// the ten greatest report names. False when the file was not written.
bool write_crash_report(const std::filesystem::path& folder, const CrashReportEntry& entry);

}  // namespace corvane::diagnostics
