// HeadlessShell: the desktop shell without a screen. Windows are records; events go to an
// observer (a transport prints them); dialogs are answered by a dialog provider; the tray
// icons (menu, tooltip, image), the dock tile, notifications and opened URLs are recorded,
// and handed on to a desktop bus when one is set (the session bus on Linux).
//
// The thread that calls run() plays the shell's main thread: setup, the window-event and
// run-event handlers and everything post()ed run there, one at a time.
//
// Thread-safety: every Shell call may be made from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/shell.h"
#include "core/mutex.h"

namespace corvane::app::shell {

class ShellObserver {
 public:
  virtual ~ShellObserver() = default;
  virtual void on_event(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  virtual void on_window_opened(const WindowInfo& window) = 0;
  virtual void on_window_closed(std::string_view label) = 0;
};

class DialogProvider {
 public:
  virtual ~DialogProvider() = default;
  // Waits for the user's answer. Called on a command's thread, never the main thread.
  virtual DialogAnswer answer(const DialogRequest& request) = 0;
};

// What the shell hands on to the desktop beside its records (on Linux the session bus).
// Called on the thread of the shell call; implementations must be thread-safe.
class DesktopBus {
 public:
  virtual ~DesktopBus() = default;
  virtual void tray_changed(const TraySpec& tray) = 0;  // handlers are left empty
  virtual void dock_count_changed(std::int64_t count) = 0;
  virtual void notify(std::string_view title, std::string_view body) = 0;
};

// The records of one tray icon, with how often each part was set after creation.
struct TrayRecord {
  std::string id;
  std::vector<TrayMenuItem> menu;
  std::string tooltip;
  std::optional<RgbaImage> icon;
  int menu_sets = 0, tooltip_sets = 0, icon_sets = 0;
};

// The dock tile's record: the count it shows and its picture (none: the plain icon).
struct DockRecord {
  std::int64_t count = 0;
  std::optional<std::vector<std::uint8_t>> png;
  int sets = 0;
};

struct ShellHandlers {
  std::function<Status()> setup;
  std::function<void(const WindowInfo& window, WindowEvent& event)> window_event;
  std::function<void(const RunEvent& event)> run_event;
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell() = default;
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // Not owned; set before run(). Null: events are dropped, dialogs are cancelled.
  void set_observer(ShellObserver* observer) { observer_ = observer; }
  void set_dialog_provider(DialogProvider* provider) { dialogs_ = provider; }
  // Not owned; set before run(). Null: records only.
  void set_desktop_bus(DesktopBus* bus) { bus_ = bus; }

  // Opens the main window, runs setup, then serves the main loop until the exit event has
  // been handled. Returns 0, or 1 when setup failed (its error is logged).
  int run(const WindowSpec& main_window, ShellHandlers handlers);

  // Records a window that the outer shell already shows (the line transport's parent names
  // it in a call) without an opened notice: labels beginning "compose-" or "reader-" get
  // their page, every other label "index.html". Fails when the label has a record. A
  // later create_window of the same label takes the record over (a call may name the main
  // window before the shell opened it).
  Status adopt_window(std::string_view label);

  // The web content loading another URL: the window's navigation handler decides.
  bool navigate(std::string_view label, std::string_view url);
  // The web content asking for a new window with this URL. No window is ever made for
  // it: a window that opens new windows in place navigates there (its handler decides);
  // any other refuses. True when the window moved to the URL.
  bool request_new_window(std::string_view label, std::string_view url);
  // The user activating the application again (e.g. from the launcher).
  void reopen();
  // Focus moving to a window, as a user click would.
  void user_focus(std::string_view label);
  // The user choosing a tray menu item or acting on the tray icon; the tray's handler
  // runs on the main thread. Nothing for an unknown tray.
  void user_tray_menu(std::string_view tray_id, std::string_view item_id);
  void user_tray_icon(std::string_view tray_id, const TrayIconEvent& event);

  bool on_main_thread() const;

  // Tests that play the main thread without run(): runs what is queued there so far, on the
  // calling thread, including what those jobs queue in turn.
  void drain();

  // Records.
  // The count the dock tile shows; nothing before the first change of the tile.
  std::optional<std::int64_t> badge() const;
  std::optional<DockRecord> dock() const;
  std::optional<TrayRecord> tray(std::string_view id) const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  bool notification_permission_requested() const;
  std::vector<std::string> opened_urls() const;

  // Shell.
  Status create_window(const WindowSpec& spec) override;
  std::optional<WindowInfo> window(std::string_view label) override;
  std::vector<std::string> window_labels() override;
  Status show_window(std::string_view label) override;
  Status set_window_title(std::string_view label, std::string_view title) override;
  Status hide_window(std::string_view label) override;
  Status unminimize_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Status close_window(std::string_view label) override;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void post(std::function<void()> fn) override;
  DialogAnswer ask_dialog(const DialogRequest& request) override;
  Status create_tray(TraySpec spec) override;
  bool has_tray(std::string_view id) override;
  Status set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) override;
  Status set_tray_tooltip(std::string_view id, std::string_view tooltip) override;
  Status set_tray_icon(std::string_view id, const RgbaImage& icon) override;
  void set_dock_tile(std::int64_t count,
                     const std::optional<std::vector<std::uint8_t>>& png) override;
  void request_notification_permission() override;
  void notify(std::string_view title, std::string_view body) override;
  Status open_url(std::string_view url) override;
  void request_exit() override;
  // Tells the application (a kExitRequested run event, on the main thread) that the exit
  // has begun before it is asked for, so that long work such as file transfers can stop
  // while the calls already read are being answered.
  void announce_exit();

 private:
  struct Window {
    WindowInfo info;
    std::function<bool(std::string_view)> navigation_handler;
    bool new_windows_in_place = false;
    // Recorded from a call before this shell opened it: the opening takes the record over.
    bool adopted = false;
  };

  struct Tray {
    TrayRecord record;
    std::function<void(std::string_view)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
  };

  Status update(std::string_view label, const std::function<void(WindowInfo&)>& change);
  // Changes a tray's record under the lock and hands the new state to the bus.
  Status update_tray(std::string_view id, const std::function<void(TrayRecord&)>& change);
  void close_on_main(const std::string& label);
  void deliver(const WindowInfo& info, WindowEvent& event);

  ShellObserver* observer_ = nullptr;
  DialogProvider* dialogs_ = nullptr;
  DesktopBus* bus_ = nullptr;
  ShellHandlers handlers_;  // set once in run(), before other threads use it
  std::thread::id main_thread_;

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Window, std::less<>> windows_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool exiting_ GUARDED_BY(mu_) = false;
  std::optional<DockRecord> dock_ GUARDED_BY(mu_);
  std::map<std::string, Tray, std::less<>> trays_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> notifications_ GUARDED_BY(mu_);
  bool notification_permission_requested_ GUARDED_BY(mu_) = false;
  std::vector<std::string> opened_urls_ GUARDED_BY(mu_);
};

}  // namespace corvane::app::shell
