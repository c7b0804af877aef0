// Protecting one queued outgoing item just before transport: signing and/or encrypting it
// with OpenPGP (PGP/MIME) or S/MIME as its send options ask, with the sender's own key
// and the recipients' keys from the key store and the private part from the vault.
//
// The visible header (From, To, Cc, Subject, Date, Message-ID, MIME-Version, ...) stays
// outside; the Content-Type, Content-Transfer-Encoding and Content-Disposition fields
// travel inside with the body. Signing runs first, encryption then takes the signed entity.
// A message that asks for protection is never returned unprotected: every failure is a
// text (German only) and no bytes. An item asking for neither leaves as the builder makes it.
//
// The send paths group recipients with plan_outgoing_copies: with encryption and Bcc
// recipients every Bcc address gets a copy of its own, so no recipient sees another
// recipient's key ids. Protect every copy before sending any of them.
//
// Blocking (database and vault reads); may run on any thread. Key lookups hold the database
// slot only for their query, vault reads only the vault's lock; nothing is held while
// signing or encrypting. Nothing is cached; private material is wiped on every path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"
#include "mail/outgoing/build_message.h"
#include "mail/outgoing/outbox_item.h"
#include "runtime/clock.h"
#include "storage/db_state.h"
#include "storage/vault.h"

namespace corvane::send {

// The address used to look up a recipient's key: trimmed; the text between the first '<'
// and the first '>' after it (trimmed) when there is such a pair; lower-cased (full Unicode).
std::string normalize_email(std::string_view text);

// The outer header block, "MIME-Version: 1.0" CRLF unless the block already has a
// MIME-Version field (any case), then the protected entity (whose Content-Type line so
// becomes the last header field).
std::string assemble_protected_message(std::string_view outer_header, std::string_view protected_entity);

struct SortedHeader {
  std::string outer;  // lines that stay visible, each followed by CRLF
  std::string inner;  // Content-Type/-Transfer-Encoding/-Disposition lines (with their
                      // continuation lines), each followed by CRLF; empty when none
};
// Sorts the lines of a header block (read as UTF-8 with replacement, split at LF, trailing
// CRs removed, empty lines dropped); a continuation line follows the line before it.
SortedHeader sort_header_lines(std::string_view header_block);

// The addresses an item is encrypted to when it goes out as one copy: the addresses of To
// and Cc in order (empty ones left out), or those of Bcc when To and Cc give none.
std::vector<std::string> outgoing_crypto_recipients(const mail::OutboxItem& item);

// The message bytes of `item` from `account`, protected for `recipients` (the addresses
// whose keys it is encrypted to; the sender's own key is added). `overrides` go to the
// message builder (the send paths fix the Message-ID). Failures: the builder's texts, the
// key store's and vault's texts, the texts of the protocol steps, and
//   "Kein eigener OpenPGP- oder S/MIME-Schlüssel für {} gefunden. Bitte in den Einstellungen anlegen oder importieren."
//   "Kein eigenes S/MIME-Zertifikat zum Signieren für {} vorhanden."
//   "Privater S/MIME-Schlüssel fehlt im Tresor."
//   "Ungültiges S/MIME-Zertifikat für {}: {}" ({} "abgelaufen" for an expired certificate,
//     which is never used)
//   "S/MIME-Zertifikat fehlt für Empfänger: {}. Bitte in den Einstellungen importieren."
//   "Kein eigener OpenPGP-Schlüssel zum Signieren für {} vorhanden."
//   "Privater OpenPGP-Schlüssel fehlt im Tresor."
//   "OpenPGP-Public-Key fehlt für Empfänger: {}. Bitte in den Einstellungen importieren oder per WKD suchen."
// Missing keys are named together, in list order, joined by ", ".
[[nodiscard]] Result<std::string> protect_outgoing_message(storage::DbState& db,
                                                         storage::CredentialVault& vault,
                                                         const accounts::Account& account,
                                                         const mail::OutboxItem& item,
                                                         const std::vector<std::string>& recipients,
                                                         const runtime::Clock& clock,
                                                         const mail::BuildOverrides& overrides = {});

// protect_outgoing_message for outgoing_crypto_recipients(item).
[[nodiscard]] Result<std::string> apply_outgoing_crypto(storage::DbState& db, storage::CredentialVault& vault,
                                                      const accounts::Account& account,
                                                      const mail::OutboxItem& item,
                                                      const runtime::Clock& clock,
                                                      const mail::BuildOverrides& overrides = {});

// One transmission of an item.
struct OutgoingCopy {
  // Who receives this copy: the bare addresses (extract_addr_spec of each listed piece,
  // empty ones left out) of To and Cc, or one Bcc address, or every address of the item.
  std::vector<std::string> delivered_to;
  // True: protect_outgoing_message with `delivered_to`; false: apply_outgoing_crypto.
  bool protect_for_delivered = false;
};

// With encryption asked for and at least one Bcc address: the To/Cc copy (left out when
// To and Cc give no address), then one copy per Bcc address in order. Otherwise one copy
// for everyone. Unreadable send options count as asking for nothing.
std::vector<OutgoingCopy> plan_outgoing_copies(const mail::OutboxItem& item);

// The bytes of one planned copy.
[[nodiscard]] Result<std::string> protect_outgoing_copy(storage::DbState& db, storage::CredentialVault& vault,
                                                      const accounts::Account& account,
                                                      const mail::OutboxItem& item, const OutgoingCopy& copy,
                                                      const runtime::Clock& clock,
                                                      const mail::BuildOverrides& overrides = {});

}  // namespace corvane::send
