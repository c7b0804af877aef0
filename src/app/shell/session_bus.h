// SessionBus: the headless shell's desktop bus on Linux. What the shell records for the
// tray, the dock tile and notifications is carried to the user's desktop over the D-Bus
// session bus (GDBus):
//   - notifications: org.freedesktop.Notifications Notify, summary and body as given;
//   - the dock count: the launcher-entry signal com.canonical.Unity.LauncherEntry
//     "Update" for "application://<desktop id>.desktop", with "count" and
//     "count-visible" (hidden at 0, which is also what the locked state shows);
//   - the tray: a StatusNotifierItem (org.kde.StatusNotifierItem) with its menu exported
//     through com.canonical.dbusmenu, registered with org.kde.StatusNotifierWatcher
//     whenever a watcher is on the bus (again when a new watcher appears).
// Without a watcher, a notification server or a dock nothing is shown and nothing fails;
// the shell's records stay the program's own account of what it showed.
//
// One tray icon reaches the bus: the first one created (the application keeps one).
//
// Thread-safety: every call may be made from any thread. All bus traffic runs on one
// thread of the bus's own; the tray actions are called on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/headless_shell.h"
#include "core/result.h"

namespace corvane::app::shell {

struct SessionBusOptions {
  std::string address;     // a D-Bus address, e.g. "unix:path=/run/user/1000/bus"
  std::string desktop_id;  // the desktop entry's name without ".desktop"
  std::string app_name;    // the application's name, shown by notification servers
  // The user choosing an item of a tray's menu, or clicking its icon, in the desktop.
  std::function<void(std::string_view tray_id, std::string_view item_id)> on_tray_menu;
  std::function<void(std::string_view tray_id, const TrayIconEvent& event)> on_tray_icon;
};

// The session bus to use from the value of DBUS_SESSION_BUS_ADDRESS: none when it is
// unset or empty (GLib's own fallbacks, X11 autolaunch among them, are never tried).
std::optional<std::string> session_bus_address(const std::optional<std::string>& env_value);

class SessionBus final : public DesktopBus {
 public:
  // Connects to the bus at options.address and starts the bus thread. Fails, with GLib's
  // reason, when the bus does not answer.
  [[nodiscard]] static Result<std::unique_ptr<SessionBus>> connect(SessionBusOptions options);
  ~SessionBus() override;
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // DesktopBus. Each hands its data to the bus thread and returns at once.
  void tray_changed(const TraySpec& tray) override;
  void dock_count_changed(std::int64_t count) override;
  void notify(std::string_view title, std::string_view body) override;

  // Waits until what was handed over before the call has been written to the bus.
  void flush();

  struct Impl;

 private:
  explicit SessionBus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects `shell` to the session bus named by `env_value` (DBUS_SESSION_BUS_ADDRESS):
// tray actions from the desktop go to the shell's user_tray_menu and user_tray_icon, and
// the bus is set as the shell's desktop bus. Null, with the shell left to its records,
// when there is no bus or it does not answer (logged). The result must outlive the
// shell's use of it and is dropped before the shell.
std::unique_ptr<SessionBus> attach_session_bus(HeadlessShell& shell,
                                               const std::optional<std::string>& env_value,
                                               std::string desktop_id, std::string app_name);

}  // namespace corvane::app::shell
