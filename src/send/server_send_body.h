// The one body of POST /api/mail/send to our server, for the compose road (a scheduled
// message) and the outbox (a queued one). Keys are written in byte order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mail/outgoing/compose_attachment.h"
#include "mail/outgoing/outbox_item.h"
#include "send/compose_request.h"

namespace corvane::send {

struct ServerSendFields {
  std::vector<mail::ComposeAttachment> attachments;
  std::string to;   // address lists as join_address_entries writes them
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string text_body;
  std::string html_body;
  std::optional<std::string> in_reply_to;          // null when none
  std::optional<nlohmann::json> from_address;      // the key is left out when none
  std::optional<std::string> scheduled_send_utc;   // the key is left out when none
};

nlohmann::json server_send_body(const ServerSendFields& fields);

// A compose request sent now by the server at `when`; `from_address` is the alias or null.
nlohmann::json server_send_body(const ComposeRequest& request, const nlohmann::json& from_address,
                                const std::optional<std::string>& when);
// A queued item with its attachments read from attachments_json (none when unreadable).
nlohmann::json server_send_body(const mail::OutboxItem& item);

}  // namespace corvane::send
