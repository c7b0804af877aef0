// The IMAP parameters of a stored account, for the IMAP layer, which knows no account
// records. Pure.
#pragma once

#include "accounts/account.h"
#include "net/imap/session.h"

namespace corvane::accounts {

// The IMAP fields of a stored account.
net::imap::ImapAccount imap_account(const Account& account);

}  // namespace corvane::accounts
