#include "storage/vault.h"

#include <spdlog/spdlog.h>

#include "core/files.h"
#include "core/mutex.h"
#include "storage/file_seam.h"
#include "storage/posix_io.h"

namespace corvane::storage {

namespace {

SharedKey locked_copy(const KeyBytes& key) {
  std::array<std::uint8_t, kKeySize> raw;
  std::copy(key.view().begin(), key.view().end(), raw.begin());
  return make_locked_key(raw);  // wipes raw
}

namespace fs = std::filesystem;

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Puts a staged vault file in place of "vault.enc.json". True when it did.
bool commit_staged_file(const fs::path& staged, const fs::path& vault_file) {
  if (Status renamed = storage_file_system().rename(staged, vault_file); !renamed.ok()) {
    spdlog::warn("credential vault: the staged file could not replace the vault file: {}",
                 renamed.error().text());
    return false;
  }
  io::sync_parent_dir_after_rename(vault_file);
  return true;
}

// The staged files of an interrupted enable or disable, resolved by which side of its
// commit point the store is on: `encrypted` is true when a container is the store.
void resolve_staged_files(const VaultConfig& config, bool encrypted) {
  const fs::path vault_file = config.data_dir / kVaultFileName;
  const fs::path enabling = config.data_dir / kVaultEnablingFileName;
  const fs::path disabling = config.data_dir / kVaultDisablingFileName;
  const fs::path& keep = encrypted ? enabling : disabling;
  const fs::path& drop = encrypted ? disabling : enabling;
  if (exists_no_follow(drop)) {
    spdlog::info("credential vault: removing the re-keyed file of an operation that did not "
                 "complete");
    remove_file_if_exists(drop);
  }
  if (!exists_no_follow(keep)) return;
  // Read first: the names tell which keychain items the enabling had carried over.
  Result<VaultEntries> entries = read_vault_file(keep);
  spdlog::info("credential vault: completing an interrupted {} of local encryption",
               encrypted ? "enabling" : "disabling");
  if (!commit_staged_file(keep, vault_file) || !encrypted) return;
  platform::Keychain* keychain = config.keychain.get();
  // The file holds every secret now; a keychain copy left behind is never read again
  // (the container's vault is the file alone).
  if (keychain != nullptr && entries.ok()) {
    for (const auto& entry : *entries) (void)keychain->delete_password(config.service, entry.first);
  }
  if (keychain != nullptr) (void)keychain->delete_password(config.service, kLocalKeyAccount);
  remove_file_if_exists(config.data_dir / kVaultKeyFileName);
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
  if (!config.keychain) config.keychain = platform::make_no_keychain();
  resolve_staged_files(config, false);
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
  MutexLock lock(vault->mutex_);  // nobody else has the vault yet; the rule still holds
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
  if (!config.keychain) config.keychain = platform::make_no_keychain();
  resolve_staged_files(config, true);
  return std::shared_ptr<CredentialVault>(new CredentialVault(std::move(config), nullptr, true));
}

bool CredentialVault::master_password_mode() const {
  MutexLock lock(mutex_);
  return master_password_mode_;
}

bool CredentialVault::has_key() const {
  MutexLock lock(mutex_);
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
  MutexLock lock(vault.mutex_);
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
  UniqueLock lock(vault.mutex_);
  vault.frozen_cv_.wait(lock, [&] { vault.mutex_.assert_held(); return !vault.frozen_; });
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
  UniqueLock lock(vault.mutex_);
  vault.frozen_cv_.wait(lock, [&] { vault.mutex_.assert_held(); return !vault.frozen_; });
  if (vault.master_password_mode_ && !vault.key_) return Error::message(kVaultLockedText);
  if (auto it = vault.cache_.find(name); it != vault.cache_.end()) vault.cache_.erase(it);
  // A keychain item that stays would be read again on the next lookup, so its failure is
  // the caller's failure; the file's copy still goes first.
  Status from_keychain = ok_status();
  if (!vault.master_password_mode_) {
    from_keychain = vault.keychain_->delete_password(vault.service_, name);
    if (!from_keychain.ok()) {
      spdlog::warn("credential vault: a keychain item could not be deleted: {}",
                   from_keychain.error().text());
    }
  }
  CV_ASSIGN_OR_RETURN(VaultEntries entries, read_vault_file(vault.vault_file_));
  if (entries.erase(std::string(name)) > 0) {
    CV_RETURN_IF_ERROR(write_vault_file(vault.vault_file_, entries));
  }
  return from_keychain;
}

Status vault_switch_to_master_password(CredentialVault& vault, KeyView data_key,
                                       const std::vector<std::string>& keychain_names) {
  MutexLock lock(vault.mutex_);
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
  // The master-password vault reads only its file; copies left in the keychain are stale.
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
  MutexLock lock(vault.mutex_);
  vault.clear_cache();
  vault.master_password_mode_ = true;
  vault.key_ = locked_copy(derive_vault_subkey(data_key));
  return ok_status();
}

void vault_finish_interrupted_enable(CredentialVault& vault) {
  MutexLock lock(vault.mutex_);
  if (!vault.master_password_mode_ || !vault.key_ || vault.frozen_) return;
  const bool key_file = exists_no_follow(vault.key_file_);
  Result<std::optional<SecretString>> item =
      vault.keychain_->get_password(vault.service_, kLocalKeyAccount);
  const bool key_item = item.ok() && item->has_value();
  if (!key_file && !key_item) return;
  Result<VaultEntries> entries = read_vault_file(vault.vault_file_);
  if (!entries.ok()) return;
  for (const auto& [name, text] : *entries) {
    // An entry under another key: the file is not the enable's, and the local key may be
    // the only way to it.
    if (!decrypt_vault_entry(vault.key_->bytes(), name, text).ok()) return;
  }
  spdlog::info("credential vault: completing an interrupted enabling of local encryption");
  // Stale copies the file vault never reads; a start finds a kept key item and tries again.
  for (const auto& entry : *entries) {
    (void)vault.keychain_->delete_password(vault.service_, entry.first);
  }
  if (key_item) (void)vault.keychain_->delete_password(vault.service_, kLocalKeyAccount);
  if (key_file) remove_file_if_exists(vault.key_file_);
}

Status vault_switch_to_local_key(CredentialVault& vault) {
  MutexLock lock(vault.mutex_);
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

VaultRekey::VaultRekey(CredentialVault& vault, bool to_master)
    : vault_(vault),
      to_master_(to_master),
      staged_(vault.vault_file_.parent_path() /
              (to_master ? kVaultEnablingFileName : kVaultDisablingFileName)) {}

Result<std::unique_ptr<VaultRekey>> VaultRekey::begin_to_master_password(
    CredentialVault& vault, KeyView data_key, const std::vector<std::string>& keychain_names) {
  MutexLock lock(vault.mutex_);
  if (vault.frozen_) return Error::message("credential vault re-keying already running");
  // Without the local key the file's entries cannot be carried over: re-keying now would
  // lose them.
  if (!vault.master_password_mode_ && !vault.try_load_local_key()) {
    return Error::message(kVaultNotInitializedText);
  }
  std::unique_ptr<VaultRekey> rekey(new VaultRekey(vault, true));
  if (vault.key_) {
    CV_ASSIGN_OR_RETURN(VaultEntries entries, read_vault_file(vault.vault_file_));
    for (const auto& [name, text] : entries) {
      Result<SecretString> secret = decrypt_vault_entry(vault.key_->bytes(), name, text);
      // A secret that cannot be read now could never be read again once the local key
      // is gone; refuse rather than drop it.
      if (!secret.ok()) {
        return Error::message("credential vault entry \"" + name +
                              "\" cannot be decrypted: " + secret.error().text());
      }
      rekey->secrets_.insert_or_assign(name, std::move(secret).value());
    }
  }
  for (const std::string& name : keychain_names) {
    Result<std::optional<SecretString>> item = vault.keychain_->get_password(vault.service_, name);
    if (item.ok() && item->has_value()) {
      rekey->secrets_.insert_or_assign(name, std::move(**item));
      rekey->from_keychain_.push_back(name);
    }
  }
  rekey->new_key_ = locked_copy(derive_vault_subkey(data_key));
  vault.clear_cache();
  for (const auto& [name, secret] : rekey->secrets_) vault.cache_.emplace(name, secret.clone());
  vault.frozen_ = true;
  rekey->armed_ = true;
  return rekey;
}

Result<std::unique_ptr<VaultRekey>> VaultRekey::begin_to_local_key(CredentialVault& vault) {
  MutexLock lock(vault.mutex_);
  if (vault.frozen_) return Error::message("credential vault re-keying already running");
  if (!vault.key_) return Error::message(kVaultLockedText);
  CV_ASSIGN_OR_RETURN(VaultEntries entries, read_vault_file(vault.vault_file_));
  CV_ASSIGN_OR_RETURN(LocalVaultKey local,
                      load_or_create_local_vault_key(vault.local_key_source(false)));
  std::unique_ptr<VaultRekey> rekey(new VaultRekey(vault, false));
  for (const auto& [name, text] : entries) {
    Result<SecretString> secret = decrypt_vault_entry(vault.key_->bytes(), name, text);
    if (!secret.ok()) {
      spdlog::warn("credential vault: entry \"{}\" cannot be decrypted and is left out", name);
      continue;
    }
    rekey->secrets_.insert_or_assign(name, std::move(secret).value());
  }
  rekey->new_key_ = std::move(local.key);
  vault.clear_cache();
  for (const auto& [name, secret] : rekey->secrets_) vault.cache_.emplace(name, secret.clone());
  vault.frozen_ = true;
  rekey->armed_ = true;
  return rekey;
}

VaultRekey::~VaultRekey() {
  // Not armed: the begin function failed and still holds the vault's mutex.
  if (finished_ || !armed_) return;
  if (staged_written_ && !committed_) remove_file_if_exists(staged_);
  MutexLock lock(vault_.mutex_);
  vault_.frozen_ = false;
  vault_.frozen_cv_.notify_all();
}

Status VaultRekey::stage() {
  VaultEntries rewritten;
  for (const auto& [name, secret] : secrets_) {
    CV_ASSIGN_OR_RETURN(std::string text,
                        encrypt_vault_entry(new_key_->bytes(), name, secret.view()));
    rewritten.emplace(name, std::move(text));
  }
  staged_written_ = true;  // a failed write may still leave a file to remove
  return write_vault_file(staged_, rewritten);
}

Status VaultRekey::commit_file() {
  CV_RETURN_IF_ERROR(storage_file_system().rename(staged_, vault_.vault_file_));
  committed_ = true;
  io::sync_parent_dir_after_rename(vault_.vault_file_);
  return ok_status();
}

void VaultRekey::finish() {
  {
    MutexLock lock(vault_.mutex_);
    vault_.clear_cache();
    vault_.cache_ = std::move(secrets_);
    vault_.master_password_mode_ = to_master_;
    vault_.key_ = new_key_;
    vault_.frozen_ = false;
    vault_.frozen_cv_.notify_all();
    finished_ = true;
  }
  if (!to_master_) return;
  // Only now that the file holds every secret under the new key may the old copies go;
  // one that stays is stale, and a start finds a kept key item and tries again.
  for (const std::string& name : from_keychain_) {
    (void)vault_.keychain_->delete_password(vault_.service_, name);
  }
  (void)vault_.keychain_->delete_password(vault_.service_, kLocalKeyAccount);
  remove_file_if_exists(vault_.key_file_);
}

void VaultRekey::keep_staged() { committed_ = true; }

std::vector<std::string> VaultRekey::names() const {
  std::vector<std::string> out;
  for (const auto& entry : secrets_) out.push_back(entry.first);
  return out;
}

Status lock_credential_vault(CredentialVault& vault) {
  MutexLock lock(vault.mutex_);
  vault.clear_cache();
  if (vault.master_password_mode_) vault.key_.reset();
  return ok_status();
}

}  // namespace corvane::storage
