// The event and contact changes behind save_event, delete_event, save_contact and
// delete_contact: the account's remote store (our server for server accounts, with the
// bodies of server_writes.h; the CalDAV or CardDAV collection for jmap and imap_smtp
// accounts that name one) and the local row.
//
// For our server the remote step is best effort: whatever goes wrong there is dropped
// and the local change is made all the same. For a CalDAV/CardDAV collection the local
// row is stored first and marked pending; only the server's confirmation clears the mark
// (see dav_sync_state.h), so an edit that did not arrive survives refreshes and is sent
// again by the next one. The outcome says so, for the user.
//
// Events mirrored from a JMAP calendar (id "jmap-<account>-…" with a remote href) are
// not written back there, so save_event and delete_event refuse them (kRefused, "Termine
// aus JMAP-Kalendern können hier nur angesehen werden; …") rather than keep a change the
// next synchronisation undoes. A saved series whose start moved takes its exceptions
// along (shift_series_exceptions).
//
// Blocking (the remote requests run on the caller's thread, the store work on the
// blocking pool); thread-safe. Failures are those of the local store and the refusal above.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "groupware/remote_stores.h"

namespace corvane::groupware {

// Whether a saved change still waits for the CalDAV/CardDAV server, and why.
struct RemoteOutcome {
  bool pending = false;
  std::optional<std::string> error;  // the refusal, in words for the user
};

// A blank id gets a new UUID; the remote href becomes the name the remote store gives the
// event (kept as it was when the write is skipped or fails). Returns the event as saved;
// `outcome`, when given, learns whether the collection has it.
[[nodiscard]] Result<CalendarEvent> save_event(const GroupwareServices& services,
                                               CalendarEvent event,
                                               RemoteOutcome* outcome = nullptr);
// A stored event with a remote href is deleted remotely first (best effort for our
// server; on a CalDAV collection conditional on the ETag last read: an item changed there
// meanwhile is kept, here and there, and the answer says so; a delete that cannot reach
// the collection now is recorded as pending, see dav_sync_state.h, and sent by the next
// refresh); then the row with this id goes. An unknown id succeeds without any request.
[[nodiscard]] Status delete_event(const GroupwareServices& services, std::string_view id);

[[nodiscard]] Result<Contact> save_contact(const GroupwareServices& services, Contact contact,
                                           RemoteOutcome* outcome = nullptr);
[[nodiscard]] Status delete_contact(const GroupwareServices& services, std::string_view id);

}  // namespace corvane::groupware
