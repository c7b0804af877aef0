// Changing the master password and disabling local encryption.
#include <spdlog/spdlog.h>

#include "core/files.h"
#include "storage/atomic_file.h"
#include "storage/blob_files.h"
#include "storage/blob_sweep.h"
#include "storage/database.h"
#include "storage/encryption_files.h"
#include "storage/local_encryption.h"
#include "storage/password_policy.h"
#include "storage/posix_io.h"
#include "storage/schema.h"

namespace corvane::storage {

namespace {

namespace fs = std::filesystem;

// What the slot looks like after a container reopen failed: as after a lock, so that the
// state reads "locked" and never "unlocked without a connection".
void fall_locked(DbState& db, DbSlot& slot) {
  slot.connection.reset();
  unregister_db_key(db.data_dir);
  slot.data_key.reset();
  slot.file_id.reset();
  ++slot.generation;
  db.locked.store(true);
}

}  // namespace

Result<EncryptionStatus> change_password_job(std::string_view current_password,
                                             std::string_view new_password, DbState& db,
                                             CredentialVault& vault, bool* fell_locked) {
  if (fell_locked != nullptr) *fell_locked = false;
  if (!db.encryption_enabled.load() || db.locked.load()) {
    return Error::message(kChangeNeedsUnlockText);
  }
  CV_RETURN_IF_ERROR(check_password_policy(new_password));
  if (!enc::exists(db.container_path)) return Error::message(kNotActiveText);
  CV_ASSIGN_OR_RETURN(enc::Header current, enc::read_header(db.container_path));
  CV_ASSIGN_OR_RETURN(OpenedHeader opened, open_vfs_header(current, current_password));
  CV_ASSIGN_OR_RETURN(enc::Header next,
                      wrap_dek_into_header(new_password, opened.dek->bytes(),
                                           opened.header.file_id, KdfParams{}));
  CV_ASSIGN_OR_RETURN(ContainerHeader next_fields, parse_container_header(next));

  const fs::path backup = db.data_dir / kHeaderBackupFileName;
  bool locked_now = false;
  Status done = db.with_slot([&](DbSlot& slot) -> Status {
    if (!slot.encrypted || !slot.connection) return Error::message(kChangeNeedsUnlockText);
    Status saved = enc::fault("change:write-backup");
    if (saved.ok()) saved = write_file_atomic(backup, current);
    if (!saved.ok()) return saved;

    {
      Connection closing = std::move(*slot.connection);
      slot.connection.reset();
      enc::shrink_and_close(std::move(closing));
    }
    Status written = enc::fault("change:write-header");
    if (written.ok()) written = enc::write_header_in_place(db.container_path, next);
    if (!written.ok()) {
      // Should the old header not go back either, the backup still holds it for the next unlock.
      (void)enc::write_header_in_place(db.container_path, current);
      Result<Connection> again = open_encrypted_database(db.container_path);
      if (again.ok()) {
        slot.connection.emplace(std::move(*again));
      } else {
        fall_locked(db, slot);
        locked_now = true;
      }
      return written;  // the backup stays until the next unlock resolves it
    }

    Status can_open = enc::fault("change:reopen");
    Result<Connection> reopened =
        can_open.ok() ? open_encrypted_database(db.container_path) : Result<Connection>(can_open.error());
    if (!reopened.ok()) {
      // The new header is in place and the backup stays: the next unlock takes the new
      // password (or the old one through the backup).
      fall_locked(db, slot);
      locked_now = true;
      return std::move(reopened).error();
    }
    slot.connection.emplace(std::move(*reopened));
    // The new header was synced by write_header_in_place; only now may the old one go.
    remove_file_if_exists(backup);
    slot.data_key = opened.dek;
    slot.kdf_salt = next_fields.kdf_salt;
    slot.kdf_memory_kib = next_fields.kdf.memory_kib;
    slot.kdf_iterations = next_fields.kdf.iterations;
    slot.kdf_parallelism = next_fields.kdf.parallelism;
    return ok_status();
  });
  if (locked_now) {
    (void)lock_credential_vault(vault);  // only clears memory; it cannot fail
    if (fell_locked != nullptr) *fell_locked = true;
  }
  if (!done.ok()) return std::move(done).error();
  return current_encryption_status(db);
}

namespace {

struct DecryptedBlob {
  std::string id;
  std::string relative;   // the new ".bin" path, relative to the blob folder
  fs::path encrypted;     // the ".cvblob" file it came from
};

Status decrypt_one(const fs::path& source, const fs::path& target, KeyView blob_key) {
  CV_RETURN_IF_ERROR(create_private_dir(target.parent_path()));
  CV_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file, io::create_file(target));
  std::uint64_t offset = 0;
  CV_RETURN_IF_ERROR(decrypt_blob_to(source, blob_key, [&](ByteView plaintext) -> Status {
    CV_RETURN_IF_ERROR(file->write_at(offset, plaintext));
    offset += plaintext.size();
    return ok_status();
  }));
  CV_RETURN_IF_ERROR(file->sync());
  return file->close();
}

// Every ".cvblob" attachment file decrypted into its ".bin" sibling path; rows whose file
// is missing or refused keep their path. The plain paths go into the blob clean-up list of
// the container (`file_id`) before the first of them is written: should the disable not
// reach its commit, the next start removes them while the container is the store.
Result<std::vector<DecryptedBlob>> decrypt_blobs(Connection& plain, const fs::path& data_dir,
                                                 const fs::path& blob_dir, const FileId& file_id,
                                                 KeyView blob_key,
                                                 std::vector<fs::path>& written) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    CV_ASSIGN_OR_RETURN(Statement st, plain.prepare(
        "SELECT id, blob_path FROM attachments WHERE blob_path LIKE '%.cvblob'"));
    for (;;) {
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      rows.emplace_back(std::string(st.column_text(0)), std::string(st.column_text(1)));
    }
  }
  std::vector<DecryptedBlob> out;
  BlobFileSet to_write;
  for (const auto& [id, stored] : rows) {
    Result<fs::path> source = resolve_blob_path(blob_dir, stored);
    if (!source.ok() || !enc::exists(*source)) continue;
    std::string relative = blob_relative_path(id, "bin");
    if (Result<fs::path> target = resolve_blob_path(blob_dir, relative); !target.ok()) {
      return std::move(target).error();
    }
    to_write.plain.push_back(relative);
    out.push_back({id, std::move(relative), *std::move(source)});
  }
  CV_RETURN_IF_ERROR(write_blob_cleanup_list(data_dir, file_id, to_write));
  for (const DecryptedBlob& blob : out) {
    CV_ASSIGN_OR_RETURN(fs::path target, resolve_blob_path(blob_dir, blob.relative));
    CV_RETURN_IF_ERROR(enc::fault("disable:decrypt-blob"));
    written.push_back(target);
    CV_RETURN_IF_ERROR(decrypt_one(blob.encrypted, target, blob_key));
  }
  return out;
}

Status point_rows_at(Connection& plain, const std::vector<DecryptedBlob>& blobs) {
  if (blobs.empty()) return ok_status();
  CV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(plain, "BEGIN IMMEDIATE"));
  CV_ASSIGN_OR_RETURN(Statement update,
                      plain.prepare("UPDATE attachments SET blob_path = ?2 WHERE id = ?1"));
  for (const DecryptedBlob& blob : blobs) {
    update.reset();
    update.bind_text(1, blob.id).bind_text(2, blob.relative);
    CV_RETURN_IF_ERROR(update.run());
  }
  return tx.commit();
}

}  // namespace

Result<EncryptionStatus> disable_encryption_job(std::string_view password, DbState& db,
                                                CredentialVault& vault) {
  if (!db.encryption_enabled.load() || db.locked.load()) {
    return Error::message(kDisableNeedsUnlockText);
  }
  if (!enc::exists(db.container_path)) return Error::message(kNotActiveText);
  CV_ASSIGN_OR_RETURN(enc::Header header, enc::read_header(db.container_path));
  CV_ASSIGN_OR_RETURN(OpenedHeader opened, open_vfs_header(header, password));

  // Every secret is read (and the local key made durable) before anything is written.
  CV_ASSIGN_OR_RETURN(std::unique_ptr<VaultRekey> rekey, VaultRekey::begin_to_local_key(vault));

  const fs::path removing = db.data_dir / kRemovingFileName;
  std::vector<DecryptedBlob> blobs;
  bool vault_committed = false;
  Status done = db.with_slot([&](DbSlot& slot) -> Status {
    if (!slot.encrypted || !slot.connection) return Error::message(kDisableNeedsUnlockText);
    Connection& encrypted = *slot.connection;
    remove_plain_database_files(db.plain_db_path);
    CV_ASSIGN_OR_RETURN(Connection plain, open_plain_database(db.plain_db_path));
    (void)restrict_file_permissions(db.plain_db_path);  // the file is usable with wider modes

    std::vector<fs::path> written;
    auto drop_plain = [&](Connection conn, Error error) -> Status {
      { Connection closing = std::move(conn); }
      enc::remove_all(written);
      remove_blob_cleanup_list(db.data_dir);
      remove_plain_database_files(db.plain_db_path);
      return error;
    };
    auto build = [&]() -> Status {
      CV_RETURN_IF_ERROR(enc::backup_database(encrypted, plain));
      CV_RETURN_IF_ERROR(migrate_schema(plain));
      KeyBytes blob_key = derive_blob_subkey(opened.dek->bytes());
      CV_RETURN_IF_ERROR(create_private_dir(db.blob_dir));
      CV_ASSIGN_OR_RETURN(blobs, decrypt_blobs(plain, db.data_dir, db.blob_dir,
                                               opened.header.file_id, blob_key.view(), written));
      CV_RETURN_IF_ERROR(point_rows_at(plain, blobs));
      // The plain database must be complete on disk before the container goes.
      CV_RETURN_IF_ERROR(plain.exec("PRAGMA wal_checkpoint(TRUNCATE);"));
      CV_RETURN_IF_ERROR(io::sync_parent_dir(db.plain_db_path));
      CV_RETURN_IF_ERROR(enc::fault("disable:stage-vault"));
      return rekey->stage();
    };
    if (Status built = build(); !built.ok()) return drop_plain(std::move(plain), built.error());

    // The container is closed before it is renamed away; on failure it is opened again.
    {
      Connection closing = std::move(encrypted);
      slot.connection.reset();
      enc::shrink_and_close(std::move(closing));
    }
    Status renamed = enc::fault("disable:rename-container");
    if (renamed.ok()) renamed = enc::rename_durably(db.container_path, removing);
    if (!renamed.ok()) {
      Result<Connection> again = open_encrypted_database(db.container_path);
      if (again.ok()) {
        slot.connection.emplace(std::move(*again));
      } else {
        fall_locked(db, slot);
      }
      return drop_plain(std::move(plain), renamed.error());
    }

    // Committed: the plain database is the store from here on, and the plain files are
    // its own (the list no longer applies: its container is gone).
    remove_blob_cleanup_list(db.data_dir);
    Status committed = enc::fault("disable:commit-vault");
    if (committed.ok()) committed = rekey->commit_file();
    vault_committed = committed.ok();
    if (!committed.ok()) {
      // The staged file stays and the next start puts it in place; until then the vault
      // keeps its key in memory.
      spdlog::warn("disable: the vault file under the local key is staged but not in place: {}",
                   committed.error().text());
    }
    slot.connection.emplace(std::move(plain));
    unregister_db_key(db.data_dir);
    slot.encrypted = false;
    slot.data_key.reset();
    slot.file_id.reset();
    ++slot.generation;
    db.encryption_enabled.store(false);
    db.locked.store(false);
    return ok_status();
  });
  if (!done.ok()) return std::move(done).error();

  if (vault_committed) {
    rekey->finish();
  } else {
    rekey->keep_staged();
  }
  // The encrypted files before the renamed container: while that is there, a start-up
  // knows that files of this disable may be left, and sweeps them.
  for (const DecryptedBlob& blob : blobs) {
    if (enc::fault("disable:remove-encrypted").ok()) remove_file_if_exists(blob.encrypted);
  }
  remove_file_if_exists(removing);
  remove_file_if_exists(db.container_path.string() + "-journal");
  remove_file_if_exists(removing.string() + "-journal");
  remove_file_if_exists(db.data_dir / kHeaderBackupFileName);
  return current_encryption_status(db);
}

}  // namespace corvane::storage
