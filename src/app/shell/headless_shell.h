// HeadlessShell: the desktop shell without a screen. Windows are records; events go to an
// observer (a transport prints them); dialogs are answered by a dialog provider; the badge,
// tray, notifications and opened URLs are recorded.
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

  bool on_main_thread() const;

  // Records.
  std::optional<std::int64_t> badge() const;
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
  void set_badge(std::int64_t count) override;
  void set_tray(std::string_view id, std::string_view tooltip) override;
  void notify(std::string_view title, std::string_view body) override;
  Status open_url(std::string_view url) override;
  void request_exit() override;

 private:
  struct Window {
    WindowInfo info;
    std::function<bool(std::string_view)> navigation_handler;
    bool new_windows_in_place = false;
    // Recorded from a call before this shell opened it: the opening takes the record over.
    bool adopted = false;
  };

  Status update(std::string_view label, const std::function<void(WindowInfo&)>& change);
  void close_on_main(const std::string& label);
  void deliver(const WindowInfo& info, WindowEvent& event);

  ShellObserver* observer_ = nullptr;
  DialogProvider* dialogs_ = nullptr;
  ShellHandlers handlers_;  // set once in run(), before other threads use it
  std::thread::id main_thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Window, std::less<>> windows_;  // GUARDED_BY(mu_)
  std::deque<std::function<void()>> queue_;            // GUARDED_BY(mu_)
  bool exiting_ = false;                               // GUARDED_BY(mu_)
  std::optional<std::int64_t> badge_;                  // GUARDED_BY(mu_)
  std::string tray_id_, tray_tooltip_;                 // GUARDED_BY(mu_)
  std::vector<std::string> opened_urls_;               // GUARDED_BY(mu_)
};

}  // namespace corvane::app::shell
