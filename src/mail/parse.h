// Raw RFC 5322 message parsing: turns the bytes a server or a file delivers into the fields
// a StoredMessage needs. Callers add account, folder, uid, flags, labels, size and the crypto
// analysis. Thread-safe; the whole message is parsed in memory and nothing is kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "runtime/clock.h"
#include "mail/side_records.h"
#include "mail/stored_message.h"

namespace corvane::mail {

struct ParsedMessage {
  std::string message_id_header;  // "<id>", generated when the message has none
  std::string subject;            // "(Kein Betreff)" without a Subject header
  std::string from_name;
  std::string from_addr;  // kPlaceholderSender without a sender address
  std::string to_addrs;
  std::string cc_addrs;
  std::string reply_to;
  std::string in_reply_to;      // first id of In-Reply-To, without angle brackets
  std::string received_at_utc;  // Date as RFC 3339 UTC, else the clock's time of parsing
  std::string text_body;
  std::string html_body;
  std::string snippet;
  AuthBadges auth_badges;
  std::string raw_headers;  // bytes before the first empty line, invalid UTF-8 replaced
  std::vector<ParsedAttachment> attachments;
  std::optional<ZugferdInvoice> zugferd;
};

inline constexpr std::string_view kPlaceholderSender = "unknown@unknown.invalid";
inline constexpr std::string_view kLocalMessageIdDomain = "corvane.local";
// MIME nesting (multiparts inside multiparts) beyond this depth is not classified: such a
// part is kept whole as one attachment.
inline constexpr int kMaxMimeDepth = 64;

// Fails with "Failed to parse RFC 5322 email" (kMalformed) only when the bytes cannot be read
// as a message at all; every other irregularity gets a default (a message without a
// readable Date is received at the wall time of `clock`).
Result<ParsedMessage> parse_raw_message(std::string_view raw, const runtime::Clock& clock);

// An attachment name fit to store and to offer as a file name: the last path component
// ('/' or '\\'), without control characters, at most 255 bytes with the extension kept;
// "attachment.bin" when nothing remains of a name that was given, empty for an empty one.
std::string safe_attachment_name(std::string_view name);

// "Name <addr>" or the bare address when the name is empty: one RFC 5322 mailbox. A name
// with specials (other than '.') or with white space at an end is written as a
// quoted-string; control characters in it become spaces; non-ASCII stays as it is.
std::string format_address(std::string_view name, std::string_view address);

}  // namespace corvane::mail
