#include "app/commands/windows.h"

#include <cstdint>

#include "app/commands/args.h"
#include "app/windows.h"

namespace corvane::app {

using ojson = nlohmann::ordered_json;

Result<ojson> open_compose_window_command(CommandContext& ctx) {
  ComposeArgs args{opt_text_arg(ctx.args, "accountId"), opt_text_arg(ctx.args, "replyToMessageId"),
                   opt_text_arg(ctx.args, "mode"), opt_text_arg(ctx.args, "to"),
                   opt_text_arg(ctx.args, "subject")};
  CV_ASSIGN_OR_RETURN(std::string label, open_compose_window_for(ctx.app, ctx.state, ctx.label, args));
  return ojson(label);
}

Result<ojson> open_reader_window_command(CommandContext& ctx) {
  CV_ASSIGN_OR_RETURN(std::string label,
                      create_reader_window(ctx.app, ctx.state, ctx.args.at("messageId").get<std::string>(),
                                           opt_text_arg(ctx.args, "title")));
  return ojson(label);
}

Result<ojson> focus_main_window_body(CommandContext& ctx) {
  show_main_window(ctx.app);
  return ojson(nullptr);
}

Result<ojson> sync_unread_badge_body(CommandContext& ctx) {
  const std::int64_t count = ctx.args.at("count").get<std::int64_t>();
  if (ctx.state.db->locked.load()) {
    ctx.app.apply_badge_count(0, true);
  } else {
    ctx.app.apply_badge_count(count < 0 ? 0 : count, false);
  }
  return ojson(nullptr);
}

}  // namespace corvane::app
