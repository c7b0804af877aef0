// The groupware commands: calendar events, contacts, tasks and notes of every account.
// Each body reads its checked arguments, calls the groupware code (src/groupware/) and
// returns its JSON; none emits an event (the frontend refreshes from the results).
//
// Each runs on its command's own task after the table's guards; the database work runs on
// the blocking pool. Failures are the texts the user reads.
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// Every event of every account, by start time.
Result<nlohmann::ordered_json> list_events_body(CommandContext& ctx);
// Checks the "event" / "contact" record argument before the guards run.
Status check_event_arg(const nlohmann::json& value);
Status check_contact_arg(const nlohmann::json& value);
// groupware::save_event / save_contact (remote store first, best effort, then the row);
// each returns the record as saved.
Result<nlohmann::ordered_json> save_event_body(CommandContext& ctx);
Result<nlohmann::ordered_json> save_contact_body(CommandContext& ctx);
// groupware::delete_event / delete_contact; each returns null.
Result<nlohmann::ordered_json> delete_event_body(CommandContext& ctx);
Result<nlohmann::ordered_json> delete_contact_body(CommandContext& ctx);

// Contacts matching the optional "query"; a compose window gets them without photos.
Result<nlohmann::ordered_json> list_contacts_body(CommandContext& ctx);
// The same, without photos for every window.
Result<nlohmann::ordered_json> list_contacts_light_body(CommandContext& ctx);

// An image file chosen in a dialog, as a data URL (null when cancelled); the dialog asks
// for an image to insert when called from a compose window, else for a contact photo.
Result<nlohmann::ordered_json> pick_contact_photo_body(CommandContext& ctx);
// The map from contact address to photo.
Result<nlohmann::ordered_json> list_contact_photo_map_body(CommandContext& ctx);

// The file import and export: the number of records read or written, null when the
// dialog was cancelled. The imports read into the account "accountId".
Result<nlohmann::ordered_json> pick_and_import_ics_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pick_and_export_ics_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pick_and_import_vcf_body(CommandContext& ctx);
Result<nlohmann::ordered_json> pick_and_export_vcf_body(CommandContext& ctx);

// Checks a record argument ("task", "note") before the guards run: missing keys, null
// where no null is allowed, wrong JSON types.
Status check_task_arg(const nlohmann::json& value);
Status check_note_arg(const nlohmann::json& value);

// Every task of every account, open ones first.
Result<nlohmann::ordered_json> list_tasks_body(CommandContext& ctx);
// groupware::save_task; returns the task as saved.
Result<nlohmann::ordered_json> save_task_body(CommandContext& ctx);
// groupware::delete_task; returns null.
Result<nlohmann::ordered_json> delete_task_body(CommandContext& ctx);

// Notes matching the optional "query", latest change first.
Result<nlohmann::ordered_json> list_notes_body(CommandContext& ctx);
// groupware::save_note; returns the note as saved.
Result<nlohmann::ordered_json> save_note_body(CommandContext& ctx);
// groupware::delete_note; returns null.
Result<nlohmann::ordered_json> delete_note_body(CommandContext& ctx);

}  // namespace corvane::app
