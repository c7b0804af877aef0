// The one command bridge every transport calls: (calling window label, command name, JSON
// arguments) -> exactly one answer.
//
// Calls from windows that get no command access never reach the dispatcher: labels that
// name no window, meeting windows (labels beginning "meeting-") and windows whose current
// page is not one of the application's own. Every other label goes to the dispatcher,
// whose guards decide.
//
// Thread-safety: call() may be made from any thread; the dispatcher runs on the shell's
// main thread; `reply` is called once, on whichever thread finished the command (or, for
// a call that arrives while the program exits, on the thread that dropped it).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/commands.h"

namespace corvane::app::shell {

class CommandBridge {
 public:
  explicit CommandBridge(App& app) : app_(app) {}

  void call(std::string label, std::string command, nlohmann::json args, Responder reply);

  // Whether a call from this window may reach the dispatcher at all.
  bool has_command_access(std::string_view label);

 private:
  App& app_;
};

std::string command_refused_text(std::string_view command);

// The answer to a call that reached the shell only after its exit had begun.
inline constexpr const char* kExitingText = "not answered: the program is exiting";

}  // namespace corvane::app::shell
