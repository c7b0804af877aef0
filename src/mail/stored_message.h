// The records in which mail from every source reaches the store. Plain data owned by its
// producer; store_messages borrows a batch and leaves it with the caller. All texts UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/side_records.h"

namespace corvane::mail {

// An attachment as the raw-message parser produces it and as build_and_store_message takes it.
struct ParsedAttachment {
  std::string file_name;
  std::string content_type;  // "type/subtype"
  std::string content;       // decoded bytes
  bool is_inline = false;
  std::optional<std::string> content_id;

  friend bool operator==(const ParsedAttachment&, const ParsedAttachment&) = default;
};

struct StoredAttachment {
  std::string file_name;
  std::string content_type;
  // The bytes when the producer has them, empty when they stay on the server. The store moves
  // non-empty content into a blob file and never into the database.
  std::string content;
  std::optional<std::string> content_id;
  std::optional<std::string> remote_blob_id;  // server blob to download the bytes from later
  int64_t size_bytes = 0;                     // counts only when content is empty
  bool is_inline = false;
};

struct StoredMessage {
  std::string account_id;  // creation only
  std::string folder_id;   // overwritten on every store (moves the row)
  std::string remote_uid;  // IMAP UID, JMAP id, server id or "local-..." id; creation only
  std::string message_id_header;  // with angle brackets; creation only
  std::string subject;            // replaced only by a non-empty value
  std::string from_name;          // creation only
  std::string from_addr;
  std::string to_addrs;  // "Name <addr>, addr" display text; creation only
  std::string cc_addrs;
  std::string reply_to;
  std::string in_reply_to;
  std::string snippet;      // at most 160 characters; replaced only by a non-empty value
  std::string text_body;    // an empty value never replaces a stored one
  std::string html_body;    // same
  std::string raw_headers;  // same
  AuthBadges auth_badges;
  std::vector<std::string> labels;  // only ever added to the stored labels
  std::string received_at_utc;      // RFC 3339 UTC; creation only
  // A non-empty list replaces the stored attachments; an empty one leaves them alone.
  std::vector<StoredAttachment> attachments;
  std::optional<ZugferdInvoice> zugferd;
  std::optional<CryptoMessageInfo> crypto_info;
  int64_t size_bytes = 0;  // creation only
  bool is_read = false;    // overwritten on every store
  bool is_flagged = false;
  // The source's mark; a non-empty attachments list counts as true. Never falls to false.
  bool has_attachments = false;
  // Set by a producer that made remote_uid itself just now (an import's "local-imp-" ids):
  // no row can hold it yet, so the store inserts the record without looking for one. A
  // row that does hold it fails the batch on the folder's unique uids.
  bool new_row = false;
};

}  // namespace corvane::mail
