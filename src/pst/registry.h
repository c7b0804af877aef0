// The archives open in this run (the open-archive registry) and the files the user opened
// in earlier runs (the persisted list under the settings key "mounted_pst_archives_v1"),
// with the work of the three archive commands: open from a dialog, list (re-opening the
// remembered files that are not open yet), close.
//
// Thread-safety: PstState is shared by every command. The registry mutex is held only for
// one lookup, insertion, removal or the building of all summaries, never across a file
// read. Every read-change-write of the persisted list runs under PstState::mounted_mu, so
// an opening and a closing at the same moment both keep their change.
//
// Blocking: everything here but find_open_archive reads files or the database; callers
// run it on the blocking pool. Opening failures are German message texts.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/mutex.h"
#include "pst/archive.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"

namespace corvane::pst {

inline constexpr const char* kMountedArchivesKey = "mounted_pst_archives_v1";
inline constexpr const char* kArchiveNotOpenText = "PST-Archiv ist nicht geöffnet.";

struct PstState {
  std::atomic<bool> cancel_requested{false};
  std::atomic<bool> migration_running{false};

  Mutex archives_mu;
  std::map<std::string, std::shared_ptr<const PstArchive>> open_archives GUARDED_BY(archives_mu);

  // Held across each read-change-write of the persisted list (never with archives_mu).
  Mutex mounted_mu;
};

struct PersistedPstRecord {
  std::string id;
  std::string path;  // as opened; invalid UTF-8 replaced by U+FFFD
  friend bool operator==(const PersistedPstRecord&, const PersistedPstRecord&) = default;
};

// The archive registered under exactly `id`, or "PST-Archiv ist nicht geöffnet.".
[[nodiscard]] Result<std::shared_ptr<const PstArchive>> find_open_archive(PstState& state,
                                                                          std::string_view id);
// Replaces an archive already registered under the same id.
void register_open_archive(PstState& state, std::shared_ptr<const PstArchive> archive);

// The persisted list; a failed read, a missing key or an unreadable value is empty.
std::vector<PersistedPstRecord> load_mounted_archives(storage::DbState& db);
// Writes the list as compact JSON; a failed write is dropped.
void store_mounted_archives(storage::DbState& db, const std::vector<PersistedPstRecord>& list);
// Appends {id, path} unless a record with this id is there. Never fails.
void remember_mounted_archive(PstState& state, storage::DbState& db, const std::string& id,
                              const std::string& path);
// Removes every record with this id (the list is written back also when none was there).
void forget_mounted_archive(PstState& state, storage::DbState& db, std::string_view id);

// Opens the file, registers the archive and remembers its path.
[[nodiscard]] Result<PstArchiveInfo> open_pst_archive(PstState& state, storage::DbState& db,
                                                      const std::filesystem::path& path);
// Opens every remembered archive whose id is not registered and whose file is there;
// failures are dropped and no record is removed.
void reopen_mounted_archives(PstState& state, storage::DbState& db);
// Summaries of every registered archive, by file name (compare_archive_file_names).
std::vector<PstArchiveInfo> list_open_archive_infos(PstState& state);

// The three commands' work. pick: null when the dialog was cancelled.
[[nodiscard]] Result<std::optional<PstArchiveInfo>> pick_and_open_pst_archive(
    PstState& state, storage::DbState& db, runtime::DesktopServices& desktop, bool german);
std::vector<PstArchiveInfo> list_pst_archives(PstState& state, storage::DbState& db);
void close_pst_archive(PstState& state, storage::DbState& db, std::string_view id);

nlohmann::ordered_json pst_folder_info_to_json(const PstFolderInfo& folder);
nlohmann::ordered_json pst_archive_info_to_json(const PstArchiveInfo& info);

// The path as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string pst_path_text(const std::filesystem::path& path);

}  // namespace corvane::pst
