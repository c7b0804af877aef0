/*
 * Reads the settings as JSON and saves them, then tells the rest of the application through
 * optional hooks.
 */
#include "app/settings.h"

#include "storage/ui_language.h"

namespace corvane::app {

Result<nlohmann::ordered_json> get_settings_command(storage::DbState& db) {
  CV_ASSIGN_OR_RETURN(storage::AppSettings settings, storage::load_app_settings(db));
  return storage::app_settings_to_json(settings);
}

Result<nlohmann::json> save_settings_command(storage::DbState& db,
                                             const storage::AppSettings& settings,
                                             const SaveSettingsHooks& hooks) {
  // A failed write returns here, so neither the cached language nor the hooks see unsaved
  // settings.
  CV_RETURN_IF_ERROR(storage::store_app_settings(db, settings));
  // Cached before the hooks, so a tray refresh that reads it finds the new language.
  storage::cache_ui_language(settings.language);
  if (hooks.refresh_tray) hooks.refresh_tray();
  if (hooks.emit) hooks.emit(kSettingsUpdatedEvent, storage::app_settings_to_json(settings));
  return nlohmann::json(nullptr);
}

}  // namespace corvane::app
