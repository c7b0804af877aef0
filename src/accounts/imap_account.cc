/*
 * Passes an account's IMAP fields on without checking them or filling in defaults.
 */
#include "accounts/imap_account.h"

namespace corvane::accounts {

net::imap::ImapAccount imap_account(const Account& a) {
  return net::imap::ImapAccount{a.id, a.imap_host, a.imap_port, a.imap_tls, a.username, a.email};
}

}  // namespace corvane::accounts
