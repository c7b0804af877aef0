/*
 * Turns the arguments of the sending commands into calls on the send code and the outcomes into
 * JSON. The bodies that send a message bundle the shared services first, while the list, delete
 * and flush bodies reach into the command's state directly. A failure returns at once, so the
 * update events go out only after the store or the flush has succeeded.
 */
#include "app/commands/outbox.h"

#include <fmt/format.h>

#include "app/commands/args.h"
#include "send/compose_request.h"
#include "send/outbox_store.h"
#include "send/compose_send.h"
#include "send/outbox_sender.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

// The IMAP pool goes in as a raw pointer that the state still owns, so the bundle must not outlive
// the command's state. A null pool passes through here, while the database, vault and sessions are
// dereferenced and must be set.
send::SendServices send_services(CommandContext& ctx) {
  return send::SendServices{ctx.app, *ctx.state.db, *ctx.state.vault, *ctx.state.sessions,
                            ctx.state.imap_pool.get(), ctx.stop};
}

}  // namespace

Result<std::any> read_compose_request_arg(const nlohmann::json& value) {
  CV_ASSIGN_OR_RETURN(send::ComposeRequest request, send::compose_request_from_json(value));
  return std::any(std::move(request));
}

Result<ojson> list_outbox_body(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(std::vector<mail::OutboxItem> items, send::query_outbox_items(*ctx.state.db));
  ojson out = ojson::array();
  for (const mail::OutboxItem& item : items) out.push_back(send::outbox_item_to_json(item));
  return out;
}

Result<ojson> delete_outbox_item_body(CommandContext& ctx) {
  CV_RETURN_IF_ERROR(send::delete_outbox_row(*ctx.state.db, arg_text(ctx.args, "id")));
  ctx.app.emit("outbox:updated", 0);
  ctx.app.emit("mail:updated", nullptr);
  return ojson(nullptr);
}

Result<ojson> flush_outbox_now_body(CommandContext& ctx) {
  // The user asks: items that failed too often are tried once more too.
  CV_ASSIGN_OR_RETURN(send::FlushCounts counts,
                      send::flush_outbox(ctx.app, *ctx.state.db, *ctx.state.vault, *ctx.state.sessions,
                                         send::FlushOptions::asked_by_user(ctx.stop)));
  ctx.app.emit("mail:updated", nullptr);
  // Items that failed to go out are part of a successful answer: three sent and one failed gives
  // [3, 1].
  return ojson::array({counts.sent, counts.failed});
}

Result<ojson> send_or_queue_email_body(CommandContext& ctx) {
  // A present `req` was read by the table's reader; a missing or null one passes it, and
  // the reader names the fault here.
  auto read = ctx.read_args.find("req");
  // The cast throws unless the stored value is exactly the type read_compose_request_arg puts in.
  // It also moves the request out, so the entry in read_args must not be read a second time.
  Result<send::ComposeRequest> request =
      read != ctx.read_args.end()
          ? Result<send::ComposeRequest>(std::any_cast<send::ComposeRequest>(std::move(read->second)))
          : send::compose_request_from_json(nlohmann::json());
  if (!request.ok()) {
    return Error::message(fmt::format("invalid args `req` for command `send_or_queue_email`: {}",
                                      request.error().text()),
                          ErrorKind::kMalformed);
  }
  send::SendServices services = send_services(ctx);
  CV_ASSIGN_OR_RETURN(send::ComposeOutcome outcome,
                      send::compose_message(services, std::move(*request)));
  return ojson(send::compose_answer(outcome));
}

Result<ojson> send_reader_quick_reply_body(CommandContext& ctx) {
  send::SendServices services = send_services(ctx);
  CV_ASSIGN_OR_RETURN(send::ComposeOutcome outcome,
                      send::quick_reply(services, arg_text(ctx.args, "messageId"),
                                        arg_text(ctx.args, "textBody")));
  return ojson(send::compose_answer(outcome));
}

}  // namespace corvane::app
