/*
 * Loads and stores the app settings and, after a successful save, tells the rest of the app
 * through hooks. The command functions need only a database, while the bodies below supply the
 * hooks from the running app. The state before the save decides whether queued changes are
 * resumed.
 */
#include "app/commands/settings.h"

#include "app/first_sync.h"
#include "app/tray.h"
#include "mail/change_queue.h"
#include "storage/ui_language.h"

namespace corvane::app {

Result<nlohmann::ordered_json> get_settings_command(storage::DbState& db) {
  CV_ASSIGN_OR_RETURN(storage::AppSettings settings, storage::load_app_settings(db));
  return storage::app_settings_to_json(settings);
}

Result<nlohmann::json> save_settings_command(storage::DbState& db,
                                             const storage::AppSettings& settings,
                                             const SaveSettingsHooks& hooks) {
  // Both offline values must be read before the store replaces them. A failed load does not stop
  // the save; the cached flag then decides alone. With cached on, stored off and the new setting
  // off, online_again still runs.
  const Result<storage::AppSettings> before = storage::load_app_settings(db);
  const bool was_offline = db.offline_mode.load() || (before.ok() && before->offline_mode);
  CV_RETURN_IF_ERROR(storage::store_app_settings(db, settings));
  storage::cache_ui_language(settings.language);
  if (hooks.refresh_tray) hooks.refresh_tray();
  if (hooks.emit) hooks.emit(kSettingsUpdatedEvent, storage::app_settings_to_json(settings));
  if (was_offline && !settings.offline_mode && hooks.online_again) hooks.online_again();
  return nlohmann::json(nullptr);
}

// Parses only to find errors; the body parses the argument again for its own use.
Status check_settings_arg(const nlohmann::json& value) {
  CV_RETURN_IF_ERROR(storage::app_settings_from_json(value));
  return ok_status();
}

Result<nlohmann::ordered_json> get_settings_body(CommandContext& ctx) {
  return get_settings_command(*ctx.state.db);
}

Result<nlohmann::ordered_json> save_settings_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(storage::AppSettings settings,
                      storage::app_settings_from_json(ctx.args.at("settings")));
  SaveSettingsHooks hooks;
  App& app = ctx.app;
  hooks.refresh_tray = [&app] { refresh_tray(app); };
  hooks.emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) {
    app.emit(event, payload);
  };
  AppState& state = ctx.state;
  // Capturing by reference is enough, because save_settings_command calls the hooks before it
  // returns.
  hooks.online_again = [&app, &state] {
    mail::resume_change_senders(app_mail_services(app, state));
  };
  CV_ASSIGN_OR_RETURN(nlohmann::json result, save_settings_command(*ctx.state.db, settings, hooks));
  return nlohmann::ordered_json(result);
}

}  // namespace corvane::app
