// Message row updates shared by several mail commands, and the persisted snooze list.
//
// All routines block and take the slot mutex themselves (never call one while holding it).
// Failures: the locked-store text or the database error's text. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "runtime/clock.h"
#include "storage/db_state.h"

namespace corvane::mail {

// Both updates run in one transaction: either both flags change or neither.
Status set_message_flag(storage::DbState& db, const std::string& message_id,
                        std::optional<bool> read, std::optional<bool> flagged);

// Moves a message; an unknown folder fails with the foreign-key error, an unknown message
// changes nothing.
Status set_message_folder(storage::DbState& db, const std::string& message_id,
                          const std::string& folder_id);

struct SnoozedEntry {
  std::string message_id;
  std::string until_utc;  // as the frontend sent it
  std::string original_folder_id;
  friend bool operator==(const SnoozedEntry&, const SnoozedEntry&) = default;
};

inline constexpr const char* kSnoozeListKey = "snoozed_messages_v1";

// Held from reading the snooze list to writing it back, by the release below and by every
// command that edits the list, so that no change is lost. Take it before any slot access.
// One per store, kept with it.
std::shared_ptr<std::mutex> snooze_list_mutex(storage::DbState& db);

// Entries read from a stored list: objects {messageId, untilUtc, originalFolderId} (any order,
// extra members ignored) or arrays of three strings. A malformed entry is skipped and
// logged; a text that is not a JSON array reads as an empty list.
std::vector<SnoozedEntry> parse_snooze_list(std::string_view text);
// The compact written form.
std::string snooze_list_to_json(const std::vector<SnoozedEntry>& entries);

// REQUIRES: snooze_list_mutex(db) held by the caller when it goes on to write the list.
Result<std::vector<SnoozedEntry>> load_snoozed_entries(storage::DbState& db);
Status store_snoozed_entries(storage::DbState& db, const std::vector<SnoozedEntry>& entries);

// Whether an entry is due at `now_utc`: instants compared when both texts are RFC 3339 (any
// offset); otherwise the texts are compared byte for byte (not greater than now is due).
bool snooze_is_due(std::string_view until_utc, std::string_view now_utc);

// Moves every due message back to its original folder and marks it unread, then writes the
// remaining entries. Returns the number released. Takes snooze_list_mutex(db) itself.
// "Now" is the clock's wall time, or the given RFC 3339 text.
Result<int64_t> release_due_snoozes(storage::DbState& db, const runtime::Clock& clock);
Result<int64_t> release_due_snoozes(storage::DbState& db, std::string_view now_utc);
// The same, with the ids of the messages released (their unread state is for the server
// too).
Result<std::vector<std::string>> release_due_snoozed_messages(storage::DbState& db,
                                                              const runtime::Clock& clock);
Result<std::vector<std::string>> release_due_snoozed_messages(storage::DbState& db,
                                                              std::string_view now_utc);

}  // namespace corvane::mail
