// Copying the content of an open PST archive into one of the user's accounts: a folder
// with its subfolders or the whole archive, with the folder tree reproduced in the
// account (on the server where the account allows it, else locally), or a selection of
// items into one folder. One migration at a time in the whole program; it runs inside
// the caller and reports its course as "pst:migration-progress" events.
//
// The per-archive memory of copied items (ArchiveMigrationState) lets a later run skip
// what an earlier one copied. Before every folder and every item the run looks at the
// cancel request, at the caller's stop (PstTransferServices::stop: the program quits),
// which counts as a cancel request, and at the store's lock: a lock ends it at once
// ("cancelled", the lock text as lastError) and nothing more goes to the server.
//
// Items are converted and handed on one after the other, in plan order. Mail for an IMAP
// account goes through the append queue (pst/imap_append_queue.h), mail for a JMAP account
// through the import queue (pst/jmap_import_queue.h: blobs uploaded ahead, several e-mails
// per Email/import), which send it while the next items are converted; such an item
// counts as done (and in the progress) when the server has answered for it, and every
// message of a folder is answered before the next folder begins. The queue asks before each command whether the store is still
// unlocked and no cancel was asked for, so that nothing goes out after either; what is
// in flight then is awaited. The sent record ("pst_mig_sent:" + archive id) notes every
// message before its bytes go out, so a killed run looks for those on the server first
// (and for one not found then, once more after the run's first batch is stored or at the
// end of its folder, before it is sent again: the server may still be working through
// the killed connection's commands),
// and the server's name of every contact, event, task or note written to our server, so
// that a killed or locked run updates those items next time rather than writing them anew.
//
// Blocking; call from a command task (never while holding the database slot). Failures
// before the item loop are the command's failure texts (German for the PST code's own,
// German/English pairs for the account checks); nothing inside the loop fails the call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "pst/migration_state.h"
#include "pst/registry.h"
#include "pst/transfer.h"
#include "runtime/desktop_services.h"

namespace corvane::pst {

inline constexpr const char* kMigrationRunningText =
    "Es läuft bereits eine PST-Migration. Bitte warten oder zuerst abbrechen.";
inline constexpr const char* kNoFoldersText = "Keine PST-Ordner zur Übertragung gefunden.";
inline constexpr const char* kSelectedItemsFolder = "Ausgewählte Elemente";
inline constexpr const char* kLocalFolderPrefix = "local-pst-folder-";

struct PstMigrationServices {
  PstTransferServices transfer;  // db, vault, sessions, IMAP pool
  std::shared_ptr<PstState> pst;
  runtime::DesktopServices* desktop = nullptr;
};

// The single-migration guard: ends the migration_running flag exactly once.
class PstMigrationGuard {
 public:
  explicit PstMigrationGuard(std::shared_ptr<PstState> state) : state_(std::move(state)) {}
  PstMigrationGuard(PstMigrationGuard&& other) noexcept : state_(std::move(other.state_)) {}
  PstMigrationGuard(const PstMigrationGuard&) = delete;
  PstMigrationGuard& operator=(const PstMigrationGuard&) = delete;
  PstMigrationGuard& operator=(PstMigrationGuard&&) = delete;
  ~PstMigrationGuard() {
    if (state_) state_->migration_running.store(false);
  }

 private:
  std::shared_ptr<PstState> state_;
};

// Takes the running flag (and forgets an old cancel request), or kMigrationRunningText.
[[nodiscard]] Result<PstMigrationGuard> begin_pst_migration(const std::shared_ptr<PstState>& state);

struct PstFolderTreeRequest {
  std::string archive_id;
  std::optional<std::uint32_t> root_folder_nid;  // nothing: the whole archive
  std::string target_account_id;
  std::optional<std::string> target_parent_folder_id;
  bool include_subfolders = true;
  bool skip_already_migrated = true;
  bool hide_after_transfer = false;
};

struct PstItemsRequest {
  std::string archive_id;
  std::vector<std::uint32_t> item_nids;  // an NID listed twice is copied once
  std::string target_account_id;
  std::optional<std::string> target_folder_id;  // nothing: the account's inbox
  bool hide_after_transfer = true;
};

// Refusal texts of the account checks (German/English pairs).
Error target_account_not_found_error();
Error target_inbox_missing_error();

// The final progress record ("done" or "cancelled").
[[nodiscard]] Result<PstMigrationProgress> migrate_pst_folder_tree(
    const PstMigrationServices& services, const PstFolderTreeRequest& request);
[[nodiscard]] Result<PstMigrationProgress> migrate_pst_items(const PstMigrationServices& services,
                                                             const PstItemsRequest& request);

// Asks the running migration (if any) to stop before its next folder or item.
void cancel_pst_migration(PstState& state);

// The folders a tree copy selects, in the archive's order: all of them without a root;
// else the root and, with `include_subfolders`, every folder below its path.
std::vector<PstFolderInfo> select_pst_folders(const std::vector<PstFolderInfo>& folders,
                                              std::optional<std::uint32_t> root,
                                              bool include_subfolders);


}  // namespace corvane::pst
