// A protocol client that knows account records.
#include "accounts/account.h"
#include "sync/imap/session.h"
