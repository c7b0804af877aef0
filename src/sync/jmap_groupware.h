// The read-only mirror of a JMAP server's calendar events (CalendarEvent/get) and contact
// cards (ContactCard/get) into the local calendar and contacts, run at the end of a JMAP
// mail synchronisation. Rows are added and updated (found again by account and JMAP id),
// never deleted, and nothing is written back.
//
// Event times: a start with "Z" or a numeric offset is converted to UTC; a local start is
// read in its "timeZone" (an IANA zone of the system's tzdata; none or an unknown one
// counts as UTC); the end is the start plus "duration" (one hour when it has none). An
// event shown without time starts and ends at 09:00 UTC of its days.
//
// Never fails: call failures, unexpected answers and store failures are dropped, and the
// contact step runs whatever happened to the calendar step. Blocking; thread-safe.
#pragma once

#include <stop_token>

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/account.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "storage/db_state.h"
#include "net/jmap/jmap_types.h"
#include "net/http/session_pool.h"

namespace corvane::sync {

void sync_jmap_calendars_and_contacts(net::http::HttpSessionPool& pool,
                                      const net::jmap::JmapSession& session, storage::DbState& db,
                                      const accounts::Account& account, std::string_view password,
                                      std::stop_token stop = {});

// One list entry as a record; nothing for entries without a usable id (or, for events,
// without a start). An event's first recurrenceRules entry (or a recurrenceRule) becomes
// its RRULE, and with a rule its recurrenceOverrides become exdatesJson (excluded) and
// overridesJson (start, duration, title and locations patched), all read in its timeZone.
std::optional<groupware::CalendarEvent> jmap_event_record(const nlohmann::json& entry,
                                                          const accounts::Account& account);
std::optional<groupware::Contact> jmap_contact_record(const nlohmann::json& entry,
                                                      const accounts::Account& account);

}  // namespace corvane::sync
