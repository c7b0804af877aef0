// Building the RFC 5322 / MIME message of one outgoing item, with its SMTP envelope.
//
// Thread-safe (GMime is initialised once per process); nothing is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"
#include "mail/outgoing/outbox_item.h"
#include "runtime/clock.h"

namespace corvane::mail {

// The domain of Message-IDs whose account address has no usable domain.
inline constexpr const char* kOutgoingLocalDomain = "corvane.local";

// The domain of new Message-IDs: the part of the stored account address between the first
// '@' and the next '@' (or the end) when it is a valid host name, else
// kOutgoingLocalDomain.
std::string message_id_domain(std::string_view email);

struct Envelope {
  std::string from;             // the From address
  std::vector<std::string> to;  // every To, Cc and Bcc address, in this order
};

struct BuiltMessage {
  Envelope envelope;
  std::string message_id;  // the Message-ID header's value, "<...>"
  std::string bytes;       // the message text with CRLF line ends; never a Bcc header
};

struct BuildOverrides {
  // A Message-ID to use instead of a new one ("<id>" or the bare id), so that retries of
  // one outgoing item and its local Sent copy, or an export of a stored message, carry
  // the same id. An override that is not one msg-id is ignored (a new id is made).
  std::optional<std::string> message_id;
  // The Date header as Unix seconds (written in UTC) instead of the time of building
  // (the wall time of the clock handed to build_mime_message).
  std::optional<std::int64_t> date_unix;
  // A Reply-To address list, written after Cc (never part of the envelope). An entry that
  // is not one mailbox fails the build with "Ungültige Reply-To-Adresse: {piece}".
  std::optional<std::string> reply_to;
  // The References ids, in order ("<id>" or bare), instead of the In-Reply-To id; ids that
  // are not one msg-id are left out, and without any no References header is written.
  std::optional<std::vector<std::string>> references;
};

// The message of `item` sent from `account`. Header order: From, Message-ID, Subject, To,
// Cc, Reply-To, In-Reply-To, References, Date, MIME-Version; the Bcc addresses go only into the
// envelope. Failures (kMalformed, German only, nothing built):
//   "Ungültige Absender-Mailbox", "Ungültige Absenderadresse",
//   "Ungültige An-Adresse: {piece}", "Ungültige CC-Adresse: {piece}",
//   "Ungültige BCC-Adresse: {piece}",
//   "Mindestens eine Empfängeradresse (An, CC oder BCC) ist erforderlich.",
//   "Anhang '{fileName}' enthält ungültige Base64-Daten".
// Unreadable attachments_json means no attachments; an unreadable content type becomes
// application/octet-stream. CR, LF and NUL in the subject become spaces; an in_reply_to
// that is not one msg-id writes neither In-Reply-To nor References.
[[nodiscard]] Result<BuiltMessage> build_mime_message(const accounts::Account& account,
                                                      const OutboxItem& item,
                                                      const runtime::Clock& clock,
                                                      const BuildOverrides& overrides = {});

}  // namespace corvane::mail
