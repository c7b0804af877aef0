// Reading, storing and the command bodies of the application settings.
#include "app/commands/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage/schema.h"
#include "storage/ui_language.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using corvane::testing::TempDir;
using storage::DbPaths;
using storage::DbState;

// Compared byte for byte with dump() output, so both the key order and the compact spacing count.
// An absent uiPrefsJson is still written, as null, rather than left out.
constexpr const char* kDefaultDocument =
    R"({"language":"de","theme":"light","accent":"corvane","blockRemoteImages":true,)"
    R"("syncIntervalSecs":20,"minimizeToTray":true,"desktopNotifications":true,)"
    R"("offlineMode":false,"autoLockMinutes":15,"autoCheckUpdates":true,"uiPrefsJson":null})";

// Builds an unlocked store on a migrated database under the directory. Callers declare the TempDir
// before the store, since locals are destroyed in reverse order and the store should go before its
// directory. The checks are EXPECT because gtest's ASSERT macros return without a value and would
// not compile in a function that returns one.
std::shared_ptr<DbState> open_store(const TempDir& dir) {
  DbPaths paths = DbPaths::in(dir.path());
  auto conn = storage::open_plain_database(paths.plain_db_path);
  EXPECT_TRUE(conn.ok());
  EXPECT_TRUE(storage::migrate_schema(*conn).ok());
  return DbState::create_plain(paths, std::move(conn).value(), 0);
}

struct Emitted {
  std::string event;
  std::string payload;
};

struct Recorder {
  std::vector<Emitted> events;
  int tray_refreshes = 0;
  // Both lambdas capture this, so the Recorder has to stay in place and outlive the hooks made
  // from it. The event name and payload are turned into owned strings during the call, so nothing
  // refers to the caller's data afterwards.
  SaveSettingsHooks hooks() {
    return {[this] { ++tray_refreshes; },
            [this](std::string_view event, const nlohmann::ordered_json& payload) {
              events.push_back({std::string(event), payload.dump()});
            }};
  }
};

TEST(GetSettings, EmptyTableGivesExactlyTheDefaultDocument) {
  TempDir dir;
  auto db = open_store(dir);
  auto got = get_settings_command(*db);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->dump(), kDefaultDocument);
  // Holds the text writer to the same bytes as the command, so the two forms cannot drift apart
  // unnoticed.
  EXPECT_EQ(storage::app_settings_to_text(storage::default_app_settings()), kDefaultDocument);
}

TEST(ReadAppSettings, StoredDocumentsReadByTheStrictRules) {
  // Differs from the defaults in four fields, so a case that wants this value cannot pass by
  // falling back to the defaults.
  storage::AppSettings english = storage::default_app_settings();
  english.language = "en";
  english.theme = "dark";
  english.sync_interval_secs = 300;
  english.minimize_to_tray = false;

  storage::AppSettings prefs = storage::default_app_settings();
  prefs.ui_prefs_json = R"({"pane":2})";
  // The largest value 32 unsigned bits hold. A case below stores one more, 4294967296, and expects
  // the defaults instead of a value wrapped to 0.
  prefs.auto_lock_minutes = 4294967295u;
  prefs.auto_check_updates = false;

  // The eight required keys without the outer braces, so a case can add keys before or after them.
  // Cutting at the last comma drops offlineMode, which one case puts first instead; cutting from
  // the first comma drops language, so another can supply it as a number.
  const std::string required =
      R"("language":"en","theme":"dark","accent":"corvane","blockRemoteImages":true,)"
      R"("syncIntervalSecs":300,"minimizeToTray":false,"desktopNotifications":true,)"
      R"("offlineMode":false)";
  // Expected whenever a document is rejected. One bad key discards the good ones too: in the
  // missing theme case the stored language "en" and interval 1 must not show through.
  const storage::AppSettings defaults = storage::default_app_settings();
  struct Case {
    const char* name;
    std::string stored;
    storage::AppSettings want;
  };
  const std::vector<Case> cases = {
      {"optional keys missing take 15, true, absent", "{" + required + "}", english},
      {"extra key ignored, order free",
       R"({"future":{"x":1},"offlineMode":false,)" + required.substr(0, required.rfind(',')) + "}",
       english},
      {"optional keys given",
       R"({"language":"de","theme":"light","accent":"corvane","blockRemoteImages":true,)"
       R"("syncIntervalSecs":20,"minimizeToTray":true,"desktopNotifications":true,)"
       R"("offlineMode":false,"autoLockMinutes":4294967295,"autoCheckUpdates":false,)"
       R"("uiPrefsJson":"{\"pane\":2}"})",
       prefs},
      {"uiPrefsJson null is absent", "{" + required + R"(,"uiPrefsJson":null})", english},
      {"white space around the object", " \n{" + required + "}\t ", english},
      {"missing theme gives the whole defaults",
       R"({"language":"en","accent":"x","blockRemoteImages":true,"syncIntervalSecs":1,)"
       R"("minimizeToTray":false,"desktopNotifications":true,"offlineMode":true})",
       defaults},
      {"duplicate key", "{" + required + R"(,"theme":"blue"})", defaults},
      {"language as a number", R"({"language":7)" + required.substr(required.find(',')) + "}",
       defaults},
      {"boolean as a string", "{" + required + R"(,"autoCheckUpdates":"yes"})", defaults},
      {"negative autoLockMinutes", "{" + required + R"(,"autoLockMinutes":-1})", defaults},
      {"autoLockMinutes beyond 32 bits", "{" + required + R"(,"autoLockMinutes":4294967296})",
       defaults},
      {"fraction in syncIntervalSecs",
       R"({"language":"en","theme":"dark","accent":"corvane","blockRemoteImages":true,)"
       R"("syncIntervalSecs":300.5,"minimizeToTray":false,"desktopNotifications":true,)"
       R"("offlineMode":false})",
       defaults},
      {"null for a required key", "{" + required + R"(,"offlineMode":null})", defaults},
      {"trailing text", "{" + required + "} x", defaults},
      {"not JSON", "language=en", defaults},
      {"an array", "[]", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = open_store(dir);
    // Writes the raw text under the settings key, without the settings writer, so that malformed
    // documents can get into the store at all.
    ASSERT_TRUE(storage::put_setting(*db, storage::kAppSettingsKey, c.stored).ok());
    auto got = storage::load_app_settings(*db);
    // A damaged document is not an error for the loader: the result is ok and carries the
    // defaults.
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Comparing the written text covers all the stored keys at once and shows the differing one on
    // failure.
    EXPECT_EQ(storage::app_settings_to_text(*got), storage::app_settings_to_text(c.want));
    // A damaged document is left as it was.
    EXPECT_EQ(storage::get_setting(*db, storage::kAppSettingsKey)->value_or(""), c.stored);
  }
}

// Unlike the loader above, which falls back to defaults, this reader returns an error. The whole
// text is compared, so an offending value such as 42 or -5 turning up in it would fail the test.
TEST(ReadAppSettings, ArgumentReaderNamesTheKeyNotTheValue) {
  struct Case {
    const char* name;
    const char* json;
    const char* want_error;
  };
  // The first case lacks several required keys, and the error names theme, the first of them in
  // document order.
  const std::vector<Case> cases = {
      {"missing", R"({"language":"de"})", "missing field `theme`"},
      {"number for text",
       R"({"language":42,"theme":"light","accent":"c","blockRemoteImages":true,)"
       R"("syncIntervalSecs":20,"minimizeToTray":true,"desktopNotifications":true,"offlineMode":false})",
       "invalid type for `language`: expected a string"},
      {"negative minutes",
       R"({"language":"de","theme":"light","accent":"c","blockRemoteImages":true,)"
       R"("syncIntervalSecs":20,"minimizeToTray":true,"desktopNotifications":true,)"
       R"("offlineMode":false,"autoLockMinutes":-5})",
       "invalid type for `autoLockMinutes`: expected a non-negative integer in range"},
      {"not an object", "\"de\"", "invalid type: expected a settings object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parse call throws on invalid JSON, so each case has to be well-formed and wrong only in
    // its shape or types.
    auto got = storage::app_settings_from_json(nlohmann::json::parse(c.json));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.want_error);
    EXPECT_EQ(got.error().kind(), ErrorKind::kMalformed);
  }
}

TEST(SaveSettings, RoundTripsUpdatesCopiesAndEmitsOnce) {
  TempDir dir;
  auto db = open_store(dir);
  // The cached language is not tied to a store, so a value left by an earlier test would otherwise
  // carry over into this one.
  storage::reset_ui_language_cache_for_testing();
  storage::AppSettings s = storage::default_app_settings();
  s.language = "en";
  s.sync_interval_secs = 0;  // stored as given; the scheduler bounds it
  s.auto_lock_minutes = 0;
  s.minimize_to_tray = false;
  s.offline_mode = true;
  // The quotes must come back escaped inside the outer document, while the non-ASCII letter stays
  // as plain UTF-8.
  s.ui_prefs_json = "{\"a\":\"ü\"}";
  Recorder rec;
  auto saved = save_settings_command(*db, s, rec.hooks());
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  EXPECT_TRUE(saved->is_null());

  const std::string want_text =
      R"({"language":"en","theme":"light","accent":"corvane","blockRemoteImages":true,)"
      R"("syncIntervalSecs":0,"minimizeToTray":false,"desktopNotifications":true,)"
      R"("offlineMode":true,"autoLockMinutes":0,"autoCheckUpdates":true,)"
      R"("uiPrefsJson":"{\"a\":\"ü\"}"})";
  EXPECT_EQ(storage::get_setting(*db, storage::kAppSettingsKey)->value_or(""), want_text);
  auto got = get_settings_command(*db);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->dump(), want_text);

  // Fatal on a mismatch, because the next lines index the first event.
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].event, "settings:updated");
  EXPECT_EQ(rec.events[0].payload, want_text);
  EXPECT_EQ(rec.tray_refreshes, 1);
  // The store object keeps live copies of some settings beside the saved document; a save has to
  // update these as well as the table.
  EXPECT_FALSE(db->minimize_to_tray.load());
  EXPECT_EQ(db->auto_lock_minutes.load(), 0u);
  EXPECT_TRUE(db->offline_mode.load());
  // Saving "en" leaves 2 in the cache; the failure test below expects 0 after a reset with no
  // successful save.
  EXPECT_EQ(storage::ui_language_cache(), 2);
  EXPECT_FALSE(storage::is_german_ui(*db));
}

TEST(SaveSettings, FailureStoresNothingAndTellsNobody) {
  struct Case {
    const char* name;
    bool locked;
    const char* want_error;
  };
  const std::vector<Case> cases = {
      {"store locked", true, "Datenbank ist gesperrt. Bitte mit Master-Passwort entsperren."},
      {"database error", false, "no such table: kv_settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::shared_ptr<DbState> db;
    if (c.locked) {
      db = DbState::create_locked(DbPaths::in(dir.path()));
    } else {
      db = open_store(dir);
      // Dropping the table makes the write itself fail on an open store, whereas the locked case
      // has no usable connection to begin with.
      ASSERT_TRUE(db->with_connection([](storage::Connection& conn) {
                      return conn.exec("DROP TABLE kv_settings");
                    }).ok());
    }
    // Starting values opposite to those being saved (true against false, 15 against 1), so a copy
    // updated before the write succeeded would be noticed.
    db->minimize_to_tray.store(true);
    db->auto_lock_minutes.store(15);
    storage::reset_ui_language_cache_for_testing();
    storage::AppSettings s = storage::default_app_settings();
    s.language = "en";
    s.minimize_to_tray = false;
    s.auto_lock_minutes = 1;
    Recorder rec;
    auto saved = save_settings_command(*db, s, rec.hooks());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().text(), c.want_error);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(rec.tray_refreshes, 0);
    EXPECT_TRUE(db->minimize_to_tray.load());
    EXPECT_EQ(db->auto_lock_minutes.load(), 15u);
    // Still the reset value; had the failed save touched the cache, "en" would have left 2 here.
    EXPECT_EQ(storage::ui_language_cache(), 0);
  }
}

}  // namespace
}  // namespace corvane::app
