#include "storage/vault.h"

#include <spdlog/spdlog.h>

#include "core/files.h"

namespace corvane::storage {

namespace {

SharedKey locked_copy(const KeyBytes& key) {
  std::array<std::uint8_t, kKeySize> raw;
  std::copy(key.view().begin(), key.view().end(), raw.begin());
  return make_locked_key(raw);  // wipes raw
}

}  // namespace

CredentialVault::CredentialVault(VaultConfig config, SharedKey key, bool master_password_mode)
    : key_file_(config.data_dir / kVaultKeyFileName),
      vault_file_(config.data_dir / kVaultFileName),
      keychain_(config.keychain ? std::move(config.keychain) : platform::make_no_keychain()),
      service_(std::move(config.service)),
      key_(std::move(key)),
      master_password_mode_(master_password_mode) {}

CredentialVault::~CredentialVault() = default;  // SecretString wipes every cached value

Result<std::shared_ptr<CredentialVault>> CredentialVault::open_local(VaultConfig config) {
  std::shared_ptr<CredentialVault> vault(new CredentialVault(config, nullptr, false));
  LocalKeySource source = vault->local_key_source(true);
  source.ask_unlock = true;
  Result<LocalVaultKey> key = load_or_create_local_vault_key(source);
  if (!key.ok()) {
    // The program still starts: whatever needs a stored secret fails with the vault's
    // text until the key can be read (each such operation tries again, without a prompt).
    spdlog::warn("{}: {}; the credential vault is unavailable", kVaultInitFailedText,
                 key.error().text());
    return vault;
  }
  vault->key_ = std::move(key->key);
  return vault;
}

bool CredentialVault::try_load_local_key() {
  if (master_password_mode_ || key_) return key_ != nullptr;
  Result<LocalVaultKey> key = load_or_create_local_vault_key(local_key_source(true));
  if (!key.ok()) return false;
  spdlog::info("credential vault: the local vault key is readable again");
  key_ = std::move(key->key);
  return true;
}

std::shared_ptr<CredentialVault> CredentialVault::open_locked(VaultConfig config) {
  return std::shared_ptr<CredentialVault>(new CredentialVault(std::move(config), nullptr, true));
}

bool CredentialVault::master_password_mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return master_password_mode_;
}

bool CredentialVault::has_key() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return key_ != nullptr;
}

void CredentialVault::clear_cache() { cache_.clear(); }

LocalKeySource CredentialVault::local_key_source(bool guard) const {
  LocalKeySource source;
  source.key_file = key_file_;
  source.keychain = keychain_.get();
  source.service = service_;
  source.vault_file = vault_file_;
  if (guard) source.guard_vault_file = vault_file_;
  return source;
}

Result<std::optional<SecretString>> vault_get_secret(CredentialVault& vault, std::string_view name) {
  std::lock_guard<std::mutex> lock(vault.mutex_);
  if (vault.master_password_mode_ && !vault.key_) return Error::message(kVaultLockedText);
  if (auto it = vault.cache_.find(name); it != vault.cache_.end()) {
    return std::optional<SecretString>(it->second.clone());
  }
  if (!vault.master_password_mode_) {
    if (!vault.try_load_local_key()) return Error::message(kVaultNotInitializedText);
    // Any keychain failure, "not found" included, only moves on to the file.
    Result<std::optional<SecretString>> item = vault.keychain_->get_password(vault.service_, name);
    if (item.ok() && item->has_value()) {
      vault.cache_.insert_or_assign(std::string(name), (*item)->clone());
      return std::move(item).value();
    }
  }
  CV_ASSIGN_OR_RETURN(std::optional<SecretString> secret,
                      read_vault_entry(vault.vault_file_, vault.key_->bytes(), name));
  if (secret) vault.cache_.insert_or_assign(std::string(name), secret->clone());
  return secret;
}

Status vault_set_secret(CredentialVault& vault, std::string_view name, std::string_view secret) {
  std::lock_guard<std::mutex> lock(vault.mutex_);
  if (!vault.try_load_local_key()) {
    return Error::message(vault.master_password_mode_ ? kVaultLockedText
                                                      : kVaultNotInitializedText);
  }
  if (!vault.master_password_mode_ &&
      vault.keychain_->set_password(vault.service_, name, secret).ok()) {
    // The keychain holds it now; an older copy in the file must not outlive it there.
    // Failures of this clean-up change nothing for the caller.
    Result<VaultEntries> entries = read_vault_file(vault.vault_file_);
    if (entries.ok() && entries->erase(std::string(name)) > 0) {
      (void)write_vault_file(vault.vault_file_, *entries);
    }
  } else {
    CV_RETURN_IF_ERROR(write_vault_entry(vault.vault_file_, vault.key_->bytes(), name, secret));
  }
  vault.cache_.insert_or_assign(std::string(name), SecretString(secret));
  return ok_status();
}

Status vault_remove_secret(CredentialVault& vault, std::string_view name) {
  std::lock_guard<std::mutex> lock(vault.mutex_);
  if (vault.master_password_mode_ && !vault.key_) return Error::message(kVaultLockedText);
  if (auto it = vault.cache_.find(name); it != vault.cache_.end()) vault.cache_.erase(it);
  if (!vault.master_password_mode_) {
    (void)vault.keychain_->delete_password(vault.service_, name);
  }
  CV_ASSIGN_OR_RETURN(VaultEntries entries, read_vault_file(vault.vault_file_));
  if (entries.erase(std::string(name)) > 0) {
    CV_RETURN_IF_ERROR(write_vault_file(vault.vault_file_, entries));
  }
  return ok_status();
}

Status vault_switch_to_master_password(CredentialVault& vault, KeyView data_key,
                                       const std::vector<std::string>& keychain_names) {
  std::lock_guard<std::mutex> lock(vault.mutex_);
  // Without the local key the file's entries cannot be carried over: rewriting the file
  // now would lose them.
  if (!vault.master_password_mode_ && !vault.try_load_local_key()) {
    return Error::message(kVaultNotInitializedText);
  }
  std::map<std::string, SecretString, std::less<>> secrets;
  if (vault.key_) {
    CV_ASSIGN_OR_RETURN(VaultEntries entries, read_vault_file(vault.vault_file_));
    for (const auto& [name, text] : entries) {
      Result<SecretString> secret = decrypt_vault_entry(vault.key_->bytes(), name, text);
      if (secret.ok()) {
        secrets.insert_or_assign(name, std::move(secret).value());
      } else {
        spdlog::warn("credential vault: an entry cannot be decrypted and is left out");
      }
    }
  }
  std::vector<std::string> from_keychain;
  for (const std::string& name : keychain_names) {
    Result<std::optional<SecretString>> item = vault.keychain_->get_password(vault.service_, name);
    if (item.ok() && item->has_value()) {
      secrets.insert_or_assign(name, std::move(**item));
      from_keychain.push_back(name);
    }
  }

  SharedKey new_key = locked_copy(derive_vault_subkey(data_key));
  VaultEntries rewritten;
  for (const auto& [name, secret] : secrets) {
    CV_ASSIGN_OR_RETURN(std::string text,
                        encrypt_vault_entry(new_key->bytes(), name, secret.view()));
    rewritten.emplace(name, std::move(text));
  }
  CV_RETURN_IF_ERROR(write_vault_file(vault.vault_file_, rewritten));

  // Only now that the file holds every secret under the new key may the old copies go.
  for (const std::string& name : from_keychain) {
    (void)vault.keychain_->delete_password(vault.service_, name);
  }
  (void)vault.keychain_->delete_password(vault.service_, kLocalKeyAccount);
  remove_file_if_exists(vault.key_file_);

  vault.clear_cache();
  vault.cache_ = std::move(secrets);
  vault.master_password_mode_ = true;
  vault.key_ = std::move(new_key);
  return ok_status();
}

Status vault_unlock_with_data_key(CredentialVault& vault, KeyView data_key) {
  std::lock_guard<std::mutex> lock(vault.mutex_);
  vault.clear_cache();
  vault.master_password_mode_ = true;
  vault.key_ = locked_copy(derive_vault_subkey(data_key));
  return ok_status();
}

Status vault_switch_to_local_key(CredentialVault& vault) {
  std::lock_guard<std::mutex> lock(vault.mutex_);
  if (!vault.key_) return Error::message(kVaultLockedText);
  CV_ASSIGN_OR_RETURN(VaultEntries entries, read_vault_file(vault.vault_file_));
  CV_ASSIGN_OR_RETURN(LocalVaultKey local,
                      load_or_create_local_vault_key(vault.local_key_source(false)));
  std::map<std::string, SecretString, std::less<>> secrets;
  VaultEntries rewritten;
  for (const auto& [name, text] : entries) {
    Result<SecretString> secret = decrypt_vault_entry(vault.key_->bytes(), name, text);
    if (!secret.ok()) {
      spdlog::warn("credential vault: an entry cannot be decrypted and is left out");
      continue;
    }
    CV_ASSIGN_OR_RETURN(std::string sealed,
                        encrypt_vault_entry(local.key->bytes(), name, secret->view()));
    rewritten.emplace(name, std::move(sealed));
    secrets.insert_or_assign(name, std::move(secret).value());
  }
  CV_RETURN_IF_ERROR(write_vault_file(vault.vault_file_, rewritten));
  vault.clear_cache();
  vault.cache_ = std::move(secrets);
  vault.master_password_mode_ = false;
  vault.key_ = std::move(local.key);
  return ok_status();
}

Status lock_credential_vault(CredentialVault& vault) {
  std::lock_guard<std::mutex> lock(vault.mutex_);
  vault.clear_cache();
  if (vault.master_password_mode_) vault.key_.reset();
  return ok_status();
}

}  // namespace corvane::storage
