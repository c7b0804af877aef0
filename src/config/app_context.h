// The built-in application configuration: identity, the main window, the content security
// policy, packaging settings, the default window icon, and the asset source handed in by
// the caller. Built once per process by build_app_context and never written afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/assets.h"
#include "config/permissions.h"
#include "core/result.h"

namespace corvane::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;     // empty: none
  std::string build_metadata;  // empty: none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Semantic Versioning 2.0: numeric major.minor.patch without leading zeros, then an
// optional "-" pre-release and "+" build part.
Result<SemVer> parse_semver(std::string_view text);

struct MainWindowDefinition {
  std::string label;
  std::string page;
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  bool create = true;
  bool center = true;
  bool drag_drop_enabled = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true, visible = true, decorations = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false,
       always_on_bottom = false, visible_on_all_workspaces = false, content_protected = false,
       skip_taskbar = false;
  bool incognito = false;
  bool javascript_enabled = true;
};

struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};

struct PackagingSettings {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version;
  std::string other_minimum_system_version;
  std::uint32_t dmg_window_width = 0, dmg_window_height = 0;
  std::int32_t dmg_app_x = 0, dmg_app_y = 0;
  std::int32_t dmg_link_x = 0, dmg_link_y = 0;
};

struct BuiltinConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  UrlParts dev_url;
  std::string frontend_dist;
  std::vector<MainWindowDefinition> windows;
  std::string content_security_policy;
  PackagingSettings packaging;
};

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // row by row from the top
};


struct AppContext {
  BuiltinConfig config;
  PackageDetails package;
  Icon default_window_icon;
  AssetSource assets;
  PermissionCatalogue catalogue;
  WindowPermissions permissions;  // resolved from the catalogue
};

inline constexpr const char* kProductName = "corvane Desktop";
inline constexpr const char* kVersion = "1.2.17";
inline constexpr const char* kIdentifier = "de.corvane.corvane-desktop";
extern const char* const kContentSecurityPolicy;

// Assembles the context from the program's constants and the given assets. Fails only when
// a built-in value does not parse (a build fault); run() then ends the process with 101.
Result<std::shared_ptr<const AppContext>> build_app_context(AssetSource assets);

// The default window icon: 32 x 32 opaque RGBA, a blue tile with a white shield outline
// holding two arrows (right above, left below).
Icon default_window_icon();

}  // namespace corvane::config
