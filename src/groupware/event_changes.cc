#include "groupware/event_changes.h"

#include <cstdlib>

#include "core/unicode.h"
#include "groupware/dav_writes.h"
#include "runtime/executor.h"

namespace corvane::groupware {
namespace {

using storage::Connection;
using storage::Statement;
using nlohmann::json;

constexpr std::string_view kEvents = "/api/mail/calendar/events";
constexpr std::string_view kContacts = "/api/mail/contacts";

json parsed_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  json v = json::parse(*text, nullptr, false);
  return v.is_discarded() ? json(nullptr) : v;
}

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json recurrence_of(const std::optional<std::string>& rrule) {
  if (!rrule) return nullptr;
  std::string_view rule = unicode::trim_whitespace(*rrule);
  if (rule.size() >= 6 && (rule.substr(0, 6) == "RRULE:" || rule.substr(0, 6) == "rrule:")) {
    rule.remove_prefix(6);
  }
  json out = {{"freq", nullptr}, {"interval", nullptr}, {"byDay", nullptr}, {"count", nullptr},
              {"until", nullptr}};
  bool has_freq = false;
  while (!rule.empty()) {
    const std::size_t semi = rule.find(';');
    const std::string_view part = rule.substr(0, semi);
    rule = semi == std::string_view::npos ? std::string_view() : rule.substr(semi + 1);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(part.substr(0, eq));
    for (char& c : key) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const std::string value(part.substr(eq + 1));
    if (key == "FREQ") {
      out["freq"] = value;
      has_freq = true;
    } else if (key == "INTERVAL" || key == "COUNT") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      out[key == "INTERVAL" ? "interval" : "count"] =
          (end && *end == '\0' && !value.empty()) ? json(n) : json(nullptr);
    } else if (key == "BYDAY") {
      json days = json::array();
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        if (!rest.substr(0, comma).empty()) days.push_back(std::string(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      out["byDay"] = days;
    } else if (key == "UNTIL") {
      out["until"] = value;
    }
  }
  return has_freq ? out : json(nullptr);
}

Status delete_row(const GroupwareServices& services, std::string_view table, std::string_view id) {
  std::shared_ptr<storage::DbState> db = services.db;
  const std::string sql = "DELETE FROM " + std::string(table) + " WHERE id = ?1";
  return runtime::run_blocking([db, sql, id = std::string(id)] {
    return db->with_connection([&](Connection& conn) -> Status {
      CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(sql));
      stmt.bind_text(1, id);
      return stmt.run();
    });
  });
}

}  // namespace

json server_event_body(const CalendarEvent& e) {
  json attendees = parsed_or_null(e.attendees_json);
  return {{"title", e.title},
          {"startUtc", e.start_utc},
          {"endUtc", e.end_utc},
          {"location", e.location},
          {"description", e.description},
          {"allDay", e.all_day},
          {"hrefName", opt(e.remote_href)},
          {"calendarId", opt(e.calendar_slug)},
          {"showAs", opt(e.show_as)},
          {"isPrivate", e.is_private},
          {"reminderMinutes", e.reminder_minutes ? json(*e.reminder_minutes) : json(nullptr)},
          {"categories", parsed_or_null(e.categories_json)},
          {"attendees", attendees},
          {"sendInvitations", attendees.is_array() && !attendees.empty()},
          {"recurrence", recurrence_of(e.rrule)}};
}

json server_contact_body(const Contact& c) {
  json urls = parsed_or_null(c.urls_json);
  if (urls.is_null()) {
    const std::string_view site = unicode::trim_whitespace(c.website);
    if (!site.empty()) urls = json::array({{{"type", "work"}, {"value", std::string(site)}}});
  }
  json photo = nullptr;
  if (c.photo_data_url) {
    if (c.photo_data_url->empty()) photo = "";
    else if (c.photo_data_url->starts_with("data:image/")) photo = *c.photo_data_url;
  }
  return {{"fullName", c.display_name},
          {"email", c.email},
          {"phone", c.phone},
          {"organization", c.organization},
          {"department", c.department},
          {"title", c.role},
          {"notes", c.notes},
          {"birthday", opt(c.birthday)},
          {"anniversary", opt(c.anniversary)},
          {"emails", parsed_or_null(c.emails_json)},
          {"phones", parsed_or_null(c.phones_json)},
          {"addresses", parsed_or_null(c.addresses_json)},
          {"urls", urls},
          {"categories", parsed_or_null(c.categories_json)},
          {"photo", photo},
          {"hrefName", opt(c.remote_href)}};
}

Result<CalendarEvent> save_event(const GroupwareServices& services, CalendarEvent event) {
  event.id = id_or_new(std::move(event.id));
  if (std::optional<ServerAccount> server = load_server_account(services, event.account_id)) {
    Result<std::optional<std::string>> href = upsert_server_item(
        services, *server, kEvents, event.remote_href, "event", server_event_body(event));
    if (href.ok() && href->has_value()) event.remote_href = std::move(**href);
  } else if (std::optional<DavAccount> dav = load_dav_account(services, event.account_id)) {
    if (std::optional<std::string> href = dav_write_event(services, *dav, event)) {
      event.remote_href = std::move(*href);
    }
  }
  // The passwords above are wiped as their holders go out of scope, before the store work.
  std::shared_ptr<storage::DbState> db = services.db;
  CV_RETURN_IF_ERROR(runtime::run_blocking([db, event] { return upsert_calendar_event(*db, event); }));
  return event;
}

Status delete_event(const GroupwareServices& services, std::string_view id) {
  // A row that cannot be read only means there is nothing to delete remotely.
  Result<std::optional<CalendarEvent>> stored = load_calendar_event(*services.db, id);
  if (stored.ok() && stored->has_value() && (*stored)->remote_href) {
    const CalendarEvent& e = **stored;
    if (std::optional<ServerAccount> server = load_server_account(services, e.account_id)) {
      delete_server_item(services, *server, kEvents, *e.remote_href);
    } else if (std::optional<DavAccount> dav = load_dav_account(services, e.account_id)) {
      dav_delete(services, *dav, dav::DavItemKind::kEvent, *e.remote_href);
    }
  }
  return delete_row(services, "calendar_events", id);
}

Result<Contact> save_contact(const GroupwareServices& services, Contact contact) {
  contact.id = id_or_new(std::move(contact.id));
  if (std::optional<ServerAccount> server = load_server_account(services, contact.account_id)) {
    Result<std::optional<std::string>> href = upsert_server_item(
        services, *server, kContacts, contact.remote_href, "contact", server_contact_body(contact));
    if (href.ok() && href->has_value()) contact.remote_href = std::move(**href);
  } else if (std::optional<DavAccount> dav = load_dav_account(services, contact.account_id)) {
    if (std::optional<std::string> href = dav_write_contact(services, *dav, contact)) {
      contact.remote_href = std::move(*href);
    }
  }
  std::shared_ptr<storage::DbState> db = services.db;
  CV_RETURN_IF_ERROR(runtime::run_blocking([db, contact] { return upsert_contact(*db, contact); }));
  return contact;
}

Status delete_contact(const GroupwareServices& services, std::string_view id) {
  Result<std::optional<Contact>> stored = load_contact(*services.db, id);
  if (stored.ok() && stored->has_value() && (*stored)->remote_href) {
    const Contact& c = **stored;
    if (std::optional<ServerAccount> server = load_server_account(services, c.account_id)) {
      delete_server_item(services, *server, kContacts, *c.remote_href);
    } else if (std::optional<DavAccount> dav = load_dav_account(services, c.account_id)) {
      dav_delete(services, *dav, dav::DavItemKind::kContact, *c.remote_href);
    }
  }
  return delete_row(services, "contacts", id);
}

}  // namespace corvane::groupware
