#include "storage/bulk_writes.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "core/mutex.h"

namespace corvane::storage {
namespace {

Result<std::string> pragma_value(Connection& conn, const char* name) {
  CV_ASSIGN_OR_RETURN(Statement st, conn.prepare(std::string("PRAGMA ") + name));
  CV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return Error::message(std::string("no value of ") + name);
  return std::string(st.column_text(0));
}

// The mode SQLite reports after the pragma, lower-case.
Result<std::string> set_journal_mode(Connection& conn, const char* mode) {
  CV_ASSIGN_OR_RETURN(Statement st, conn.prepare(std::string("PRAGMA journal_mode = ") + mode));
  CV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return Error::message("no journal mode reported");
  return std::string(st.column_text(0));
}

Status set_autocheckpoint(Connection& conn, int pages) {
  return conn.exec("PRAGMA wal_autocheckpoint = " + std::to_string(pages) + ";");
}

// Switches a plain connection in WAL mode to the rollback journal; true when it did.
bool switch_to_rollback_journal(Connection& conn) {
  Result<std::string> mode = pragma_value(conn, "journal_mode");
  if (!mode.ok() || *mode != "wal") return false;
  // FULL first: the rollback journal must never run with NORMAL's weaker ordering.
  if (!conn.exec("PRAGMA synchronous = FULL;").ok()) return false;
  Result<std::string> now = set_journal_mode(conn, "DELETE");
  if (now.ok() && *now == "delete") return true;
  spdlog::warn("bulk writes stay in the write-ahead log: {}",
               now.ok() ? "journal mode " + *now : now.error().text());
  // Still WAL: FULL stays if this fails, which is only slower.
  (void)conn.exec("PRAGMA synchronous = NORMAL;");
  return false;
}

// Keeps a plain connection in WAL mode with a synced commit; true when it is in WAL mode.
bool sync_wal_commits(Connection& conn) {
  Result<std::string> mode = pragma_value(conn, "journal_mode");
  if (!mode.ok() || *mode != "wal") return false;
  return conn.exec("PRAGMA synchronous = FULL;").ok();
}

// Copies the whole log into the database file and cuts the log to nothing. Only the one
// connection of the process reads this store, so the checkpoint is never held up by a
// reader; should it fail, the log stays and the next checkpoint takes it.
void checkpoint_and_truncate(Connection& conn) {
  Status done = conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  if (!done.ok()) spdlog::warn("checkpoint after bulk writes failed: {}", done.error().text());
}

// Bulk writers by store; an entry lives while at least one runs.
// Lock order: registry_mutex, then the slot mutex.
struct BulkState {
  int writers = 0;
  // The connection the first writer switched, by its stamp: to synced commits in its log,
  // or to the rollback journal, with its page cache setting before.
  std::optional<SlotStamp> switched;
  bool rollback_journal = false;
  std::string cache_size;
};

Mutex registry_mutex;
std::map<const DbState*, BulkState> registry GUARDED_BY(registry_mutex);

}  // namespace

void begin_bulk_writes(DbState& db, int checkpoint_pages, bool rollback_journal) {
  MutexLock lock(registry_mutex);
  BulkState& state = registry[&db];
  if (state.writers++ > 0) return;
  db.with_slot([&](DbSlot& slot) {
    if (!slot.connection) return;
    Connection& conn = *slot.connection;
    // Tuning only: the default checkpoint size works, a little slower.
    if (checkpoint_pages > 0) (void)set_autocheckpoint(conn, checkpoint_pages);
    if (slot.encrypted) return;
    if (!rollback_journal) {
      if (sync_wal_commits(conn)) state.switched = slot.stamp();
      return;
    }
    Result<std::string> cache = pragma_value(conn, "cache_size");
    if (!cache.ok() || !switch_to_rollback_journal(conn)) return;
    state.switched = slot.stamp();
    state.rollback_journal = true;
    state.cache_size = *cache;
    (void)conn.exec("PRAGMA cache_size = -" + std::to_string(kBulkCacheKib) + ";");  // speed only
  });
}

void end_bulk_writes(DbState& db) {
  MutexLock lock(registry_mutex);
  auto it = registry.find(&db);
  if (it == registry.end() || --it->second.writers > 0) return;
  const BulkState state = it->second;
  registry.erase(it);
  db.with_slot([&](DbSlot& slot) {
    if (!slot.connection) return;
    Connection& conn = *slot.connection;
    // Tuning only, as in begin_bulk_writes; the next open sets the default again.
    (void)set_autocheckpoint(conn, kDefaultWalAutocheckpointPages);
    if (!state.switched || !slot.unchanged_since(*state.switched)) return;
    if (!state.rollback_journal) {
      checkpoint_and_truncate(conn);
      // Should it fail, commits stay FULL: slower, never less safe.
      (void)conn.exec("PRAGMA synchronous = NORMAL;");
      return;
    }
    (void)conn.exec("PRAGMA cache_size = " + state.cache_size + ";");  // memory only
    Result<std::string> now = set_journal_mode(conn, "WAL");
    if (now.ok() && *now == "wal") {
      (void)conn.exec("PRAGMA synchronous = NORMAL;");  // FULL if it fails: only slower
    } else {
      // The rollback journal is as safe, only slower; the next open sets WAL again.
      spdlog::warn("the store stays with its rollback journal until the next start: {}",
                   now.ok() ? "journal mode " + *now : now.error().text());
    }
  });
}

}  // namespace corvane::storage
