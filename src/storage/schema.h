// The one definition of every table, column, index and full-text table of the program,
// and the migration that brings any database to it.
#pragma once

#include "core/result.h"
#include "storage/sqlite.h"

namespace corvane::storage {

inline constexpr int kSchemaVersion = 5;

// Brings the database on `conn` to kSchemaVersion; a database already there only gains the
// indexes added since that version was first written; a newer one is left alone.
// REQUIRES: the caller holds the connection exclusively (at start-up, or under the slot
// mutex). The connection stays open either way.
//
// Failure: the error of the step that failed. user_version is written last, and each data
// migration writes its marker inside its own transaction, so a failed run leaves the
// database at its previous version and the next run redoes what did not commit.
[[nodiscard]] Status migrate_schema(Connection& conn);

}  // namespace corvane::storage
