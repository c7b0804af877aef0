// The event and contact changes behind save_event, delete_event, save_contact and
// delete_contact: the account's remote store first (our server for server accounts, with
// the bodies of server_writes.h; the CalDAV or CardDAV collection for jmap and imap_smtp
// accounts that name one), then the local row. The remote step is best effort: whatever goes wrong there is dropped and the
// local change is made all the same.
//
// Blocking (the remote requests run on the caller's thread, the store work on the
// blocking pool); thread-safe. Failures are those of the local store only.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "groupware/remote_stores.h"

namespace corvane::groupware {

// A blank id gets a new UUID; the remote href becomes the name the remote store gives the
// event (kept as it was when the write is skipped or fails). Returns the event as saved.
[[nodiscard]] Result<CalendarEvent> save_event(const GroupwareServices& services,
                                               CalendarEvent event);
// A stored event with a remote href is deleted remotely first (best effort); then the row
// with this id goes. An unknown id succeeds without any request.
[[nodiscard]] Status delete_event(const GroupwareServices& services, std::string_view id);

[[nodiscard]] Result<Contact> save_contact(const GroupwareServices& services, Contact contact);
[[nodiscard]] Status delete_contact(const GroupwareServices& services, std::string_view id);

}  // namespace corvane::groupware
