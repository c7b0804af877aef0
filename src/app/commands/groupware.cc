/*
 * Connects the calendar, contact, task and note commands to the groupware code: arguments are read
 * from JSON, one groupware function does the work, and its result goes back as JSON. The check
 * functions use the same parsers as the save bodies, so a record is judged by the same rules in
 * both places. Saved events and contacts also carry the outcome of the server write, while tasks
 * and notes return the bare record. File dialogs answer null when the user cancels. No state is
 * kept here between calls; the store, vault and sessions come from the command context.
 */
#include "app/commands/groupware.h"

#include "app/commands/args.h"
#include "app/window_policy.h"
#include "runtime/executor.h"
#include "storage/ui_language.h"
#include "groupware/calendar_events.h"
#include "groupware/contact_photos.h"
#include "groupware/contacts.h"
#include "groupware/event_changes.h"
#include "groupware/file_exchange.h"
#include "groupware/notes.h"
#include "groupware/occurrences.h"
#include "groupware/tasks.h"

namespace corvane::app {

using ojson = nlohmann::ordered_json;

namespace {

// Bundles the application's handles in the order GroupwareServices declares its members, so a
// change of that order must be followed here. The fourth one stays null for calls from this code.
groupware::GroupwareServices services(AppState& state) {
  return {state.db, state.vault, state.sessions, nullptr};
}

// Keeps a cancelled dialog apart from an export without records: no value gives null, while a
// count of 0 gives the number 0.
ojson count_or_null(const std::optional<std::size_t>& count) {
  return count ? ojson(*count) : ojson(nullptr);
}

}  // namespace

// With a span (from and to), the events that occur in it, each with its occurrences
// there; without one, every event as stored.
Result<ojson> list_events_body(CommandContext& ctx) {
  const std::optional<std::string> from = opt_text_arg(ctx.args, "from");
  const std::optional<std::string> to = opt_text_arg(ctx.args, "to");
  // Only a call with neither bound takes this way. With one bound given, the other is passed on as
  // an empty text, so a lone "from" still asks for a span.
  if (!from && !to) return groupware::list_events(ctx.state.db);
  return groupware::list_events_between(ctx.state.db, from.value_or(""), to.value_or(""));
}

// Parses the record and throws the result away; only the error matters. The save body parses the
// argument again, because nothing is handed over from the check.
Status check_event_arg(const nlohmann::json& value) {
  CV_RETURN_IF_ERROR(groupware::calendar_event_from_json(value));
  return ok_status();
}

Status check_contact_arg(const nlohmann::json& value) {
  CV_RETURN_IF_ERROR(groupware::contact_from_json(value));
  return ok_status();
}

namespace {

// The saved record with whether the calendar or address book server has it yet.
ojson with_outcome(ojson record, const groupware::RemoteOutcome& outcome) {
  // Both keys are set on each record, so the frontend can read them without testing for their
  // presence. A write without an error has null in "syncError".
  record["syncPending"] = outcome.pending;
  record["syncError"] = outcome.error ? ojson(*outcome.error) : ojson(nullptr);
  return record;
}

}  // namespace

Result<ojson> save_event_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(groupware::CalendarEvent event,
                      groupware::calendar_event_from_json(ctx.args.at("event")));
  // Filled by the save call. If the save itself fails, the body returns that error and the outcome
  // is never read; a server problem noted in the outcome travels inside a successful answer.
  groupware::RemoteOutcome outcome;
  CV_ASSIGN_OR_RETURN(groupware::CalendarEvent saved,
                      groupware::save_event(services(ctx.state), std::move(event), &outcome));
  // The answer is built from the returned record, not from the parsed one, which was moved into
  // the save and must not be used afterwards.
  return with_outcome(groupware::calendar_event_to_json(saved), outcome);
}

Result<ojson> delete_event_body(CommandContext& ctx) {
  CV_RETURN_IF_ERROR(groupware::delete_event(services(ctx.state), arg_text(ctx.args, "id")));
  return ojson(nullptr);
}

// Follows the same steps as save_event_body, including the two sync keys in the answer.
Result<ojson> save_contact_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(groupware::Contact contact,
                      groupware::contact_from_json(ctx.args.at("contact")));
  groupware::RemoteOutcome outcome;
  CV_ASSIGN_OR_RETURN(groupware::Contact saved,
                      groupware::save_contact(services(ctx.state), std::move(contact), &outcome));
  return with_outcome(groupware::contact_to_json(saved), outcome);
}

Result<ojson> delete_contact_body(CommandContext& ctx) {
  CV_RETURN_IF_ERROR(groupware::delete_contact(services(ctx.state), arg_text(ctx.args, "id")));
  return ojson(nullptr);
}

// The last argument says whether photos are included. It depends on the label of the calling
// window, not on an argument, so the frontend cannot ask for photos from a compose window here.
Result<ojson> list_contacts_body(CommandContext& ctx) {
  return groupware::list_contacts(ctx.state.db, opt_text_arg(ctx.args, "query"),
                                  !is_compose_label(ctx.label));
}

Result<ojson> list_contacts_light_body(CommandContext& ctx) {
  return groupware::list_contacts(ctx.state.db, opt_text_arg(ctx.args, "query"), false);
}

Result<ojson> pick_contact_photo_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  CV_ASSIGN_OR_RETURN(std::optional<std::string> url,
                      groupware::pick_contact_photo(ctx.app, german, is_compose_label(ctx.label)));
  // No value means that no picture was chosen, which is an ordinary answer; a failure has already
  // left through the macro above.
  return url ? ojson(*url) : ojson(nullptr);
}

Result<ojson> list_contact_photo_map_body(CommandContext& ctx) {
  // The job captures the shared pointer by value, so it holds its own share of the store instead
  // of relying on the command context.
  std::shared_ptr<storage::DbState> db = ctx.state.db;
  return runtime::run_blocking([db] { return groupware::list_contact_photo_map(*db); });
}

// The clock is the one the sessions use, so the import takes its time from the same source as the
// rest of the application. The contact import below needs no clock.
Result<ojson> pick_and_import_ics_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  CV_ASSIGN_OR_RETURN(std::optional<groupware::ImportOutcome> outcome,
                      groupware::pick_and_import_ics(ctx.app, *ctx.state.db, german,
                                                     arg_text(ctx.args, "accountId"),
                                                     ctx.state.sessions->clock()));
  return outcome ? groupware::import_answer(*outcome, german) : ojson(nullptr);
}

Result<ojson> pick_and_export_ics_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(std::optional<std::size_t> n,
                      groupware::pick_and_export_ics(ctx.app, *ctx.state.db,
                                                     storage::is_german_ui(*ctx.state.db),
                                                     ctx.state.sessions->clock()));
  // The optional is turned to JSON only after errors have left, so null here means cancelled and
  // nothing else.
  return count_or_null(n);
}

Result<ojson> pick_and_import_vcf_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  CV_ASSIGN_OR_RETURN(std::optional<groupware::ImportOutcome> outcome,
                      groupware::pick_and_import_vcf(ctx.app, *ctx.state.db, german,
                                                     arg_text(ctx.args, "accountId")));
  // import_answer gets the language chosen before the dialog opened, so the dialog and the answer
  // agree even if the setting changes in between.
  return outcome ? groupware::import_answer(*outcome, german) : ojson(nullptr);
}

Result<ojson> pick_and_export_vcf_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(std::optional<std::size_t> n,
                      groupware::pick_and_export_vcf(ctx.app, *ctx.state.db,
                                                     storage::is_german_ui(*ctx.state.db)));
  return count_or_null(n);
}

// Applies the parser of save_task_body and keeps only its error, as the event check does.
Status check_task_arg(const nlohmann::json& value) {
  CV_RETURN_IF_ERROR(groupware::task_from_json(value));
  return ok_status();
}

Status check_note_arg(const nlohmann::json& value) {
  CV_RETURN_IF_ERROR(groupware::note_from_json(value));
  return ok_status();
}

// Takes the whole service bundle, unlike list_events_body, which passes just the store.
Result<ojson> list_tasks_body(CommandContext& ctx) {
  return groupware::list_tasks(services(ctx.state));
}

// save_task reports no separate server outcome, so this answer has no "syncPending" or "syncError"
// and code that reads those keys must not expect them for tasks.
Result<ojson> save_task_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(groupware::TaskItem task, groupware::task_from_json(ctx.args.at("task")));
  CV_ASSIGN_OR_RETURN(groupware::TaskItem saved,
                      groupware::save_task(services(ctx.state), std::move(task)));
  return groupware::task_to_json(saved);
}

Result<ojson> delete_task_body(CommandContext& ctx) {
  CV_RETURN_IF_ERROR(groupware::delete_task(services(ctx.state), arg_text(ctx.args, "id")));
  return ojson(nullptr);
}

Result<ojson> list_notes_body(CommandContext& ctx) {
  // An absent "query" is passed on as no value rather than as an empty text, which leaves the
  // choice of what to list to list_notes.
  return groupware::list_notes(services(ctx.state), opt_text_arg(ctx.args, "query"));
}

Result<ojson> save_note_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(groupware::NoteItem note, groupware::note_from_json(ctx.args.at("note")));
  CV_ASSIGN_OR_RETURN(groupware::NoteItem saved,
                      groupware::save_note(services(ctx.state), std::move(note)));
  // Converts the note that save_note returned, so values set during the save reach the frontend.
  return groupware::note_to_json(saved);
}

Result<ojson> delete_note_body(CommandContext& ctx) {
  CV_RETURN_IF_ERROR(groupware::delete_note(services(ctx.state), arg_text(ctx.args, "id")));
  return ojson(nullptr);
}

}  // namespace corvane::app
