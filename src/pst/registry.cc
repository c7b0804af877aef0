/*
 * Keeps the map of open archives in PstState and the list of remembered files in the settings in
 * step. Opening a file adds it to both, closing by id removes it from both, and listing first
 * opens remembered files missing from the map, then builds sorted summaries. The map is guarded by
 * archives_mu and changes to the list by mounted_mu; the two are taken one after the other, never
 * nested. The JSON builders at the end turn the summaries into objects with a fixed key order.
 */
#include "pst/registry.h"

#include <sys/stat.h>

#include <algorithm>

#include "core/json.h"
#include "core/mutex.h"
#include "groupware/file_dialogs.h"
#include "pst/text_decoding.h"
#include "storage/database.h"

namespace corvane::pst {
namespace {

using ojson = nlohmann::ordered_json;

// Accepts two shapes: an object with string members id and path, or an array of exactly two
// strings, so {"id":"a","path":"/x.pst"} and ["a","/x.pst"] give the same record. Other members of
// an object are ignored. store_mounted_archives writes the object form only.
std::optional<PersistedPstRecord> record_from_json(const nlohmann::json& v) {
  if (v.is_object()) {
    auto id = v.find("id");
    auto path = v.find("path");
    if (id == v.end() || path == v.end() || !id->is_string() || !path->is_string()) return std::nullopt;
    return PersistedPstRecord{id->get<std::string>(), path->get<std::string>()};
  }
  if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string()) {
    return PersistedPstRecord{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  return std::nullopt;
}

}  // namespace

std::string pst_path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  return decode_text(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()),
                     "UTF-8", false);
}

// The shared pointer is copied under the lock, so a caller can go on using the archive after
// another thread closes or replaces it in the map.
Result<std::shared_ptr<const PstArchive>> find_open_archive(PstState& state, std::string_view id) {
  MutexLock lock(state.archives_mu);
  auto it = state.open_archives.find(std::string(id));
  if (it == state.open_archives.end()) return Error::message(kArchiveNotOpenText);
  return it->second;
}

void register_open_archive(PstState& state, std::shared_ptr<const PstArchive> archive) {
  MutexLock lock(state.archives_mu);
  const std::string id = archive->id;
  state.open_archives[id] = std::move(archive);
}

std::vector<PersistedPstRecord> load_mounted_archives(storage::DbState& db) {
  std::vector<PersistedPstRecord> out;
  auto value = storage::get_setting(db, kMountedArchivesKey);
  if (!value.ok() || !*value) return out;
  auto parsed = json::parse_strict(**value);
  if (!parsed.ok() || !parsed->is_array()) return out;
  for (const nlohmann::json& v : *parsed) {
    auto record = record_from_json(v);
    // One unusable element discards the whole list, including the records already read before it.
    if (!record) return {};
    out.push_back(std::move(*record));
  }
  return out;
}

void store_mounted_archives(storage::DbState& db, const std::vector<PersistedPstRecord>& list) {
  ojson array = ojson::array();
  // The inner braces build an object, not an array, because each pair starts with a string.
  for (const PersistedPstRecord& r : list) array.push_back({{"id", r.id}, {"path", r.path}});
  // A failed write is dropped: the archive stays open for this run all the same.
  (void)storage::put_setting(db, kMountedArchivesKey, json::write_compact(array));
}

// Loading and storing take no lock themselves, so mounted_mu is held here from the read to the
// write.
void remember_mounted_archive(PstState& state, storage::DbState& db, const std::string& id,
                              const std::string& path) {
  MutexLock lock(state.mounted_mu);
  std::vector<PersistedPstRecord> list = load_mounted_archives(db);
  for (const PersistedPstRecord& r : list) {
    // A known id keeps its stored path, even when `path` differs.
    if (r.id == id) return;
  }
  list.push_back({id, path});
  store_mounted_archives(db, list);
}

void forget_mounted_archive(PstState& state, storage::DbState& db, std::string_view id) {
  MutexLock lock(state.mounted_mu);
  std::vector<PersistedPstRecord> list = load_mounted_archives(db);
  std::erase_if(list, [&](const PersistedPstRecord& r) { return r.id == id; });
  store_mounted_archives(db, list);
}

Result<PstArchiveInfo> open_pst_archive(PstState& state, storage::DbState& db,
                                        const std::filesystem::path& path) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<PstArchive> archive, open_pst_archive_file(path));
  // The summary and the id are taken here because the move into the registry leaves `archive`
  // empty.
  PstArchiveInfo info = build_pst_archive_info(*archive);
  const std::string id = archive->id;
  register_open_archive(state, std::move(archive));
  remember_mounted_archive(state, db, id, pst_path_text(path));
  return info;
}

void reopen_mounted_archives(PstState& state, storage::DbState& db) {
  // The loop walks a list loaded once, so it is not disturbed when open_pst_archive rewrites the
  // stored one.
  for (const PersistedPstRecord& r : load_mounted_archives(db)) {
    {
      // The lock must end with this block: open_pst_archive takes archives_mu again to register
      // the archive, and its file reads must not run under it.
      MutexLock lock(state.archives_mu);
      if (state.open_archives.count(r.id) != 0) continue;
    }
    struct stat st {};
    if (::stat(r.path.c_str(), &st) != 0) continue;  // moved away: tried again next time
    // One that no longer opens stays listed, and the next start tries it again.
    (void)open_pst_archive(state, db, r.path);
  }
}

std::vector<PstArchiveInfo> list_open_archive_infos(PstState& state) {
  std::vector<PstArchiveInfo> out;
  {
    MutexLock lock(state.archives_mu);
    for (const auto& [id, archive] : state.open_archives) out.push_back(build_pst_archive_info(*archive));
  }
  // The map yields the archives in id order, and the stable sort keeps that order among equal file
  // names, so repeated listings do not reshuffle them.
  std::stable_sort(out.begin(), out.end(), [](const PstArchiveInfo& a, const PstArchiveInfo& b) {
    return compare_archive_file_names(a.file_name, b.file_name);
  });
  return out;
}

Result<std::optional<PstArchiveInfo>> pick_and_open_pst_archive(PstState& state, storage::DbState& db,
                                                                runtime::DesktopServices& desktop,
                                                                bool german) {
  runtime::DialogRequest dialog;
  dialog.kind = runtime::DialogKind::kOpen;
  dialog.title = german ? "Outlook-Datendatei öffnen (.pst / .ost)" : "Open Outlook Data File (.pst / .ost)";
  dialog.filters.push_back(
      {german ? "Outlook PST/OST-Archiv" : "Outlook PST/OST Archive", {"pst", "ost"}});
  CV_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> path,
                      groupware::ask_for_one_path(desktop, dialog, groupware::invalid_file_error()));
  // Cancelling is a success with an empty value; dialog and opening errors return through the
  // macros instead.
  if (!path) return std::optional<PstArchiveInfo>();
  CV_ASSIGN_OR_RETURN(PstArchiveInfo info, open_pst_archive(state, db, *path));
  return std::optional<PstArchiveInfo>(std::move(info));
}

std::vector<PstArchiveInfo> list_pst_archives(PstState& state, storage::DbState& db) {
  reopen_mounted_archives(state, db);
  return list_open_archive_infos(state);
}

void close_pst_archive(PstState& state, storage::DbState& db, std::string_view id) {
  {
    MutexLock lock(state.archives_mu);
    state.open_archives.erase(std::string(id));
  }
  // Runs even when the id was not open, so a remembered file that has gone from the disk can still
  // be taken off the list.
  forget_mounted_archive(state, db, id);
}

ojson pst_folder_info_to_json(const PstFolderInfo& f) {
  return ojson{{"nid", f.nid},
               {"parentNid", f.parent_nid},
               {"name", f.name},
               {"path", f.path},
               {"depth", f.depth},
               {"containerClass", f.container_class},
               {"itemKind", f.item_kind},
               {"specialUse", f.special_use},
               {"contentCount", f.content_count}};
}

// folderCount is copied from its own field, not computed from the folders array.
ojson pst_archive_info_to_json(const PstArchiveInfo& info) {
  ojson folders = ojson::array();
  for (const PstFolderInfo& f : info.folders) folders.push_back(pst_folder_info_to_json(f));
  return ojson{{"id", info.id},
               {"displayName", info.display_name},
               {"fileName", info.file_name},
               {"fileSizeBytes", info.file_size_bytes},
               {"isUnicode", info.is_unicode},
               {"folderCount", info.folder_count},
               {"totalItems", info.total_items},
               {"folders", std::move(folders)}};
}

}  // namespace corvane::pst
