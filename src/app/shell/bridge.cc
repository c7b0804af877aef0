#include "app/shell/bridge.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "app/window_policy.h"
#include "core/json.h"

namespace corvane::app::shell {

namespace {
constexpr std::string_view kPluginPrefix = "plugin:";
}  // namespace

std::string command_refused_text(std::string_view command) {
  return fmt::format("Command {} not allowed on this window", echoed_command_name(command));
}

CommandBridge::CommandBridge(App& app)
    : app_(app),
      permissions_(config::build_window_permissions(config::build_permission_catalogue())),
      plugins_(app.shell(), permissions_) {}

void CommandBridge::call_plugin(const std::string& label, const std::string& command,
                                const nlohmann::json& args, const Responder& reply) {
  std::optional<WindowInfo> window = app_.shell().window(label);
  // A label that names no window has no page of ours behind it.
  config::PageOrigin origin = window && is_app_page_url(window->url) ? config::PageOrigin::kApp
                                                                     : config::PageOrigin::kRemote;
  // Web views carry their window's label.
  Result<config::PluginCall> allowed =
      config::decide_plugin_call(permissions_, command, label, label, origin);
  if (!allowed.ok()) {
    reply(CommandAnswer::failure(config::acl_refused_text(echoed_command_name(command))));
    return;
  }
  reply(plugins_.run(label, echoed_command_name(command), *allowed, args));
}

bool CommandBridge::has_command_access(std::string_view label) {
  if (is_meeting_label(label)) return false;
  // A label that names no window comes from no web content of ours; a window that left
  // the application's pages keeps its label but loses command access.
  std::optional<WindowInfo> window = app_.shell().window(label);
  return window && is_app_page_url(window->url);
}

namespace {

// Holds a call's responder until the main loop takes it. The shell drops work posted after
// its exit began, and work queued behind the exit; a call dropped that way is answered
// from here, so every call still gets exactly one answer.
class PendingAnswer {
 public:
  explicit PendingAnswer(Responder reply) : reply_(std::move(reply)) {}
  ~PendingAnswer() {
    if (reply_) reply_(CommandAnswer::failure(kExitingText));
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  Responder take() { return std::exchange(reply_, nullptr); }

 private:
  Responder reply_;
};

}  // namespace

void CommandBridge::call(std::string label, std::string command, nlohmann::json args,
                         Responder responder) {
  auto pending = std::make_shared<PendingAnswer>(std::move(responder));
  app_.shell().post([this, label = std::move(label), command = std::move(command),
                     args = std::move(args), pending = std::move(pending)]() mutable {
    Responder reply = pending->take();
    if (command.rfind(kPluginPrefix, 0) == 0) {
      call_plugin(label, command, args, reply);
      corvane::json::wipe_strings(args);
      return;
    }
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
