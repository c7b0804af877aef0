#include "app/commands/groupware.h"

#include "app/commands/args.h"
#include "app/window_policy.h"
#include "groupware/calendar_events.h"
#include "groupware/contacts.h"

namespace corvane::app {

using ojson = nlohmann::ordered_json;

Result<ojson> list_events_body(CommandContext& ctx) { return groupware::list_events(ctx.state.db); }

Result<ojson> list_contacts_body(CommandContext& ctx) {
  return groupware::list_contacts(ctx.state.db, opt_text_arg(ctx.args, "query"),
                                  !is_compose_label(ctx.label));
}

Result<ojson> list_contacts_light_body(CommandContext& ctx) {
  return groupware::list_contacts(ctx.state.db, opt_text_arg(ctx.args, "query"), false);
}

}  // namespace corvane::app
