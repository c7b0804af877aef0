#include "storage/blob_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "core/encoding.h"
#include "core/files.h"
#include "storage/atomic_file.h"
#include "storage/blob_files.h"
#include "storage/blob_migration.h"
#include "storage/encryption_files.h"
#include "storage/posix_io.h"
#include "storage/temporary_files.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

// The list's first line; a list that does not start with it is not ours and is dropped.
constexpr std::string_view kListMagic = "corvane blob clean-up 1";

bool is_real_dir(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

enum class BlobKind { kNone, kPlain, kEncrypted };

BlobKind kind_of(std::string_view name) {
  if (is_temporary_file_name(name)) return BlobKind::kNone;
  if (name.size() > 4 && name.ends_with(".bin")) return BlobKind::kPlain;
  if (name.size() > 7 && name.ends_with(".cvblob")) return BlobKind::kEncrypted;
  return BlobKind::kNone;
}

// Every blob file below `root` by relative path, one sub-folder level deep; folders that
// are links are not entered.
template <class Visit>
void for_each_blob_entry(const fs::path& root, Visit visit) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  std::vector<std::string> subdirs;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_real_dir(it->path())) {
      subdirs.push_back(name);
    } else if (BlobKind kind = kind_of(name); kind != BlobKind::kNone) {
      visit(name, kind);
    }
  }
  for (const std::string& sub : subdirs) {
    std::error_code sub_ec;
    fs::directory_iterator inner(root / sub, sub_ec);
    for (; !sub_ec && inner != fs::directory_iterator(); inner.increment(sub_ec)) {
      const std::string name = inner->path().filename().string();
      if (BlobKind kind = kind_of(name); kind != BlobKind::kNone && !is_real_dir(inner->path())) {
        visit(sub + "/" + name, kind);
      }
    }
  }
}

// The full paths the rows name, resolved as readers resolve them.
Result<std::unordered_set<std::string>> referenced_paths(Connection& conn, const fs::path& blob_dir) {
  CV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare("SELECT blob_path FROM attachments WHERE length(blob_path) > 0"));
  std::unordered_set<std::string> out;
  for (;;) {
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    Result<fs::path> full = resolve_blob_path(blob_dir, st.column_text(0));
    if (full.ok()) out.insert(full->string());
  }
  return out;
}

// Attachments whose row names an existing plain file.
Result<bool> has_plain_file_rows(Connection& conn, const fs::path& blob_dir) {
  CV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare("SELECT blob_path FROM attachments WHERE blob_path LIKE '%.bin'"));
  for (;;) {
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return false;
    Result<fs::path> full = resolve_blob_path(blob_dir, st.column_text(0));
    if (full.ok() && enc::exists(*full)) return true;
  }
}

// The files of a list whose id is `file_id`; nullopt when the list is absent, not ours,
// or for another container.
std::optional<BlobFileSet> read_cleanup_list(const fs::path& path, const FileId& file_id) {
  Result<std::optional<std::string>> content = io::read_file_if_exists(path);
  if (!content.ok() || !content->has_value()) return std::nullopt;
  const std::string& text = **content;
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() < 2 || lines[0] != kListMagic || lines[1] != hex_encode(file_id)) {
    return std::nullopt;
  }
  BlobFileSet files;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string_view relative = lines[i];
    const std::size_t slash = relative.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    switch (kind_of(name)) {
      case BlobKind::kPlain:
        files.plain.emplace_back(relative);
        break;
      case BlobKind::kEncrypted:
        files.encrypted.emplace_back(relative);
        break;
      case BlobKind::kNone:
        break;  // never written by us: ignored
    }
  }
  return files;
}

}  // namespace

Result<BlobFileSet> find_unreferenced_blob_files(Connection& conn, const fs::path& blob_dir) {
  CV_ASSIGN_OR_RETURN(std::unordered_set<std::string> named, referenced_paths(conn, blob_dir));
  BlobFileSet out;
  if (!is_real_dir(blob_dir)) return out;
  for_each_blob_entry(blob_dir, [&](const std::string& relative, BlobKind kind) {
    Result<fs::path> full = resolve_blob_path(blob_dir, relative);
    if (!full.ok() || named.count(full->string()) != 0) return;
    (kind == BlobKind::kPlain ? out.plain : out.encrypted).push_back(relative);
  });
  return out;
}

void remove_blob_file_set(const fs::path& blob_dir, const BlobFileSet& files) {
  auto remove = [&](const std::string& relative, bool overwrite) {
    if (!enc::fault("blob-cleanup:file").ok()) return;
    Result<fs::path> full = resolve_blob_path(blob_dir, relative);
    if (!full.ok()) return;
    if (overwrite) {
      remove_file_if_exists(*full);
    } else {
      (void)::unlink(full->c_str());  // an encrypted leftover holds nothing readable
    }
  };
  // The plain ones first: they are the ones that hold attachments in the clear.
  for (const std::string& relative : files.plain) remove(relative, true);
  for (const std::string& relative : files.encrypted) remove(relative, false);
}

Status write_blob_cleanup_list(const fs::path& data_dir, const FileId& file_id,
                               const BlobFileSet& files) {
  std::string text = std::string(kListMagic) + "\n" + hex_encode(file_id) + "\n";
  for (const std::string& relative : files.plain) text += relative + "\n";
  for (const std::string& relative : files.encrypted) text += relative + "\n";
  return write_file_atomic(data_dir / kBlobCleanupFileName, as_bytes(text));
}

void remove_blob_cleanup_list(const fs::path& data_dir) {
  const fs::path list = data_dir / kBlobCleanupFileName;
  if (::unlink(list.c_str()) == 0) io::sync_parent_dir_after_rename(list);
}

void run_blob_cleanup(const fs::path& data_dir, const fs::path& blob_dir, const BlobFileSet& files) {
  if (!files.empty()) {
    spdlog::info("removing {} attachment file(s) that the encrypted store does not use",
                 files.size());
  }
  remove_blob_file_set(blob_dir, files);
  remove_blob_cleanup_list(data_dir);
}

bool finish_interrupted_blob_jobs(const DbPaths& paths, bool container_is_store) {
  const fs::path list = paths.data_dir / kBlobCleanupFileName;
  if (!enc::exists(list)) return false;
  if (container_is_store) {
    std::optional<BlobFileSet> files;
    if (Result<enc::Header> header = enc::read_header(paths.container_path); header.ok()) {
      FileId id;
      std::copy(header->begin() + 112, header->end(), id.begin());
      files = read_cleanup_list(list, id);
    }
    if (files) {
      spdlog::info("completing an interrupted change of local encryption: attachment files");
      run_blob_cleanup(paths.data_dir, paths.blob_dir, *files);
    } else {
      remove_blob_cleanup_list(paths.data_dir);
    }
    return false;
  }
  // The job that wrote it is decided: an enable that never committed (its files still
  // belong to the plain store) or a disable that did (its files are the store's now).
  remove_blob_cleanup_list(paths.data_dir);
  return true;
}

void sweep_plain_store_blobs(Connection& conn, const fs::path& blob_dir) {
  Result<BlobFileSet> found = find_unreferenced_blob_files(conn, blob_dir);
  if (!found.ok()) {
    spdlog::warn("attachment files: the rows cannot be read: {}", found.error().text());
    return;
  }
  // Plain files no row names are the plain store's own business; only what an
  // encryption job left goes.
  found->plain.clear();
  if (found->empty()) return;
  spdlog::info("removing {} encrypted attachment file(s) that no attachment uses",
               found->encrypted.size());
  remove_blob_file_set(blob_dir, *found);
}

void sweep_encrypted_store_blobs(Connection& conn, const fs::path& blob_dir, KeyView blob_key) {
  Result<bool> plain_rows = has_plain_file_rows(conn, blob_dir);
  if (plain_rows.ok() && *plain_rows) {
    Result<std::vector<fs::path>> moved = migrate_attachments_to_blobs(conn, blob_dir, blob_key);
    if (!moved.ok()) {
      spdlog::warn("attachments kept in plain files could not be encrypted: {}",
                   moved.error().text());
    }
    // The plain files it replaced are now named by no row: the sweep below takes them.
  }
  Result<BlobFileSet> found = find_unreferenced_blob_files(conn, blob_dir);
  if (!found.ok()) {
    spdlog::warn("attachment files: the rows cannot be read: {}", found.error().text());
    return;
  }
  if (found->empty()) return;
  spdlog::info("removing {} attachment file(s) that no attachment uses ({} plain)", found->size(),
               found->plain.size());
  remove_blob_file_set(blob_dir, *found);
}

}  // namespace corvane::storage
