// The server-account guard of the command layer: require_server_account wired to the
// application's own sources (the lock flag and activity stamp, the stored settings, the
// account row, the credential vault).
//
// Thread-safety: safe to call concurrently. Runs database and vault work on the calling
// thread, one after the other (the slot mutex is released before the vault is asked).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "core/result.h"
#include "net/account_ref.h"
#include "net/server_api/server_request.h"

namespace corvane::app {

// The stored account reduced to what the server client reads; nothing when no account
// has this id. A database failure (or the locked store) is returned as its error.
Result<std::optional<net::AccountRef>> find_account_ref(storage::DbState& db,
                                                         std::string_view account_id);

// The sources of require_server_account over this AppState. They hold references into
// `state`, which must outlive them.
net::server_api::ServerAccountSources server_account_sources(AppState& state);

// require_server_account over this AppState, its refusals already in the UI language.
Result<net::server_api::ServerAccountAccess> require_server_account(AppState& state,
                                                               std::string_view account_id);

}  // namespace corvane::app
