/*
 * Moves files between the mail code and the outside: attachments for a new message come from a
 * dialog or the clipboard, and mails are imported from or exported to files. Reading attachments
 * and the clipboard runs through run_blocking, and the body waits for the result. Import and
 * export are passed straight to the mail code with the services from mail_services.
 */
#include "app/commands/mail_files.h"

#include <optional>
#include <string>

#include "app/commands/args.h"
#include "app/commands/mail.h"
#include "mail/attachment_files.h"
#include "mail/eml_export.h"
#include "mail/eml_import.h"
#include "mail/pasteboard_input.h"
#include "platform/pasteboard.h"
#include "runtime/executor.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

using ojson = nlohmann::ordered_json;

// Starts from an explicit array, so an empty list becomes [] and not null, which a default JSON
// value would give.
ojson attachments_json(const std::vector<mail::ComposeAttachment>& attachments) {
  ojson out = ojson::array();
  for (const mail::ComposeAttachment& a : attachments) {
    out.push_back(ojson{{"fileName", a.file_name}, {"contentType", a.content_type},
                        {"contentBase64", a.content_base64}});
  }
  return out;
}

}  // namespace

Result<ojson> pick_compose_attachments_body(CommandContext& ctx) {
  const bool german = storage::is_german_ui(*ctx.state.db);
  App* app = &ctx.app;
  // The language is read before the job starts, and the job captures only that flag and the
  // application pointer. The pointer stays valid because the body waits here.
  CV_ASSIGN_OR_RETURN(std::vector<mail::ComposeAttachment> attachments,
                      runtime::run_blocking([app, german] { return mail::read_attachment_files(*app, german); }));
  return attachments_json(attachments);
}

// The clipboard source is created inside the job, so it is made, used and destroyed there and
// never crosses threads.
Result<ojson> read_clipboard_files_body(CommandContext& /*ctx*/) {
  CV_ASSIGN_OR_RETURN(std::vector<mail::ComposeAttachment> attachments, runtime::run_blocking([] {
                        std::unique_ptr<platform::PasteboardSource> source = platform::system_pasteboard();
                        return mail::read_pasteboard_files(*source, mail::pasteboard_messages_german());
                      }));
  return attachments_json(attachments);
}

Result<ojson> read_clipboard_image_body(CommandContext& /*ctx*/) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> image, runtime::run_blocking([] {
                        std::unique_ptr<platform::PasteboardSource> source = platform::system_pasteboard();
                        return mail::read_pasteboard_image(*source);
                      }));
  // A clipboard without an image is an ordinary case and answers null; only a failed read is an
  // error.
  if (!image) return ojson(nullptr);
  return ojson(std::move(*image));
}

// The imported mails go to the account named by "accountId", which is required here, while the
// export below needs only a message id.
Result<ojson> pick_and_import_eml_or_mbox_body(CommandContext& ctx) {
  return mail::pick_and_import_eml_or_mbox_command(mail_services(ctx), arg_text(ctx.args, "accountId"),
                                                   storage::is_german_ui(*ctx.state.db));
}

Result<ojson> pick_and_export_eml_body(CommandContext& ctx) {
  return mail::pick_and_export_eml_command(mail_services(ctx), arg_text(ctx.args, "messageId"),
                                           opt_text_arg(ctx.args, "suggestedName"),
                                           storage::is_german_ui(*ctx.state.db));
}

}  // namespace corvane::app
