#include "groupware/event_changes.h"

#include <cstdlib>

#include "core/unicode.h"
#include "groupware/dav_writes.h"
#include "groupware/server_writes.h"
#include "runtime/executor.h"

namespace corvane::groupware {
namespace {

using storage::Connection;
using storage::Statement;

constexpr std::string_view kEvents = "/api/mail/calendar/events";
constexpr std::string_view kContacts = "/api/mail/contacts";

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

Result<CalendarEvent> save_event(const GroupwareServices& services, CalendarEvent event) {
  event.id = id_or_new(std::move(event.id));
  if (std::optional<ServerAccount> server = load_server_account(services, event.account_id)) {
    Result<std::optional<std::string>> href = upsert_server_calendar_event(services, *server, event);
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
      dav_delete(services, *dav, net::dav::DavItemKind::kEvent, *e.remote_href);
    }
  }
  return delete_row(services, "calendar_events", id);
}

Result<Contact> save_contact(const GroupwareServices& services, Contact contact) {
  contact.id = id_or_new(std::move(contact.id));
  if (std::optional<ServerAccount> server = load_server_account(services, contact.account_id)) {
    Result<std::optional<std::string>> href = upsert_server_contact(services, *server, contact);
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
      dav_delete(services, *dav, net::dav::DavItemKind::kContact, *c.remote_href);
    }
  }
  return delete_row(services, "contacts", id);
}

}  // namespace corvane::groupware
