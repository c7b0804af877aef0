// CredentialVault: the secrets that never stand in the database (account passwords,
// private key material).
//
// Two modes:
//   - local-key mode (local encryption off): each secret is a keychain item of its own
//     when the keychain takes it, else an entry of "vault.enc.json" under the local
//     vault key (keychain item "__vault_local_key__", else the file ".vault.key");
//   - master-password mode (encryption on): entries live only in "vault.enc.json", under
//     a key derived from the database's data key; without that key (locked) every
//     operation fails with "Tresor ist gesperrt".
//
// Thread-safety: every operation takes the vault's mutex for its whole run, file and
// keychain calls included; operations may block and belong on the blocking-task pool.
// Lock order: never call these while holding the database slot mutex.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "platform/keychain.h"
#include "storage/locked_key.h"
#include "storage/vault_file.h"

namespace corvane::storage {

inline constexpr const char* kVaultLockedText = "Tresor ist gesperrt";
inline constexpr const char* kVaultNotInitializedText = "Tresor nicht initialisiert";
inline constexpr const char* kVaultInitFailedText = "Failed to init credential vault";
// The re-keyed vault file while enabling or disabling runs, before it replaces
// "vault.enc.json". Which of the two becomes the vault depends on which side of its
// commit point the operation got: enabling commits with the container's rename into
// place, disabling with the container's removal. The vault's start-up resolves a
// leftover accordingly (see open_local and open_locked).
inline constexpr const char* kVaultEnablingFileName = "vault.enc.json.enabling";
inline constexpr const char* kVaultDisablingFileName = "vault.enc.json.disabling";

struct VaultConfig {
  std::filesystem::path data_dir;
  std::shared_ptr<platform::Keychain> keychain;  // never null; make_no_keychain() for none
  std::string service;                          // the application's bundle identifier
};

class CredentialVault {
 public:
  // Start-up without encryption. First resolves a re-keyed file left by an interrupted
  // encryption operation: "vault.enc.json.disabling" (the container is gone, so the
  // disabling committed) replaces the vault file; "vault.enc.json.enabling" (the enabling
  // never reached its container) is removed. Then local-key mode with
  // load_or_create_local_vault_key,
  // asking the keychain once to unlock a locked item. Never makes a new key while the
  // vault file holds entries or the keychain holds an item it cannot read; then the
  // vault starts without a key ("Failed to init credential vault: <reason>" is logged),
  // every operation that needs the key fails with "Tresor nicht initialisiert" and tries
  // to read the key again first (without a prompt). Always succeeds.
  static Result<std::shared_ptr<CredentialVault>> open_local(VaultConfig config);
  // Start-up with an encrypted store: master-password mode without a key. A leftover
  // "vault.enc.json.enabling" (the container took its name, so the enabling committed)
  // replaces the vault file, and the local key and the keychain items of its entries
  // go; a leftover "vault.enc.json.disabling" is removed.
  static std::shared_ptr<CredentialVault> open_locked(VaultConfig config);

  CredentialVault(const CredentialVault&) = delete;
  CredentialVault& operator=(const CredentialVault&) = delete;
  ~CredentialVault();

  const std::filesystem::path& key_file_path() const { return key_file_; }
  const std::filesystem::path& vault_file_path() const { return vault_file_; }
  // Snapshot for status and tests.
  bool master_password_mode() const;
  bool has_key() const;

 private:
  friend Result<std::optional<SecretString>> vault_get_secret(CredentialVault&, std::string_view);
  friend Status vault_set_secret(CredentialVault&, std::string_view, std::string_view);
  friend Status vault_remove_secret(CredentialVault&, std::string_view);
  friend Status vault_switch_to_master_password(CredentialVault&, KeyView,
                                                const std::vector<std::string>&);
  friend Status vault_unlock_with_data_key(CredentialVault&, KeyView);
  friend void vault_finish_interrupted_enable(CredentialVault&);
  friend Status vault_switch_to_local_key(CredentialVault&);
  friend Status lock_credential_vault(CredentialVault&);
  friend class VaultRekey;

  CredentialVault(VaultConfig config, SharedKey key, bool master_password_mode);
  void clear_cache() REQUIRES(mutex_);
  // Local-key mode without a key: one more attempt to find it (never a new key while
  // entries may depend on the missing one). True when a key is there.
  bool try_load_local_key() REQUIRES(mutex_);
  LocalKeySource local_key_source(bool guard) const;

  const std::filesystem::path key_file_;
  const std::filesystem::path vault_file_;
  const std::shared_ptr<platform::Keychain> keychain_;
  const std::string service_;

  mutable Mutex mutex_;
  std::map<std::string, SecretString, std::less<>> cache_ GUARDED_BY(mutex_);
  SharedKey key_ GUARDED_BY(mutex_);
  bool master_password_mode_ GUARDED_BY(mutex_);
  // While a VaultRekey runs, writers wait on frozen_cv_ (the file is being replaced).
  bool frozen_ GUARDED_BY(mutex_) = false;
  std::condition_variable_any frozen_cv_;
};

// The credential vault's part of enabling and disabling local encryption, in steps that
// the operation ties to its own commit point:
//   1. begin_*: under the vault's mutex, every secret is read and decrypted and the vault
//      is frozen: writers (set, remove) wait until the rekey ends, readers are served
//      from the snapshot, which becomes the cache;
//   2. stage(): the secrets, sealed under the new key, go to the staged file (synced);
//   3. commit_file(): the staged file replaces "vault.enc.json" (rename, directory
//      synced). Needs no mutex: the vault is frozen;
//   4. finish(): under the vault's mutex, the vault takes the new mode and key and thaws;
//      enabling then deletes the keychain items it carried over, the local key's item and
//      ".vault.key".
// Destroying an unfinished rekey removes a staged file that was not committed and thaws
// the vault; its mode and key stay as they were.
class VaultRekey {
 public:
  // Enabling: the entries of the file under the local key and the keychain items named in
  // `keychain_names`, re-sealed under derive_vault_subkey(data_key). Refuses (changing
  // nothing) when any entry of the file cannot be decrypted (so no secret is lost), and
  // with "Tresor nicht initialisiert" in local-key mode without a key.
  [[nodiscard]] static Result<std::unique_ptr<VaultRekey>> begin_to_master_password(
      CredentialVault& vault, KeyView data_key, const std::vector<std::string>& keychain_names);
  // Disabling: the entries that decrypt under the current (derived) key, re-sealed under
  // the local vault key (found or made, durably stored before this returns). Entries that
  // do not decrypt are left out and their names logged. "Tresor ist gesperrt" without a key.
  [[nodiscard]] static Result<std::unique_ptr<VaultRekey>> begin_to_local_key(
      CredentialVault& vault);

  ~VaultRekey();
  VaultRekey(const VaultRekey&) = delete;
  VaultRekey& operator=(const VaultRekey&) = delete;

  [[nodiscard]] Status stage();
  [[nodiscard]] Status commit_file();
  void finish();
  // Ends the rekey without finishing it but leaves the staged file for the next start-up
  // to put in place (the operation committed, but the vault file could not be replaced).
  void keep_staged();

  // Names of the entries the snapshot holds (for tests and the log).
  std::vector<std::string> names() const;

 private:
  VaultRekey(CredentialVault& vault, bool to_master);

  CredentialVault& vault_;
  const bool to_master_;
  std::filesystem::path staged_;
  std::map<std::string, SecretString, std::less<>> secrets_;
  std::vector<std::string> from_keychain_;
  SharedKey new_key_;
  bool staged_written_ = false;
  bool committed_ = false;
  bool finished_ = false;
  bool armed_ = false;  // the vault is frozen by this rekey
};

// The secret of `name`, or std::nullopt when no entry holds it.
[[nodiscard]] Result<std::optional<SecretString>> vault_get_secret(CredentialVault& vault,
                                                                 std::string_view name);
[[nodiscard]] Status vault_set_secret(CredentialVault& vault, std::string_view name,
                                      std::string_view secret);
// Removes `name` from the keychain and the file; an error when either may still hold it.
[[nodiscard]] Status vault_remove_secret(CredentialVault& vault, std::string_view name);

// Key switches of the encryption operations.
//
// Enabling: every entry of the file (decrypted with the local key) and the keychain
// items of `keychain_names` are re-encrypted under derive_vault_subkey(data_key) into a
// new file; then those keychain items, the local key's item and ".vault.key" are
// removed and the vault is in master-password mode. Nothing is removed before the new
// file is written; a failure leaves the vault as it was. In local-key mode without a key
// (the keychain did not give it): "Tresor nicht initialisiert", nothing changed.
[[nodiscard]] Status vault_switch_to_master_password(
    CredentialVault& vault, KeyView data_key, const std::vector<std::string>& keychain_names);
// Unlocking: clears the cache and enters master-password mode with the derived key.
[[nodiscard]] Status vault_unlock_with_data_key(CredentialVault& vault, KeyView data_key);
// After the first unlock of a start: an enable that crashed after its vault file took
// its place but before finish() left the keychain items it carried over, the local key's
// item and ".vault.key". When the local key is still found and every entry of the vault
// file opens under the vault's (derived) key, they go as finish() would have removed
// them: the items named by the file's entries, the local key's item, ".vault.key".
// Otherwise nothing is touched. Only in master-password mode with a key.
void vault_finish_interrupted_enable(CredentialVault& vault);
// Disabling: re-encrypts every readable entry under the local vault key (found or made
// as at start-up, but a new key is allowed), writes the file, then enters local-key mode
// with the decrypted secrets as the cache. "Tresor ist gesperrt" without a key.
[[nodiscard]] Status vault_switch_to_local_key(CredentialVault& vault);
// Locking: wipes the cache; in master-password mode drops the key too.
[[nodiscard]] Status lock_credential_vault(CredentialVault& vault);

}  // namespace corvane::storage
