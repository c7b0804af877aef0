// The offline demo account: one call writes a complete German data set (the account of
// kind "demo", its six special folders, seven messages, three calendar events, five
// contacts and three tasks) about a fictional logistics company, so that a user can try the
// program without any server. The account is never synchronised and no password is stored.
//
// Every write is an insert-or-update keyed by a fixed id, so seeding again refreshes the
// same records and moves every relative date to the new "now"; nothing is duplicated.
// There is no enclosing transaction: the first failing store operation ends the seeding
// with its error and the writes before it remain.
//
// Thread-safety: blocks on the store; run it on the blocking pool.
#pragma once

#include <chrono>
#include <string_view>

#include "accounts/account.h"
#include "core/result.h"
#include "storage/db_state.h"

namespace corvane::demo {

// The invoice of the demo e-invoice (a UN/CEFACT Cross Industry Invoice, 2901 bytes).
std::string_view demo_invoice_xml();

// Seeds the data set with dates relative to `now`; the stored demo account.
[[nodiscard]] Result<accounts::Account> seed_demo_data(storage::DbState& db,
                                                       std::chrono::system_clock::time_point now);

}  // namespace corvane::demo
