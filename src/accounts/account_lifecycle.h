// Adding, listing and removing accounts.
//
// add_account proves a new account's settings live (server login, JMAP session, or IMAP
// login with a folder list) on the calling thread, then stores it; list and delete run
// their database and vault work on the blocking-task pool. Failures are the texts the
// user reads (German/English pairs where the system has both).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "net/imap/pool.h"
#include "net/http/session_pool.h"

namespace corvane::accounts {

// Checks the input's settings, then stores the account: new id, colour (the input's, else
// the next of a fixed palette), password into the vault, row. Keeps the check's login or
// JMAP session in `sessions` for the first synchronisation. Nothing is stored when a check
// fails; a failed insert takes the password out of the vault again. `imap_pool` gives the
// connect options of the IMAP check. The offline demo account needs no server: its data
// set is written by `seed_demo`, which the caller hands in (the seeder sits above accounts,
// it writes mail and groupware records); without one, a demo input is refused.
using DemoSeeder = std::function<Result<Account>(storage::DbState&)>;
Result<Account> add_account(AccountInput input, storage::DbState& db,
                            storage::CredentialVault& vault, net::http::HttpSessionPool& sessions,
                            const net::imap::ImapSessionPool* imap_pool,
                            const DemoSeeder& seed_demo = {});

// All accounts with their unread inbox counts; with `only_account`, just that account
// (unread count 0), or none when it is gone.
Result<std::vector<Account>> list_accounts_for(std::shared_ptr<storage::DbState> db,
                                               std::optional<std::string> only_account);

// Removes the account: its cached server sessions, its idle IMAP connection (`imap_pool`
// may be null), its rows in every table with its blob files, then its vault entry and its
// synchronisation state keys. An unknown id succeeds. A failed removal of the rows is the
// failure and leaves the account whole.
Status delete_account(std::shared_ptr<storage::DbState> db,
                      std::shared_ptr<storage::CredentialVault> vault,
                      net::http::HttpSessionPool& sessions, net::imap::ImapSessionPool* imap_pool,
                      const std::string& id);

}  // namespace corvane::accounts
