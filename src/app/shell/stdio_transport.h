// The line transport: one JSON object per line in, answers and shell notices one per line
// out. The parent process plays the trusted shell and names the calling window.
//
// in:  {"id": 1, "window": "main", "cmd": "get_settings", "args": {}}
// out: {"id": 1, "ok": <result>}  or  {"id": 1, "error": "<text>"}
// out: {"event": "settings:updated", "payload": <json>}
// out: {"shell": "window-opened", "label": "...", "url": "...", "title": "..."}
//      {"shell": "window-closed", "label": "..."}
// out: {"dialog": <n>, "kind": "open"|"save"|"message", "title": ..., "filters": [...],
//       "suggestedName": ..., "message": ..., "multiple": ...}
// in:  {"dialogAnswer": <n>, "paths": [...]}  or  {"dialogAnswer": <n>, "paths": null}
// in:  {"shell": "close-window", "label": "..."}, {"shell": "quit"}
// in:  {"shell": "focus", "label": "..."} (the user focusing a window),
//      {"shell": "tray-menu", "id": "main-tray", "item": "show"|"compose"|"lock"|"quit"},
//      {"shell": "tray-click", "id": "main-tray", "button": "left"|"right"|"middle",
//       "kind": "click"|"double-click"}
// in:  {"shell": "records"}, answered at once by
// out: {"shell": "records", "trays": [{"id", "tooltip", "menu": [{"id", "label"}],
//       "menuSets", "tooltipSets", "iconSets"}], "dock": {"count", "image", "sets"} or
//       null before the tile first changed, "notifications": [{"title", "body"}],
//       "notificationPermissionRequested": bool}
// An id is any scalar (or absent: null); an object or array is refused. The parent names
// the calling window; a label without a window record gets one first. A line longer than
// kMaxLineBytes, or one holding a NUL byte, is refused with one error answer, which
// carries the call's id when the start of the line shows one. kMaxLineBytes holds the
// largest upload the commands take as Base64 (25 MiB of data, about 35 MB of text), so
// that such a call gets the command's own refusal.
// End of input (and "quit") stops reading, waits (at most kDrainTimeout) until every call
// read so far is answered, then quits through the normal exit event. Answers come in the
// order in which commands finish; the id pairs them.
//
// Thread-safety: output lines are written whole under one lock; start() runs the reader on
// a thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/bridge.h"
#include "app/shell/headless_shell.h"
#include "core/mutex.h"

namespace corvane::app::shell {

inline constexpr std::size_t kMaxLineBytes = 40 * 1024 * 1024;
inline constexpr std::chrono::seconds kDrainTimeout{30};

// The line transport's input: a stream buffer over a file descriptor whose bytes are
// overwritten once read, so that a request line (which may carry a password) leaves no
// copy in an input buffer. The bytes a reader has taken are cleared on sync() (the
// transport syncs after every line) and before every refill; what is left is cleared when
// the buffer goes. Not thread-safe: one reader.
class WipingFdInput final : public std::streambuf {
 public:
  explicit WipingFdInput(int fd, std::size_t buffer_bytes = 64 * 1024);
  ~WipingFdInput() override;
  WipingFdInput(const WipingFdInput&) = delete;
  WipingFdInput& operator=(const WipingFdInput&) = delete;

 protected:
  int_type underflow() override;
  int sync() override;

 private:
  int fd_;
  std::vector<char> buffer_;
};

class StdioTransport final : public ShellObserver, public DialogProvider {
 public:
  StdioTransport(HeadlessShell& shell, CommandBridge& bridge, std::istream& in,
                 std::ostream& out);
  ~StdioTransport() override;
  StdioTransport(const StdioTransport&) = delete;
  StdioTransport& operator=(const StdioTransport&) = delete;

  // Starts reading input on its own thread.
  void start();
  // Handles one input line (the reader calls this; tests may too).
  void handle_line(const std::string& line);

  void on_event(std::string_view event, const nlohmann::ordered_json& payload) override;
  void on_window_opened(const WindowInfo& window) override;
  void on_window_closed(std::string_view label) override;
  DialogAnswer answer(const DialogRequest& request) override;

 private:
  void write(const nlohmann::ordered_json& line);
  void write_records();
  void read_loop();
  void end_of_input();
  void call_started();
  void call_answered();

  HeadlessShell& shell_;
  CommandBridge& bridge_;
  std::istream& in_;
  std::ostream& out_;
  Mutex out_mu_;
  std::thread reader_;

  Mutex dialog_mu_;
  std::int64_t next_dialog_ GUARDED_BY(dialog_mu_) = 1;
  std::map<std::int64_t, std::promise<DialogAnswer>> pending_ GUARDED_BY(dialog_mu_);
  bool input_closed_ GUARDED_BY(dialog_mu_) = false;

  std::atomic<bool> quit_requested_{false};
  Mutex calls_mu_;
  std::condition_variable_any calls_cv_;
  std::size_t calls_in_flight_ GUARDED_BY(calls_mu_) = 0;
};

}  // namespace corvane::app::shell
