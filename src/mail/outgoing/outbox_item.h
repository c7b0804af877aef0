// A queued outgoing item: one row of the table outbox, its fifteen columns in table order,
// and which of its copies the server accepted already.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::mail {

struct OutboxItem {
  std::string id;
  std::string account_id;
  std::string to_addrs;   // address lists separated by ',' or ';'
  std::string cc_addrs;
  std::string bcc_addrs;
  std::string subject;
  std::string html_body;
  std::string text_body;
  std::optional<std::string> in_reply_to;
  std::string attachments_json = "[]";     // JSON list of ComposeAttachment
  std::optional<std::string> crypto_json;  // MailCryptoSendOptions; none: no protection asked
  std::string created_at_utc;
  std::int32_t attempts = 0;
  std::optional<std::string> last_error;
  std::string status = "queued";
  // The recipient sets of the copies already accepted (JSON array of arrays of lower-case
  // addresses); none until a copy of a message sent in several copies went out. Not part
  // of the frontend form.
  std::optional<std::string> accepted_copies;

  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;
};

}  // namespace corvane::mail
