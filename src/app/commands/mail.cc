/*
 * Hands mail commands from the frontend to the mail code, with the arguments unpacked and the
 * services attached. Each body reads its values from the JSON, adds what the mail code cannot know
 * by itself, such as window label, clock or interface language, and returns the command's result
 * unchanged. Two bodies do more: the folder list passes its guards along as callbacks, and the
 * message detail adds extra data for drafts. Changes to messages and folders go through
 * mail_services, whereas message lists and search work on the store directly.
 */
#include "app/commands/mail.h"

#include <optional>
#include <string>

#include "app/commands/args.h"
#include "app/first_sync.h"
#include "app/window_policy.h"
#include "mail/attachments.h"
#include "mail/folder_changes.h"
#include "mail/folders.h"
#include "mail/message_changes.h"
#include "mail/message_moves.h"
#include "storage/ui_language.h"
#include "mail/message_detail.h"
#include "mail/message_query.h"
#include "mail/message_search.h"
#include "runtime/executor.h"
#include "send/drafts.h"
#include "net/http/session_pool.h"

namespace corvane::app {

using ojson = nlohmann::ordered_json;

// Builds the handles anew for each call from the context, so callers need not keep them and can
// copy them into callbacks.
mail::MailServices mail_services(CommandContext& ctx) {
  return app_mail_services(ctx.app, ctx.state);
}

namespace {

}  // namespace

Result<ojson> list_folders_body(CommandContext& ctx) {
  mail::FolderListCall call;
  call.window_label = ctx.label;
  AppState& state = ctx.state;
  // The lock check is passed as a function, so the folder code decides when it applies. The
  // callbacks refer to the application state, not to the local call object, and must not be used
  // after that state is gone.
  call.require_unlocked = [&state] {
    return require_unlocked(*state.db, *state.last_user_activity, state.sessions->clock());
  };
  // The return type has to be written out: the macro returns an error and the last line a string,
  // so the compiler could not deduce a single type.
  call.reader_window_account = [&state](const std::string& label) -> Result<std::string> {
    CV_ASSIGN_OR_RETURN(ReaderWindowAccount account,
                        reader_window_account(label, *state.db, *state.window_contexts));
    return std::move(account.account_id);
  };
  return mail::list_folders_command(*state.db, call, opt_text_arg(ctx.args, "accountId"));
}

Result<ojson> list_messages_body(CommandContext& ctx) {
  mail::ListMessagesArgs args;
  args.folder_id = opt_text_arg(ctx.args, "folderId");
  // This argument is required, unlike the others: at() throws when the key is missing and
  // get<bool>() when the value is no boolean. The check before this body must therefore ensure a
  // boolean.
  args.unified_inbox = ctx.args.at("unifiedInbox").get<bool>();
  args.filter = opt_text_arg(ctx.args, "filter");
  args.sort = opt_text_arg(ctx.args, "sort");
  args.limit = opt_int_arg(ctx.args, "limit");
  args.offset = opt_int_arg(ctx.args, "offset");
  const mail::MailServices services = mail_services(ctx);
  // The callback gets the ids of messages whose snooze has ended and writes the change back to the
  // server. It captures the services by value, so it does not depend on this local variable.
  return mail::list_messages_command(
      *ctx.state.db, ctx.state.sessions->clock(), args,
      [services](const std::vector<std::string>& woken) { mail::write_back_wake_ups(services, woken); });
}

Result<ojson> search_messages_body(CommandContext& ctx) {
  return mail::search_messages_command(*ctx.state.db, arg_text(ctx.args, "query"),
                                       opt_int_arg(ctx.args, "limit"));
}

Result<ojson> get_message_detail_body(CommandContext& ctx) {
  const std::string id = arg_text(ctx.args, "messageId");
  CV_ASSIGN_OR_RETURN(ojson detail, mail::get_message_detail_command(*ctx.state.db, id));
  // A draft also brings what its row cannot hold (Bcc, protection, sender alias), so the
  // compose window that continues it shows what will be sent.
  if (detail.is_object() && detail["summary"].value("folderSpecialUse", "") == "drafts") {
    storage::DbState& db = *ctx.state.db;
    // The body waits for this result, so the job may use the store by reference. If the extras
    // cannot be read, the whole call fails instead of showing a draft without, say, its Bcc.
    CV_ASSIGN_OR_RETURN(ojson extras,
                        runtime::run_blocking([&db, id] { return send::draft_extras_json(db, id); }));
    detail["draft"] = std::move(extras);
  }
  return detail;
}

// Both flags are optional. A call with only "isRead" passes no value for "isFlagged", which
// differs from passing false.
Result<ojson> set_message_flags_body(CommandContext& ctx) {
  return mail::set_message_flags_command(mail_services(ctx), arg_text(ctx.args, "messageId"),
                                         opt_bool_arg(ctx.args, "isRead"),
                                         opt_bool_arg(ctx.args, "isFlagged"));
}

Result<ojson> delete_message_body(CommandContext& ctx) {
  return mail::delete_message_command(mail_services(ctx), arg_text(ctx.args, "messageId"));
}

Result<ojson> set_message_labels_body(CommandContext& ctx) {
  return mail::set_message_labels_command(mail_services(ctx), arg_text(ctx.args, "messageId"),
                                          text_list_arg(ctx.args, "labels"));
}

// The target is named by its role and not by a folder id; move_message_to_folder_body is the
// counterpart for a concrete folder.
Result<ojson> move_message_special_body(CommandContext& ctx) {
  return mail::move_message_special_command(mail_services(ctx), arg_text(ctx.args, "messageId"),
                                            arg_text(ctx.args, "specialUse"),
                                            storage::is_german_ui(*ctx.state.db));
}

Result<ojson> move_message_to_folder_body(CommandContext& ctx) {
  return mail::move_message_to_folder_command(
      mail_services(ctx), arg_text(ctx.args, "messageId"), arg_text(ctx.args, "targetFolderId"),
      storage::is_german_ui(*ctx.state.db));
}

// The time is passed on as text and is not parsed here, so an unreadable value has to be refused
// by the mail code.
Result<ojson> snooze_message_body(CommandContext& ctx) {
  return mail::snooze_message_command(mail_services(ctx), arg_text(ctx.args, "messageId"),
                                      arg_text(ctx.args, "untilUtc"));
}

Result<ojson> unsnooze_message_body(CommandContext& ctx) {
  return mail::unsnooze_message_command(mail_services(ctx), arg_text(ctx.args, "messageId"));
}

Result<ojson> list_snoozed_messages_body(CommandContext& ctx) {
  // The message id comes from the context's findings, not from the arguments, so a caller cannot
  // choose it by sending a different value.
  return mail::list_snoozed_messages_command(mail_services(ctx),
                                             ctx.findings.reader_message_id);
}

Result<ojson> mark_folder_all_read_body(CommandContext& ctx) {
  return mail::mark_folder_all_read_command(mail_services(ctx), arg_text(ctx.args, "folderId"));
}

Result<ojson> empty_folder_body(CommandContext& ctx) {
  return mail::empty_folder_command(mail_services(ctx), arg_text(ctx.args, "folderId"));
}

// Without "parentFolderId" the mail code receives no value, so the choice of place is not made
// here.
Result<ojson> create_folder_body(CommandContext& ctx) {
  return mail::create_folder_command(mail_services(ctx), arg_text(ctx.args, "accountId"),
                                     arg_text(ctx.args, "name"),
                                     opt_text_arg(ctx.args, "parentFolderId"));
}

Result<ojson> rename_folder_body(CommandContext& ctx) {
  return mail::rename_folder_command(mail_services(ctx), arg_text(ctx.args, "folderId"),
                                     arg_text(ctx.args, "newName"));
}

// "newParentFolderId" may be absent while "folderId" may not: having no new parent is a request of
// its own and must not be turned into an empty id.
Result<ojson> move_folder_parent_body(CommandContext& ctx) {
  return mail::move_folder_parent_command(mail_services(ctx), arg_text(ctx.args, "folderId"),
                                          opt_text_arg(ctx.args, "newParentFolderId"));
}

Result<ojson> delete_folder_body(CommandContext& ctx) {
  return mail::delete_folder_command(mail_services(ctx), arg_text(ctx.args, "folderId"));
}

Result<ojson> get_attachment_base64_body(CommandContext& ctx) {
  return mail::get_attachment_base64_command(mail_services(ctx), arg_text(ctx.args, "attachmentId"));
}

// "suggestedName" is only a proposal and may be missing; the attachment is found by its id alone.
Result<ojson> pick_and_save_attachment_body(CommandContext& ctx) {
  return mail::pick_and_save_attachment_command(
      mail_services(ctx), arg_text(ctx.args, "attachmentId"),
      opt_text_arg(ctx.args, "suggestedName"), storage::is_german_ui(*ctx.state.db));
}

}  // namespace corvane::app
