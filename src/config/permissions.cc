/*
 * Decides which windows may call which plug-in commands, and which URLs they may open.
 * build_permission_catalogue turns the literal plug-in table into named permissions and sets;
 * build_window_permissions expands each capability's references against that catalogue into
 * grants, stored under keys such as "plugin:window|close". At call time decide_plugin_call looks
 * the command up by that key and returns the grants that fit the calling window, and url_allowed
 * then checks a URL against the scopes those grants name. Whatever no grant covers is refused.
 */
#include "config/permissions.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>

namespace corvane::config {
namespace {

using Names = std::initializer_list<const char*>;

// One plug-in that follows the rule: an "allow-"/"deny-" pair per command. Its default set
// lists the commands it allows, in set order (or, for "core", references).
struct RulePlugin {
  // The catalogue key, and the part of a reference before its last colon.
  const char* name;
  // Command names as they are called, with underscores; the dashed form is used only in permission
  // names.
  Names commands;
  // Kept apart from commands because a default set may leave some out: opener has open_path but
  // does not allow it by default.
  Names default_commands;
  // When true, the default members are full references and are stored unchanged instead of being
  // turned into "allow-" names.
  bool members_are_references = false;
};

// A command added here gets its allow and deny permissions by itself, but windows can call it only
// once a capability refers to it, directly or through a default set. A default command that is
// missing from commands would name a permission that does not exist, and expanding that set would
// then fail.
const RulePlugin kRulePlugins[] = {
    {"autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
    {"core",
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default"},
     true},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
      "fetch_data_store_identifiers", "fetch_profile_identifiers", "identifier", "name",
      "register_listener", "remove_data_store", "remove_listener", "remove_profile",
      "set_app_theme", "set_dock_visibility", "shell_version", "supports_multiple_windows",
      "version"},
     {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
      "remove_listener", "supports_multiple_windows"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
      "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
      "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory", "resolve_external_bin"},
     {"resolve_directory", "resolve_external_bin", "resolve", "normalize", "join", "dirname",
      "extname", "basename", "is_absolute"}},
    {"core:resources", {"close"}, {"close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
      "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible", "show_menu"},
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_templated", "set_native_icon",
      "set_show_menu_on_left_click", "set_show_menu_on_right_click", "show_menu",
      "set_icon_as_template", "set_icon_with_as_template"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
      "webview_position", "webview_show", "webview_size"},
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
      "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
      "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
      "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
      "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
      "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
      "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor",
      "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
      "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable",
      "set_shadow", "set_simple_fullscreen", "set_size", "set_size_constraints",
      "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
      "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
      "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
      "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
      "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
      "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
    {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "remove_listener",
      "request_permission", "show"},
     {"is_permission_granted", "request_permission", "notify", "register_action_types",
      "register_listener", "remove_listener", "cancel", "get_pending", "remove_active",
      "get_active", "check_permissions", "show", "batch", "list_channels", "delete_channel",
      "create_channel", "permission_state"}},
    {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}},
};

// Turns "is_enabled" into "is-enabled", the spelling used in permission names.
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Fills only the allowed side; denying is its mirror image. Neither sets a URL scope.
Permission allowing(std::string name, std::vector<std::string> commands) {
  Permission p;
  p.permission_id = std::move(name);
  p.allowed_commands = std::move(commands);
  return p;
}

Permission denying(std::string name, std::vector<std::string> commands) {
  Permission p;
  p.permission_id = std::move(name);
  p.denied_commands = std::move(commands);
  return p;
}

// The key is copied out first because p, and its permission_id with it, is moved into the map in
// the same call.
void insert(PluginManifest& m, Permission p) {
  std::string key = p.permission_id;
  m.permissions.emplace(std::move(key), std::move(p));
}

// url_allowed reads the pattern back under the same "url" key; an entry without that key matches
// nothing.
ScopeValue url_entry(const char* pattern) { return ScopeValue{{"url", pattern}}; }

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

const Permission* PluginManifest::permission(std::string_view name) const {
  auto it = permissions.find(std::string(name));
  return it == permissions.end() ? nullptr : &it->second;
}

// "default" is answered from default_set alone, so an extra set stored under that name would not
// be found.
const PermissionSet* PluginManifest::set(std::string_view name) const {
  if (name == "default") return default_set ? &*default_set : nullptr;
  auto it = extra_sets.find(std::string(name));
  return it == extra_sets.end() ? nullptr : &it->second;
}

// Works in two steps: the table gives every plug-in its regular permissions and default set, then
// dialog and opener receive what the regular pattern cannot express. Both must have a row in the
// table, since at() throws for a missing name.
PermissionCatalogue build_permission_catalogue() {
  PermissionCatalogue catalogue;
  for (const RulePlugin& plugin : kRulePlugins) {
    PluginManifest m;
    PermissionSet set{"default", "", {}};
    // For an ordinary plug-in "is_enabled" becomes the member "allow-is-enabled"; for core
    // "core:path:default" stays as it is.
    for (const char* c : plugin.default_commands) {
      set.members.push_back(plugin.members_are_references ? std::string(c)
                                                          : "allow-" + dashed(c));
    }
    m.default_set = std::move(set);
    // The permission name is dashed but the command inside keeps its underscores:
    // "allow-set-focus" holds "set_focus". Grant keys are built from the command, so a dashed one
    // would not match a call.
    for (const char* c : plugin.commands) insert(m, allowing("allow-" + dashed(c), {c}));
    for (const char* c : plugin.commands) insert(m, denying("deny-" + dashed(c), {c}));
    catalogue.emplace(plugin.name, std::move(m));
  }
  // The dialog's ask and confirm are further names for its message dialog.
  PluginManifest& dialog = catalogue.at("dialog");
  // "allow-ask" therefore allows the command "message"; no command named "ask" comes into being.
  for (const char* alias : {"ask", "confirm"}) {
    insert(dialog, allowing(std::string("allow-") + alias, {"message"}));
    insert(dialog, denying(std::string("deny-") + alias, {"message"}));
  }
  // The opener's URL patterns: mail addresses, telephone numbers, web pages.
  PluginManifest& opener = catalogue.at("opener");
  // This permission carries URL patterns and no commands, so on its own it lets nothing be called.
  Permission urls;
  urls.permission_id = "allow-default-urls";
  urls.allowed_scope = std::vector<ScopeValue>{url_entry("mailto:*"), url_entry("tel:*"),
                                               url_entry("http://*"), url_entry("https://*")};
  insert(opener, std::move(urls));
  // default_set was filled for every plug-in in the loop above, so it can be dereferenced here.
  // Expanding "opener:default" now yields two commands together with the four patterns.
  opener.default_set->members.push_back("allow-default-urls");
  return catalogue;
}

// Resolves a reference to the commands and scopes behind it, following sets recursively down to
// single permissions. Results keep member order and are not freed of duplicates. Sets must not
// lead back to themselves, because the recursion ends only at a permission. An unknown plug-in or
// name is an error.
Result<Expansion> expand_reference(const PermissionCatalogue& catalogue,
                                   std::string_view plugin, std::string_view reference) {
  std::string_view name = reference;
  // The split is at the last colon because plug-in names may contain one:
  // "core:window:allow-close" gives plug-in "core:window" and name "allow-close". Without a colon
  // the name belongs to the plug-in passed in.
  if (std::size_t colon = reference.rfind(':'); colon != std::string_view::npos) {
    plugin = reference.substr(0, colon);
    name = reference.substr(colon + 1);
  }
  auto it = catalogue.find(plugin);
  if (it == catalogue.end()) {
    return Error::message(fmt::format("unknown plug-in in permission reference {}", reference));
  }
  const PluginManifest& m = it->second;
  Expansion out;
  // A permission is tried before a set, so it would win if both had the same name.
  if (const Permission* p = m.permission(name)) {
    out.allowed_commands = p->allowed_commands;
    out.denied_commands = p->denied_commands;
    if (p->allowed_scope) out.allowed_scope = *p->allowed_scope;
    if (p->denied_scope) out.denied_scope = *p->denied_scope;
    return out;
  }
  const PermissionSet* set = m.set(name);
  if (!set) return Error::message(fmt::format("unknown permission reference {}", reference));
  for (const std::string& member : set->members) {
    // The current plug-in is passed down, so a bare member such as "allow-close" is looked up
    // beside its set. One member that fails makes the whole expansion fail.
    CV_ASSIGN_OR_RETURN(Expansion part, expand_reference(catalogue, plugin, member));
    append(out.allowed_commands, part.allowed_commands);
    append(out.denied_commands, part.denied_commands);
    out.allowed_scope.insert(out.allowed_scope.end(), part.allowed_scope.begin(),
                             part.allowed_scope.end());
    out.denied_scope.insert(out.denied_scope.end(), part.denied_scope.begin(),
                            part.denied_scope.end());
  }
  return out;
}

// Builds the key under which grants are stored and calls are looked up. The "core:" prefix is
// dropped, so "core:window" and "close" give "plugin:window|close", while "dialog" and "open" give
// "plugin:dialog|open". Plain "core" has no colon and stays unchanged.
std::string plugin_command_key(std::string_view plugin, std::string_view command) {
  constexpr std::string_view kCore = "core:";
  if (plugin.substr(0, kCore.size()) == kCore) plugin.remove_prefix(kCore.size());
  return fmt::format("plugin:{}|{}", plugin, command);
}

namespace {

// One capability of the application: the windows it applies to, the permission references
// it grants, and for open_url the URL patterns of that window kind.
struct Capability {
  // A glob matched against the window label: "reader-*" covers each label that starts with
  // "reader-".
  const char* window;
  // Written with the plug-in in front, because plugin_of takes it from the text before the last
  // colon.
  Names references;  // "plugin:permission-or-set"
  Names open_urls;   // empty: no opener grant
};

// The three window kinds share the core sets, closing, focusing, titling and showing
// their own window, and opening links (compose windows: no plain http). Notifications,
// the login item and maximizing are the main window's alone.
const Capability kCapabilities[] = {
    {"compose-*",
     {"core:default", "core:window:allow-close", "core:window:allow-set-focus",
      "core:window:allow-set-title", "core:window:allow-show"},
     {"https://*", "mailto:*"}},
    {"main",
     {"core:default", "core:window:allow-close", "core:window:allow-set-focus",
      "core:window:allow-set-title", "core:window:allow-show", "autostart:default",
      "notification:default", "core:window:allow-maximize", "core:window:allow-minimize",
      "core:window:allow-unmaximize"},
     {"https://*", "http://*", "mailto:*"}},
    {"reader-*",
     {"core:default", "core:window:allow-close", "core:window:allow-set-focus",
      "core:window:allow-set-title", "core:window:allow-show"},
     {"https://*", "http://*", "mailto:*"}},
};

// "core:window:allow-close" gives "core:window". Without a colon the whole text is returned, since
// substr up to npos takes everything.
std::string plugin_of(std::string_view reference) {
  std::size_t colon = reference.rfind(':');
  return std::string(reference.substr(0, colon));
}

}  // namespace

// Turns the capabilities into lookup tables: command key to grants, and scope number to URL
// patterns. The grants made here apply to pages of the application's own origin only.
WindowPermissions build_window_permissions(const PermissionCatalogue& catalogue) {
  WindowPermissions out;
  // Numbers follow the order of the capabilities: compose windows get scope 1, the main window 2,
  // reader windows 3.
  std::uint64_t next_scope = 1;
  // Capabilities are listed by window pattern, so every key's grants come out in that
  // order.
  for (const Capability& cap : kCapabilities) {
    // Adds at most one grant per command and window pattern, so overlapping references do not pile
    // up. The first one stays: a later grant for the same pair is dropped along with its scope.
    auto grant_once = [&](const std::string& key, std::optional<std::uint64_t> scope) {
      std::vector<CommandGrant>& grants = out.commands[key];
      for (const CommandGrant& g : grants) {
        if (g.window_patterns.front() == cap.window) return;
      }
      grants.push_back(CommandGrant{scope, {cap.window}, {}, PageOrigin::kApp});
    };
    for (const char* reference : cap.references) {
      std::string plugin = plugin_of(reference);
      Result<Expansion> expansion = expand_reference(catalogue, plugin, reference);
      // The references are literal data checked by the tests; a broken one grants nothing.
      if (!expansion.ok()) continue;
      // Nested references name their own plug-in: resolve command names per member.
      const PluginManifest* manifest = nullptr;
      if (auto it = catalogue.find(plugin); it != catalogue.end()) manifest = &it->second;
      // An expansion lists bare command names and loses the plug-in each came from. For
      // "core:default" the members are therefore expanded one by one: "title" from
      // "core:window:default" becomes "plugin:window|title", where the merged list would give
      // "plugin:core|title", a key no window call uses.
      if (plugin == "core" && manifest && manifest->default_set) {
        for (const std::string& member : manifest->default_set->members) {
          Result<Expansion> part = expand_reference(catalogue, plugin, member);
          if (!part.ok()) continue;
          for (const std::string& c : part->allowed_commands) {
            grant_once(plugin_command_key(plugin_of(member), c), std::nullopt);
          }
        }
        continue;
      }
      // Only command names are taken from the expansion. The URL patterns for opening links come
      // from open_urls below.
      for (const std::string& c : expansion->allowed_commands) {
        grant_once(plugin_command_key(plugin, c), std::nullopt);
      }
    }
    // Each capability has a scope of its own, so the patterns of one window kind do not widen
    // those of another: plain http opens from main and reader windows but not from compose
    // windows.
    if (cap.open_urls.size() != 0) {
      std::uint64_t scope = next_scope++;
      UrlScope& urls = out.url_scopes[scope];
      for (const char* pattern : cap.open_urls) urls.allowed.push_back(url_entry(pattern));
      grant_once(plugin_command_key("opener", "open_url"), scope);
    }
  }
  return out;
}

// Matches the whole text, byte by byte and with case. A '*' stands for any run of characters,
// including none and including slashes; there are no other wildcards.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and the text position where its run begins. The star matches nothing at
      // first and grows only when a later comparison fails. A newer star replaces an older one,
      // which never needs to be revisited.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more character and retries from there. For "*ab" on "aab", 'b'
      // fails against the second 'a'; mark moves from 0 to 1, and "ab" then matches the rest.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// The origin must be equal before any label is looked at. After that one fitting pattern is
// enough, from either list. The grants of build_window_permissions have no webview patterns, so
// for them the window label decides. A grant with both lists empty matches nothing.
bool grant_matches(const CommandGrant& g, std::string_view window_label,
                   std::string_view webview_label, PageOrigin origin) {
  if (g.origin != origin) return false;
  for (const std::string& p : g.webview_patterns) {
    if (glob_match(p, webview_label)) return true;
  }
  for (const std::string& p : g.window_patterns) {
    if (glob_match(p, window_label)) return true;
  }
  return false;
}

}  // namespace

// Returns the split command name with every grant that fits the caller, or the refusal text. All
// fitting grants are collected, not just the first, because each may carry a different URL scope
// for url_allowed to consider.
Result<PluginCall> decide_plugin_call(const WindowPermissions& permissions,
                                      std::string_view command, std::string_view window_label,
                                      std::string_view webview_label, PageOrigin origin) {
  constexpr std::string_view kPrefix = "plugin:";
  // The min keeps substr from throwing on a command shorter than the prefix. The prefix is skipped
  // without being compared; the lookups below use the full command, so the split only fills in the
  // names: "plugin:opener|open_url" gives "opener" and "open_url".
  std::string_view rest = command.substr(std::min(command.size(), kPrefix.size()));
  std::size_t bar = rest.find('|');
  PluginCall call;
  call.plugin = std::string(rest.substr(0, bar));
  call.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  // Denials are checked first, so one that fits the caller overrides any grant.
  if (auto it = permissions.denied.find(command); it != permissions.denied.end()) {
    for (const CommandGrant& g : it->second) {
      if (grant_matches(g, window_label, webview_label, origin)) {
        return Error::message(acl_refused_text(command));
      }
    }
  }
  if (auto it = permissions.commands.find(command); it != permissions.commands.end()) {
    for (const CommandGrant& g : it->second) {
      if (grant_matches(g, window_label, webview_label, origin)) call.grants.push_back(g);
    }
  }
  // An unknown command and a known one called from the wrong window end in the same text, so the
  // caller cannot tell them apart.
  if (call.grants.empty()) return Error::message(acl_refused_text(command));
  return call;
}

// Expects the grants that decide_plugin_call returned. A URL passes when at least one scope allows
// it and none denies it. Grants without a scope, or with a number not in url_scopes, add nothing,
// so an empty list refuses every URL.
bool url_allowed(const WindowPermissions& permissions, const std::vector<CommandGrant>& grants,
                 std::string_view url) {
  auto matches_any = [&](const std::vector<ScopeValue>& entries) {
    for (const ScopeValue& v : entries) {
      auto it = v.find("url");
      // An entry whose "url" is missing or not a string is passed over.
      if (it != v.end() && it->is_string() && glob_match(it->get<std::string>(), url)) {
        return true;
      }
    }
    return false;
  };
  bool allowed = false;
  for (const CommandGrant& g : grants) {
    if (!g.url_scope) continue;
    auto it = permissions.url_scopes.find(*g.url_scope);
    if (it == permissions.url_scopes.end()) continue;
    // A denial ends the check even if an earlier grant allowed the URL. For the same reason the
    // loop does not stop at the first scope that allows it.
    if (matches_any(it->second.denied)) return false;
    allowed = allowed || matches_any(it->second.allowed);
  }
  return allowed;
}

// Used for both refusals in decide_plugin_call, which keeps a denied command and one without a
// grant worded alike.
std::string acl_refused_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

std::string plugin_not_found_text(std::string_view plugin) {
  return fmt::format("plugin {} not found", plugin);
}

std::string url_not_allowed_text(std::string_view url) {
  return fmt::format("Not allowed to open url {}", url);
}

}  // namespace corvane::config
