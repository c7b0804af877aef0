// Sending one outbox item through a JMAP account: each transmission of the item (one, or
// with encryption and Bcc recipients one for To/Cc and one per Bcc address) is uploaded as
// a blob and, in one request, imported as an Email and submitted (RFC 8621 Email/import
// and EmailSubmission/set) to its own recipients; the first stays filed in the Sent
// mailbox, later ones are removed once submitted. Every transmission is built (signed and
// encrypted) before the first upload.
//
// Blocking; may run on any thread. The only shared state touched is the session cache.
#pragma once

#include <stop_token>

#include <string_view>

#include "accounts/account.h"
#include "core/result.h"
#include "mail/outgoing/outbox_item.h"
#include "send/outbox_store.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "net/http/session_pool.h"

namespace corvane::send {

struct JmapSendOutcome {
  Status status = ok_status();
  // On failure: true when the server cannot have accepted the message (the submission
  // request never went out, or the server refused it by a method error or notCreated), so
  // sending it another way cannot send it twice. False after a transport failure of the
  // submission request itself: the server may have sent it.
  bool safe_to_resend_otherwise = true;
};

// Succeeds only when every answer shows the Email imported ("imp0" created "send0") and the
// submission created ("sub0"); a missing response is a failure.
// Copies that `ledger` holds as accepted are not submitted again; each submitted copy is
// handed to it at once. The Sent mailbox keeps the first copy ever submitted.
JmapSendOutcome send_via_jmap(net::http::HttpSessionPool& sessions, storage::DbState& db,
                              storage::CredentialVault& vault, const accounts::Account& account, std::string_view password,
                              const mail::OutboxItem& item, CopyLedger& ledger,
                              std::stop_token stop = {});

}  // namespace corvane::send
