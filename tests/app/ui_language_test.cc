// The UI language: the stored setting once it can be read, the environment before that.
#include "storage/ui_language.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/database.h"
#include "storage/schema.h"
#include "storage/settings.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using corvane::testing::TempDir;
using storage::DbPaths;
using storage::DbState;

// The order matters twice: LocaleEnv pairs these names by index with its arguments, and the cases
// below expect the same order of precedence, LC_ALL first and LANG last.
constexpr const char* kLocaleVars[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// Sets the three locale variables for one case and restores them afterwards.
class LocaleEnv {
 public:
  // nullopt removes a variable, while an empty string sets it to nothing. The cases need both,
  // since "not set" and "set but empty" are different inputs to the lookup.
  LocaleEnv(std::optional<std::string> lc_all, std::optional<std::string> lc_messages,
            std::optional<std::string> lang) {
    const std::optional<std::string> values[] = {lc_all, lc_messages, lang};
    for (int i = 0; i < 3; ++i) {
      const char* old = std::getenv(kLocaleVars[i]);
      // Copied into a string at once, because the pointer from getenv may no longer be valid after
      // the setenv that follows.
      saved_[i] = old ? std::optional<std::string>(old) : std::nullopt;
      set(kLocaleVars[i], values[i]);
    }
  }
  // Variables that did not exist before are removed again rather than left empty. As a destructor
  // it also runs when a case leaves its scope early.
  ~LocaleEnv() {
    for (int i = 0; i < 3; ++i) set(kLocaleVars[i], saved_[i]);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> saved_[3];
};

// What the settings read can meet: a locked store, an open one with nothing saved, an open one
// with a saved language, and one flagged as unlocked whose connection is gone.
enum class Store { kLocked, kNoSettings, kLanguage, kUnreadable };

// Builds the store in the given directory, which must outlive it. The language is used only for
// kLanguage; the other kinds ignore it.
std::shared_ptr<DbState> make_store(const TempDir& dir, Store store, const std::string& language) {
  DbPaths paths = DbPaths::in(dir.path());
  if (store == Store::kLocked) return DbState::create_locked(paths);
  auto conn = storage::open_plain_database(paths.plain_db_path);
  EXPECT_TRUE(conn.ok());
  EXPECT_TRUE(storage::migrate_schema(*conn).ok());
  auto db = DbState::create_plain(paths, std::move(conn).value(), 0);
  if (store == Store::kLanguage) {
    storage::AppSettings s = storage::default_app_settings();
    s.language = language;
    EXPECT_TRUE(storage::put_setting(*db, storage::kAppSettingsKey, storage::app_settings_to_text(s)).ok());
  }
  if (store == Store::kUnreadable) {
    // Unlocked flag but no connection: the settings read fails.
    db->with_slot([](storage::DbSlot& slot) { slot.connection.reset(); });
  }
  return db;
}

using Env = std::optional<std::string>;
const Env kUnset = std::nullopt;

TEST(UiLanguage, SettingAndEnvironmentDecideTheLanguage) {
  struct Case {
    const char* name;
    Store store;
    std::string language;
    Env lc_all, lc_messages, lang;
    bool want_german;
    // 0 means nothing cached, 1 German and 2 not German. Only an answer that came from readable
    // settings is cached; one from the environment leaves 0, so the setting can still decide
    // later.
    std::uint8_t want_cache;  // after the calls
  };
  // A language counts as German if it is "de" alone or followed by "-" or "_", after trimming and
  // without regard to case. So "de_DE.UTF-8" matches, but "deutsch" and "de.UTF-8" do not. With
  // "C", "POSIX" and "de_DE.UTF-8" the first two variables are skipped and LANG decides, whereas
  // "d" in LC_ALL is a real answer and ends the search with not German.
  const std::vector<Case> cases = {
      // The setting decides once it can be read; the environment is not looked at.
      {"DE with blanks", Store::kLanguage, "  DE ", kUnset, kUnset, "en_US.UTF-8", true, 1},
      {"de-AT", Store::kLanguage, "de-AT", kUnset, kUnset, kUnset, true, 1},
      {"de_CH", Store::kLanguage, "de_CH", kUnset, kUnset, kUnset, true, 1},
      {"deutsch", Store::kLanguage, "deutsch", kUnset, kUnset, "de_DE.UTF-8", false, 2},
      {"en over a German environment", Store::kLanguage, "en", "de_DE.UTF-8", kUnset, kUnset,
       false, 2},
      {"empty language", Store::kLanguage, "", kUnset, kUnset, "de_DE.UTF-8", false, 2},
      {"blank language", Store::kLanguage, " \t\u3000", kUnset, kUnset, "de", false, 2},
      {"no stored settings: default de", Store::kNoSettings, "", kUnset, kUnset, "en_US", true, 1},
      // Locked, or the settings unreadable: the environment answers, the cache stays unset.
      {"LANG de_DE.UTF-8", Store::kLocked, "", kUnset, kUnset, "de_DE.UTF-8", true, 0},
      {"LANG de.UTF-8", Store::kLocked, "", kUnset, kUnset, "de.UTF-8", false, 0},
      {"LANG de", Store::kLocked, "", kUnset, kUnset, "de", true, 0},
      {"LANG DE-at upper case", Store::kLocked, "", kUnset, kUnset, " DE-at ", true, 0},
      {"C and POSIX skipped", Store::kLocked, "", "C", "POSIX", "de_DE.UTF-8", true, 0},
      {"LC_ALL before LANG", Store::kLocked, "", "en_US.UTF-8", kUnset, "de_DE.UTF-8", false, 0},
      {"LC_MESSAGES before LANG", Store::kLocked, "", kUnset, "de_AT", "en_GB", true, 0},
      {"single letter decides at once", Store::kLocked, "", "d", kUnset, "de", false, 0},
      {"blank and empty skipped", Store::kLocked, "", "  ", "", "de_CH", true, 0},
      {"invalid UTF-8 skipped", Store::kLocked, "", "\xff\xfe", kUnset, "de", true, 0},
      {"nothing set", Store::kLocked, "", kUnset, kUnset, kUnset, false, 0},
      {"settings unreadable", Store::kUnreadable, "", kUnset, kUnset, "de_DE", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto db = make_store(dir, c.store, c.language);
    LocaleEnv env(c.lc_all, c.lc_messages, c.lang);
    // The cache is shared by the whole process, so without this the language of the previous case
    // would answer.
    storage::reset_ui_language_cache_for_testing();
    EXPECT_EQ(storage::is_german_ui(*db), c.want_german) << "first call";
    EXPECT_EQ(storage::ui_language_cache(), c.want_cache);
    // With a cached language this call is answered from the cache; with the cache at 0 it has to
    // work out the same answer from the environment again.
    EXPECT_EQ(storage::is_german_ui(*db), c.want_german) << "later call";
    EXPECT_EQ(storage::app_ui_is_german(db.get()), c.want_german);
    EXPECT_EQ(storage::ui_language_cache(), c.want_cache);
  }
  // Leaves no cached language behind for other tests in the same process.
  storage::reset_ui_language_cache_for_testing();
}

TEST(UiLanguage, CacheOutlivesTheStoreAndAnswersBeforeSetup) {
  TempDir dir;
  LocaleEnv env(kUnset, kUnset, "de_DE.UTF-8");
  storage::reset_ui_language_cache_for_testing();
  // Before the application state exists: the environment, cache untouched.
  EXPECT_TRUE(storage::app_ui_is_german(nullptr));
  EXPECT_EQ(storage::ui_language_cache(), 0);

  auto db = make_store(dir, Store::kLanguage, "en");
  // This call is what fills the cache, with 2 for "en". It has to come before the connection is
  // dropped, or the German environment would answer below.
  EXPECT_FALSE(storage::is_german_ui(*db));
  // Locking leaves the cache as it was: still English despite the German environment.
  db->with_slot([](storage::DbSlot& slot) { slot.connection.reset(); });
  db->locked.store(true);
  EXPECT_FALSE(storage::is_german_ui(*db));
  EXPECT_FALSE(storage::app_ui_is_german(nullptr));
  // Only a new cache_ui_language changes it.
  storage::cache_ui_language("de-DE");
  // "de-DE" now wins over the "en" still stored, since a filled cache is asked before the store.
  EXPECT_TRUE(storage::is_german_ui(*db));
  storage::reset_ui_language_cache_for_testing();
}

}  // namespace
}  // namespace corvane::app
