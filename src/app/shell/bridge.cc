#include "app/shell/bridge.h"

#include <fmt/format.h>

#include "app/window_policy.h"
#include "core/json.h"

namespace corvane::app::shell {

std::string command_refused_text(std::string_view command) {
  return fmt::format("Command {} not allowed on this window", echoed_command_name(command));
}

bool CommandBridge::has_command_access(std::string_view label) {
  if (is_meeting_label(label)) return false;
  // A label that names no window comes from no web content of ours; a window that left
  // the application's pages keeps its label but loses command access.
  std::optional<WindowInfo> window = app_.shell().window(label);
  return window && is_app_page_url(window->url);
}

void CommandBridge::call(std::string label, std::string command, nlohmann::json args,
                         Responder reply) {
  app_.shell().post([this, label = std::move(label), command = std::move(command),
                     args = std::move(args), reply = std::move(reply)]() mutable {
    if (!has_command_access(label)) {
      corvane::json::wipe_strings(args);
      reply(CommandAnswer::failure(command_refused_text(command)));
      return;
    }
    std::string name = command;
    Responder shared = reply;
    bool known = dispatch_command(app_, CommandCall{std::move(label), std::move(command),
                                                    std::move(args), std::move(reply)});
    if (!known) shared(CommandAnswer::failure(command_not_found_text(name)));
  });
}

}  // namespace corvane::app::shell
