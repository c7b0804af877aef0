/*
 * Reads and writes the vault's JSON file and seals or opens the single secrets in it. Reading
 * yields a map of names to Base64 text that is still encrypted; a secret is decrypted only when
 * its entry is asked for, so one damaged entry does not block the others. Writing a secret loads
 * the whole map, replaces one text and rewrites the file. Nothing here keeps state or takes a
 * lock, so two overlapping writes could lose an entry unless the caller serialises them.
 */
#include "storage/vault_file.h"

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"
#include "core/secret.h"
#include "core/unicode.h"
#include "storage/atomic_file.h"
#include "storage/posix_io.h"

namespace corvane::storage {

namespace {

bool only_white_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Binds an entry to its name: sealed text copied under another name no longer opens. The check for
// an empty name avoids handing memcpy a null pointer, which is undefined even for zero bytes.
std::vector<std::uint8_t> entry_aad(std::string_view name) {
  std::vector<std::uint8_t> aad(labels::kVaultEntry.size() + name.size());
  std::memcpy(aad.data(), labels::kVaultEntry.data(), labels::kVaultEntry.size());
  if (!name.empty()) std::memcpy(aad.data() + labels::kVaultEntry.size(), name.data(), name.size());
  return aad;
}

}  // namespace

Result<VaultEntries> read_vault_file(const std::filesystem::path& path) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> content, io::read_file_if_exists(path));
  VaultEntries entries;
  // Returns before parsing, since empty text is not valid JSON and would be reported as corrupt.
  if (!content || only_white_space(*content)) return entries;
  // A name given twice would leave it open which secret is meant: corrupt, like any
  // other text that is not one object of strings.
  Result<nlohmann::json> doc = json::parse_strict(*content);
  if (!doc.ok() || !doc->is_object()) return Error::message(kVaultCorruptText);
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it.value().is_string()) return Error::message(kVaultCorruptText);
    entries.emplace(it.key(), it.value().get<std::string>());
  }
  return entries;
}

Status write_vault_file(const std::filesystem::path& path, const VaultEntries& entries) {
  // Starts as an object because a default json value dumps as "null", which read_vault_file
  // rejects.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, text] : entries) doc[name] = text;
  const std::string text = doc.dump(2);
  return write_file_atomic(path, as_bytes(text));
}

Result<SecretString> decrypt_vault_entry(KeyView key, std::string_view name,
                                       std::string_view base64) {
  Result<std::vector<std::uint8_t>> raw = base64_decode(base64);
  if (!raw.ok()) return Error::message("corrupt vault entry");
  const SecretBytes guard(std::move(*raw));  // wipes the sealed bytes on every path
  const ByteView sealed_all = guard.view();
  if (sealed_all.size() < kGcmNonceSize + 1) return Error::message("corrupt vault entry length");

  std::span<const std::uint8_t, kGcmNonceSize> nonce(sealed_all.data(), kGcmNonceSize);
  ByteView sealed = sealed_all.subspan(kGcmNonceSize);
  // Keeps the subtraction below from wrapping. A 5-byte secret is stored as 12 + 5 + 16 = 33
  // bytes; 28 bytes is an empty secret, and 13 to 27 fail here.
  if (sealed.size() < kGcmTagSize) return Error::message("vault decryption failed");

  std::string plain(sealed.size() - kGcmTagSize, '\0');
  std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size());
  GcmCipher cipher(key);
  const std::vector<std::uint8_t> aad = entry_aad(name);
  // The second attempt, with empty associated data, runs only when the labelled one fails, and
  // reuses the same output buffer.
  if (!cipher.open(nonce, aad, sealed, out) && !cipher.open(nonce, {}, sealed, out)) {
    wipe_string(plain);
    return Error::message("vault decryption failed");
  }
  if (!unicode::is_valid_utf8(plain)) {
    wipe_string(plain);
    return Error::message("corrupt utf8 in vault entry");
  }
  return SecretString(std::move(plain));
}

Result<std::string> encrypt_vault_entry(KeyView key, std::string_view name,
                                        std::string_view secret) {
  std::vector<std::uint8_t> sealed(kGcmNonceSize + secret.size() + kGcmTagSize);
  // A view of the buffer's first 12 bytes, so the random nonce lands directly in front of the
  // ciphertext.
  std::span<std::uint8_t, kGcmNonceSize> nonce(sealed.data(), kGcmNonceSize);
  random_bytes(nonce);
  GcmCipher cipher(key);
  if (!cipher.seal(nonce, entry_aad(name), as_bytes(secret),
                   std::span<std::uint8_t>(sealed).subspan(kGcmNonceSize))) {
    return Error::message("vault encryption failed");
  }
  return base64_encode(sealed);
}

Result<std::optional<SecretString>> read_vault_entry(const std::filesystem::path& path,
                                                   KeyView key, std::string_view name) {
  CV_ASSIGN_OR_RETURN(VaultEntries entries, read_vault_file(path));
  auto it = entries.find(std::string(name));
  if (it == entries.end()) return std::optional<SecretString>();
  CV_ASSIGN_OR_RETURN(SecretString secret, decrypt_vault_entry(key, name, it->second));
  return std::optional<SecretString>(std::move(secret));
}

Status write_vault_entry(const std::filesystem::path& path, KeyView key,
                         std::string_view name, std::string_view secret) {
  CV_ASSIGN_OR_RETURN(VaultEntries entries, read_vault_file(path));
  CV_ASSIGN_OR_RETURN(std::string text, encrypt_vault_entry(key, name, secret));
  // The other entries keep their text untouched, so those with empty associated data stay that way
  // until they are set again.
  entries.insert_or_assign(std::string(name), std::move(text));
  return write_vault_file(path, entries);
}

KeyBytes derive_vault_subkey(KeyView data_key) {
  return derive_labelled_key(labels::kVaultSubkey, {data_key});
}

// Content of any length gives a full-size key: a 33-byte file, for instance, is hashed whole, not
// cut to 32.
KeyBytes derive_legacy_local_key(ByteView content) {
  return derive_labelled_key(labels::kLegacyKeyFile, {content});
}

}  // namespace corvane::storage
