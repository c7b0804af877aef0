// The local-encryption status every encryption command returns and the event
// "encryption:changed" carries.
//
// States: off (plain database open), on-unlocked (container open through "cvenc"), locked
// (container present, no connection and no keys). The flags live in DbState and are read
// without the slot mutex.
//
// Thread-safety: both functions may be called from any thread, the main thread included:
// they never wait for the slot mutex (a busy slot gives the cached blob sum).
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "storage/db_state.h"

namespace corvane::storage {

inline constexpr const char* kEncryptionAlgorithmLabel =
    "AES-256-GCM Page-VFS (CVVFS02, max. 32 MiB RAM-Cache)";
inline constexpr const char* kEncryptionKdfLabel = "Argon2id (64 MiB, t=3, p=4)";

struct EncryptionStatus {
  bool enabled = false;
  bool locked = false;
  std::uint32_t auto_lock_minutes = 15;
  std::uint64_t encrypted_file_bytes = 0;
  friend bool operator==(const EncryptionStatus&, const EncryptionStatus&) = default;
};

// {"enabled", "locked", "algorithm", "kdf", "autoLockMinutes", "encryptedFileBytes"} in
// this order; the two labels are fixed texts in every state.
nlohmann::ordered_json encryption_status_to_json(const EncryptionStatus& status);

// The size of the container (else of the older whole-file container, else 0) while
// encryption is on, of the plain database while it is off, plus the blob sum: read afresh
// (and cached) when unlocked and the slot is free at this moment, else the cached
// encrypted_blob_bytes. Never fails; files that cannot be examined count 0.
std::uint64_t query_encrypted_file_bytes(DbState& db);

// The flags of `db`; encryptedFileBytes only while encryption is on (else 0).
EncryptionStatus current_encryption_status(DbState& db);

}  // namespace corvane::storage
