// The synchronisation commands: one account or all of them on demand. Each runs the
// account synchronisation, then flushes the outbox (flush_outbox), tells the windows that mail and chat
// may have changed ("mail:updated", "chat:updated") and refreshes the badge.
//
// Each runs on its command's own task after the table's guards (main window, unlocked).
#pragma once

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "core/result.h"

namespace corvane::app {

// The new messages of "accountId"; 0 for an unknown, disabled or demo account, in offline
// mode and while locked. A failed run answers its text and does nothing more.
Result<nlohmann::ordered_json> sync_account_body(CommandContext& ctx);

// The sum of the new messages of every account, synchronised one after the other; the
// failures of single accounts are not answered (each shows in "sync:progress" and the
// account's last error).
Result<nlohmann::ordered_json> sync_all_accounts_body(CommandContext& ctx);

}  // namespace corvane::app
