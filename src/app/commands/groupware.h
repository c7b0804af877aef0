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

// Contacts matching the optional "query"; a compose window gets them without photos.
Result<nlohmann::ordered_json> list_contacts_body(CommandContext& ctx);
// The same, without photos for every window.
Result<nlohmann::ordered_json> list_contacts_light_body(CommandContext& ctx);

}  // namespace corvane::app
