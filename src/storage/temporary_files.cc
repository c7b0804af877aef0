/*
 * Finds files whose names mark them as unfinished atomic writes and deletes them. The sweep first
 * collects matching paths from the data folder, the blob folder and one level of folders below
 * that. Removal is a second pass, so no directory changes while it is being listed.
 */
#include "storage/temporary_files.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/files.h"
#include "storage/db_state.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = ".tmp.";

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  // lstat reports on a link itself, so a link to a directory fails this test and the sweep never
  // descends through it.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The temporary files directly in `dir` (not below it), and its real sub-directories.
void scan(const fs::path& dir, std::vector<fs::path>* files, std::vector<fs::path>* subdirs) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // With the error_code forms, an unreadable or missing folder ends this listing instead of
  // throwing; paths collected so far are kept.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (is_temporary_file_name(path.filename().native())) {
      files->push_back(path);
    } else if (subdirs != nullptr && is_real_directory(path)) {
      subdirs->push_back(path);
    }
  }
}

}  // namespace

bool is_temporary_file_name(std::string_view file_name) {
  // At least 5 + 36 + 1 = 42 characters, which also keeps the unsigned subtraction below from
  // wrapping around.
  if (file_name.size() < kMarker.size() + 36 + 1) return false;
  // Counted from the end, so "a.tmp.b.tmp.<uuid>" is split at its second marker.
  const std::size_t marker = file_name.size() - 36 - kMarker.size();
  return file_name.substr(marker, kMarker.size()) == kMarker &&
         is_uuid_text(file_name.substr(marker + kMarker.size()));
}

std::size_t remove_stale_temporary_files(const fs::path& data_dir) {
  std::vector<fs::path> files;
  scan(data_dir, &files, nullptr);
  const fs::path blobs = data_dir / kBlobDirName;
  if (is_real_directory(blobs)) {
    std::vector<fs::path> subdirs;
    scan(blobs, &files, &subdirs);
    for (const fs::path& sub : subdirs) scan(sub, &files, nullptr);
  }
  for (const fs::path& file : files) remove_file_if_exists(file);
  if (!files.empty()) {
    spdlog::info("removed {} temporary file(s) left by an interrupted write", files.size());
  }
  return files.size();
}

}  // namespace corvane::storage
