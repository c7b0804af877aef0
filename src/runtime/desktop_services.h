// The desktop-services seam: what subsystems and background work may ask of the desktop
// (events to the windows, notifications, the badge, file dialogs, the URL opener). The
// application implements it over its shell; tests hand in a recording fake. Code below the
// app layer reaches the desktop only through a DesktopServices it was given.
//
// Thread-safety: every call may be made from any thread, except where a REQUIRES says
// otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace corvane::runtime {

enum class DialogKind { kOpen, kSave, kMessage };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogRequest {
  DialogKind kind = DialogKind::kOpen;
  std::string title;
  std::vector<DialogFilter> filters;
  std::string suggested_name;  // save dialogs
  std::string message;         // message dialogs
  bool multiple = false;       // open dialogs
};

// The chosen paths, or nothing when the user cancelled.
using DialogAnswer = std::optional<std::vector<std::string>>;

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Sends an event to every window. Never fails.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Shows a desktop notification. Never fails.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Sets the unread badge (0 clears it). Never fails.
  virtual void set_badge(std::int64_t count) = 0;
  // Shows the badge of a locked store: no count. A desktop without a locked form clears it.
  virtual void show_locked_badge() { set_badge(0); }
  // Asks an open, save or message dialog and waits for the answer.
  // REQUIRES: not on the shell's main thread.
  virtual DialogAnswer ask_dialog(const DialogRequest& request) = 0;
  // Opens a URL with the desktop's handler; the failure is the desktop's own text.
  virtual Status open_url(std::string_view url) = 0;
};

}  // namespace corvane::runtime
