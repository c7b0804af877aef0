// The IMAP parameters of a stored account, for the IMAP layer, which knows no account
// records. Pure.
#pragma once

#include "accounts/account.h"
#include "sync/imap/session.h"

namespace corvane::accounts {

// The IMAP fields of a stored account.
sync::imap::ImapAccount imap_account(const Account& account);

}  // namespace corvane::accounts
