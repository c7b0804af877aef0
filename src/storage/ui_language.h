// Which of the two UI languages (German, English) the backend's user-facing texts use.
//
// The answer follows the `language` setting once it was read and the process environment
// (LC_ALL, LC_MESSAGES, LANG) before that or while the store is locked. It is held in one
// process-wide atomic byte, so after the first settings read a call is one relaxed load.
// Thread-safe; no call ever fails.
#pragma once

#include <cstdint>
#include <string_view>

#include "storage/db_state.h"

namespace corvane::storage {

// The language rule: after trimming Unicode white space, ASCII case-insensitively, exactly
// "de", or at least three characters beginning with "de-" or "de_".
bool language_code_is_german(std::string_view code);

// Sets the cache from a language code (an empty or blank code means English).
void cache_ui_language(std::string_view code);

// German for messages? Reads the settings (taking the slot mutex) only while the cache is
// unset and the store unlocked. REQUIRES: the caller holds neither the slot mutex nor the
// window-context map lock.
bool is_german_ui(DbState& db);

// The same for code that holds only the application: `db` is the DbState of the managed
// application state, or null before setup handed that state over (then the cache, or the
// environment while the cache is unset).
bool app_ui_is_german(DbState* db);

// The language of the process environment: the first of LC_ALL, LC_MESSAGES, LANG that is
// set, valid UTF-8, not blank and not "C"/"POSIX" decides; English when none does.
bool env_locale_is_german();

// The cache byte: 0 not yet set, 1 German, 2 English.
std::uint8_t ui_language_cache();

// Tests only: the process starts with the cache unset, and nothing else ever unsets it.
void reset_ui_language_cache_for_testing();

}  // namespace corvane::storage
