/*
 * Builds the encryption status from the flags in DbState and from file sizes, and turns it into
 * JSON. The byte count adds the database file to the blob sum, for example 4096 + 1000 = 5096. A
 * blob sum that cannot be queried now comes from the cached value.
 */
#include "storage/encryption_status.h"

#include <sys/stat.h>

#include "storage/database.h"

namespace corvane::storage {

namespace {

std::optional<std::uint64_t> stat_size(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

nlohmann::ordered_json encryption_status_to_json(const EncryptionStatus& status) {
  nlohmann::ordered_json out;
  out["enabled"] = status.enabled;
  out["locked"] = status.locked;
  out["algorithm"] = kEncryptionAlgorithmLabel;
  out["kdf"] = kEncryptionKdfLabel;
  out["autoLockMinutes"] = status.auto_lock_minutes;
  out["encryptedFileBytes"] = status.encrypted_file_bytes;
  return out;
}

std::uint64_t query_encrypted_file_bytes(DbState& db) {
  std::uint64_t files = 0;
  if (db.encryption_enabled.load()) {
    std::optional<std::uint64_t> size = stat_size(db.container_path);
    // The fallback depends on a failed stat, not on the size: an empty container counts as 0 and
    // the older path is not tried.
    if (!size) size = stat_size(db.legacy_container_path);
    files = size.value_or(0);
  } else {
    files = stat_size(db.plain_db_path).value_or(0);
  }
  std::uint64_t blobs = db.encrypted_blob_bytes.load();
  if (!db.locked.load()) {
    // A long job (enable, disable, a large import) may hold the slot for minutes; the
    // status is asked on the main thread and takes the cached sum meanwhile.
    std::optional<Result<std::int64_t>> sum =
        db.try_with_connection([](Connection& conn) { return total_blob_bytes(conn); });
    // Two things can be missing: the outer optional when the query did not run, the inner result
    // when it failed. Both keep the cached sum.
    if (sum && sum->ok()) {
      // A negative sum is clamped first, because a cast of -1 would give 2^64 - 1.
      blobs = **sum < 0 ? 0 : static_cast<std::uint64_t>(**sum);
      db.encrypted_blob_bytes.store(blobs);
    }
  }
  return files + blobs;
}

EncryptionStatus current_encryption_status(DbState& db) {
  EncryptionStatus status;
  status.enabled = db.encryption_enabled.load();
  status.locked = db.locked.load();
  status.auto_lock_minutes = db.auto_lock_minutes.load();
  status.encrypted_file_bytes = status.enabled ? query_encrypted_file_bytes(db) : 0;
  return status;
}

}  // namespace corvane::storage
