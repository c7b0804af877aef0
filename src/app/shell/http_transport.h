// The loopback HTTP transport: a browser on this machine shows the program's web
// interface and calls the same command bridge as every other transport.
//
//   GET  /<path>                 a page or file of the web interface (the page server)
//   POST /ipc/<command>          body: the JSON arguments (empty: {}); answer 200 with
//                                {"ok": <result>} or {"error": "<text>"}
//   GET  /events                 Server-Sent Events for the calling window: every event
//                                ({"event":..., "payload":...}), and for the main window the
//                                shell notices ({"shell":"window-opened","label","url",
//                                "title"}, {"shell":"window-closed","label"}) and dialog
//                                requests ({"dialog": n, "kind", ...})
//
// Every message on /events carries an id ("<run>-<n>": this run of the server, then the
// window's count). The last kReplayEvents messages of each window are kept: a stream opened
// with "Last-Event-ID" set to one of them (or to the newest) first gets every message after
// it, in order. An id out of reach (older than what is kept, or from another run) gets
// {"shell":"resync"} instead, whose id is the newest: the page draws itself anew from fresh
// answers. A stream without "Last-Event-ID" (a page loaded anew) gets what no stream of the
// window has taken yet. A stream that starts without an id, or with a resync, first gets
// again every dialog request of the window that is still unanswered (without an id): a
// page reloaded while the program waits for an answer would otherwise never ask the user.
//   POST /shell/dialog/<n>       body {"paths": [...]} or {"paths": null}; only from the
//                                window that was asked
//
// Every /ipc, /events and /shell request carries "Authorization: CVWindow <token>"; the
// token names the calling window (never the client). Each window gets its own 256-bit
// token when it opens (meeting windows get none), handed to its page in the URL fragment
// ("#token=<hex>") and revoked when the window closes; tokens are compared in constant
// time. The server listens on 127.0.0.1 only; a request whose Host is not
// "127.0.0.1:<port>" or whose Origin is present and not "http://127.0.0.1:<port>" is
// refused with 403 (DNS rebinding, foreign pages); a body over kMaxBodyBytes with 413;
// a missing or unknown token with 401.
//
// Thread-safety: requests run on the server's own thread pool; observer and dialog calls
// may come from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/shell/bridge.h"
#include "app/shell/headless_shell.h"
#include "core/mutex.h"
#include "core/result.h"

namespace httplib {
class Server;
}

namespace corvane::app::shell {

// Holds the largest upload the commands take as Base64 (25 MiB of data, about 35 MB of
// text), so that such a call gets the command's own refusal rather than a 413.
inline constexpr std::size_t kMaxBodyBytes = 40 * 1024 * 1024;
inline constexpr std::size_t kHttpThreads = 24;
// Messages kept per window for a page that reconnects (or is not listening yet); the oldest
// go first.
inline constexpr std::size_t kReplayEvents = 4096;

struct PageReply {
  int status = 200;
  std::string content_type;
  std::string csp;  // empty: no Content-Security-Policy header
  std::string allow_origin;  // Access-Control-Allow-Origin
  std::string body;
};
// Answers a GET of a URL of the web interface under an origin ("http://127.0.0.1:<port>").
using PageServer = std::function<PageReply(std::string_view url, std::string_view origin)>;

class HttpTransport final : public ShellObserver, public DialogProvider {
 public:
  HttpTransport(HeadlessShell& shell, CommandBridge& bridge, PageServer pages);
  ~HttpTransport() override;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds 127.0.0.1:port (0: a free port) and serves on a thread of its own. Returns the
  // main window's URL, "http://127.0.0.1:<port>/#token=<hex>".
  Result<std::string> start(int port);
  // Stops serving; open event streams end and unanswered dialogs count as cancelled.
  void stop();
  int port() const { return port_; }

  void on_event(std::string_view event, const nlohmann::ordered_json& payload) override;
  void on_window_opened(const WindowInfo& window) override;
  void on_window_closed(std::string_view label) override;
  DialogAnswer answer(const DialogRequest& request) override;

 private:
  struct Sent {
    std::uint64_t seq = 0;
    std::string line;
    std::int64_t dialog = 0;  // the dialog request it is, 0: none
  };
  struct Channel {
    std::string label;
    std::string token;
    std::deque<Sent> kept;  // the last kReplayEvents messages, in order of seq
    std::uint64_t next_seq = 1;
    std::uint64_t taken = 0;  // the newest seq a stream of the window has written
    bool closed = false;
    // The newest event stream of the window; an older one (a page reloaded, a connection
    // the browser gave up) ends instead of taking messages meant for the newer one.
    std::uint64_t stream = 0;
  };

  std::shared_ptr<Channel> open_channel(const std::string& label);
  std::shared_ptr<Channel> find_token(std::string_view token);
  struct PendingDialog {
    std::string label;  // the window asked
    std::string line;   // the request as sent
    std::promise<DialogAnswer> answer;
  };
  struct StreamStart;

  // Returns the message's seq.
  std::uint64_t push(Channel& channel, std::string line, std::int64_t dialog = 0) REQUIRES(mu_);
  void push_to_main(const std::string& line);
  // Where a new stream of the window starts, from its Last-Event-ID.
  StreamStart start_stream(const Channel& channel, std::string_view last_event_id) const
      REQUIRES(mu_);
  std::string event_id(std::uint64_t seq) const;
  std::string page_url(const WindowInfo& window, const Channel& channel) const;

  HeadlessShell& shell_;
  CommandBridge& bridge_;
  PageServer pages_;
  std::unique_ptr<httplib::Server> server_;
  std::thread serving_;
  int port_ = 0;
  const std::string run_;  // random, so that an id of an earlier run is never in reach

  Mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<Channel>, std::less<>> channels_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::int64_t next_dialog_ GUARDED_BY(mu_) = 1;
  std::map<std::int64_t, PendingDialog> dialogs_ GUARDED_BY(mu_);
};

// Where the main window's URL is written for other local programs of the same user: the
// hand-over socket's private folder, "<key>.url" beside "<key>.sock". Written 0600.
Status write_url_file(const std::filesystem::path& path, std::string_view url);

}  // namespace corvane::app::shell
