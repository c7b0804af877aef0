/*
 * Converts the application settings between the AppSettings struct, its JSON document and the one
 * row that stores it. Saving goes from struct to ordered JSON to text to upsert, then to the
 * atomic copies in DbState; loading goes from row through a strict parse and one small reader per
 * field. The first reader that fails ends the whole read, so no partly read struct gets out.
 * Functions taking a Connection rely on the caller holding it, while the load and store functions
 * get theirs through with_connection.
 */
#include "storage/settings.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace corvane::storage {
namespace {

using nlohmann::json;

// A present key, or null when missing.
const json* find(const json& object, const char* key) {
  // A key whose value is null still gives a non-null pointer, so the readers can tell null from
  // missing. The pointer refers into `object` and must not outlive it.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Status read_text(const json& object, const char* key, std::string& out) {
  CV_ASSIGN_OR_RETURN(out, corvane::json::required_string(object, key));
  return ok_status();
}

// A missing optional key keeps the default already in `out`.
Status read_bool(const json& object, const char* key, bool required, bool& out) {
  const json* v = find(object, key);
  if (v == nullptr) return required ? Status(corvane::json::missing_field_error(key)) : ok_status();
  // An explicit null lands here too, even for an optional key that may be missing.
  if (!v->is_boolean()) return corvane::json::invalid_type_error(key, "a boolean");
  out = v->get<bool>();
  return ok_status();
}

// Int is deduced from the field, so the upper bound follows its declared type: 4294967296 is
// accepted for the 64-bit syncIntervalSecs and refused for the 32-bit autoLockMinutes.
template <class Int>
Status read_unsigned(const json& object, const char* key, bool required, Int& out) {
  const json* v = find(object, key);
  if (v == nullptr) return required ? Status(corvane::json::missing_field_error(key)) : ok_status();
  // A fraction or exponent makes a float; a minus sign a signed integer: both refused.
  if (!v->is_number_unsigned() ||
      v->get<std::uint64_t>() > std::numeric_limits<Int>::max()) {
    return corvane::json::invalid_type_error(key, "a non-negative integer in range");
  }
  // The check above compared the full 64 bits, so this cast loses none; unchecked, 4294967296
  // would become 0 in a 32-bit field.
  out = static_cast<Int>(v->get<std::uint64_t>());
  return ok_status();
}

Status read_optional_text(const json& object, const char* key, std::optional<std::string>& out) {
  const json* v = find(object, key);
  if (v == nullptr || v->is_null()) {
    out.reset();
    return ok_status();
  }
  if (!v->is_string()) return corvane::json::invalid_type_error(key, "a string or null");
  out = v->get<std::string>();
  return ok_status();
}

}  // namespace

AppSettings default_app_settings() { return AppSettings{}; }

// The keys must match those in app_settings_from_json. With a required key renamed on one side
// only, saved documents would no longer read and read_app_settings would return the defaults for
// every field.
nlohmann::ordered_json app_settings_to_json(const AppSettings& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["language"] = s.language;
  out["theme"] = s.theme;
  out["accent"] = s.accent;
  out["blockRemoteImages"] = s.block_remote_images;
  out["syncIntervalSecs"] = s.sync_interval_secs;
  out["minimizeToTray"] = s.minimize_to_tray;
  out["desktopNotifications"] = s.desktop_notifications;
  out["offlineMode"] = s.offline_mode;
  out["autoLockMinutes"] = s.auto_lock_minutes;
  out["autoCheckUpdates"] = s.auto_check_updates;
  out["uiPrefsJson"] = s.ui_prefs_json ? nlohmann::ordered_json(*s.ui_prefs_json)
                                       : nlohmann::ordered_json(nullptr);
  return out;
}

std::string app_settings_to_text(const AppSettings& settings) {
  // The texts came from parsed JSON and are valid UTF-8; `replace` only keeps dump from
  // throwing should that ever not hold.
  return app_settings_to_json(settings).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<AppSettings> app_settings_from_json(const json& object) {
  if (!object.is_object()) {
    return Error::message("invalid type: expected a settings object", ErrorKind::kMalformed);
  }
  // Starts from the member defaults, so a document without autoLockMinutes yields 15.
  AppSettings s;
  CV_RETURN_IF_ERROR(read_text(object, "language", s.language));
  CV_RETURN_IF_ERROR(read_text(object, "theme", s.theme));
  CV_RETURN_IF_ERROR(read_text(object, "accent", s.accent));
  CV_RETURN_IF_ERROR(read_bool(object, "blockRemoteImages", true, s.block_remote_images));
  CV_RETURN_IF_ERROR(read_unsigned(object, "syncIntervalSecs", true, s.sync_interval_secs));
  CV_RETURN_IF_ERROR(read_bool(object, "minimizeToTray", true, s.minimize_to_tray));
  CV_RETURN_IF_ERROR(read_bool(object, "desktopNotifications", true, s.desktop_notifications));
  CV_RETURN_IF_ERROR(read_bool(object, "offlineMode", true, s.offline_mode));
  CV_RETURN_IF_ERROR(read_unsigned(object, "autoLockMinutes", false, s.auto_lock_minutes));
  CV_RETURN_IF_ERROR(read_bool(object, "autoCheckUpdates", false, s.auto_check_updates));
  CV_RETURN_IF_ERROR(read_optional_text(object, "uiPrefsJson", s.ui_prefs_json));
  return s;
}

Result<AppSettings> parse_app_settings(std::string_view text) {
  CV_ASSIGN_OR_RETURN(json parsed, corvane::json::parse_strict(text));
  return app_settings_from_json(parsed);
}

Result<AppSettings> read_app_settings(Connection& conn) {
  CV_ASSIGN_OR_RETURN(Statement st,
                      conn.prepare("SELECT value FROM kv_settings WHERE key = 'app_settings'"));
  CV_ASSIGN_OR_RETURN(bool row, st.step());
  // The column may be read only after step() has produced a row, hence the order of the two tests.
  if (!row || st.column_is_null(0)) return default_app_settings();
  // A damaged document reads as the defaults as a whole, silently; the next save
  // overwrites it.
  auto parsed = parse_app_settings(st.column_text(0));
  return parsed.ok() ? std::move(parsed).value() : default_app_settings();
}

Result<AppSettings> load_app_settings(DbState& db) {
  return db.with_connection([](Connection& conn) { return read_app_settings(conn); });
}

// Reads the stored document rather than the copy in DbState, so it needs the slot mutex. A damaged
// document also gives false, by way of the defaults.
bool offline_mode_on(DbState& db) {
  Result<AppSettings> settings = load_app_settings(db);
  return settings.ok() && settings->offline_mode;
}

// Takes no lock, so store_app_settings can call it inside its with_connection callback. Relaxed
// order makes each store atomic by itself only: a reader may see the new offline_mode beside the
// old auto_lock_minutes.
void copy_settings_into_db_state(DbState& db, const AppSettings& settings) {
  db.minimize_to_tray.store(settings.minimize_to_tray, std::memory_order_relaxed);
  db.auto_lock_minutes.store(settings.auto_lock_minutes, std::memory_order_relaxed);
  db.offline_mode.store(settings.offline_mode, std::memory_order_relaxed);
}

Status store_app_settings(DbState& db, const AppSettings& settings) {
  const std::string text = app_settings_to_text(settings);
  // The copies are written while the lock is held, right after the statement, so two
  // concurrent saves cannot leave copies that differ from the stored document.
  return db.with_connection([&](Connection& conn) -> Status {
    // The first save inserts the row and later ones replace its value; ON CONFLICT(key) needs a
    // unique constraint on key.
    CV_ASSIGN_OR_RETURN(Statement st,
                        conn.prepare("INSERT INTO kv_settings (key, value) VALUES ('app_settings', ?1)\n"
                                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    // A failed bind is not checked here because run() reports it.
    st.bind_text(1, text);
    CV_RETURN_IF_ERROR(st.run());
    copy_settings_into_db_state(db, settings);
    return ok_status();
  });
}

}  // namespace corvane::storage
