// The plug-in permission catalogue and the window command table: what every window kind
// may call, checked over every command the catalogue knows.
#include "config/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::config {
namespace {

// Splits the names at white space and puts the prefix before each. Callers join several string
// literals into one argument, so every literal but the last must end in a space; without it, two
// names would fuse into one.
std::vector<std::string> keys(const std::string& prefix, const std::string& names) {
  std::vector<std::string> out;
  std::istringstream in(names);
  for (std::string n; in >> n;) out.push_back(prefix + n);
  return out;
}

// What the three window kinds may call, written out independently of the resolver.
std::set<std::string> shared_keys() {
  std::set<std::string> out;
  for (const auto& part : {
           keys("plugin:app|", "bundle_type identifier name register_listener remove_listener "
                               "shell_version supports_multiple_windows version"),
           keys("plugin:event|", "emit emit_to listen unlisten"),
           keys("plugin:image|", "from_bytes from_path new rgba size"),
           keys("plugin:menu|",
                "append create_default get insert is_checked is_enabled items new popup prepend "
                "remove remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp "
                "set_as_window_menu set_as_windows_menu_for_nsapp set_checked set_enabled "
                "set_icon set_text text"),
           keys("plugin:opener|", "open_url"),
           keys("plugin:path|", "basename dirname extname is_absolute join normalize resolve "
                                "resolve_directory resolve_external_bin"),
           keys("plugin:resources|", "close"),
           keys("plugin:tray|",
                "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_templated "
                "set_icon_with_as_template set_menu set_native_icon set_show_menu_on_left_click "
                "set_show_menu_on_right_click set_temp_dir_path set_title set_tooltip "
                "set_visible show_menu"),
           keys("plugin:webview|",
                "get_all_webviews internal_toggle_devtools webview_position webview_size"),
           keys("plugin:window|",
                "activity_name available_monitors close current_monitor cursor_position "
                "get_all_windows inner_position inner_size internal_toggle_maximize "
                "is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
                "is_maximizable is_maximized is_minimizable is_minimized is_resizable "
                "is_visible monitor_from_point outer_position outer_size primary_monitor "
                "scale_factor scene_identifier set_focus set_title show theme title"),
       }) {
    // The set swallows a name listed twice, which the size checks in the test below would then
    // show as a count that is too low.
    out.insert(part.begin(), part.end());
  }
  return out;
}

// These come on top of the shared keys and must not overlap them. The same command name may occur
// under several prefixes, as is_enabled does for autostart, menu and window; the prefix keeps the
// keys apart.
std::set<std::string> main_only_keys() {
  std::set<std::string> out;
  for (const auto& part : {
           keys("plugin:autostart|", "disable enable is_enabled"),
           keys("plugin:notification|",
                "batch cancel check_permissions create_channel delete_channel get_active "
                "get_pending is_permission_granted list_channels notify permission_state "
                "register_action_types register_listener remove_active remove_listener "
                "request_permission show"),
           keys("plugin:window|", "maximize minimize unmaximize"),
       }) {
    out.insert(part.begin(), part.end());
  }
  return out;
}

// Every command of every plug-in, as the key a page would call.
std::set<std::string> every_catalogue_key(const PermissionCatalogue& catalogue) {
  std::set<std::string> out;
  for (const auto& [plugin, manifest] : catalogue) {
    for (const auto& [name, p] : manifest.permissions) {
      // An allow permission and its deny twin name the same command, and the set merges them into
      // one key. The key differs from the catalogue's name: commands of "core:window" are called
      // as "plugin:window|...".
      for (const std::string& c : p.allowed_commands) out.insert(plugin_command_key(plugin, c));
      for (const std::string& c : p.denied_commands) out.insert(plugin_command_key(plugin, c));
    }
  }
  return out;
}

// Tries each label with each catalogue key, 11 x 198 combinations, and compares the decision with
// the two hand-written lists. Commands that the catalogue knows but no window is granted are
// therefore checked as refusals too.
TEST(WindowPermissions, EveryCatalogueKeyForEveryWindowKind) {
  PermissionCatalogue catalogue = build_permission_catalogue();
  WindowPermissions table = build_window_permissions(catalogue);
  const std::set<std::string> shared = shared_keys();
  const std::set<std::string> main_only = main_only_keys();
  // These counts guard the lists themselves, because a slip in them would change the expectation
  // and not the code under test.
  ASSERT_EQ(shared.size(), 102u);
  ASSERT_EQ(main_only.size(), 23u);
  // 102 + 23 = 125: the table holds the shared and the main-only keys with no overlap and nothing
  // beyond them.
  EXPECT_EQ(table.commands.size(), 125u);
  EXPECT_TRUE(table.denied.empty());

  const std::set<std::string> all = every_catalogue_key(catalogue);
  EXPECT_EQ(all.size(), 198u);  // 96 + 79 + 3 + 17 + 3 commands
  // The expected kind is written by hand for each label. The near misses show that labels are
  // matched with case, without trimming, and in full for "main", while "compose-" and "reader-"
  // suffice with nothing after them.
  enum Kind { kMain, kAppWindow, kNone };
  struct Case {
    std::string label;
    Kind kind;
  } cases[] = {
      {"main", kMain},
      {"compose-0123456789abcdef0123456789abcdef", kAppWindow},
      {"compose-", kAppWindow},
      {"reader-0123456789abcdef0123456789abcdef", kAppWindow},
      {"reader-", kAppWindow},
      {"meeting-0123", kNone},
      {"Main", kNone},
      {"main ", kNone},
      {"mainx", kNone},
      {"Compose-1", kNone},
      {"", kNone},
  };
  for (const Case& c : cases) {
    for (const std::string& key : all) {
      SCOPED_TRACE(c.label + " calls " + key);
      // The expectation uses only the lists and the kind, never the table, so an error in the
      // table cannot hide itself.
      bool want = (c.kind == kMain && (shared.count(key) || main_only.count(key))) ||
                  (c.kind == kAppWindow && shared.count(key));
      Result<PluginCall> got = decide_plugin_call(table, key, c.label, c.label, PageOrigin::kApp);
      EXPECT_EQ(got.ok(), want);
      if (!got.ok()) {
        EXPECT_EQ(got.error().text(), "Command " + key + " not allowed by ACL");
      }
      // A remote page in the same window never gets a plug-in command.
      EXPECT_FALSE(decide_plugin_call(table, key, c.label, c.label, PageOrigin::kRemote).ok());
    }
  }
}

TEST(WindowPermissions, GrantsAndUrlScopes) {
  WindowPermissions table = build_window_permissions(build_permission_catalogue());
  // Three kinds in pattern order; one grant for the main window alone.
  const std::vector<CommandGrant>& version = table.commands.at("plugin:app|version");
  // Stops the test here if the count is wrong, because the lines below index the three entries
  // directly.
  ASSERT_EQ(version.size(), 3u);
  EXPECT_EQ(version[0].window_patterns, std::vector<std::string>{"compose-*"});
  EXPECT_EQ(version[1].window_patterns, std::vector<std::string>{"main"});
  EXPECT_EQ(version[2].window_patterns, std::vector<std::string>{"reader-*"});
  for (const auto& [key, grants] : table.commands) {
    SCOPED_TRACE(key);
    for (const CommandGrant& g : grants) {
      // open_url is the one command whose grants carry a URL scope; for the others the scope must
      // be absent.
      EXPECT_EQ(g.url_scope.has_value(), key == "plugin:opener|open_url");
      EXPECT_TRUE(g.webview_patterns.empty());
      // Each grant names exactly one window pattern, so a command open to three window kinds has
      // three grants. That lets the scope differ from kind to kind.
      EXPECT_EQ(g.window_patterns.size(), 1u);
    }
  }
}

TEST(WindowPermissions, OpenUrlFollowsTheWindowsScope) {
  WindowPermissions table = build_window_permissions(build_permission_catalogue());
  // The scopes are narrower than the opener plug-in's own default, which includes "tel:*": no
  // window here may open such an address. A leading blank also leads to refusal, since a pattern
  // has to match from the first character.
  struct Case {
    const char* label;
    const char* url;
    bool want;
  } cases[] = {
      {"main", "http://example.test/", true},
      {"main", "https://example.test/", true},
      {"main", "mailto:a@example.test", true},
      {"main", "tel:+4912345", false},
      {"main", "file:///etc/passwd", false},
      {"main", "javascript:alert(1)", false},
      {"main", " https://example.test/", false},
      {"reader-00", "http://example.test/", true},
      {"compose-00", "http://example.test/", false},
      {"compose-00", "https://example.test/", true},
      {"compose-00", "mailto:a@example.test", true},
      {"compose-00", "tel:1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.url);
    Result<PluginCall> call =
        decide_plugin_call(table, "plugin:opener|open_url", c.label, c.label, PageOrigin::kApp);
    ASSERT_TRUE(call.ok());
    EXPECT_EQ(call->plugin, "opener");
    EXPECT_EQ(call->command, "open_url");
    // Only the grants found for this call are passed on, so the wider scope of the reader window
    // cannot help a compose window.
    EXPECT_EQ(url_allowed(table, call->grants, c.url), c.want);
  }
  EXPECT_EQ(url_not_allowed_text("tel:1"), "Not allowed to open url tel:1");
  EXPECT_EQ(plugin_not_found_text("tray"), "plugin tray not found");
}

// The main window has the most commands, so a refusal here is due to the name and not to the
// window. "plugin:core:window|close" fails because it uses the catalogue's name for the plug-in,
// and a second bar does not separate an argument from the command.
TEST(WindowPermissions, MalformedNamesAreRefusedByTheAcl) {
  WindowPermissions table = build_window_permissions(build_permission_catalogue());
  for (const char* name : {"plugin:", "plugin:window", "plugin:window|", "plugin:|close",
                           "plugin:core:window|close", "plugin:window|close|x"}) {
    SCOPED_TRACE(name);
    Result<PluginCall> got = decide_plugin_call(table, name, "main", "main", PageOrigin::kApp);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), std::string("Command ") + name + " not allowed by ACL");
  }
}

// A star stands for any run of characters, including none; the rest is literal and case-sensitive,
// and the pattern must cover the whole text. In "a*b*c" against "axxbyyc" the stars take "xx" and
// "yy"; "axxbyy" fails because nothing is left for the final c.
TEST(GlobMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"main", "main", true},      {"main", "Main", false},    {"main", "main ", false},
      {"compose-*", "compose-", true}, {"compose-*", "compose", false},
      {"https://*", "https://", true}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
      {"*", "", true},             {"", "", true},             {"", "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.want);
  }
}

TEST(PermissionCatalogue, PluginsPermissionsAndSets) {
  PermissionCatalogue catalogue = build_permission_catalogue();
  std::vector<std::string> names;
  std::size_t permissions = 0;
  for (const auto& [name, m] : catalogue) {
    names.push_back(name);
    permissions += m.permissions.size();
    SCOPED_TRACE(name);
    ASSERT_TRUE(m.default_set.has_value());
    EXPECT_EQ(m.default_set->set_id, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.extra_sets.empty());
    EXPECT_FALSE(m.scope_schema.has_value());
    bool seen_deny = false;
    for (const auto& [key, p] : m.permissions) {
      // The permission repeats its map key as its id, and the two must agree.
      EXPECT_EQ(key, p.permission_id);
      // One of these four optional fields being set is enough to fail.
      EXPECT_FALSE(p.description || p.target_platforms || p.permission_version || p.denied_scope);
      bool deny = key.rfind("deny-", 0) == 0;
      // The flag is never cleared within a manifest, so an allow permission after the first deny
      // permission fails. This checks the order in which the manifest yields its entries.
      EXPECT_FALSE(seen_deny && !deny) << key << " after a deny- permission";
      seen_deny = seen_deny || deny;
    }
  }
  // The names were collected while iterating, so the comparison covers their order as well as
  // their presence.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                       "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                       "dialog", "notification", "opener"}));
  // 198 commands with an allow and a deny permission each make 396. The dialog aliases ask and
  // confirm add 4, and the opener's allow-default-urls adds 1, which gives 401.
  EXPECT_EQ(permissions, 401u);
  // "core:path:default" refers to a set inside a plug-in and is not a plug-in name, so it must not
  // appear as a key.
  EXPECT_EQ(catalogue.count("core:path:default"), 0u);

  const PluginManifest& window = catalogue.at("core:window");
  EXPECT_EQ(window.permissions.size(), 158u);
  // The shared list has 32 window commands. Without close, show, set_focus and set_title, which
  // are absent from the default set, 28 remain.
  EXPECT_EQ(window.default_set->members.size(), 28u);
  // The window table grants all seven of these commands although the default set lacks them, so a
  // window gets them by a separate grant.
  for (const char* absent : {"allow-close", "allow-show", "allow-set-focus", "allow-set-title",
                             "allow-maximize", "allow-minimize", "allow-unmaximize"}) {
    const auto& m = window.default_set->members;
    EXPECT_EQ(std::count(m.begin(), m.end(), absent), 0) << absent;
  }
  const Permission* workspaces = window.permission("allow-set-visible-on-all-workspaces");
  // permission() gives a null pointer for an unknown name, so this must hold before the pointer is
  // used.
  ASSERT_NE(workspaces, nullptr);
  EXPECT_EQ(workspaces->allowed_commands,
            std::vector<std::string>{"set_visible_on_all_workspaces"});

  const PluginManifest& dialog = catalogue.at("dialog");
  // Five names, ask, confirm, message, open and save, each with an allow and a deny form. The
  // first three all lead to the single command "message", so denying one of them denies that
  // command.
  EXPECT_EQ(dialog.permissions.size(), 10u);
  for (const char* alias : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(dialog.permission(alias)->allowed_commands, std::vector<std::string>{"message"});
    EXPECT_TRUE(dialog.permission(alias)->denied_commands.empty());
  }
  EXPECT_EQ(dialog.permission("deny-confirm")->denied_commands,
            std::vector<std::string>{"message"});
  // A name is looked up within one manifest only, so the dialog's alias is unknown to the
  // notification plug-in.
  EXPECT_EQ(catalogue.at("notification").permission("allow-ask"), nullptr);
  EXPECT_EQ(dialog.default_set->members,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));

  const PluginManifest& opener = catalogue.at("opener");
  const Permission* urls = opener.permission("allow-default-urls");
  ASSERT_NE(urls, nullptr);
  // This permission names no command and only contributes addresses. It takes effect together with
  // one that allows a command, such as allow-open-url in the same default set.
  EXPECT_TRUE(urls->allowed_commands.empty() && urls->denied_commands.empty());
  ASSERT_TRUE(urls->allowed_scope.has_value());
  // Comparing the dumped text fixes the order of the entries as well as their content.
  EXPECT_EQ(nlohmann::json(*urls->allowed_scope).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_EQ(opener.default_set->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir",
                                      "allow-default-urls"}));

  EXPECT_EQ(catalogue.at("autostart").default_set->members,
            (std::vector<std::string>{"allow-enable", "allow-disable", "allow-is-enabled"}));
  // "core" has no permissions of its own; what its default set allows comes from the "core:"
  // plug-ins.
  EXPECT_TRUE(catalogue.at("core").permissions.empty());
  EXPECT_EQ(catalogue.at("core:resources").permissions.size(), 2u);
  EXPECT_NE(catalogue.at("core:tray").permission("allow-set-icon-with-as-template"), nullptr);
  // The same name in two plug-ins is two permissions.
  EXPECT_EQ(catalogue.at("notification").permission("allow-show")->allowed_commands,
            std::vector<std::string>{"show"});
  // Compares addresses, so the two must be separate objects even where their contents are alike.
  EXPECT_NE(catalogue.at("notification").permission("allow-show"),
            window.permission("allow-show"));
}

TEST(PermissionCatalogue, Expansion) {
  PermissionCatalogue catalogue = build_permission_catalogue();
  Result<Expansion> core = expand_reference(catalogue, "core", "default");
  ASSERT_TRUE(core.ok()) << core.error().text();
  // Of the 102 shared keys, one belongs to the opener and four are window commands outside the
  // default set, which leaves 97.
  EXPECT_EQ(core->allowed_commands.size(), 97u);
  EXPECT_TRUE(core->denied_commands.empty());

  Result<Expansion> opener = expand_reference(catalogue, "opener", "default");
  ASSERT_TRUE(opener.ok());
  // The default set has three members but yields two commands, because allow-default-urls adds
  // only the four scope entries checked next.
  EXPECT_EQ(opener->allowed_commands,
            (std::vector<std::string>{"open_url", "reveal_item_in_dir"}));
  EXPECT_EQ(opener->allowed_scope.size(), 4u);

  // With an empty plug-in name the reference has to be complete, so the plug-in is taken from the
  // reference itself.
  Result<Expansion> window = expand_reference(catalogue, "", "core:window:default");
  ASSERT_TRUE(window.ok());
  // The first and the last command are fixed, so the order of the expansion counts here, not just
  // its content.
  EXPECT_EQ(window->allowed_commands.front(), "get_all_windows");
  EXPECT_EQ(window->allowed_commands.back(), "internal_toggle_maximize");

  // An unknown permission in a known plug-in and an unknown plug-in are both errors. An empty
  // expansion instead would let a misspelt reference pass as one that grants nothing.
  EXPECT_FALSE(expand_reference(catalogue, "core", "allow-anything").ok());
  EXPECT_FALSE(expand_reference(catalogue, "", "nowhere:default").ok());
}

}  // namespace
}  // namespace corvane::config
