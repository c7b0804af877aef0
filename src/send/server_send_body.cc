/*
 * Builds the JSON object for a server-side send. The compose and outbox overloads only gather
 * their source into ServerSendFields; the first overload alone decides which keys appear, so both
 * roads share one layout.
 */
#include "send/server_send_body.h"

#include "send/outbox_store.h"

namespace corvane::send {

nlohmann::json server_send_body(const ServerSendFields& f) {
  nlohmann::json body;
  // Starts as an explicit array so that a message without attachments yields [] and not null,
  // which a default json value would give.
  nlohmann::json list = nlohmann::json::array();
  for (const mail::ComposeAttachment& a : f.attachments) {
    list.push_back({{"fileName", a.file_name},
                    {"contentType", a.content_type},
                    {"contentBase64", a.content_base64}});
  }
  body["attachments"] = std::move(list);
  body["bcc"] = f.bcc;
  body["cc"] = f.cc;
  // Tests only whether the optional is filled: a filled one holding JSON null still writes the
  // key, as null.
  if (f.from_address) body["fromAddress"] = *f.from_address;
  body["htmlBody"] = f.html_body;
  body["inReplyTo"] = f.in_reply_to ? nlohmann::json(*f.in_reply_to) : nlohmann::json();
  if (f.scheduled_send_utc) body["scheduledSendUtc"] = *f.scheduled_send_utc;
  body["subject"] = f.subject;
  body["textBody"] = f.text_body;
  body["to"] = f.to;
  return body;
}

nlohmann::json server_send_body(const ComposeRequest& r, const nlohmann::json& from_address,
                                const std::optional<std::string>& when) {
  // Filled by position: to, cc and bcc are all strings, so swapping them would still compile and
  // misplace recipients.
  return server_send_body(ServerSendFields{r.attachments, join_address_entries(r.to),
                                           join_address_entries(r.cc), join_address_entries(r.bcc),
                                           r.subject, r.text_body, r.html_body, r.in_reply_to,
                                           from_address, when});
}

nlohmann::json server_send_body(const mail::OutboxItem& item) {
  Result<std::vector<mail::ComposeAttachment>> attachments =
      mail::parse_compose_attachments(item.attachments_json);
  return server_send_body(ServerSendFields{
      attachments.ok() ? *std::move(attachments) : std::vector<mail::ComposeAttachment>{},
      item.to_addrs, item.cc_addrs, item.bcc_addrs, item.subject, item.text_body, item.html_body,
      item.in_reply_to, std::nullopt, std::nullopt});
}

}  // namespace corvane::send
