// The credential vault's file "vault.enc.json" and its local key.
//
// "vault.enc.json" is a JSON object from entry name to the standard Base64 text of
// nonce (12 bytes) || AES-256-GCM ciphertext of the secret's UTF-8 bytes || tag (16),
// with the associated data "<entry label><name>". Entries of older versions used empty
// associated data; they are still read. All functions here are thread-safe; callers
// serialise the read-modify-write of one file (the vault's mutex).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/keychain.h"
#include "core/secret.h"
#include "storage/crypto_base.h"
#include "storage/locked_key.h"

namespace corvane::storage {

inline constexpr const char* kVaultFileName = "vault.enc.json";
inline constexpr const char* kVaultKeyFileName = ".vault.key";
inline constexpr const char* kLocalKeyAccount = "__vault_local_key__";
inline constexpr const char* kVaultCorruptText = "Tresor-Datei (vault.enc.json) ist beschädigt";

// Entry name to Base64 text.
using VaultEntries = std::map<std::string, std::string>;

// A missing file, an empty one or one of white space only is an empty vault. Text that is
// not a JSON object of strings: kVaultCorruptText. Other read failures: the system's text.
[[nodiscard]] Result<VaultEntries> read_vault_file(const std::filesystem::path& path);
// Writes the entries pretty-printed ("{}" when empty) with write_file_atomic.
[[nodiscard]] Status write_vault_file(const std::filesystem::path& path,
                                      const VaultEntries& entries);

// Failures: "corrupt vault entry" (not Base64), "corrupt vault entry length" (under 13
// bytes), "vault decryption failed" (neither labelled nor empty associated data fits),
// "corrupt utf8 in vault entry".
[[nodiscard]] Result<SecretString> decrypt_vault_entry(KeyView key, std::string_view name,
                                                     std::string_view base64);
// A new random nonce and the labelled associated data; failure "vault encryption failed".
[[nodiscard]] Result<std::string> encrypt_vault_entry(KeyView key, std::string_view name,
                                                      std::string_view secret);

// read_vault_file, then the entry of `name` decrypted; std::nullopt when it has none.
[[nodiscard]] Result<std::optional<SecretString>> read_vault_entry(
    const std::filesystem::path& path, KeyView key, std::string_view name);
// read_vault_file, the entry of `name` added or replaced, write_vault_file. A file that
// cannot be read is never overwritten.
[[nodiscard]] Status write_vault_entry(const std::filesystem::path& path, KeyView key,
                                       std::string_view name, std::string_view secret);

// SHA-256(vault key label || data key): the vault key while a master password is set.
KeyBytes derive_vault_subkey(KeyView data_key);
// SHA-256(old key file label || content): the key of an old ".vault.key" that does not
// hold exactly 32 bytes.
KeyBytes derive_legacy_local_key(ByteView content);

struct LocalVaultKey {
  SharedKey key;
  bool in_keychain = false;
};

// Where the local vault key lives (keychain item kLocalKeyAccount of `service`, else
// `key_file`), and what may be done when none is found.
struct LocalKeySource {
  std::filesystem::path key_file;
  platform::Keychain* keychain = nullptr;  // null: no keychain
  std::string service;
  // Set at start-up: a new key is made only when no key exists and this vault file holds
  // no entries; a keychain item that exists but cannot be read is never replaced, and a
  // malformed one only while this file holds no entries.
  // Empty when re-keying, where the file's entries are about to be re-encrypted anyway.
  std::optional<std::filesystem::path> guard_vault_file;
  // The vault file whose entries a key file may still protect: before a key file whose
  // key differs from the keychain's goes, every entry that opens only under the file's
  // key is re-encrypted under the keychain's (one atomic rewrite). Empty: no entries.
  std::filesystem::path vault_file;
  // Asks the keychain once to unlock a locked item before giving up on it (start-up).
  bool ask_unlock = false;
};

// Finds the local vault key, moves a key file into the keychain when the keychain takes
// it (and reads it back), or makes a new key. A key file is removed only once no entry
// of `vault_file` depends on it; while one does (its re-encryption failed) it stays and
// a warning is logged. Logs one warning when the key ends up in the plain key file.
// Never logs the key.
[[nodiscard]] Result<LocalVaultKey> load_or_create_local_vault_key(const LocalKeySource& source);

}  // namespace corvane::storage
