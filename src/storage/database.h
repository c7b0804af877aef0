// Opening the plain database and the key/value settings table.
//
// Every function taking a DbState follows the access rule of db_state.h (takes the slot
// mutex itself: never call it while holding the slot). The Connection overloads run on a
// connection the caller already holds (start-up, migrations, encryption operations).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"

namespace corvane::storage {

// The pragmas every plain connection runs right after opening, as one batch.
extern const char* const kPlainPragmaBatch;

// Opens (creating when missing) the plain database at `path` on the VFS of
// storage/wal_coalescing_vfs.h (the default VFS, its log writes gathered), never
// through a symbolic link (SQLITE_OPEN_NOFOLLOW), and runs kPlainPragmaBatch. On failure
// the connection is closed and the SQLite error returned. The caller restricts the
// file's mode and migrates the schema.
[[nodiscard]] Result<Connection> open_plain_database(const std::filesystem::path& path);

// The value stored under `key`, or nullopt when there is none. SQLite errors (and the
// locked-slot error for the DbState form) are returned unchanged.
[[nodiscard]] Result<std::optional<std::string>> get_setting(Connection& conn,
                                                             std::string_view key);
[[nodiscard]] Result<std::optional<std::string>> get_setting(DbState& db, std::string_view key);

// Stores `value` under `key`, replacing an earlier value (one row per key).
[[nodiscard]] Status put_setting(Connection& conn, std::string_view key, std::string_view value);
[[nodiscard]] Status put_setting(DbState& db, std::string_view key, std::string_view value);

// Removes the plain database with its "-wal" and "-shm" companions, overwriting their
// contents first. Never fails; missing files are skipped.
void remove_plain_database_files(const std::filesystem::path& plain_db_path);

// Total size_bytes of the attachments whose content lives in blob files.
[[nodiscard]] Result<std::int64_t> total_blob_bytes(Connection& conn);

// The database part of start-up, on the data directory. First, with nothing changed yet:
// creates the directory (0700) and refuses a store or vault file that is a symbolic link
// (refuse_linked_store_files), and, when a container and the plain database both exist,
// refuses a container whose header does not check out (check_container_header): the
// plain database is kept and the error says which file to move away. Then it creates
// "blobs" (0700; a link there is refused), tightens the modes of the data folder
// (tighten_data_dir_modes), removes a leftover "corvane-desktop.cvvfs.migrating" with its
// "-journal" and a renamed-away "corvane-desktop.cvvfs.removing", finishes the attachment
// files of interrupted encryption jobs (finish_interrupted_blob_jobs; after one, the
// plain store's unused ".cvblob" files go too), and
//  - when an encrypted container exists: removes any plain database files and returns a
//    locked DbState (no connection);
//  - otherwise: opens the plain database, sets its mode to 0600, migrates the schema and
//    returns a DbState holding the connection, with encrypted_blob_bytes from
//    total_blob_bytes (0 when that fails or is negative).
// The caller then copies the stored settings into the DbState (plain start only).
// Failure: the error of creating the directories, opening or migrating.
[[nodiscard]] Result<std::shared_ptr<DbState>> open_database_state(
    const std::filesystem::path& data_dir);

}  // namespace corvane::storage
