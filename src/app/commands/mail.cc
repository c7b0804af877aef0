#include "app/commands/mail.h"

#include <optional>
#include <string>

#include "app/commands/args.h"
#include "app/window_policy.h"
#include "mail/folders.h"
#include "mail/message_detail.h"
#include "mail/message_query.h"
#include "mail/message_search.h"

namespace corvane::app {

using ojson = nlohmann::ordered_json;

Result<ojson> list_folders_body(CommandContext& ctx) {
  mail::FolderListCall call;
  call.window_label = ctx.label;
  AppState& state = ctx.state;
  call.require_unlocked = [&state] {
    return require_unlocked(*state.db, *state.last_user_activity);
  };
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
  args.unified_inbox = ctx.args.at("unifiedInbox").get<bool>();
  args.filter = opt_text_arg(ctx.args, "filter");
  args.sort = opt_text_arg(ctx.args, "sort");
  args.limit = opt_int_arg(ctx.args, "limit");
  args.offset = opt_int_arg(ctx.args, "offset");
  return mail::list_messages_command(*ctx.state.db, args);
}

Result<ojson> search_messages_body(CommandContext& ctx) {
  return mail::search_messages_command(*ctx.state.db, arg_text(ctx.args, "query"),
                                       opt_int_arg(ctx.args, "limit"));
}

Result<ojson> get_message_detail_body(CommandContext& ctx) {
  return mail::get_message_detail_command(*ctx.state.db, arg_text(ctx.args, "messageId"));
}

}  // namespace corvane::app
