// How the store writes while a bulk writer (a store pipeline of an import, a migration or
// a large synchronisation) runs.
//
// A plain database stays in its write-ahead log: a commit appends the pages it changed to
// the log and syncs it once (synchronous = FULL while the run lasts, so that a commit
// reported is a commit kept even through a power cut), and nothing else is synced until a
// checkpoint copies the log into the database file. The log is checkpointed when it grows
// past `checkpoint_pages` pages instead of SQLite's 1000, so that an index page that
// many batches change is copied once per checkpoint and not once per thousand pages, and
// once more at the end, truncated, so that no large log is left behind. A rollback
// journal costs two journal syncs, a directory sync and a journal file made and removed
// per commit, and writes every changed page that existed before twice as well; it is kept
// only for comparing the two (`rollback_journal`), with synchronous = FULL and a page
// cache shrunk to kBulkCacheKib. Either way a crash leaves the store at its last commit:
// the next open replays the log (or rolls back a hot journal) and sets the write-ahead
// log, synchronous = NORMAL and the page cache again. The encrypted database already runs
// with a rollback journal and is left as it is, but for the checkpoint bound.
//
// Bulk writers count per DbState: the first one to begin switches, the last one to end
// switches back, and only on the connection it switched (a connection that an encryption
// change put in the slot meanwhile starts with its own settings anyway).
//
// Thread-safe; takes the slot mutex (never call while holding it). A locked store has no
// connection: then nothing is changed.
#pragma once

#include "storage/db_state.h"

namespace corvane::storage {

inline constexpr int kDefaultWalAutocheckpointPages = 1000;
inline constexpr int kBulkCacheKib = 8192;

// `rollback_journal` true switches a plain store to a rollback journal for the run instead
// (measurably slower; for comparisons).
void begin_bulk_writes(DbState& db, int checkpoint_pages, bool rollback_journal = false);
void end_bulk_writes(DbState& db);

}  // namespace corvane::storage
