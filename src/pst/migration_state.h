// What the migration remembers per archive: the items already copied into an account and
// those of them the user wanted hidden in the archive browser. One settings row per
// archive ("pst_mig_" + archive id), compact JSON {"migrated":[..],"hidden":[..]}.
// Reading never fails (anything unreadable is the empty state); a failed write is the
// caller's to report.
//
// Also the progress record a migration sends as "pst:migration-progress" and returns as its
// result, and the batch of copied messages that reaches the local store in groups.
// Everything here belongs to one migration's task; nothing is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mail/stored_message.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"

namespace corvane::pst {

struct ArchiveMigrationState {
  std::unordered_set<std::uint32_t> migrated;
  std::unordered_set<std::uint32_t> hidden;
};

std::string archive_migration_state_key(std::string_view archive_id);
ArchiveMigrationState load_archive_migration_state(storage::DbState& db, std::string_view archive_id);
// Nothing when the text is not a valid state.
std::optional<ArchiveMigrationState> parse_archive_migration_state(std::string_view text);
// Writes the state (insert or replace); the database's failure when that failed.
[[nodiscard]] Status save_archive_migration_state(storage::DbState& db,
                                                  std::string_view archive_id,
                                                  const ArchiveMigrationState& state);

inline constexpr const char* kMigrationProgressEvent = "pst:migration-progress";
inline constexpr const char* kStateSaveFailedPrefix =
    "Migrationsstatus konnte nicht gespeichert werden: ";

struct PstMigrationProgress {
  std::string archive_id;
  std::string phase;  // "preparing", "migrating", "done", "cancelled"
  std::string current_folder;
  std::uint64_t done_items = 0;
  std::uint64_t total_items = 0;
  std::uint64_t emails = 0;
  std::uint64_t contacts = 0;
  std::uint64_t events = 0;
  std::uint64_t tasks = 0;
  std::uint64_t notes = 0;
  std::uint64_t skipped = 0;
  std::uint64_t errors = 0;
  std::optional<std::string> last_error;
};

// Keys in the record's order: archiveId, phase, currentFolder, doneItems, totalItems,
// emails, contacts, events, tasks, notes, skipped, errors, lastError (null before the
// first failure).
nlohmann::ordered_json migration_progress_to_json(const PstMigrationProgress& progress);
// "pst:migration-progress" with the record to every window; never fails.
void emit_migration_progress(runtime::DesktopServices& desktop,
                             const PstMigrationProgress& progress);


// The messages a migration has put on a server since its state was last saved, and the
// contacts, events, tasks and notes it wrote to our server, kept in one small settings
// row per archive ("pst_mig_sent:" + archive id). The state's marks of those items are
// saved only every 50 items, so a run that dies in between would send them again; the
// next run reads this record and stores the messages under the folder and server id noted
// here instead, and sends the groupware items as updates of the server's copies. `pending` holds every message that may be on its way: each is
// noted there before any of its bytes go out and leaves it when the server's answer came
// (or once the state's marks cover it), so a message in flight when the run died is looked
// for on the server instead of being sent again. The record is read back in the same
// form; an older record whose "pending" is one entry instead of a list is read as well.
struct PstSentMessage {
  std::uint32_t nid = 0;
  std::string folder_id;
  std::string remote_id;  // the folder's server name or id
  std::string uid;        // the server's UID or e-mail id; "" when it named none
  // A contact, event, task or note written to our server: no folder, and its server name
  // as `uid`; the next run sends it as an update of that item.
};
struct PstSentJournal {
  std::string account_id;
  std::vector<PstSentMessage> sent;
  std::vector<PstSentMessage> pending;  // nid and folder; no uid yet
};
std::string sent_journal_key(std::string_view archive_id);
// The record, or an empty one when there is none or it cannot be read.
PstSentJournal load_sent_journal(storage::DbState& db, std::string_view archive_id);
[[nodiscard]] Status save_sent_journal(storage::DbState& db, std::string_view archive_id,
                                       const PstSentJournal& journal);

inline constexpr std::size_t kBatchMaxEntries = 50;
inline constexpr std::uint64_t kBatchMaxBytes = 16777216;  // 16 MiB

struct PstMigrationBatch {
  std::vector<std::pair<std::uint32_t, mail::StoredMessage>> entries;
  std::uint64_t estimated_bytes = 0;

  // Appends and adds the record's estimate (bodies, attachment contents and 2048, all
  // saturating).
  void add(std::uint32_t nid, mail::StoredMessage message);
  // 50 entries, or an estimate of 16 MiB or more.
  bool full() const;
};

// The estimate of one record.
std::uint64_t batch_estimate(const mail::StoredMessage& message);

// Stores every entry with one store_messages call on the blocking pool and accounts for
// it: stored, `emails` grows by the number of entries and their NIDs become migrated (and
// hidden with `hide`); failed, `errors` grows by that number and `lastError` is the
// failure's text ("Batch-Speicherung fehlgeschlagen: {}" when the job itself did not
// complete). The batch is empty afterwards. Emits nothing and saves nothing.
void flush_pst_migration_batch(PstMigrationBatch& batch, storage::DbState& db,
                               ArchiveMigrationState& state, PstMigrationProgress& progress,
                               bool hide);

}  // namespace corvane::pst
