// The bodies our server takes for events, contacts, tasks and notes, the writes that
// send them (POST for a new item, PUT to its href otherwise; the server's name of the
// item comes back), and the two directions between an event's recurrence rule text and
// the server's recurrence object.
//
// Body builders and the rule conversions are pure; the upserts make one request each
// (see upsert_server_item) and belong on a command or sync task. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "groupware/notes.h"
#include "groupware/remote_stores.h"
#include "groupware/tasks.h"

namespace corvane::groupware {

// {"byDay", "count", "freq", "interval", "until"} from a rule text ("RRULE:" prefixes
// stripped, names case-insensitive, later parts win); nothing without FREQ.
std::optional<nlohmann::json> rrule_to_recurrence(std::string_view rrule);
// The rule text (no "RRULE:" prefix) of the server's recurrence value: a string is
// passed on trimmed, an object needs a non-blank "freq"; nothing otherwise.
std::optional<std::string> recurrence_to_rrule(const nlohmann::json& recurrence);

nlohmann::json server_event_body(const CalendarEvent& event);
nlohmann::json server_contact_body(const Contact& contact);
nlohmann::json server_note_body(const NoteItem& note);

// One write each; the server's name of the item, nothing when the answer names none, or
// the request's failure text.
[[nodiscard]] Result<std::optional<std::string>> upsert_server_calendar_event(
    const GroupwareServices& services, const ServerAccount& account, const CalendarEvent& event);
[[nodiscard]] Result<std::optional<std::string>> upsert_server_contact(
    const GroupwareServices& services, const ServerAccount& account, const Contact& contact);
[[nodiscard]] Result<std::optional<std::string>> upsert_server_task(
    const GroupwareServices& services, const ServerAccount& account, const TaskItem& task);
[[nodiscard]] Result<std::optional<std::string>> upsert_server_note(
    const GroupwareServices& services, const ServerAccount& account, const NoteItem& note);

}  // namespace corvane::groupware
