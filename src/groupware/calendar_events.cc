/*
 * Moves calendar events between three forms: the CalendarEvent struct, JSON and rows of
 * calendar_events. Reading goes from a query through calendar_event_from_row to the struct, and
 * list_events carries it on to JSON. Writing goes through upsert_event_on, whether for one event
 * or a batch, and that function decides which row an event belongs to. The column list, the names,
 * the statement parameters and the index numbers all depend on one shared column order, so a new
 * column has to be added to each of them at the same position.
 */
#include "groupware/calendar_events.h"

#include <memory>

#include "core/json.h"
#include "groupware/record_fields.h"
#include "runtime/executor.h"

namespace corvane::groupware {
namespace {

using detail::bind_optional_text;
using detail::ColumnReader;
using detail::optional_json;
using storage::Connection;
using storage::Statement;

// Entry i names column i of kSelectColumns. There are 23 entries, for the indexes 0 to 22 that
// calendar_event_from_row reads.
constexpr const char* kColumnNames[] = {
    "id",           "account_id",      "remote_href",      "title",     "description",
    "location",     "start_utc",       "end_utc",          "all_day",   "color",
    "calendar_slug", "rrule",          "attendees_json",   "categories_json",
    "reminder_minutes", "show_as",     "organizer",        "url",       "is_private",
    "exdates_json", "overrides_json", "rdates_json", "time_zone"};

// Ends after the table name, so that callers can append their own ORDER BY or WHERE, starting with
// a space.
constexpr const char* kSelectColumns =
    "SELECT id, account_id, remote_href, title, description, location, start_utc, end_utc, "
    "all_day, color, calendar_slug, rrule, attendees_json, categories_json, reminder_minutes, "
    "show_as, organizer, url, is_private, exdates_json, overrides_json, rdates_json, time_zone "
    "FROM calendar_events";

// Parameters count from 1 and columns from 0, so time_zone is ?23 here and index 22 when read. On
// a conflict the row keeps its account_id, and COALESCE keeps the stored remote_href when the new
// event has none. All other fields are overwritten, with NULL too, so a caller must pass the
// complete event and not just its changes.
constexpr const char* kUpsert =
    "INSERT INTO calendar_events (id, account_id, remote_href, title, description, location, "
    "start_utc, end_utc, all_day, color, calendar_slug, rrule, attendees_json, categories_json, "
    "reminder_minutes, show_as, organizer, url, is_private, exdates_json, overrides_json, "
    "rdates_json, time_zone) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
    "?20, ?21, ?22, ?23) "
    "ON CONFLICT(id) DO UPDATE SET "
    "remote_href = COALESCE(excluded.remote_href, calendar_events.remote_href), "
    "title = excluded.title, description = excluded.description, "
    "location = excluded.location, start_utc = excluded.start_utc, "
    "end_utc = excluded.end_utc, all_day = excluded.all_day, color = excluded.color, "
    "calendar_slug = excluded.calendar_slug, rrule = excluded.rrule, "
    "attendees_json = excluded.attendees_json, categories_json = excluded.categories_json, "
    "reminder_minutes = excluded.reminder_minutes, show_as = excluded.show_as, "
    "organizer = excluded.organizer, url = excluded.url, is_private = excluded.is_private, "
    "exdates_json = excluded.exdates_json, overrides_json = excluded.overrides_json, "
    "rdates_json = excluded.rdates_json, time_zone = excluded.time_zone";

// One unreadable row fails the whole list; events read before it are not returned.
Result<std::vector<CalendarEvent>> read_all(Statement& stmt) {
  std::vector<CalendarEvent> out;
  while (true) {
    CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    CV_ASSIGN_OR_RETURN(CalendarEvent event, calendar_event_from_row(stmt));
    out.push_back(std::move(event));
  }
  return out;
}

}  // namespace

// Every key is written for every event. ordered_json keeps the order of these assignments.
nlohmann::ordered_json calendar_event_to_json(const CalendarEvent& e) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = e.id;
  out["accountId"] = e.account_id;
  out["remoteHref"] = optional_json(e.remote_href);
  out["title"] = e.title;
  out["description"] = e.description;
  out["location"] = e.location;
  out["startUtc"] = e.start_utc;
  out["endUtc"] = e.end_utc;
  out["allDay"] = e.all_day;
  out["color"] = e.color;
  out["calendarSlug"] = optional_json(e.calendar_slug);
  out["rrule"] = optional_json(e.rrule);
  out["attendeesJson"] = optional_json(e.attendees_json);
  out["categoriesJson"] = optional_json(e.categories_json);
  // Tests whether a value is present and not whether it is non-zero: a reminder of 0 minutes is
  // written as 0, a missing one as null.
  out["reminderMinutes"] = e.reminder_minutes ? nlohmann::ordered_json(*e.reminder_minutes)
                                              : nlohmann::ordered_json(nullptr);
  out["showAs"] = optional_json(e.show_as);
  out["organizer"] = optional_json(e.organizer);
  out["url"] = optional_json(e.url);
  out["isPrivate"] = e.is_private;
  out["exdatesJson"] = optional_json(e.exdates_json);
  out["overridesJson"] = optional_json(e.overrides_json);
  out["rdatesJson"] = optional_json(e.rdates_json);
  out["timeZone"] = optional_json(e.time_zone);
  return out;
}

// Reads the same keys that calendar_event_to_json writes and stops at the first bad one. Id,
// account, title, start and end are required. The times are taken as text and not checked for
// being dates or for their order.
Result<CalendarEvent> calendar_event_from_json(const nlohmann::json& o) {
  if (!o.is_object()) return json::not_an_object_error();
  CalendarEvent e;
  CV_ASSIGN_OR_RETURN(e.id, json::required_string(o, "id"));
  CV_ASSIGN_OR_RETURN(e.account_id, json::required_string(o, "accountId"));
  CV_ASSIGN_OR_RETURN(e.remote_href, json::optional_string(o, "remoteHref"));
  CV_ASSIGN_OR_RETURN(e.title, json::required_string(o, "title"));
  CV_ASSIGN_OR_RETURN(e.description, detail::text_field_or_empty(o, "description"));
  CV_ASSIGN_OR_RETURN(e.location, detail::text_field_or_empty(o, "location"));
  CV_ASSIGN_OR_RETURN(e.start_utc, json::required_string(o, "startUtc"));
  CV_ASSIGN_OR_RETURN(e.end_utc, json::required_string(o, "endUtc"));
  CV_ASSIGN_OR_RETURN(e.all_day, detail::bool_field_or_false(o, "allDay"));
  CV_ASSIGN_OR_RETURN(e.color, detail::text_field_or_empty(o, "color"));
  CV_ASSIGN_OR_RETURN(e.calendar_slug, json::optional_string(o, "calendarSlug"));
  CV_ASSIGN_OR_RETURN(e.rrule, json::optional_string(o, "rrule"));
  CV_ASSIGN_OR_RETURN(e.attendees_json, json::optional_string(o, "attendeesJson"));
  CV_ASSIGN_OR_RETURN(e.categories_json, json::optional_string(o, "categoriesJson"));
  CV_ASSIGN_OR_RETURN(e.reminder_minutes, json::optional_int<std::int32_t>(o, "reminderMinutes"));
  CV_ASSIGN_OR_RETURN(e.show_as, json::optional_string(o, "showAs"));
  CV_ASSIGN_OR_RETURN(e.organizer, json::optional_string(o, "organizer"));
  CV_ASSIGN_OR_RETURN(e.url, json::optional_string(o, "url"));
  CV_ASSIGN_OR_RETURN(e.is_private, detail::bool_field_or_false(o, "isPrivate"));
  CV_ASSIGN_OR_RETURN(e.exdates_json, json::optional_string(o, "exdatesJson"));
  CV_ASSIGN_OR_RETURN(e.overrides_json, json::optional_string(o, "overridesJson"));
  CV_ASSIGN_OR_RETURN(e.rdates_json, json::optional_string(o, "rdatesJson"));
  CV_ASSIGN_OR_RETURN(e.time_zone, json::optional_string(o, "timeZone"));
  return e;
}

// The statement must stand on a row, after a step that returned true, and must select the columns
// in the order of kSelectColumns, because fields are fetched by number. A field that cannot be
// read ends the conversion with its error, apart from the privacy flag.
Result<CalendarEvent> calendar_event_from_row(const Statement& row) {
  const ColumnReader r(row, kColumnNames);
  CalendarEvent e;
  CV_ASSIGN_OR_RETURN(e.id, r.text(0));
  CV_ASSIGN_OR_RETURN(e.account_id, r.text(1));
  CV_ASSIGN_OR_RETURN(e.remote_href, r.optional_text(2));
  CV_ASSIGN_OR_RETURN(e.title, r.text(3));
  CV_ASSIGN_OR_RETURN(e.description, r.text(4));
  CV_ASSIGN_OR_RETURN(e.location, r.text(5));
  CV_ASSIGN_OR_RETURN(e.start_utc, r.text(6));
  CV_ASSIGN_OR_RETURN(e.end_utc, r.text(7));
  CV_ASSIGN_OR_RETURN(e.all_day, r.boolean(8));
  CV_ASSIGN_OR_RETURN(e.color, r.text(9));
  CV_ASSIGN_OR_RETURN(e.calendar_slug, r.optional_text(10));
  CV_ASSIGN_OR_RETURN(e.rrule, r.optional_text(11));
  CV_ASSIGN_OR_RETURN(e.attendees_json, r.optional_text(12));
  CV_ASSIGN_OR_RETURN(e.categories_json, r.optional_text(13));
  CV_ASSIGN_OR_RETURN(e.reminder_minutes, r.optional_int32(14));
  CV_ASSIGN_OR_RETURN(e.show_as, r.optional_text(15));
  CV_ASSIGN_OR_RETURN(e.organizer, r.optional_text(16));
  CV_ASSIGN_OR_RETURN(e.url, r.optional_text(17));
  // A damaged privacy flag must not hide the calendar: it reads as not private.
  Result<bool> is_private = r.boolean(18);
  e.is_private = is_private.ok() && *is_private;
  CV_ASSIGN_OR_RETURN(e.exdates_json, r.optional_text(19));
  CV_ASSIGN_OR_RETURN(e.overrides_json, r.optional_text(20));
  CV_ASSIGN_OR_RETURN(e.rdates_json, r.optional_text(21));
  CV_ASSIGN_OR_RETURN(e.time_zone, r.optional_text(22));
  return e;
}

namespace {

// An event is matched by its remote_href within the account first, and by its id otherwise. If row
// "a" already holds the href of an incoming event "b" of the same account, row "a" is updated and
// no row "b" is added. The passed event is not changed, so the caller does not learn that another
// id was used.
Status upsert_event_on(Connection& conn, const CalendarEvent& e) {
  {
    std::string row_id = e.id;
    // An empty href is skipped like a missing one; otherwise all events with an empty href in an
    // account would be taken for the same one.
    if (e.remote_href && !e.remote_href->empty()) {
      CV_ASSIGN_OR_RETURN(Statement find,
                          conn.prepare_cached("SELECT id FROM calendar_events WHERE account_id = "
                                              "?1 AND remote_href = ?2 LIMIT 1"));
      find.bind_text(1, e.account_id).bind_text(2, *e.remote_href);
      CV_ASSIGN_OR_RETURN(bool found, find.step());
      // Copied, because SQLite's column text lasts only until the statement is stepped, reset or
      // finalised, while the id is needed for the upsert.
      if (found) row_id = std::string(find.column_text(0));
    }
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(kUpsert));
    stmt.bind_text(1, row_id).bind_text(2, e.account_id);
    bind_optional_text(stmt, 3, e.remote_href);
    stmt.bind_text(4, e.title).bind_text(5, e.description).bind_text(6, e.location);
    stmt.bind_text(7, e.start_utc).bind_text(8, e.end_utc).bind_int64(9, e.all_day ? 1 : 0);
    stmt.bind_text(10, e.color);
    bind_optional_text(stmt, 11, e.calendar_slug);
    bind_optional_text(stmt, 12, e.rrule);
    bind_optional_text(stmt, 13, e.attendees_json);
    bind_optional_text(stmt, 14, e.categories_json);
    // An unset reminder is bound as NULL, which also clears the stored one, since the update takes
    // over the new value.
    if (e.reminder_minutes) {
      stmt.bind_int64(15, *e.reminder_minutes);
    } else {
      stmt.bind_null(15);
    }
    bind_optional_text(stmt, 16, e.show_as);
    bind_optional_text(stmt, 17, e.organizer);
    bind_optional_text(stmt, 18, e.url);
    stmt.bind_int64(19, e.is_private ? 1 : 0);
    bind_optional_text(stmt, 20, e.exdates_json);
    bind_optional_text(stmt, 21, e.overrides_json);
    bind_optional_text(stmt, 22, e.rdates_json);
    bind_optional_text(stmt, 23, e.time_zone);
    return stmt.run();
  }
}

}  // namespace

// The lookup by href and the write run inside one with_connection call, on the same connection.
Status upsert_calendar_event(storage::DbState& db, const CalendarEvent& e) {
  return db.with_connection([&](Connection& conn) { return upsert_event_on(conn, e); });
}

// All or nothing: the first failing event returns before the commit, so none of the batch is kept.
// Events are written in list order and see the rows written before them, so two with the same
// account and href end as one row with the later one's values. An empty list commits an empty
// transaction and succeeds.
Status upsert_calendar_events(storage::DbState& db, const std::vector<CalendarEvent>& events) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn));
    for (const CalendarEvent& e : events) CV_RETURN_IF_ERROR(upsert_event_on(conn, e));
    return tx.commit();
  });
}

Result<std::vector<CalendarEvent>> query_calendar_events(storage::DbState& db) {
  return db.with_connection([&](Connection& conn) -> Result<std::vector<CalendarEvent>> {
    // start_utc is written as text and therefore sorted as text. That matches the order in time
    // only while all values share one fixed-width format, as "2024-05-09" comes before
    // "2024-05-10" but "2024-5-9" would not.
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(std::string(kSelectColumns) +
                                                            " ORDER BY start_utc ASC"));
    return read_all(stmt);
  });
}

// An unknown id is a success with an empty optional; an error means that the store or the row
// could not be read.
Result<std::optional<CalendarEvent>> load_calendar_event(storage::DbState& db,
                                                         std::string_view id) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<CalendarEvent>> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare_cached(std::string(kSelectColumns) + " WHERE id = ?1"));
    stmt.bind_text(1, id);
    // A single step is enough: the upsert's ON CONFLICT(id) requires id to be unique, so there is
    // no second row.
    CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) return std::optional<CalendarEvent>();
    CV_ASSIGN_OR_RETURN(CalendarEvent event, calendar_event_from_row(stmt));
    return std::optional<CalendarEvent>(std::move(event));
  });
}

// Takes the shared_ptr by value and copies it into the task, so the store stays alive while the
// query runs on the blocking pool. The JSON is built after the query has finished and the
// connection has been given back. With no events the result is an empty array and not null.
Result<nlohmann::ordered_json> list_events(std::shared_ptr<storage::DbState> db) {
  CV_ASSIGN_OR_RETURN(std::vector<CalendarEvent> events,
                      runtime::run_blocking([db] { return query_calendar_events(*db); }));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const CalendarEvent& e : events) out.push_back(calendar_event_to_json(e));
  return out;
}

}  // namespace corvane::groupware
