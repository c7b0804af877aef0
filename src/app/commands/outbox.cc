#include "app/commands/outbox.h"

#include <fmt/format.h>

#include "app/commands/args.h"
#include "mail/outgoing/compose_request.h"
#include "mail/outgoing/outbox_store.h"
#include "sync/outbox/compose_send.h"
#include "sync/outbox/outbox_sender.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

sync::SendServices send_services(CommandContext& ctx) {
  return sync::SendServices{ctx.app, *ctx.state.db, *ctx.state.vault, *ctx.state.sessions,
                            ctx.state.imap_pool.get()};
}

}  // namespace

Status check_compose_request_arg(const nlohmann::json& value) {
  CV_RETURN_IF_ERROR(mail::compose_request_from_json(value));
  return ok_status();
}

Result<ojson> list_outbox_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(std::vector<mail::OutboxItem> items, mail::query_outbox_items(*ctx.state.db));
  ojson out = ojson::array();
  for (const mail::OutboxItem& item : items) out.push_back(mail::outbox_item_to_json(item));
  return out;
}

Result<ojson> delete_outbox_item_body(CommandContext& ctx) {
  CV_RETURN_IF_ERROR(mail::delete_outbox_row(*ctx.state.db, arg_text(ctx.args, "id")));
  ctx.app.emit("outbox:updated", 0);
  ctx.app.emit("mail:updated", nullptr);
  return ojson(nullptr);
}

Result<ojson> flush_outbox_now_body(CommandContext& ctx) {
  sync::SendServices services = send_services(ctx);
  CV_ASSIGN_OR_RETURN(sync::FlushCounts counts, services.flush());
  ctx.app.emit("mail:updated", nullptr);
  return ojson::array({counts.sent, counts.failed});
}

Result<ojson> send_or_queue_email_body(CommandContext& ctx) {
  // A missing or null `req` passes the table's check; the reader names it here.
  auto it = ctx.args.find("req");
  Result<mail::ComposeRequest> request =
      mail::compose_request_from_json(it == ctx.args.end() ? nlohmann::json() : *it);
  if (!request.ok()) {
    return Error::message(fmt::format("invalid args `req` for command `send_or_queue_email`: {}",
                                      request.error().text()),
                          ErrorKind::kMalformed);
  }
  sync::SendServices services = send_services(ctx);
  CV_ASSIGN_OR_RETURN(std::string answer, sync::handle_compose_request(services, std::move(*request)));
  return ojson(std::move(answer));
}

Result<ojson> send_reader_quick_reply_body(CommandContext& ctx) {
  sync::SendServices services = send_services(ctx);
  CV_ASSIGN_OR_RETURN(std::string answer,
                      sync::send_reader_quick_reply(services, arg_text(ctx.args, "messageId"),
                                                    arg_text(ctx.args, "textBody")));
  return ojson(std::move(answer));
}

}  // namespace corvane::app
