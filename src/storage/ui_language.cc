/*
 * Decides between German and English from a language code, the stored settings or the locale
 * variables. Lookups try one process-wide atomic byte first and fall back to the other sources
 * while it is unset. An answer taken from the environment is not cached, so the setting can still
 * replace it later.
 */
#include "storage/ui_language.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/ascii.h"
#include "core/unicode.h"
#include "storage/settings.h"

namespace corvane::storage {
namespace {

constexpr std::uint8_t kUnset = 0;
constexpr std::uint8_t kGerman = 1;
constexpr std::uint8_t kEnglish = 2;

// Relaxed order is enough: the byte is the whole message, and no other data is published through
// it.
std::atomic<std::uint8_t> g_ui_language{kUnset};

// Trims Unicode White_Space; nullopt when the text is not valid UTF-8.
std::optional<std::string_view> trim_white_space(std::string_view s) {
  if (!unicode::is_valid_utf8(s)) return std::nullopt;
  return unicode::trim_whitespace(s);
}

// Expects a trimmed, lower-cased code.
bool is_german_code(std::string_view lower) {
  // The separator keeps longer words out: "de_at.utf-8" matches, "den" does not.
  return lower == "de" || lower.starts_with("de-") || lower.starts_with("de_");
}

}  // namespace

bool language_code_is_german(std::string_view code) {
  auto trimmed = trim_white_space(code);
  return trimmed && is_german_code(ascii::lower(*trimmed));
}

void cache_ui_language(std::string_view code) {
  g_ui_language.store(language_code_is_german(code) ? kGerman : kEnglish,
                      std::memory_order_relaxed);
}

bool env_locale_is_german() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) continue;
    auto trimmed = trim_white_space(raw);
    if (!trimmed || trimmed->empty()) continue;
    std::string value = ascii::lower(*trimmed);
    if (value == "c" || value == "posix") continue;
    // The first usable value decides even when it is not German: LC_ALL=en_US with LANG=de_DE
    // gives English.
    return is_german_code(value);
  }
  return false;
}

bool is_german_ui(DbState& db) {
  switch (g_ui_language.load(std::memory_order_relaxed)) {
    case kGerman:
      return true;
    case kEnglish:
      return false;
    default:
      break;
  }
  if (db.locked.load(std::memory_order_relaxed)) return env_locale_is_german();
  auto settings = load_app_settings(db);
  // A failed read leaves the cache unset, so the next call tries the settings again.
  if (!settings.ok()) return env_locale_is_german();
  cache_ui_language(settings->language);
  // Worked out from the settings just read, so a concurrent change of the cache cannot alter this
  // answer.
  return language_code_is_german(settings->language);
}

bool app_ui_is_german(DbState* db) {
  if (db != nullptr) return is_german_ui(*db);
  switch (g_ui_language.load(std::memory_order_relaxed)) {
    case kGerman:
      return true;
    case kEnglish:
      return false;
    default:
      // Without a DbState there are no settings to load, and the cache stays unset for a later
      // call.
      return env_locale_is_german();
  }
}

std::uint8_t ui_language_cache() { return g_ui_language.load(std::memory_order_relaxed); }

void reset_ui_language_cache_for_testing() {
  g_ui_language.store(kUnset, std::memory_order_relaxed);
}

}  // namespace corvane::storage
