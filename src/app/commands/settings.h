// The settings commands: get_settings and save_settings (the table adds the window and
// lock guards); the settings themselves live in storage/settings.h.
//
// Thread-safety: every function taking a DbState takes the slot mutex itself and must run
// on the blocking pool, never while the caller holds the slot.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"
#include "storage/db_state.h"
#include "storage/settings.h"

namespace corvane::app {

inline constexpr const char* kSettingsUpdatedEvent = "settings:updated";

// Body of the get_settings command: the stored settings as JSON.
[[nodiscard]] Result<nlohmann::ordered_json> get_settings_command(storage::DbState& db);

struct SaveSettingsHooks {
  // Rebuilds the tray menu and tooltip in the now current language. May be empty.
  std::function<void()> refresh_tray;
  // Sends an event to every window; failures are the hook's to swallow. May be empty.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Runs once the settings switched offline mode off (what waited for that can go now).
  // May be empty.
  std::function<void()> online_again;
};

// Body of the save_settings command, after the command layer decoded the argument and ran
// its guards. Stores the settings and updates the DbState copies under one hold of the
// slot mutex; then, with the mutex released: UI-language cache, tray, "settings:updated",
// and online_again when offline mode was on before (stored or cached) and is off now.
// Returns JSON null. On failure nothing is stored, no copy changes, no event is sent.
[[nodiscard]] Result<nlohmann::json> save_settings_command(storage::DbState& db,
                                                           const storage::AppSettings& settings,
                                                           const SaveSettingsHooks& hooks);

// The table's check of save_settings' "settings" argument: the strict settings reader.
Status check_settings_arg(const nlohmann::json& value);

// Bodies of the table's rows.
Result<nlohmann::ordered_json> get_settings_body(CommandContext& ctx);
Result<nlohmann::ordered_json> save_settings_body(CommandContext& ctx);

}  // namespace corvane::app
