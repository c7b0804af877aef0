/*
 * Answers the built-in plug-in commands a page can call, matching the plug-in name first and the
 * command name second. Arguments come out of untyped JSON and are checked before they are passed
 * to the shell, whose results are then folded into a CommandAnswer. The only state kept here is a
 * counter for listener numbers; windows, events and notifications live behind the Shell reference.
 */
#include "app/shell/plugins.h"

#include <fmt/format.h>

#include "config/app_context.h"
#include "core/json.h"

namespace corvane::app::shell {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// An absent key and a value of another type both give nullopt, so a number is never turned into
// text; callers that need the value report both cases through missing().
std::optional<std::string> text_arg(const json& args, const char* key) {
  const json* v = corvane::json::member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

CommandAnswer missing(const char* key) {
  return CommandAnswer::failure(fmt::format("invalid args: {} must be a string", key));
}

// Success carries JSON null, since an ok Status has nothing more to tell the page.
CommandAnswer from_status(const Status& s) {
  if (!s.ok()) return CommandAnswer::failure(s.error().text());
  return CommandAnswer::success(nullptr);
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ASCII ranges keep the result independent of the locale: "mail/new:1" passes, "mail
    // new" stops at the space, and the bytes of an accented UTF-8 letter are refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Each plug-in block returns on its own path, so its not_found() covers an unknown command and the
// last line is reached only by an unknown plug-in.
CommandAnswer PluginHost::run(const std::string& label, const std::string& full_name,
                              const config::PluginCall& call, const json& args) {
  const std::string& c = call.command;
  auto not_found = [&] { return CommandAnswer::failure(command_not_found_text(full_name)); };
  if (call.plugin == "app") {
    if (c == "name") return CommandAnswer::success(config::kProductName);
    if (c == "version" || c == "shell_version") return CommandAnswer::success(config::kVersion);
    if (c == "identifier") return CommandAnswer::success(config::kIdentifier);
    if (c == "bundle_type") return CommandAnswer::success("deb");
    if (c == "supports_multiple_windows") return CommandAnswer::success(true);
    if (c == "register_listener" || c == "remove_listener") {
      return CommandAnswer::success(nullptr);
    }
    return not_found();
  }
  if (call.plugin == "event") {
    // Every window receives every event on its stream; a listener is a number the page
    // keeps to say which of its handlers it drops.
    if (c == "listen") return CommandAnswer::success(next_listener_.fetch_add(1));
    if (c == "unlisten") return CommandAnswer::success(nullptr);
    if (c == "emit") {
      std::optional<std::string> event = text_arg(args, "event");
      if (!event) return missing("event");
      if (!is_valid_event_name(*event)) {
        return CommandAnswer::failure(
            "invalid event name: only letters, digits, '-', '/', ':' and '_'");
      }
      const json* payload = corvane::json::member(args, "payload");
      shell_.emit(*event, payload ? ojson(*payload) : ojson(nullptr));
      return CommandAnswer::success(nullptr);
    }
    return not_found();
  }
  if (call.plugin == "window") {
    // Looked up before the command is matched, so a call from a window that is gone fails here
    // even for an unknown command. The getters read this snapshot; the setters go back to the
    // shell by label.
    std::optional<WindowInfo> w = shell_.window(label);
    if (!w) return CommandAnswer::failure(fmt::format("window not found: {}", label));
    if (c == "title") return CommandAnswer::success(w->title);
    if (c == "is_visible") return CommandAnswer::success(w->visible);
    if (c == "is_focused") return CommandAnswer::success(w->focused);
    if (c == "is_minimized") return CommandAnswer::success(w->minimized);
    if (c == "inner_size") {
      return CommandAnswer::success(
          ojson{{"width", w->inner_size.width}, {"height", w->inner_size.height}});
    }
    if (c == "set_title") {
      std::optional<std::string> title = text_arg(args, "value");
      if (!title) return missing("value");
      return from_status(shell_.set_window_title(label, *title));
    }
    if (c == "close") return from_status(shell_.close_window(label));
    if (c == "set_focus") return from_status(shell_.focus_window(label));
    if (c == "show") return from_status(shell_.show_window(label));
    return not_found();
  }
  if (call.plugin == "opener") {
    if (c != "open_url") return not_found();
    std::optional<std::string> url = text_arg(args, "url");
    if (!url) return missing("url");
    // Leave to call the opener does not cover every address: the URL itself is tested against this
    // call's grants, which must happen before open_url().
    if (!config::url_allowed(permissions_, call.grants, *url)) {
      return CommandAnswer::failure(config::url_not_allowed_text(*url));
    }
    return from_status(shell_.open_url(*url));
  }
  if (call.plugin == "notification") {
    if (c == "is_permission_granted") return CommandAnswer::success(true);
    if (c == "request_permission" || c == "permission_state") {
      return CommandAnswer::success("granted");
    }
    if (c == "notify" || c == "show") {
      std::optional<std::string> title = text_arg(args, "title");
      if (!title) return missing("title");
      // Only the title is required; a body that is absent or not a string becomes empty text.
      // notify() returns nothing, so success means handed over, not displayed.
      shell_.notify(*title, text_arg(args, "body").value_or(""));
      return CommandAnswer::success(nullptr);
    }
    return not_found();
  }
  return CommandAnswer::failure(config::plugin_not_found_text(call.plugin));
}

}  // namespace corvane::app::shell
