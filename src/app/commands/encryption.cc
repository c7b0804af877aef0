#include "app/commands/encryption.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include "storage/database.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

std::uint64_t now_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Files that cannot be examined count 0; every database problem falls back to the cache.
std::uint64_t query_encrypted_file_bytes(storage::DbState& db) {
  std::uint64_t files = 0;
  if (db.encryption_enabled.load()) {
    std::error_code ec;
    if (std::filesystem::exists(db.container_path, ec)) {
      files = file_size_or_zero(db.container_path);
    } else {
      files = file_size_or_zero(db.legacy_container_path);
    }
  } else {
    files = file_size_or_zero(db.plain_db_path);
  }
  std::uint64_t blobs = db.encrypted_blob_bytes.load();
  if (!db.locked.load()) {
    Result<std::int64_t> sum = db.with_connection(
        [](storage::Connection& conn) { return storage::total_blob_bytes(conn); });
    if (sum.ok()) {
      blobs = *sum < 0 ? 0 : static_cast<std::uint64_t>(*sum);
      db.encrypted_blob_bytes.store(blobs);
    }
  }
  return files + blobs;
}

}  // namespace

Result<ojson> get_encryption_status_body(CommandContext& ctx) {
  storage::DbState& db = *ctx.state.db;
  bool enabled = db.encryption_enabled.load();
  ojson status;
  status["enabled"] = enabled;
  status["locked"] = db.locked.load();
  status["algorithm"] = "AES-256-GCM Page-VFS (CVVFS02, max. 32 MiB RAM-Cache)";
  status["kdf"] = "Argon2id (64 MiB, t=3, p=4)";
  status["autoLockMinutes"] = db.auto_lock_minutes.load();
  status["encryptedFileBytes"] = enabled ? query_encrypted_file_bytes(db) : 0;
  return status;
}

Result<ojson> record_user_activity_body(CommandContext& ctx) {
  if (!ctx.state.db->locked.load()) ctx.state.last_user_activity->store(now_seconds());
  return ojson(nullptr);
}

}  // namespace corvane::app
