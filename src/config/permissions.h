// The permissions of the shell's plug-ins and which window may call which plug-in command.
//
// PermissionCatalogue: every plug-in the program includes, with each permission it defines
// and its default set, built from literal data once with the application context.
// CommandPermissionTable: the plug-in commands granted to each kind of window, resolved
// from the application's grants over the catalogue; UrlScopeTable: the URLs each window
// may open. decide_plugin_call is the shell's question for every "plugin:" call.
//
// Plug-in commands are named "plugin:" + plug-in name without a "core:" prefix + "|" +
// command name. Window patterns are globs ("*" any run of characters, everything else
// itself, case-sensitive).
//
// Thread-safety: everything here is immutable after it is built; reads may run
// concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace corvane::config {

// A structured scope entry (null, boolean, number, text, list or map).
using ScopeValue = nlohmann::json;

struct Permission {
  std::string permission_id;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<ScopeValue>> allowed_scope;
  std::optional<std::vector<ScopeValue>> denied_scope;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> target_platforms;
  std::optional<std::uint64_t> permission_version;
};

struct PermissionSet {
  std::string set_id;
  std::string description;
  std::vector<std::string> members;  // permission or set references, in order
};

struct PluginManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> extra_sets;
  std::optional<ScopeValue> scope_schema;

  // A permission by name; null when the plug-in has none of that name.
  const Permission* permission(std::string_view name) const;
  // "default" names the default set, any other name an extra set.
  const PermissionSet* set(std::string_view name) const;
};

using PermissionCatalogue = std::map<std::string, PluginManifest, std::less<>>;

// The 14 plug-ins; cannot fail.
PermissionCatalogue build_permission_catalogue();

// What a reference (a set member or a grant) stands for.
struct Expansion {
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::vector<ScopeValue> allowed_scope;
  std::vector<ScopeValue> denied_scope;
};
// Expands "name" within `plugin`, or "plugin:name" across the catalogue (everything before
// the last ':' is the plug-in). A permission gives its commands and scope entries, a set
// the expansion of its members in order. Fails for a reference the catalogue lacks.
Result<Expansion> expand_reference(const PermissionCatalogue& catalogue,
                                   std::string_view plugin, std::string_view reference);

// The key of a plug-in command: "plugin:" + name without "core:" + "|" + command.
std::string plugin_command_key(std::string_view plugin, std::string_view command);

// Where the calling page comes from: the application's own pages or a remote site.
enum class PageOrigin { kApp, kRemote };

struct CommandGrant {
  std::optional<std::uint64_t> url_scope;  // open_url only
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  PageOrigin origin = PageOrigin::kApp;  // whence the calling page must come
};

using CommandPermissionTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct UrlScope {
  std::vector<ScopeValue> allowed;
  std::vector<ScopeValue> denied;
};
using UrlScopeTable = std::map<std::uint64_t, UrlScope>;

struct WindowPermissions {
  CommandPermissionTable commands;
  CommandPermissionTable denied;  // consulted first; empty
  UrlScopeTable url_scopes;
};

// Resolves the application's grants over the catalogue.
WindowPermissions build_window_permissions(const PermissionCatalogue& catalogue);

bool glob_match(std::string_view pattern, std::string_view text);

// The grants of a plug-in command that match the caller, in table order, or the refusal
// text. REQUIRES: `command` begins with "plugin:".
struct PluginCall {
  std::string plugin;   // the name between "plugin:" and "|"
  std::string command;  // after "|"
  std::vector<CommandGrant> grants;
};
Result<PluginCall> decide_plugin_call(const WindowPermissions& permissions,
                                      std::string_view command, std::string_view window_label,
                                      std::string_view webview_label, PageOrigin origin);

// Whether a URL may be opened under the given grants' scopes: some allowed "url" pattern
// of the named scopes matches the whole URL and no denied one does.
bool url_allowed(const WindowPermissions& permissions, const std::vector<CommandGrant>& grants,
                 std::string_view url);

std::string acl_refused_text(std::string_view command);
std::string plugin_not_found_text(std::string_view plugin);
std::string url_not_allowed_text(std::string_view url);

}  // namespace corvane::config
