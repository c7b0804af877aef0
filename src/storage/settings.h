// The user's application settings: one JSON document under the key 'app_settings' of the
// settings table, and its strict reader and writer. Every subsystem that asks "offline
// mode?" or "interval?" reads them here; the get_settings and save_settings commands
// build on them.
//
// Thread-safety: every function taking a DbState takes the slot mutex itself and must run
// on the blocking pool, never while the caller holds the slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"

namespace corvane::storage {

inline constexpr const char* kAppSettingsKey = "app_settings";

// Members in the order of the stored keys; each JSON key is the camelCase member name
// ("blockRemoteImages" for block_remote_images). No value is bounded here: each consumer
// applies its own bounds.
struct AppSettings {
  std::string language = "de";
  std::string theme = "light";
  std::string accent = "corvane";
  bool block_remote_images = true;
  std::uint64_t sync_interval_secs = 20;
  bool minimize_to_tray = true;
  bool desktop_notifications = true;
  bool offline_mode = false;
  std::uint32_t auto_lock_minutes = 15;
  bool auto_check_updates = true;
  std::optional<std::string> ui_prefs_json;  // opaque to the backend

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

AppSettings default_app_settings();

// The stored form: all eleven keys in declaration order, uiPrefsJson null when absent.
nlohmann::ordered_json app_settings_to_json(const AppSettings& settings);
// The compact text of app_settings_to_json.
std::string app_settings_to_text(const AppSettings& settings);

// Reads a JSON object into AppSettings: keys in any order, unknown keys ignored, the eight
// required keys present with their JSON type, autoLockMinutes / autoCheckUpdates /
// uiPrefsJson defaulted when missing (uiPrefsJson may be null), integers non-negative,
// whole and within range. The error (kMalformed) names the key, never the value.
// This is the reader the command layer uses for the `settings` argument of save_settings.
[[nodiscard]] Result<AppSettings> app_settings_from_json(const nlohmann::json& object);
// The same for a stored text; additionally refuses duplicate keys and trailing text.
[[nodiscard]] Result<AppSettings> parse_app_settings(std::string_view text);

// The stored settings on a connection the caller holds. No row, or a text that does not
// read, gives the defaults; only a database error is returned.
[[nodiscard]] Result<AppSettings> read_app_settings(Connection& conn);
// read_app_settings under the slot mutex; the locked-store text when no connection is open.
[[nodiscard]] Result<AppSettings> load_app_settings(DbState& db);

// "Offline mode?" as every subsystem asks it: offlineMode of the stored settings. Settings
// that cannot be read (a locked store, a database error) count as online.
[[nodiscard]] bool offline_mode_on(DbState& db);

// Copies minimizeToTray, autoLockMinutes and offlineMode into DbState, in this order.
void copy_settings_into_db_state(DbState& db, const AppSettings& settings);

// Stores the settings and updates the DbState copies under one hold of the slot mutex; the
// locked-store text when no connection is open. On failure nothing is stored and no copy
// changes.
[[nodiscard]] Status store_app_settings(DbState& db, const AppSettings& settings);

}  // namespace corvane::storage
