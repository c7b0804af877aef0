// The one road by which raw message bytes become a record for the store: the IMAP
// synchronisation, the raw download of a JMAP e-mail (our server's accounts included) and
// the .eml/MBOX import all come through here, so every one of them runs the security
// analysis once and takes the protected content in place of the outer bodies by the
// same rule.
//
// What differs between the sources is said here and nowhere else:
// - Authentication results: synchronised mail trusts only the topmost field, and only
//   when the account's receiving server wrote it; an imported file has no receiving
//   server of ours, so its own topmost field counts.
// - A JMAP record was built from the server's properties first; the raw message fills in
//   what only it knows (crypto info, content, raw headers) and leaves the rest, keeping the
//   server's preview when the protected content has no text of its own.
//
// Thread-safe; the analysis reads keys through the store and the vault.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "runtime/clock.h"
#include "mail/stored_message.h"
#include "storage/db_state.h"
#include "storage/vault.h"

namespace corvane::mail {

enum class IngestSource {
  kImap,    // fetched whole from the account's IMAP server
  kJmap,    // the raw download of a JMAP e-mail, merged into the record built from JMAP
  kImport,  // an .eml or MBOX file
};

struct IngestServices {
  storage::DbState& db;
  storage::CredentialVault& vault;
  // The receiving server's name in Authentication-Results (mail/authserv_domain.h); the
  // synchronised sources trust only its verdicts. Unused for kImport.
  std::optional<std::string> authserv_domain;
  // The wall time of a message without a readable Date; null: the system clock.
  const runtime::Clock* clock = nullptr;
};

// Fills `record` from the raw message by the rules of `source`. kImap and kImport set
// every field the message gives (headers, addresses, dates, bodies, snippet,
// attachments, e-invoice, authentication results, crypto info, size) and leave account,
// folder, uid, flags and labels to the caller. kJmap takes the crypto info, the content
// and the raw headers, and the authentication results only where the record's say none.
// When the analysis opens protected content that parses, its bodies, snippet,
// attachments and e-invoice stand in for the outer message's; the outer headers stay.
// Fails with parse_raw_message's error when the bytes are no message; `record` is then
// left as it was.
Status ingest_raw_message(std::string_view raw, IngestSource source,
                          const IngestServices& services, StoredMessage& record);

// The parser's attachments as the store takes them, with their bytes.
std::vector<StoredAttachment> stored_attachments(std::vector<ParsedAttachment> parsed);

}  // namespace corvane::mail
