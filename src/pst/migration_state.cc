/*
 * Keeps a migration's memory between runs as JSON text in the settings table and moves copied
 * messages into the local store in groups. Loading turns a failure into an empty value, while
 * saving hands the database's status back to the caller. The two readers differ in strictness: one
 * bad number voids the whole state, whereas the sent record tolerates bad entries in its pending
 * list. A flush changes the marks in memory alone, so they outlive the run only if the caller
 * saves the state afterwards.
 */
#include "pst/migration_state.h"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/json.h"
#include "mail/store.h"
#include "runtime/executor.h"
#include "storage/database.h"

namespace corvane::pst {
namespace {

// Reads an array of 32-bit ids; a repeated id collapses in the set. 4294967295 passes, while
// 4294967296, -1 and 1.5 are refused. On false, `out` may already hold the ids before the bad one,
// so callers must discard it. The unsigned test comes first because is_number_integer is also true
// for unsigned numbers, and the largest of those do not fit std::int64_t.
bool read_set(const nlohmann::json& v, std::unordered_set<std::uint32_t>& out) {
  if (!v.is_array()) return false;
  for (const nlohmann::json& n : v) {
    if (n.is_number_unsigned()) {
      const auto x = n.get<std::uint64_t>();
      if (x > std::numeric_limits<std::uint32_t>::max()) return false;
      out.insert(static_cast<std::uint32_t>(x));
    } else if (n.is_number_integer()) {
      const auto x = n.get<std::int64_t>();
      if (x < 0 || x > std::numeric_limits<std::uint32_t>::max()) return false;
      out.insert(static_cast<std::uint32_t>(x));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string archive_migration_state_key(std::string_view archive_id) {
  return "pst_mig_" + std::string(archive_id);
}

// Accepts two forms: an object with both keys, or a two-element array in the order migrated,
// hidden. [[5,7],[7]] gives migrated {5,7} and hidden {7}. An object lacking either key is refused
// rather than read as half a state.
std::optional<ArchiveMigrationState> parse_archive_migration_state(std::string_view text) {
  auto parsed = json::parse_strict(text);  // refuses repeated keys and trailing text
  if (!parsed.ok()) return std::nullopt;
  ArchiveMigrationState s;
  if (parsed->is_object()) {
    auto m = parsed->find("migrated");
    auto h = parsed->find("hidden");
    if (m == parsed->end() || h == parsed->end()) return std::nullopt;
    if (!read_set(*m, s.migrated) || !read_set(*h, s.hidden)) return std::nullopt;
    return s;
  }
  if (parsed->is_array() && parsed->size() == 2 && read_set((*parsed)[0], s.migrated) &&
      read_set((*parsed)[1], s.hidden)) {
    return s;
  }
  return std::nullopt;
}

ArchiveMigrationState load_archive_migration_state(storage::DbState& db, std::string_view archive_id) {
  auto value = storage::get_setting(db, archive_migration_state_key(archive_id));
  // A failed read, a missing row and unreadable text give the same empty state, so the caller
  // cannot tell them apart; no item then counts as copied.
  if (!value.ok() || !*value) return {};
  return parse_archive_migration_state(**value).value_or(ArchiveMigrationState{});
}

Status save_archive_migration_state(storage::DbState& db, std::string_view archive_id,
                                    const ArchiveMigrationState& state) {
  // Both keys are written even for empty sets, since the parser refuses an object without them.
  // The numbers follow the sets' iteration order, so equal states may give different text.
  nlohmann::ordered_json doc{{"migrated", nlohmann::ordered_json::array()},
                             {"hidden", nlohmann::ordered_json::array()}};
  for (std::uint32_t n : state.migrated) doc["migrated"].push_back(n);
  for (std::uint32_t n : state.hidden) doc["hidden"].push_back(n);
  return storage::put_setting(db, archive_migration_state_key(archive_id),
                             json::write_compact(doc));
}

std::string sent_journal_key(std::string_view archive_id) {
  return "pst_mig_sent:" + std::string(archive_id);
}

namespace {

// The entry is positional, and read_sent_entry expects exactly this order and these four fields;
// change both together.
nlohmann::ordered_json sent_entry(const PstSentMessage& m) {
  return nlohmann::ordered_json::array({m.nid, m.folder_id, m.remote_id, m.uid});
}

std::optional<PstSentMessage> read_sent_entry(const nlohmann::json& v) {
  if (!v.is_array() || v.size() != 4 || !v[0].is_number_unsigned() || !v[1].is_string() ||
      !v[2].is_string() || !v[3].is_string() ||
      v[0].get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return PstSentMessage{static_cast<std::uint32_t>(v[0].get<std::uint64_t>()),
                        v[1].get<std::string>(), v[2].get<std::string>(), v[3].get<std::string>()};
}

}  // namespace

PstSentJournal load_sent_journal(storage::DbState& db, std::string_view archive_id) {
  auto value = storage::get_setting(db, sent_journal_key(archive_id));
  if (!value.ok() || !*value) return {};
  auto parsed = json::parse_strict(**value);
  if (!parsed.ok() || !parsed->is_object()) return {};
  PstSentJournal out;
  auto account = parsed->find("accountId");
  auto sent = parsed->find("sent");
  if (account == parsed->end() || !account->is_string() || sent == parsed->end() ||
      !sent->is_array()) {
    return {};
  }
  out.account_id = account->get<std::string>();
  for (const nlohmann::json& e : *sent) {
    auto m = read_sent_entry(e);
    // One bad sent entry discards the whole record, including the account id and the entries
    // already read.
    if (!m) return {};
    out.sent.push_back(std::move(*m));
  }
  if (auto pending = parsed->find("pending"); pending != parsed->end() && !pending->is_null()) {
    // The single-entry form is tried first and cannot be confused with a list: [12,"f","INBOX",""]
    // starts with a number, [[12,"f","INBOX",""]] with an array, which read_sent_entry refuses.
    if (auto one = read_sent_entry(*pending)) {
      out.pending.push_back(std::move(*one));
    } else if (pending->is_array()) {
      for (const nlohmann::json& e : *pending) {
        // An unreadable entry is dropped alone: at worst that message is sent once more.
        if (auto m = read_sent_entry(e)) out.pending.push_back(std::move(*m));
      }
    }
  }
  return out;
}

Status save_sent_journal(storage::DbState& db, std::string_view archive_id,
                         const PstSentJournal& journal) {
  nlohmann::ordered_json doc;
  doc["accountId"] = journal.account_id;
  doc["sent"] = nlohmann::ordered_json::array();
  for (const PstSentMessage& m : journal.sent) doc["sent"].push_back(sent_entry(m));
  doc["pending"] = nlohmann::ordered_json::array();
  for (const PstSentMessage& m : journal.pending) doc["pending"].push_back(sent_entry(m));
  return storage::put_setting(db, sent_journal_key(archive_id), json::write_compact(doc));
}

nlohmann::ordered_json migration_progress_to_json(const PstMigrationProgress& p) {
  nlohmann::ordered_json out;
  out["archiveId"] = p.archive_id;
  out["phase"] = p.phase;
  out["currentFolder"] = p.current_folder;
  out["doneItems"] = p.done_items;
  out["totalItems"] = p.total_items;
  out["emails"] = p.emails;
  out["contacts"] = p.contacts;
  out["events"] = p.events;
  out["tasks"] = p.tasks;
  out["notes"] = p.notes;
  out["skipped"] = p.skipped;
  out["errors"] = p.errors;
  out["lastError"] = p.last_error ? nlohmann::ordered_json(*p.last_error) : nullptr;
  return out;
}

void emit_migration_progress(runtime::DesktopServices& desktop, const PstMigrationProgress& p) {
  desktop.emit(kMigrationProgressEvent, migration_progress_to_json(p));
}

// Bodies of 3000 and 5000 bytes with a 10000-byte attachment give 20048. Saturation keeps a huge
// sum from wrapping to a small one, which would make the batch look far from full.
std::uint64_t batch_estimate(const mail::StoredMessage& m) {
  std::uint64_t n = ascii::saturating_add(m.text_body.size(), m.html_body.size());
  for (const mail::StoredAttachment& a : m.attachments) n = ascii::saturating_add(n, a.content.size());
  return ascii::saturating_add(n, 2048);
}

void PstMigrationBatch::add(std::uint32_t nid, mail::StoredMessage message) {
  // Must come before the move below, which takes the message's content away.
  estimated_bytes = ascii::saturating_add(estimated_bytes, batch_estimate(message));
  entries.emplace_back(nid, std::move(message));
}

// Tested after adding, so the last message may carry the batch past the byte limit, and one 20 MiB
// message fills it alone. add() refuses nothing; flushing is up to the caller.
bool PstMigrationBatch::full() const {
  return entries.size() >= kBatchMaxEntries || estimated_bytes >= kBatchMaxBytes;
}

void flush_pst_migration_batch(PstMigrationBatch& batch, storage::DbState& db,
                               ArchiveMigrationState& state, PstMigrationProgress& progress,
                               bool hide) {
  if (batch.entries.empty()) return;
  std::vector<std::uint32_t> nids;
  std::vector<mail::StoredMessage> records;
  nids.reserve(batch.entries.size());
  records.reserve(batch.entries.size());
  for (auto& [nid, record] : batch.entries) {
    nids.push_back(nid);
    records.push_back(std::move(record));
  }
  // Emptied before the outcome is known, so a failed group is not tried again from this batch. Its
  // ids stay unmarked.
  batch.entries.clear();
  batch.estimated_bytes = 0;
  auto stored = runtime::run_blocking(
      [&db, records = std::move(records)]() { return mail::store_messages(db, records); });
  if (!stored.ok()) {
    progress.errors += nids.size();
    const bool job_failed = stored.error().code() == ErrorCode::kTaskAbnormalEnd;
    progress.last_error = job_failed ? "Batch-Speicherung fehlgeschlagen: " + stored.error().text()
                                     : stored.error().text();
    return;
  }
  progress.emails += nids.size();
  // Marks are set only after the store succeeded; set earlier, a failure would make later runs
  // skip messages that were never stored.
  for (std::uint32_t nid : nids) {
    state.migrated.insert(nid);
    if (hide) state.hidden.insert(nid);
  }
}

}  // namespace corvane::pst
