// What the compose roads and the draft road reach: the desktop (events), the store, the
// vault, the HTTP sessions, and the IMAP pool (removal of synchronised IMAP drafts).
#pragma once

#include <stop_token>

#include "runtime/desktop_services.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "send/outbox_sender.h"
#include "net/http/session_pool.h"

namespace corvane::net::imap {
class ImapSessionPool;
}

namespace corvane::send {

struct SendServices {
  runtime::DesktopServices& desktop;
  storage::DbState& db;
  storage::CredentialVault& vault;
  net::http::HttpSessionPool& sessions;
  net::imap::ImapSessionPool* imap_pool = nullptr;  // none: IMAP drafts stay on the server
  // Ends the waits on a server (the program is quitting).
  std::stop_token stop = {};

  // The pass of one account, whose item the caller just queued: another account's server
  // never holds up its answer.
  Result<FlushCounts> flush(const std::string& account_id) {
    return flush_outbox(desktop, db, vault, sessions, FlushOptions::of_account(account_id, stop));
  }
};

}  // namespace corvane::send
