// The operations that move the store between its encryption states: enabling, unlocking
// (with the conversion of an older whole-file container), closing the database for a
// lock, changing the master password and disabling.
//
// Files in the data directory: "corvane-desktop.cvvfs" (the container),
// "corvane-desktop.cvvfs.migrating" (a container being built), "corvane-desktop.cvvfs.
// removing" (a container being removed by a disable that has committed),
// "corvane-desktop.cvvfs.hdr.bak" (the previous main header while a password change is
// unfinished) and "corvane-desktop.db.cvenc" (the older container, read only); and the
// blob clean-up list "corvane-desktop.cvvfs.blob-cleanup" (storage/blob_sweep.h).
//
// Commit points, so that a crash at any moment leaves a store that opens in the state
// before or after the operation with every row and secret:
//  - enabling commits when the finished container takes its name; the re-keyed vault
//    file is staged before and replaces the vault file right after (a start-up finishes
//    it when the crash came between);
//  - disabling commits when the container is renamed away, after the plain database is
//    complete and synced and the vault file under the local key is staged;
//  - a password change commits when the new main header is synced; until then and until
//    the header backup is removed, unlocking resolves either password.
//
// Every job runs on the blocking-task pool, holds the caller's vault_sync_lock permit
// (the caller takes it), takes the slot mutex and the vault's mutex one after the other,
// never both. Passwords are only borrowed; the caller wipes its buffers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/db_state.h"
#include "storage/encryption_status.h"
#include "storage/vault.h"

namespace corvane::storage {

inline constexpr const char* kMigratingFileName = "corvane-desktop.cvvfs.migrating";
inline constexpr const char* kRemovingFileName = "corvane-desktop.cvvfs.removing";
inline constexpr const char* kHeaderBackupFileName = "corvane-desktop.cvvfs.hdr.bak";

// The job texts (German in both UI languages).
inline constexpr const char* kAlreadyEnabledText = "Lokale Verschlüsselung ist bereits aktiviert.";
inline constexpr const char* kNotActiveText = "Lokale Verschlüsselung ist nicht aktiv.";
inline constexpr const char* kNoEncryptedDbText = "Keine verschlüsselte Datenbank gefunden.";
inline constexpr const char* kChangeNeedsUnlockText =
    "Datenbank muss zum Passwortwechsel entsperrt sein.";
inline constexpr const char* kDisableNeedsUnlockText =
    "Datenbank muss zum Deaktivieren entsperrt sein.";
inline constexpr const char* kLegacyDamagedText = "Verschlüsselte Datenbankdatei ist beschädigt.";
inline constexpr const char* kLegacyFormatText = "Ungültiges Datenbank-Containerformat.";
inline constexpr const char* kLegacyWrongPasswordText =
    "Falsches Passwort oder beschädigte Datenbank.";
inline constexpr const char* kLegacyEmptyText = "Leere Datenbank kann nicht geladen werden.";
inline constexpr const char* kDbLockPoisonedText = "db lock poisoned";

// Tests only: called at each named step of the jobs below ("enable:stage-vault",
// "enable:rename-container", "enable:commit-vault", "enable:open-container",
// "enable:finish-vault", "disable:stage-vault", "disable:rename-container",
// "disable:commit-vault", "change:write-backup", "change:write-header", "change:reopen")
// and before each file of a step over many ("migrate:blob", "disable:decrypt-blob",
// "disable:move-staged", "disable:remove-encrypted", "blob-cleanup:file"); a failure it
// returns is taken as the failure of that step (of that file for the per-file steps;
// "enable:finish-vault" cannot fail and ignores it). Null (the default) injects nothing.
using EncryptionFaultHook = std::function<Status(std::string_view step)>;
void set_encryption_fault_hook_for_testing(EncryptionFaultHook hook);

// Off -> on-unlocked. `vault_names` are the vault entry names that local-key mode may
// keep in the keychain (the account ids and "crypto_key:<id>" of own keys); their items
// are carried into the new vault file. Failures before the container took its name, and
// any failure after it, leave the state off with the plain database open and unchanged,
// the vault as it was and no container on disk. Before it reports success every file in
// the blob folder that the container's rows do not name is gone (plain ones overwritten):
// the converted plain files and what earlier crashes left.
[[nodiscard]] Result<EncryptionStatus> enable_encryption_job(
    std::string_view password, DbState& db, CredentialVault& vault,
    const std::vector<std::string>& vault_names);

struct UnlockOutcome {
  EncryptionStatus status;
  std::optional<std::string> language;  // the stored settings' language, when readable
};

// Locked (or on-unlocked) -> on-unlocked. Converts "corvane-desktop.db.cvenc" when no
// container exists. While unlocked with the same container, only verifies the password.
// The first unlock after a start also finishes what a crash left: attachments still in
// plain files are encrypted, blob files no row names are removed, an older container this
// one was converted from goes, and the vault's leftovers of an enable
// (vault_finish_interrupted_enable).
[[nodiscard]] Result<UnlockOutcome> unlock_job(std::string_view password, DbState& db,
                                               CredentialVault& vault);

// The database side of locking: with an encrypted store, closes the connection (the blob
// sum cached first), removes the key registration, drops the data key and file id,
// raises the generation and sets `locked`. A plain store is left alone.
[[nodiscard]] Status close_database(DbState& db);

// Rewrites the main header for `new_password`. When the container cannot be reopened
// afterwards, the store falls into the locked state (closed as by close_database, vault
// locked) and the reopen's error is returned; `fell_locked` then reads true.
[[nodiscard]] Result<EncryptionStatus> change_password_job(std::string_view current_password,
                                                           std::string_view new_password,
                                                           DbState& db, CredentialVault& vault,
                                                           bool* fell_locked = nullptr);

// On-unlocked -> off. The decrypted attachment files are named in the blob clean-up list
// before the first is written: a disable that does not reach its commit (the container
// renamed away) leaves none of them beside the store that stays encrypted, also after a
// crash (the next start removes them).
[[nodiscard]] Result<EncryptionStatus> disable_encryption_job(std::string_view password,
                                                              DbState& db,
                                                              CredentialVault& vault);

}  // namespace corvane::storage
