// A protocol client that knows account records.
#include "accounts/account.h"
#include "net/imap/session.h"
