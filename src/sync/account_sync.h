// The synchronisation of one account: its folders, messages and groupware data against its
// servers. Blocking; may be called from any thread (each run takes the locks it needs).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "sync/server_api/session_pool.h"

namespace corvane::sync {

// Synchronises the account and returns the number of new messages. Until the
// synchronisation exists every call fails with "not implemented: run_account_sync".
[[nodiscard]] Result<std::int64_t> run_account_sync(storage::DbState& db,
                                                    storage::CredentialVault& vault,
                                                    server_api::HttpSessionPool& sessions,
                                                    std::string_view account_id);

}  // namespace corvane::sync
