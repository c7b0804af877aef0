#include "groupware/event_changes.h"

#include <cstdlib>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "core/unicode.h"
#include "groupware/dav_sync_state.h"
#include "groupware/dav_writes.h"
#include "groupware/icalendar.h"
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

// Events mirrored from a JMAP calendar are not written back to it, so the next
// synchronisation would undo a local change without a word: they are shown, not edited.
bool is_jmap_mirror(const CalendarEvent& stored) {
  return stored.remote_href && stored.id.starts_with("jmap-" + stored.account_id + "-");
}

Error read_only_error() {
  return Error::localized(
      "Termine aus JMAP-Kalendern können hier nur angesehen werden; bitte beim Anbieter ändern.",
      "Events of JMAP calendars can only be viewed here; please change them at the provider.",
      ErrorKind::kRefused);
}

// The CalDAV/CardDAV side of a delete. A refusal (the item changed on the server
// meanwhile, or the server said no) keeps the row and fails; a delete that cannot be sent
// now (offline, locked, server unreachable) is recorded, so that the next refresh sends
// it instead of bringing the item back.
Status delete_on_dav(const GroupwareServices& services, DavTable table, net::dav::DavItemKind kind,
                     const std::string& account_id, std::string_view id, const std::string& href) {
  if (!writes_to_dav(services, account_id, kind)) return ok_status();
  Result<DavSyncState> state = load_dav_sync_state(*services.db, table, id);
  const std::optional<std::string> etag = state.ok() ? state->etag : std::nullopt;
  if (std::optional<DavAccount> dav = load_dav_account(services, account_id)) {
    Status removed = dav_delete(services, *dav, kind, href, etag);
    if (removed.ok()) return ok_status();
    if (removed.error().kind() == ErrorKind::kRefused) return removed;
    spdlog::info("A delete waits for the server: {}", removed.error().text());
  }
  std::shared_ptr<storage::DbState> db = services.db;
  return runtime::run_blocking([db, table, account_id, pending = DavPendingDelete{href, etag}] {
    return record_pending_delete(*db, table, account_id, pending);
  });
}

}  // namespace

namespace {

// The CalDAV/CardDAV side of a save: the row is kept first, marked pending, then sent;
// the outcome of the write is stored with the row. `write` sends the record with the
// state stored before this edit; `upsert` stores the record.
template <typename Record, typename Write, typename Upsert>
Result<Record> save_to_dav(const GroupwareServices& services, Record record, DavTable table,
                           net::dav::DavItemKind kind, RemoteOutcome* outcome, Write write,
                           Upsert upsert) {
  std::shared_ptr<storage::DbState> db = services.db;
  auto store = [&](const Record& r, const DavSyncState& state) -> Status {
    return runtime::run_blocking([db, r, state, table, upsert]() -> Status {
      CV_RETURN_IF_ERROR(upsert(*db, r));
      return store_dav_sync_state(*db, table, r.id, state);
    });
  };
  Result<DavSyncState> loaded = runtime::run_blocking(
      [db, table, id = record.id] { return load_dav_sync_state(*db, table, id); });
  if (!loaded.ok()) return std::move(loaded).error();
  const DavSyncState prior = *loaded;
  DavSyncState waiting = prior;
  waiting.pending = true;
  CV_RETURN_IF_ERROR(store(record, waiting));
  DavSyncState after = waiting;
  if (std::optional<DavAccount> dav = load_dav_account(services, record.account_id)) {
    if (std::optional<DavTarget> target = dav_target(services, *dav, kind)) {
      DavWriteResult r = write(*target, record, prior);
      if (r.href) record.remote_href = std::move(r.href);
      if constexpr (std::is_same_v<Record, CalendarEvent>) {
        if (r.merged_event) record = std::move(*r.merged_event);
      } else {
        if (r.merged_contact) record = std::move(*r.merged_contact);
      }
      after = std::move(r.state);
    }
  }
  // The password is wiped as its holder goes out of scope, before the store work.
  CV_RETURN_IF_ERROR(store(record, after));
  if (outcome) *outcome = RemoteOutcome{after.pending, after.error};
  return record;
}

}  // namespace

Result<CalendarEvent> save_event(const GroupwareServices& services, CalendarEvent event,
                                 RemoteOutcome* outcome) {
  event.id = id_or_new(std::move(event.id));
  if (Result<std::optional<CalendarEvent>> stored = load_calendar_event(*services.db, event.id);
      stored.ok() && stored->has_value()) {
    if (is_jmap_mirror(**stored)) return read_only_error();
    // A series moved in the form takes its exceptions along.
    shift_series_exceptions(event, **stored);
  }
  if (std::optional<ServerAccount> server = load_server_account(services, event.account_id)) {
    Result<std::optional<std::string>> href = upsert_server_calendar_event(services, *server, event);
    if (href.ok() && href->has_value()) event.remote_href = std::move(**href);
  } else if (writes_to_dav(services, event.account_id, net::dav::DavItemKind::kEvent)) {
    return save_to_dav(services, std::move(event), DavTable::kEvents, net::dav::DavItemKind::kEvent,
                       outcome, dav_write_event, upsert_calendar_event);
  }
  // The passwords above are wiped as their holders go out of scope, before the store work.
  std::shared_ptr<storage::DbState> db = services.db;
  CV_RETURN_IF_ERROR(runtime::run_blocking([db, event] { return upsert_calendar_event(*db, event); }));
  return event;
}

Status delete_event(const GroupwareServices& services, std::string_view id) {
  // A row that cannot be read only means there is nothing to delete remotely.
  Result<std::optional<CalendarEvent>> stored = load_calendar_event(*services.db, id);
  if (stored.ok() && stored->has_value() && is_jmap_mirror(**stored)) return read_only_error();
  if (stored.ok() && stored->has_value() && (*stored)->remote_href) {
    const CalendarEvent& e = **stored;
    if (std::optional<ServerAccount> server = load_server_account(services, e.account_id)) {
      delete_server_item(services, *server, kEvents, *e.remote_href);
    } else {
      CV_RETURN_IF_ERROR(delete_on_dav(services, DavTable::kEvents, net::dav::DavItemKind::kEvent,
                                       e.account_id, id, *e.remote_href));
    }
  }
  return delete_row(services, "calendar_events", id);
}

Result<Contact> save_contact(const GroupwareServices& services, Contact contact,
                             RemoteOutcome* outcome) {
  contact.id = id_or_new(std::move(contact.id));
  if (std::optional<ServerAccount> server = load_server_account(services, contact.account_id)) {
    Result<std::optional<std::string>> href = upsert_server_contact(services, *server, contact);
    if (href.ok() && href->has_value()) contact.remote_href = std::move(**href);
  } else if (writes_to_dav(services, contact.account_id, net::dav::DavItemKind::kContact)) {
    return save_to_dav(services, std::move(contact), DavTable::kContacts,
                       net::dav::DavItemKind::kContact, outcome, dav_write_contact, upsert_contact);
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
    } else {
      CV_RETURN_IF_ERROR(delete_on_dav(services, DavTable::kContacts, net::dav::DavItemKind::kContact,
                                       c.account_id, id, *c.remote_href));
    }
  }
  return delete_row(services, "contacts", id);
}

}  // namespace corvane::groupware
