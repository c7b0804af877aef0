// The local-encryption commands: status and user activity (inline), enable, unlock, lock,
// change password and disable. Each operation command tries vault_sync_lock without
// waiting and refuses with its busy text when another operation holds it; the lock
// command waits (lock_vault).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// The busy texts (German / English).
Error encryption_busy_error();       // enable, disable
Error password_change_busy_error();  // change password
Error unlock_busy_error();           // unlock

// Vault entry names that local-key mode may keep as keychain items of their own beyond
// the account ids (the crypto subsystem adds "crypto_key:<id>" of its own keys). Sources
// live for the process; a failing source contributes nothing.
void register_keychain_entry_names(std::function<std::vector<std::string>()> source);

// Bodies of the table's rows.
Result<nlohmann::ordered_json> get_encryption_status_body(CommandContext& ctx);
Result<nlohmann::ordered_json> record_user_activity_body(CommandContext& ctx);
Result<nlohmann::ordered_json> enable_local_encryption_body(CommandContext& ctx);
Result<nlohmann::ordered_json> unlock_local_encryption_body(CommandContext& ctx);
Result<nlohmann::ordered_json> lock_local_encryption_body(CommandContext& ctx);
Result<nlohmann::ordered_json> change_local_encryption_password_body(CommandContext& ctx);
Result<nlohmann::ordered_json> disable_local_encryption_body(CommandContext& ctx);

}  // namespace corvane::app
