// A short technical summary of the installation for the main window: version and
// platform, the database file and the space it and the attachment files take, how many
// messages, accounts and outbox entries the store holds, the vault's kind, the encryption
// flag. While the store is locked the database is not touched (path empty, counts 0).
//
// Thread-safety: takes the slot mutex itself; run it on the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "storage/db_state.h"
#include "storage/vault.h"

namespace corvane::diagnostics {

struct SystemInfo {
  // As the file system gives it; the JSON writer turns bytes that are no UTF-8 into U+FFFD.
  std::string db_path;
  std::uint64_t db_size_bytes = 0;
  std::int64_t total_messages = 0;
  std::int64_t total_accounts = 0;
  std::int64_t outbox_queued = 0;
  std::string vault_backend;
  bool encrypted = false;
};

inline constexpr const char* kMasterPasswordVault =
    "Master-Passwort Tresor (Argon2id + AES-256-GCM + MemLock)";
// The local-key vault: its key lives in the desktop's secret service (or the key file).
inline constexpr const char* kKeychainVault = "Secret Service + AES-256-GCM";

// Errors: "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren." when the store is
// not flagged locked but holds no connection; a count statement's own text. No partial
// record is ever returned.
[[nodiscard]] Result<SystemInfo> read_system_info(storage::DbState& db,
                                                  storage::CredentialVault& vault);

// Keys in the fixed order appVersion, os, arch, dbPath, dbSizeBytes, totalMessages,
// totalAccounts, outboxQueued, vaultBackend, encrypted.
nlohmann::ordered_json system_info_json(const SystemInfo& info);

}  // namespace corvane::diagnostics
