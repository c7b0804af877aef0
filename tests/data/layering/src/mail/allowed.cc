// Allowed: the subsystems above the protocol clients include them and each other.
#include "accounts/account.h"
#include "sync/imap/session.h"
