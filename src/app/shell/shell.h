// The desktop shell seam: windows, events to the frontend, dialogs, the main thread, and
// the recorded desktop facilities (badge, tray, notifications, URL opener, login item).
//
// The application code talks to the shell only through this interface; HeadlessShell is
// the implementation used on Linux and in tests.
//
// Thread-safety: every call may be made from any thread. Window operations take effect
// before they return. Window events and run events are delivered to the registered
// handlers on the shell's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/shell/image.h"
#include "core/result.h"
#include "runtime/desktop_services.h"

namespace corvane::app::shell {

// The scheme and host under which the application's own pages are served.
inline constexpr std::string_view kAppScheme = "corvane";
inline constexpr std::string_view kAssetScheme = "asset";
// "<scheme>://localhost/<page>"
std::string app_page_url(std::string_view page);
// Whether a URL is one of the application's own pages (app scheme, host "localhost").
bool is_app_page_url(std::string_view url);

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct WindowSpec {
  std::string label;
  std::string page;  // an application page, e.g. "compose.html?mode=new"
  // When not empty, the window shows this outside URL instead of `page` (meeting pages).
  std::string external_url;
  // Pages in the window that ask for a new window get it opened in this window instead
  // (through the navigation handler) rather than in a window of their own.
  bool new_windows_in_place = false;
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  bool centered = false;
  // Asked before the window loads another URL; false refuses the navigation. Empty:
  // every navigation is allowed.
  std::function<bool(std::string_view url)> navigation_handler;
};

// What the shell knows of one window.
struct WindowInfo {
  std::string label;
  std::string url;
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
};

enum class WindowEventKind { kFocused, kBlurred, kCloseRequested, kDestroyed };

struct WindowEvent {
  WindowEventKind kind;
  // Set by the handler of a close request to keep the window open.
  bool prevent_close = false;
};

enum class RunEventKind { kReady, kExitRequested, kExit, kReopen };

struct RunEvent {
  RunEventKind kind;
  bool has_visible_windows = false;  // kReopen only
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

enum class TrayButton { kLeft, kRight, kMiddle };
enum class TrayIconEventKind { kClick, kDoubleClick, kMove };

struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::kClick;
  TrayButton button = TrayButton::kLeft;
  bool released = true;  // clicks: reported on release of the button (or on its press)
};

struct TraySpec {
  std::string id;
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  std::optional<RgbaImage> icon;
  // Run on the main thread: the id of the chosen menu item; an event of the icon.
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(const TrayIconEvent& event)> on_icon;
};

// The dialog types are the desktop-services seam's own.
using runtime::DialogAnswer;
using runtime::DialogFilter;
using runtime::DialogKind;
using runtime::DialogRequest;

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows. Every failure is the shell's own text.
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual std::optional<WindowInfo> window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status set_window_title(std::string_view label, std::string_view title) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  // Closes as a user would: the close request reaches the window-event handler (which may
  // keep the window), then the window is destroyed.
  virtual Status close_window(std::string_view label) = 0;

  // Sends an event to every window. Never fails.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Runs fn on the main thread, after what is already queued there.
  virtual void post(std::function<void()> fn) = 0;

  // Asks a native dialog and waits for the answer. REQUIRES: not on the main thread.
  virtual DialogAnswer ask_dialog(const DialogRequest& request) = 0;

  // The tray icons, reached by id. Every failure is the shell's own text (an unknown id
  // among them).
  virtual Status create_tray(TraySpec spec) = 0;
  virtual bool has_tray(std::string_view id) = 0;
  virtual Status set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) = 0;
  virtual Status set_tray_tooltip(std::string_view id, std::string_view tooltip) = 0;
  virtual Status set_tray_icon(std::string_view id, const RgbaImage& icon) = 0;

  // The dock tile: `png` is the tile's picture with the badge drawn in, none for the plain
  // application icon; `count` is the number it shows (0 for none), for desktops that draw
  // a count of their own. The desktop's own text badge is always cleared.
  // REQUIRES: on the main thread.
  virtual void set_dock_tile(std::int64_t count,
                             const std::optional<std::vector<std::uint8_t>>& png) = 0;

  // Asks the desktop once for leave to show notifications, where it asks for one; the
  // answer is not kept.
  virtual void request_notification_permission() = 0;

  // Other desktop facilities.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  virtual Status open_url(std::string_view url) = 0;

  // Ends the event loop through the normal exit event.
  virtual void request_exit() = 0;
};

}  // namespace corvane::app::shell
