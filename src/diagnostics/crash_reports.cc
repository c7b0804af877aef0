#include "diagnostics/crash_reports.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/files.h"
#include "core/json.h"
#include "core/json_string.h"
#include "core/random.h"
#include "diagnostics/redact.h"

namespace corvane::diagnostics {
namespace fs = std::filesystem;
namespace {

struct Field {
  const char* key;
  std::string CrashReportEntry::*member;
};

constexpr std::array<Field, 9> kFields = {{
    {"id", &CrashReportEntry::id},
    {"timestampUtc", &CrashReportEntry::timestamp_utc},
    {"appVersion", &CrashReportEntry::app_version},
    {"os", &CrashReportEntry::os},
    {"arch", &CrashReportEntry::arch},
    {"thread", &CrashReportEntry::thread},
    {"location", &CrashReportEntry::location},
    {"message", &CrashReportEntry::message},
    {"backtrace", &CrashReportEntry::backtrace},
}};

// The extension is the text after the last dot; a name whose only dot is its first
// character has none.
bool is_report_name(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "json") == 0;
}

// Report file names in the folder, unsorted; nothing when it cannot be listed.
std::vector<std::string> list_report_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (is_report_name(name)) names.push_back(std::move(name));
  }
  return names;
}

// The content of a regular file of at most kMaxCrashFileBytes. A link is not followed: a
// link planted in the crash folder must not make us show or send another file.
std::optional<std::string> read_small_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > kMaxCrashFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxCrashFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

// A report file may come from another build, or be put there by hand: its fields are
// cleaned and cut as the hook cleans and cuts its own (which changes nothing in those).
void clean_read_entry(CrashReportEntry& entry) {
  for (const Field& field : kFields) {
    std::string& value = entry.*field.member;
    value = redact_sensitive_text(value);
  }
  entry.message = truncate_chars(entry.message, kCrashMessageChars);
  entry.backtrace = truncate_chars(entry.backtrace, kCrashBacktraceChars);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void trim_folder(const fs::path& folder) {
  std::vector<std::string> names = list_report_names(folder);
  if (names.size() <= kMaxCrashReports) return;
  std::sort(names.begin(), names.end());
  std::size_t extra = names.size() - kMaxCrashReports;
  for (std::size_t i = 0; i < extra; ++i) {
    std::error_code ec;
    fs::remove(folder / names[i], ec);
  }
}

}  // namespace

std::string crash_report_file_text(const CrashReportEntry& entry) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    out += "  ";
    append_json_string(out, kFields[i].key);
    out += ": ";
    append_json_string(out, entry.*kFields[i].member);
    out += i + 1 < kFields.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::optional<CrashReportEntry> parse_crash_report(std::string_view text) {
  Result<nlohmann::json> doc = json::parse_strict(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  CrashReportEntry entry;
  for (const Field& field : kFields) {
    auto it = doc->find(field.key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    entry.*field.member = it->get<std::string>();
  }
  return entry;
}

nlohmann::ordered_json crash_report_json(const CrashReportEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Field& field : kFields) out[field.key] = entry.*field.member;
  return out;
}

std::vector<CrashReportEntry> read_pending_crash_reports(const fs::path& folder) {
  std::vector<std::string> names = list_report_names(folder);
  std::sort(names.begin(), names.end(), std::greater<>());
  if (names.size() > kMaxCrashReports) names.resize(kMaxCrashReports);
  std::vector<CrashReportEntry> entries;
  for (const std::string& name : names) {
    std::optional<std::string> text = read_small_file(folder / name);
    if (!text) continue;
    if (std::optional<CrashReportEntry> entry = parse_crash_report(*text)) {
      clean_read_entry(*entry);
      entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

std::size_t delete_crash_reports(const fs::path& folder) {
  std::size_t deleted = 0;
  for (const std::string& name : list_report_names(folder)) {
    std::error_code ec;
    if (fs::remove(folder / name, ec) && !ec) ++deleted;
  }
  return deleted;
}

std::size_t delete_crash_reports(const fs::path& folder, const std::vector<std::string>& ids) {
  std::size_t deleted = 0;
  for (const std::string& id : ids) {
    // An id read from a file could hold a path separator; such a name is no file of ours.
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") continue;
    std::error_code ec;
    if (fs::remove(folder / (id + ".json"), ec) && !ec) ++deleted;
  }
  return deleted;
}

bool write_crash_report(const fs::path& folder, const CrashReportEntry& entry) {
  // The folder is made again when it was removed, but never a data folder that is gone
  // (a test's, or one the user deleted): nothing would read a report there.
  std::error_code ec;
  if (!fs::is_directory(folder.parent_path(), ec)) return false;
  (void)create_private_dir(folder);
  // Written under a fresh name of its own and renamed over the report's name: a report of
  // the same second is replaced whole, and a reader never sees half a file.
  fs::path path = folder / (entry.id + ".json");
  fs::path temporary = folder / ("." + entry.id + ".json.part-" + new_uuid_simple());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = crash_report_file_text(entry);
  bool written = write_all(fd, text);
  (void)::fchmod(fd, 0600);
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  trim_folder(folder);
  return true;
}

}  // namespace corvane::diagnostics
