// Allowed: mail over accounts and the protocol clients.
#include "accounts/account.h"
#include "net/imap/session.h"
