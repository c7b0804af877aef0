// How the store writes while a bulk writer (a store pipeline of an import, a migration or
// a large synchronisation) runs.
//
// A plain database works with a write-ahead log: every page a commit changes goes to the
// log and later once more to the database file. For a bulk writer that appends tens of
// megabytes that doubles the bytes written, so while one runs the plain database switches
// to a rollback journal (synchronous = FULL): pages appended to the file are written once,
// and only the pages that existed before a commit and change in it are also copied to the
// journal. Its page cache shrinks to kBulkCacheKib meanwhile: the run reads little back,
// and a transaction larger than the cache spills its pages to the file early (after the
// journal is synced), which costs no bytes for pages that are new. Atomicity and
// durability stay those of SQLite's rollback journal; a crash leaves a hot journal that
// the next open rolls back, and every open sets the write-ahead log and the page cache
// again. The encrypted database already runs with a rollback journal and
// is left as it is. Should the switch be refused, the write-ahead log stays and is only
// checkpointed every `checkpoint_pages` pages instead of SQLite's 1000.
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

// `rollback_journal` false keeps the write-ahead log (with the longer checkpoint interval)
// even where the switch would be possible.
void begin_bulk_writes(DbState& db, int checkpoint_pages, bool rollback_journal = true);
void end_bulk_writes(DbState& db);

}  // namespace corvane::storage
