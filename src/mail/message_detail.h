// The message detail: one stored message with its bodies, raw headers, side records,
// attachment list (metadata only) and whether its sender is new to the user; and the
// get_message_detail command body.
//
// load_message_detail takes the DbState slot mutex itself and holds it across every query
// of one detail (never call it while holding it); it blocks and writes nothing. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mail/message_query.h"
#include "mail/side_records.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"

namespace corvane::mail {

// One attachment row, never its bytes.
struct MessageAttachment {
  std::string id;
  std::string message_id;
  std::string file_name;
  std::string content_type;
  int64_t size_bytes = 0;
  bool is_inline = false;
  std::optional<std::string> content_id;

  friend bool operator==(const MessageAttachment&, const MessageAttachment&) = default;
};

struct MessageDetail {
  MessageSummary summary;
  std::string cc_addrs;
  std::string reply_to;
  std::string in_reply_to;
  std::string text_body;
  std::string html_body;
  AuthBadges auth_badges;                 // default badges when the stored text is unreadable
  std::optional<ZugferdInvoice> zugferd;  // none when absent or unreadable
  std::optional<CryptoMessageInfo> crypto;
  std::vector<MessageAttachment> attachments;
  std::string raw_headers;  // as stored
  bool is_first_contact = false;
};

// Keys in field order: id, messageId, fileName, contentType, sizeBytes, isInline, contentId
// (null when absent).
nlohmann::ordered_json message_attachment_to_json(const MessageAttachment& attachment);
// Keys in field order: summary, ccAddrs, replyTo, inReplyTo, textBody, htmlBody, authBadges,
// zugferd, crypto, attachments, rawHeaders, isFirstContact; all always written.
nlohmann::ordered_json message_detail_to_json(const MessageDetail& detail);

// The detail of one message; nothing when no message has that id or its account or folder
// row is gone. Failures: the locked-store text, or the database error of the message or
// attachment query. Unreadable side records and failing first-contact queries never fail it.
Result<std::optional<MessageDetail>> load_message_detail(storage::DbState& db,
                                                         const std::string& message_id);

// Whether the sender of `summary` is new to the user: not blank, not in a drafts or sent
// folder, not the account's own address, not a contact of any account, no other mail of
// the account from it outside junk and trash, and never written to from the account's sent
// folders. A query that fails counts as no match.
bool is_first_contact(storage::Connection& conn, const MessageSummary& summary);

// The body of get_message_detail after its guards (app window, unlocked, the window's access
// to this message): the load as one blocking job. Returns the detail object or null.
Result<nlohmann::ordered_json> get_message_detail_command(storage::DbState& db,
                                                         const std::string& message_id);

}  // namespace corvane::mail
