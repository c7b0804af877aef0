// The one command bridge every transport calls: (calling window label, command name, JSON
// arguments) -> exactly one answer.
//
// Names beginning "plugin:" are the shell's own plug-in commands: the window permission
// table decides them (by the calling window's label and whether its page is one of the
// application's own) and the plug-in host runs what it allows. Every other name is an
// application command. Calls from windows that get no command access never reach the
// dispatcher: labels that name no window, meeting windows (labels beginning "meeting-")
// and windows whose current page is not one of the application's own. Every other label
// goes to the dispatcher, whose guards decide.
//
// Thread-safety: call() may be made from any thread; the dispatcher runs on the shell's
// main thread; `reply` is called once, on whichever thread finished the command (or, for
// a call that arrives while the program exits, on the thread that dropped it).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/commands.h"
#include "app/shell/plugins.h"
#include "config/permissions.h"

namespace corvane::app::shell {

class CommandBridge {
 public:
  explicit CommandBridge(App& app);

  void call(std::string label, std::string command, nlohmann::json args, Responder reply);

  // Whether a call from this window may reach the dispatcher at all.
  bool has_command_access(std::string_view label);

 private:
  void call_plugin(const std::string& label, const std::string& command,
                   const nlohmann::json& args, const Responder& reply);

  App& app_;
  const config::WindowPermissions permissions_;
  PluginHost plugins_;
};

std::string command_refused_text(std::string_view command);

// The answer to a call that reached the shell only after its exit had begun.
inline constexpr const char* kExitingText = "not answered: the program is exiting";

}  // namespace corvane::app::shell
