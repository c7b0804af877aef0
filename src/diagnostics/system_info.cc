/*
 * Collects the installation's key figures and turns them into JSON. The database part is filled
 * only while the store is unlocked; the vault kind and the encryption flag are set either way. A
 * failing count ends the reading with its error, so a caller gets a full record or none.
 */
#include "diagnostics/system_info.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "config/app_context.h"
#include "config/platform_names.h"
#include "storage/encryption_status.h"

namespace corvane::diagnostics {
namespace fs = std::filesystem;
namespace {

// Uses the error_code form, so a missing file or a forbidden directory gives false and does not
// throw. The file itself is not opened.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec)) && !ec;
}

}  // namespace

Result<SystemInfo> read_system_info(storage::DbState& db, storage::CredentialVault& vault) {
  SystemInfo info;
  if (!db.locked.load()) {
    Result<std::array<std::int64_t, 3>> counts =
        db.with_connection([](storage::Connection& conn) -> Result<std::array<std::int64_t, 3>> {
          static constexpr std::array<const char*, 3> kCounts = {
              "SELECT COUNT(*) FROM messages", "SELECT COUNT(*) FROM accounts",
              "SELECT COUNT(*) FROM outbox"};
          std::array<std::int64_t, 3> values{};
          // Results are stored by position: messages, accounts, outbox. The assignments after the
          // call rely on that order.
          for (std::size_t i = 0; i < kCounts.size(); ++i) {
            CV_ASSIGN_OR_RETURN(storage::Statement stmt, conn.prepare_cached(kCounts[i]));
            CV_ASSIGN_OR_RETURN(bool row, stmt.step());
            values[i] = row ? stmt.column_int64(0) : 0;
          }
          return values;
        });
    if (!counts.ok()) return counts.error();
    info.total_messages = (*counts)[0];
    info.total_accounts = (*counts)[1];
    info.outbox_queued = (*counts)[2];
    if (db.encryption_enabled.load()) {
      // The current container wins, then the legacy one. If neither can be seen, the current path
      // is reported all the same, so the field still names the expected place.
      const fs::path& path = metadata_readable(db.container_path)          ? db.container_path
                             : metadata_readable(db.legacy_container_path) ? db.legacy_container_path
                                                                           : db.container_path;
      info.db_path = path.string();
    } else {
      info.db_path = db.plain_db_path.string();
    }
    info.db_size_bytes = storage::query_encrypted_file_bytes(db);
  }
  // Outside the block above because it needs no database access.
  info.vault_backend = vault.master_password_mode() ? kMasterPasswordVault : kKeychainVault;
  info.encrypted = db.encryption_enabled.load();
  return info;
}

nlohmann::ordered_json system_info_json(const SystemInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["appVersion"] = config::kVersion;
  out["os"] = config::kPlatformOs;
  out["arch"] = config::kPlatformArch;
  out["dbPath"] = info.db_path;
  out["dbSizeBytes"] = info.db_size_bytes;
  out["totalMessages"] = info.total_messages;
  out["totalAccounts"] = info.total_accounts;
  out["outboxQueued"] = info.outbox_queued;
  out["vaultBackend"] = info.vault_backend;
  out["encrypted"] = info.encrypted;
  return out;
}

}  // namespace corvane::diagnostics
