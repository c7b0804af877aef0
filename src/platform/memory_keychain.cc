/*
 * Keeps secrets in a map keyed by service and account, with switches that let tests provoke
 * failures. Each method here holds the one mutex for its whole run, and the switches are checked
 * before the map is touched, so a call made to fail leaves the items as they were.
 */
#include "platform/memory_keychain.h"

namespace corvane::platform {

Result<std::optional<SecretString>> MemoryKeychain::get_password(std::string_view service,
                                                               std::string_view account) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes precedence over the locked state, and unlock() does not clear it.
  if (read_error_) return *read_error_;
  if (locked_) return Error::message("keychain item is locked");
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::optional<SecretString>();
  // The caller gets its own copy, which outlives a later replacement or removal of the item.
  return std::optional<SecretString>(it->second.clone());
}

Status MemoryKeychain::set_password(std::string_view service, std::string_view account,
                                    std::string_view secret) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The locked switch is not consulted, so stores work while gets fail as locked; deletes do too.
  if (store_error_) return *store_error_;
  items_.insert_or_assign(Key(service, account), SecretString(secret));
  return ok_status();
}

Status MemoryKeychain::delete_password(std::string_view service, std::string_view account) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (delete_error_) return *delete_error_;
  // Erasing a missing key does nothing, so the call still succeeds.
  items_.erase(Key(service, account));
  return ok_status();
}

Status MemoryKeychain::unlock(std::string_view, std::string_view) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the refusal check, so refused attempts count too.
  ++unlock_calls_;
  if (refuse_unlocks_) return Error::message("keychain unlock dismissed");
  locked_ = false;
  return ok_status();
}

void MemoryKeychain::lock_until_unlocked() {
  std::lock_guard<std::mutex> lock(mutex_);
  locked_ = true;
}

void MemoryKeychain::refuse_unlocks(bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_unlocks_ = refuse;
}

int MemoryKeychain::unlock_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unlock_calls_;
}

void MemoryKeychain::fail_reads(std::optional<Error> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_error_ = std::move(error);
}

void MemoryKeychain::fail_stores(std::optional<Error> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_error_ = std::move(error);
}

void MemoryKeychain::fail_deletes(std::optional<Error> error) {
  std::lock_guard<std::mutex> lock(mutex_);
  delete_error_ = std::move(error);
}

std::optional<std::string> MemoryKeychain::peek(std::string_view service,
                                                std::string_view account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ignores the read error and the locked switch, so a test can inspect items while gets fail.
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::nullopt;
  return std::string(it->second.view());
}

std::size_t MemoryKeychain::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

}  // namespace corvane::platform
