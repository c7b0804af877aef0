// Enabling, unlocking and closing the encrypted store.
#include "storage/local_encryption.h"

#include <set>

#include <spdlog/spdlog.h>

#include "core/files.h"
#include "core/random.h"
#include "storage/atomic_file.h"
#include "storage/blob_files.h"
#include "storage/blob_migration.h"
#include "storage/blob_sweep.h"
#include "storage/database.h"
#include "storage/encryption_files.h"
#include "storage/legacy_container.h"
#include "storage/page_vfs.h"
#include "storage/password_policy.h"
#include "storage/schema.h"
#include "storage/settings.h"

namespace corvane::storage {

namespace {

namespace fs = std::filesystem;

FileId new_file_id() {
  FileId id;
  random_bytes(id);
  return id;
}

SharedKey locked_from(KeyView bytes) {
  std::array<std::uint8_t, kKeySize> raw;
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return make_locked_key(raw);
}

std::uint64_t blob_sum_or(Connection& conn, std::uint64_t fallback) {
  Result<std::int64_t> sum = total_blob_bytes(conn);
  if (!sum.ok()) return fallback;
  return *sum < 0 ? 0 : static_cast<std::uint64_t>(*sum);
}

// The plain connection must hand over its whole content in rollback-journal form: a copy
// taken while it is still in WAL mode carries the WAL flag into a container that cannot
// use one.
Status leave_wal_mode(Connection& plain) {
  // A checkpoint left undone is caught below: the journal mode then stays "wal".
  (void)plain.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  CV_ASSIGN_OR_RETURN(Statement st, plain.prepare("PRAGMA journal_mode = DELETE"));
  CV_ASSIGN_OR_RETURN(bool row, st.step());
  std::string mode = row ? std::string(st.column_text(0)) : std::string();
  if (mode != "delete") {
    return Error::message("the plain database could not leave WAL mode (journal mode: " +
                          (mode.empty() ? std::string("unknown") : mode) + ")");
  }
  return ok_status();
}

// The ".cvblob" files a migration wrote: named by the new rows, not by the old ones.
std::vector<fs::path> new_blob_files(const fs::path& blob_dir,
                                     const std::vector<std::string>& before,
                                     const std::vector<std::string>& after) {
  std::set<std::string> old(before.begin(), before.end());
  std::vector<fs::path> out;
  for (const std::string& relative : after) {
    if (old.count(relative) != 0) continue;
    Result<fs::path> full = resolve_blob_path(blob_dir, relative);
    if (full.ok()) out.push_back(*std::move(full));
  }
  return out;
}

void install_encrypted(DbState& db, DbSlot& slot, Connection conn, const OpenedHeader& opened) {
  slot.connection.reset();
  slot.connection.emplace(std::move(conn));
  slot.encrypted = true;
  slot.data_key = opened.dek;
  slot.kdf_salt = opened.header.kdf_salt;
  slot.kdf_memory_kib = opened.header.kdf.memory_kib;
  slot.kdf_iterations = opened.header.kdf.iterations;
  slot.kdf_parallelism = opened.header.kdf.parallelism;
  slot.file_id = opened.header.file_id;
  ++slot.generation;
  db.encryption_enabled.store(true);
  db.locked.store(false);
}

}  // namespace

Result<EncryptionStatus> enable_encryption_job(std::string_view password, DbState& db,
                                               CredentialVault& vault,
                                               const std::vector<std::string>& vault_names) {
  if (db.encryption_enabled.load()) return Error::message(kAlreadyEnabledText);
  CV_RETURN_IF_ERROR(check_password_policy(password));

  KeyBytes dek_bytes = new_random_key();
  const FileId file_id = new_file_id();
  const KdfParams params;
  CV_ASSIGN_OR_RETURN(enc::Header header,
                      wrap_dek_into_header(password, dek_bytes.view(), file_id, params));
  OpenedHeader opened;
  opened.dek = locked_from(dek_bytes.view());
  CV_ASSIGN_OR_RETURN(opened.header, parse_container_header(header));

  // Every secret is read and decrypted before anything is written.
  CV_ASSIGN_OR_RETURN(std::unique_ptr<VaultRekey> rekey,
                      VaultRekey::begin_to_master_password(vault, opened.dek->bytes(), vault_names));

  const fs::path migrating = db.data_dir / kMigratingFileName;
  BlobFileSet leftovers;
  Status done = db.with_slot([&](DbSlot& slot) -> Status {
    if (slot.encrypted) return Error::message(kAlreadyEnabledText);
    if (!slot.connection) return slot.no_connection_error();
    Connection& plain = *slot.connection;
    // A header backup of some earlier container must never be taken for this one's.
    remove_file_if_exists(db.data_dir / kHeaderBackupFileName);

    CV_RETURN_IF_ERROR(write_file_atomic(migrating, header));
    auto drop_migrating = [&] {
      unregister_db_key(db.data_dir);
      remove_file_if_exists(migrating);
      remove_file_if_exists(migrating.string() + "-journal");
      remove_blob_cleanup_list(db.data_dir);
    };
    if (Status reg = register_db_key(db.data_dir, opened.dek->bytes(), file_id); !reg.ok()) {
      drop_migrating();
      return reg;
    }
    Result<Connection> opened_conn = open_encrypted_database(migrating);
    if (!opened_conn.ok()) {
      drop_migrating();
      return std::move(opened_conn).error();
    }
    std::optional<Connection> fresh(std::move(*opened_conn));

    std::vector<fs::path> written_blobs;
    auto copy = [&]() -> Status {
      CV_RETURN_IF_ERROR(leave_wal_mode(plain));
      CV_ASSIGN_OR_RETURN(std::vector<std::string> before, enc::encrypted_blob_paths(plain));
      CV_RETURN_IF_ERROR(enc::backup_database(plain, *fresh));
      CV_RETURN_IF_ERROR(fresh->exec(kEncryptedPragmaBatch));
      CV_RETURN_IF_ERROR(migrate_schema(*fresh));
      KeyBytes blob_key = derive_blob_subkey(opened.dek->bytes());
      // The plain files it converts are named by no row afterwards: leftovers below.
      CV_ASSIGN_OR_RETURN(std::vector<fs::path> converted,
                          migrate_attachments_to_blobs(*fresh, db.blob_dir, blob_key.view()));
      (void)converted;  // the sweep below finds them by what no row names
      CV_ASSIGN_OR_RETURN(std::vector<std::string> after, enc::encrypted_blob_paths(*fresh));
      written_blobs = new_blob_files(db.blob_dir, before, after);
      // Whatever the new rows do not name goes once the container is the store: the plain
      // files just converted, and what earlier crashes left (plain files of an import
      // whose batch never committed, encrypted files of an enable that never did). The
      // list is durable before the commit, so a crash after it cannot keep them.
      CV_ASSIGN_OR_RETURN(leftovers, find_unreferenced_blob_files(*fresh, db.blob_dir));
      CV_RETURN_IF_ERROR(write_blob_cleanup_list(db.data_dir, file_id, leftovers));
      CV_RETURN_IF_ERROR(enc::fault("enable:stage-vault"));
      return rekey->stage();
    };
    if (Status copied = copy(); !copied.ok()) {
      fresh.reset();
      drop_migrating();
      enc::remove_all(written_blobs);
      return copied;
    }
    enc::shrink_and_close(std::move(*fresh));
    fresh.reset();

    Status renamed = enc::fault("enable:rename-container");
    if (renamed.ok()) renamed = enc::rename_durably(migrating, db.container_path);
    if (!renamed.ok()) {
      drop_migrating();
      enc::remove_all(written_blobs);
      return renamed;
    }

    // Committed on disk. Any failure from here on takes the container away again, so
    // that the disk and the state (off, plain connection untouched) agree.
    auto undo_container = [&](Error error) -> Status {
      unregister_db_key(db.data_dir);
      remove_file_if_exists(db.container_path);
      remove_file_if_exists(db.container_path.string() + "-journal");
      // Only after the container: the list may act only while a container is the store.
      remove_blob_cleanup_list(db.data_dir);
      enc::remove_all(written_blobs);
      return error;
    };
    Status can_open = enc::fault("enable:open-container");
    if (!can_open.ok()) return undo_container(std::move(can_open).error());
    Result<Connection> reopened = open_encrypted_database(db.container_path);
    if (!reopened.ok()) return undo_container(std::move(reopened).error());
    Status committed = enc::fault("enable:commit-vault");
    if (committed.ok()) committed = rekey->commit_file();
    if (!committed.ok()) {
      { Connection closing = std::move(*reopened); }
      return undo_container(std::move(committed).error());
    }
    if (Result<AppSettings> settings = read_app_settings(*reopened); settings.ok()) {
      copy_settings_into_db_state(db, *settings);
    }
    db.encrypted_blob_bytes.store(blob_sum_or(*reopened, db.encrypted_blob_bytes.load()));
    install_encrypted(db, slot, std::move(*reopened), opened);
    return ok_status();
  });
  if (!done.ok()) return std::move(done).error();

  // From here on nothing can fail; the steps only finish what the commit decided (and a
  // start-up finishes them after a crash: the staged vault file, the clean-up list, the
  // plain database beside a container, the keychain items at the first unlock).
  (void)enc::fault("enable:finish-vault");  // a crash point for tests; nothing to undo here
  rekey->finish();
  remove_plain_database_files(db.plain_db_path);
  // The converted plain files are among the leftovers (no row names them any more).
  run_blob_cleanup(db.data_dir, db.blob_dir, leftovers);
  return current_encryption_status(db);
}

Status close_database(DbState& db) {
  return db.with_slot([&](DbSlot& slot) -> Status {
    if (!slot.encrypted) return ok_status();
    if (slot.connection) {
      db.encrypted_blob_bytes.store(blob_sum_or(*slot.connection, db.encrypted_blob_bytes.load()));
      Connection conn = std::move(*slot.connection);
      slot.connection.reset();
      enc::shrink_and_close(std::move(conn));
    }
    unregister_db_key(db.data_dir);
    slot.data_key.reset();
    slot.file_id.reset();
    ++slot.generation;
    db.locked.store(true);
    return ok_status();
  });
}

namespace {

// Unwraps the container's main header, finishing or undoing an interrupted password
// change through the header backup.
Result<OpenedHeader> open_container_header(DbState& db, std::string_view password) {
  CV_ASSIGN_OR_RETURN(enc::Header header, enc::read_header(db.container_path));
  const fs::path backup = db.data_dir / kHeaderBackupFileName;
  Result<OpenedHeader> opened = open_vfs_header(header, password);
  if (opened.ok()) {
    // The change reached the container (or the backup is stale): the backup goes.
    if (enc::exists(backup)) remove_file_if_exists(backup);
    return opened;
  }
  if (!enc::exists(backup)) return opened;
  Result<enc::Header> old = enc::read_header(backup);
  Result<std::uint64_t> backup_size = [&]() -> Result<std::uint64_t> {
    std::error_code ec;
    auto size = fs::file_size(backup, ec);
    if (ec) return Error::message(ec.message());
    return static_cast<std::uint64_t>(size);
  }();
  // Only a backup of this very container may be written back over its header.
  if (!old.ok() || !backup_size.ok() || *backup_size != kVfsHeaderSize ||
      !std::equal(old->begin() + 112, old->end(), header.begin() + 112)) {
    return opened;
  }
  Result<OpenedHeader> from_backup = open_vfs_header(*old, password);
  if (!from_backup.ok()) return opened;
  Status restored = enc::write_header_in_place(db.container_path, *old);
  if (restored.ok()) {
    remove_file_if_exists(backup);
  } else {
    // The backup stays: it is the only place the old password still opens.
    spdlog::warn("unlock: the previous container header could not be written back: {}",
                 restored.error().text());
  }
  return from_backup;
}

}  // namespace

Result<UnlockOutcome> unlock_job(std::string_view password, DbState& db, CredentialVault& vault) {
  std::optional<Connection> conn;
  OpenedHeader opened;
  if (enc::exists(db.container_path)) {
    CV_ASSIGN_OR_RETURN(opened, open_container_header(db, password));
    // Unlocked already with this container: the password is proven, nothing is replaced.
    bool same = db.with_slot([&](DbSlot& slot) {
      return slot.encrypted && slot.connection.has_value() && slot.file_id == opened.header.file_id;
    });
    if (same && !db.locked.load()) {
      UnlockOutcome outcome;
      outcome.status = current_encryption_status(db);
      return outcome;
    }
    CV_RETURN_IF_ERROR(register_db_key(db.data_dir, opened.dek->bytes(), opened.header.file_id));
    Result<Connection> fresh = open_encrypted_database(db.container_path);
    if (!fresh.ok()) {
      unregister_db_key(db.data_dir);
      return std::move(fresh).error();
    }
    if (Status migrated = migrate_schema(*fresh); !migrated.ok()) {
      { Connection closing = std::move(*fresh); }
      unregister_db_key(db.data_dir);
      return migrated.error();
    }
    conn.emplace(std::move(*fresh));
  } else if (enc::exists(db.legacy_container_path)) {
    CV_ASSIGN_OR_RETURN(ConvertedContainer converted,
                        convert_legacy_container(db.legacy_container_path, db.data_dir,
                                                 db.container_path, db.blob_dir, password));
    opened = std::move(converted.opened);
    conn.emplace(std::move(converted.connection));
  } else {
    return Error::message(kNoEncryptedDbText);
  }

  // The first unlock after a start is the first look at the rows: what a crash left in
  // the blob folder goes now, before any writer can use the connection.
  const bool first_unlock = db.blob_sweep_due.exchange(false);
  if (first_unlock) {
    KeyBytes blob_key = derive_blob_subkey(opened.dek->bytes());
    sweep_encrypted_store_blobs(*conn, db.blob_dir, blob_key.view());
    if (enc::exists(db.legacy_container_path) && enc::exists(db.container_path)) {
      remove_converted_legacy_container(db.legacy_container_path, password, opened.dek->bytes());
    }
  }
  if (Result<AppSettings> settings = read_app_settings(*conn); settings.ok()) {
    copy_settings_into_db_state(db, *settings);
  }
  db.encrypted_blob_bytes.store(blob_sum_or(*conn, db.encrypted_blob_bytes.load()));
  db.with_slot([&](DbSlot& slot) { install_encrypted(db, slot, std::move(*conn), opened); });
  CV_RETURN_IF_ERROR(vault_unlock_with_data_key(vault, opened.dek->bytes()));
  if (first_unlock) vault_finish_interrupted_enable(vault);

  UnlockOutcome outcome;
  if (Result<AppSettings> settings = load_app_settings(db); settings.ok()) {
    outcome.language = settings->language;
  }
  outcome.status = current_encryption_status(db);
  return outcome;
}

}  // namespace corvane::storage
