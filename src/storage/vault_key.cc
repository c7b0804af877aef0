// The local vault key: keychain item "__vault_local_key__", else the file ".vault.key".

#include <spdlog/spdlog.h>

#include "core/encoding.h"
#include "core/files.h"
#include "core/random.h"
#include "storage/atomic_file.h"
#include "storage/posix_io.h"
#include "storage/vault_file.h"

namespace corvane::storage {

namespace {

std::string_view trim(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  std::size_t first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

SharedKey take_key(std::string& bytes) {
  std::array<std::uint8_t, kKeySize> raw;
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  wipe_string(bytes);
  return make_locked_key(raw);  // wipes raw
}

// The key held by the keychain text: 32 bytes of trimmed Base64, else std::nullopt.
SharedKey key_from_keychain_text(const SecretString& text) {
  Result<std::vector<std::uint8_t>> decoded = base64_decode(trim(text.view()));
  if (!decoded.ok()) return nullptr;
  const SecretBytes guard(std::move(*decoded));
  if (guard.size() != kKeySize) return nullptr;
  std::array<std::uint8_t, kKeySize> raw;
  std::copy(guard.view().begin(), guard.view().end(), raw.begin());
  return make_locked_key(raw);  // wipes raw
}

// The key of an existing key file: 32 bytes as they are, any other length derived.
SharedKey key_from_file_content(std::string& content) {
  if (content.size() == kKeySize) return take_key(content);
  KeyBytes derived = derive_legacy_local_key(as_bytes(content));
  wipe_string(content);
  std::array<std::uint8_t, kKeySize> raw;
  std::copy(derived.view().begin(), derived.view().end(), raw.begin());
  return make_locked_key(raw);
}

void warn_key_in_file() {
  spdlog::warn(
      "credential vault: no keychain holds the local vault key; it is kept in the file "
      "{} and secrets are protected only by file permissions until a master password "
      "is set",
      kVaultKeyFileName);
}

Error refuse_new_key(std::string reason) {
  return Error::message("refusing to create a new local vault key: " + reason);
}

// A new key may be made only when the vault file holds no entries that it would orphan.
Status check_no_stored_secrets(const LocalKeySource& source) {
  if (!source.guard_vault_file) return ok_status();
  Result<VaultEntries> entries = read_vault_file(*source.guard_vault_file);
  if (!entries.ok()) return refuse_new_key(entries.error().text());
  if (!entries->empty()) {
    return refuse_new_key(std::string(kVaultFileName) + " holds entries but no key was found");
  }
  return ok_status();
}

Result<SharedKey> read_key_file(const std::filesystem::path& path) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> content, io::read_file_if_exists(path));
  if (!content) return SharedKey();
  return key_from_file_content(*content);
}

bool same_key(const SharedKey& a, const SharedKey& b) {
  return secret_equals(ByteView(a->bytes()), ByteView(b->bytes()));
}

// The key file is going because the keychain holds `keychain_key`. Entries written under
// the file's key while the keychain did not answer would be lost with it: they are
// re-encrypted under the keychain's key first, in one atomic rewrite of the vault file.
// The file stays whenever that cannot be done (it is tried again at the next start).
void retire_key_file(const LocalKeySource& source, const SharedKey& keychain_key) {
  Result<SharedKey> file_key = read_key_file(source.key_file);
  if (!file_key.ok()) {
    spdlog::warn("credential vault: {} cannot be read and is kept: {}", kVaultKeyFileName,
                 file_key.error().text());
    return;
  }
  if (*file_key == nullptr) return;  // no key file
  if (same_key(*file_key, keychain_key) || source.vault_file.empty()) {
    remove_file_if_exists(source.key_file);
    return;
  }
  Result<VaultEntries> entries = read_vault_file(source.vault_file);
  if (!entries.ok()) {
    spdlog::warn("credential vault: {} is kept, the vault file cannot be read: {}",
                 kVaultKeyFileName, entries.error().text());
    return;
  }
  std::size_t moved = 0;
  for (auto& [name, text] : *entries) {
    if (decrypt_vault_entry(keychain_key->bytes(), name, text).ok()) continue;
    Result<SecretString> secret = decrypt_vault_entry((*file_key)->bytes(), name, text);
    if (!secret.ok()) continue;  // opens under neither key: the file key is no help
    Result<std::string> sealed = encrypt_vault_entry(keychain_key->bytes(), name, secret->view());
    if (!sealed.ok()) {
      spdlog::warn("credential vault: {} is kept: {}", kVaultKeyFileName, sealed.error().text());
      return;
    }
    text = std::move(sealed).value();
    ++moved;
  }
  if (moved > 0) {
    if (Status written = write_vault_file(source.vault_file, *entries); !written.ok()) {
      spdlog::warn("credential vault: {} is kept, re-encrypting {} entries failed: {}",
                   kVaultKeyFileName, moved, written.error().text());
      return;
    }
    spdlog::info("credential vault: {} entries moved from {} to the keychain's key", moved,
                 kVaultKeyFileName);
  }
  remove_file_if_exists(source.key_file);
}

Result<SharedKey> new_random_local_key() {
  std::array<std::uint8_t, kKeySize> raw;
  random_bytes(raw);
  return make_locked_key(raw);
}

// Stores the key in the keychain and reads it back; true only when the keychain now
// verifiably holds it.
bool store_in_keychain(const LocalKeySource& source, const SharedKey& key) {
  std::string text = base64_encode(key->bytes());
  SecretString guard(std::move(text));
  if (!source.keychain->set_password(source.service, kLocalKeyAccount, guard.view()).ok()) {
    return false;
  }
  Result<std::optional<SecretString>> back =
      source.keychain->get_password(source.service, kLocalKeyAccount);
  return back.ok() && back->has_value() && (*back)->equals(guard);
}

}  // namespace

Result<LocalVaultKey> load_or_create_local_vault_key(const LocalKeySource& source) {
  bool item_unreadable = false;
  bool item_malformed = false;
  if (source.keychain != nullptr) {
    Result<std::optional<SecretString>> item =
        source.keychain->get_password(source.service, kLocalKeyAccount);
    if (!item.ok() && source.ask_unlock) {
      // A locked keyring asks its user once; a declined or impossible prompt leaves the
      // item as unreadable as before.
      if (Status unlocked = source.keychain->unlock(source.service, kLocalKeyAccount);
          unlocked.ok()) {
        item = source.keychain->get_password(source.service, kLocalKeyAccount);
      } else {
        spdlog::warn("credential vault: the keychain was not unlocked: {}", unlocked.error().text());
      }
    }
    if (item.ok() && item->has_value()) {
      if (SharedKey key = key_from_keychain_text(**item)) {
        retire_key_file(source, key);
        return LocalVaultKey{std::move(key), true};
      }
      item_malformed = true;
      spdlog::warn("credential vault: the keychain item of the local vault key is malformed");
    } else if (!item.ok()) {
      item_unreadable = true;
      spdlog::warn("credential vault: the keychain item of the local vault key cannot be read: {}",
                   item.error().text());
    }
  }

  CV_ASSIGN_OR_RETURN(SharedKey key, read_key_file(source.key_file));
  const bool from_file = key != nullptr;

  // At start-up an item that exists but cannot be read may hold the key every entry
  // depends on: never replace it, and never make a new key in its place. A malformed
  // item holds no key at all; it is replaced unless entries exist whose key is unknown.
  const bool strict = source.guard_vault_file.has_value();
  bool unusable = item_unreadable;
  if (item_malformed && strict && !check_no_stored_secrets(source).ok()) unusable = true;
  if (unusable && strict) {
    if (!from_file) {
      return refuse_new_key("the keychain holds an item that cannot be used");
    }
    warn_key_in_file();
    return LocalVaultKey{std::move(key), false};
  }

  if (!from_file) {
    CV_RETURN_IF_ERROR(check_no_stored_secrets(source));
    CV_ASSIGN_OR_RETURN(key, new_random_local_key());
  }
  if (source.keychain != nullptr && store_in_keychain(source, key)) {
    if (from_file) remove_file_if_exists(source.key_file);
    return LocalVaultKey{std::move(key), true};
  }
  if (!from_file) {
    CV_RETURN_IF_ERROR(write_file_atomic(source.key_file, key->bytes()));
  }
  warn_key_in_file();
  return LocalVaultKey{std::move(key), false};
}

}  // namespace corvane::storage
