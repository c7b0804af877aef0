#include "storage/database.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "core/files.h"
#include "storage/blob_sweep.h"
#include "storage/container_header.h"
#include "storage/data_dir.h"
#include "storage/schema.h"
#include "storage/wal_coalescing_vfs.h"

namespace corvane::storage {

// busy_timeout comes first: switching to WAL needs a lock, and a connection that has no
// timeout yet fails at once ("database is locked") while another one holds it.
const char* const kPlainPragmaBatch =
    "PRAGMA busy_timeout = 5000;\n"
    "         PRAGMA journal_mode = WAL;\n"
    "         PRAGMA journal_size_limit = 67108864;\n"
    "         PRAGMA synchronous = NORMAL;\n"
    "         PRAGMA foreign_keys = ON;\n"
    "         PRAGMA cache_size = -32000;\n"
    "         PRAGMA temp_store = MEMORY;";

namespace {

constexpr const char* kGetSettingSql = "SELECT value FROM kv_settings WHERE key = ?1";
constexpr const char* kPutSettingSql =
    "INSERT INTO kv_settings (key, value) VALUES (?1, ?2)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value";

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Deleting the plain database beside a container is only safe when the container is one:
// an empty or foreign file under its name would otherwise cost the working data.
Status check_container_before_deleting_plain_data(const DbPaths& paths) {
  const bool pages = path_exists(paths.container_path);
  const std::filesystem::path& container = pages ? paths.container_path : paths.legacy_container_path;
  Status checked = check_container_header(
      container, pages ? ContainerFormat::kPages : ContainerFormat::kWholeFile);
  if (checked.ok()) return checked;
  return Error::message(fmt::format(
                            "refusing to start: \"{}\" is not a usable encrypted database ({}), "
                            "and the plain database \"{}\" beside it was left untouched; move "
                            "one of the two away and start again",
                            container.filename().string(), checked.error().text(),
                            kPlainDbFileName))
      .with_detail(container.string());
}

}  // namespace

Result<Connection> open_plain_database(const std::filesystem::path& path) {
  // NOFOLLOW: a link planted under the database's name must not make SQLite create or
  // open its target.
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                         SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  // The write-ahead log's frames go to the kernel in few large writes (see the VFS).
  CV_RETURN_IF_ERROR(ensure_wal_coalescing_vfs_registered());
  CV_ASSIGN_OR_RETURN(Connection conn, Connection::open(path, kFlags, kWalCoalescingVfsName));
  // On failure `conn` goes out of scope here, which closes it.
  CV_RETURN_IF_ERROR(conn.exec(kPlainPragmaBatch));
  return conn;
}

Result<std::optional<std::string>> get_setting(Connection& conn, std::string_view key) {
  CV_ASSIGN_OR_RETURN(Statement st, conn.prepare(kGetSettingSql));
  st.bind_text(1, key);
  CV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(st.column_text(0)));
}

Result<std::optional<std::string>> get_setting(DbState& db, std::string_view key) {
  return db.with_connection([&](Connection& conn) { return get_setting(conn, key); });
}

Status put_setting(Connection& conn, std::string_view key, std::string_view value) {
  CV_ASSIGN_OR_RETURN(Statement st, conn.prepare(kPutSettingSql));
  st.bind_text(1, key).bind_text(2, value);
  return st.run();
}

Status put_setting(DbState& db, std::string_view key, std::string_view value) {
  return db.with_connection([&](Connection& conn) { return put_setting(conn, key, value); });
}

void remove_plain_database_files(const std::filesystem::path& plain_db_path) {
  const std::string base = plain_db_path.string();
  remove_file_if_exists(base);
  remove_file_if_exists(base + "-wal");
  remove_file_if_exists(base + "-shm");
}

Result<std::int64_t> total_blob_bytes(Connection& conn) {
  CV_ASSIGN_OR_RETURN(
      Statement st,
      conn.prepare("SELECT COALESCE(SUM(size_bytes), 0) FROM attachments WHERE length(blob_path) > 0"));
  CV_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::int64_t{0};
  return st.column_int64(0);
}

Result<std::shared_ptr<DbState>> open_database_state(const std::filesystem::path& data_dir) {
  CV_RETURN_IF_ERROR(create_private_dir(data_dir));
  DbPaths paths = DbPaths::in(data_dir);
  // Nothing is opened, removed or changed before these checks have passed.
  CV_RETURN_IF_ERROR(refuse_linked_store_files(data_dir));
  const bool container_present =
      path_exists(paths.container_path) || path_exists(paths.legacy_container_path);
  const bool plain_present = path_exists(paths.plain_db_path);
  if (container_present && plain_present) {
    CV_RETURN_IF_ERROR(check_container_before_deleting_plain_data(paths));
  }

  CV_RETURN_IF_ERROR(create_private_dir(paths.blob_dir));
  tighten_data_dir_modes(data_dir);

  // A leftover of an interrupted enable or conversion; a lone journal without it is not
  // ours to judge and stays. Its blob files may be left too (swept below).
  const std::string migrating = (data_dir / "corvane-desktop.cvvfs.migrating").string();
  const bool enable_interrupted = path_exists(migrating);
  if (enable_interrupted) {
    remove_file_if_exists(migrating);
    remove_file_if_exists(migrating + "-journal");
  }

  // A container that a disable had already renamed away: the plain database is the store.
  const std::string removing = (data_dir / "corvane-desktop.cvvfs.removing").string();
  const bool disable_interrupted = path_exists(removing);
  if (disable_interrupted) {
    remove_file_if_exists(removing);
    remove_file_if_exists(removing + "-journal");
  }

  // Attachment files of a job on either side of its commit point; with a container as
  // the store, no plain copy of an attachment survives this step.
  const bool blob_job_interrupted = finish_interrupted_blob_jobs(paths, container_present);

  if (container_present) {
    // No plain data may survive beside an encrypted container: neither the database nor
    // a write-ahead log or shared-memory file left beside it.
    remove_plain_database_files(paths.plain_db_path);
    return DbState::create_locked(std::move(paths));
  }

  CV_ASSIGN_OR_RETURN(Connection conn, open_plain_database(paths.plain_db_path));
  (void)restrict_file_permissions(paths.plain_db_path);  // errors ignored: the file is usable
  CV_RETURN_IF_ERROR(migrate_schema(conn));
  if (enable_interrupted || disable_interrupted || blob_job_interrupted) {
    sweep_plain_store_blobs(conn, paths.blob_dir);
  }
  auto blob_bytes = total_blob_bytes(conn);
  std::uint64_t encrypted_blob_bytes =
      blob_bytes.ok() && *blob_bytes > 0 ? static_cast<std::uint64_t>(*blob_bytes) : 0;
  return DbState::create_plain(std::move(paths), std::move(conn), encrypted_blob_bytes);
}

}  // namespace corvane::storage
