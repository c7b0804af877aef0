// The shell's own plug-in commands ("plugin:<name>|<command>") for pages: application
// identity, events, the calling window, the URL opener and notifications.
//
// The bridge asks the window permission table first; only an allowed call reaches run(),
// which acts on the calling window alone (a page can neither retitle nor close another
// window). A plug-in the shell does not have gives "plugin {} not found", a command its
// plug-in does not handle "Command {} not found".
//
// Thread-safety: run() is called on the shell's main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/shell/shell.h"
#include "config/permissions.h"

namespace corvane::app::shell {

class PluginHost {
 public:
  PluginHost(Shell& shell, const config::WindowPermissions& permissions)
      : shell_(shell), permissions_(permissions) {}

  CommandAnswer run(const std::string& label, const std::string& full_name,
                    const config::PluginCall& call, const nlohmann::json& args);

 private:
  Shell& shell_;
  const config::WindowPermissions& permissions_;
  std::atomic<std::uint64_t> next_listener_{1};
};

// Event names: letters, digits, "-", "/", ":" and "_", not empty.
bool is_valid_event_name(std::string_view name);

}  // namespace corvane::app::shell
