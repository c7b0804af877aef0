/*
 * Serves the web interface to a browser over loopback HTTP and turns its requests into bridge
 * calls, while shell notices and dialog requests flow back as Server-Sent Events. Shell callbacks
 * append numbered messages to per-window channels under mu_, and each stream's content provider
 * waits on cv_ and copies out what it has not yet written. A dialog call parks its thread on a
 * promise that the page's POST, or stop(), fulfils. start() binds the port and opens the main
 * window's channel before the serving thread runs. stop() first releases the waiting streams and
 * dialogs, then joins that thread.
 */
#include "app/shell/http_transport.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <chrono>

#include <fmt/format.h>

#include "app/window_policy.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/secret.h"

namespace corvane::app::shell {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The trailing space belongs to the scheme, so cutting this prefix off the header leaves just the
// token.
constexpr std::string_view kAuthScheme = "CVWindow ";
// The longest an idle stream stays silent. The write that follows is also how a page that has gone
// away is noticed, because it fails then.
constexpr std::chrono::seconds kKeepAliveEvery{15};

// N random bytes become 2 * N lower-case hex digits; the zero padding keeps the length fixed, so a
// byte of 5 gives "05".
template <std::size_t N>
std::string random_hex() {
  std::array<std::uint8_t, N> bytes;
  random_bytes(bytes);
  std::string out;
  out.reserve(2 * N);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// 32 bytes give 64 digits, the exact length find_token() insists on.
std::string new_token() { return random_hex<32>(); }

// Dumps on a single line: line breaks inside texts come out escaped, so a message always fits one
// "data:" line of the event stream. Invalid UTF-8 is replaced instead of throwing.
std::string dumped(const ojson& value) {
  return value.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

void answer_json(httplib::Response& res, int status, const ojson& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dumped(body), "application/json");
}

void refuse(httplib::Response& res, int status, std::string_view text) {
  answer_json(res, status, ojson{{"error", text}});
}

std::string_view dialog_kind_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::kOpen:
      return "open";
    case DialogKind::kSave:
      return "save";
    case DialogKind::kMessage:
      return "message";
  }
  // Reached only by a value outside the enum; the switch has no default, so the compiler can warn
  // about a kind that was added but not handled.
  return "open";
}

// Clears a request's body: httplib hands it over as const, but the request object is the
// server's own (not const), so overwriting it is allowed, and nothing reads it after the
// handler.
class BodyWiper {
 public:
  explicit BodyWiper(const httplib::Request& req) : body_(const_cast<std::string&>(req.body)) {}
  ~BodyWiper() { wipe_now(); }
  BodyWiper(const BodyWiper&) = delete;
  BodyWiper& operator=(const BodyWiper&) = delete;
  // May run more than once: a handler clears the body as soon as it is parsed, and the destructor
  // covers the early returns.
  void wipe_now() { wipe_string(body_); }

 private:
  std::string& body_;
};

// The request's body as a JSON object; empty means {}.
Result<json> body_object(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  CV_ASSIGN_OR_RETURN(json parsed, corvane::json::parse_strict(req.body));
  if (!parsed.is_object()) return Error::message("the body must be a JSON object");
  return parsed;
}

// The count of an id "<run>-<n>" of this run; nothing for any other text.
std::optional<std::uint64_t> seq_of(std::string_view id, std::string_view run) {
  // Demands at least one digit after the dash, so "<run>-" alone is refused. The size check comes
  // first and keeps id[run.size()] within the text.
  if (id.size() <= run.size() + 1 || id.substr(0, run.size()) != run || id[run.size()] != '-') {
    return std::nullopt;
  }
  std::string_view digits = id.substr(run.size() + 1);
  // Nineteen digits are at most 9999999999999999999, below 2^64 (about 1.8e19), so the sum below
  // cannot overflow.
  if (digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// Where a new stream begins: after `after`, with `opening` (the resync notice, dialog
// requests sent again) written first.
struct HttpTransport::StreamStart {
  std::uint64_t after = 0;
  std::string opening;
};

HttpTransport::HttpTransport(HeadlessShell& shell, CommandBridge& bridge, PageServer pages)
    : shell_(shell), bridge_(bridge), pages_(std::move(pages)), run_(random_hex<8>()) {}

std::string HttpTransport::event_id(std::uint64_t seq) const {
  return fmt::format("{}-{}", run_, seq);
}

// Works out the range still in reach. With seqs 5 to 9 kept and next_seq 10, newest is 9 and
// oldest_kept is 5: a last id of 4 resumes with 5, while 3 has lost message 4 and gets the resync.
// With nothing kept yet, next_seq is 1, so newest and oldest_kept - 1 are both 0 and nothing
// wraps.
HttpTransport::StreamStart HttpTransport::start_stream(const Channel& channel,
                                                       std::string_view last_event_id) const {
  const std::uint64_t newest = channel.next_seq - 1;
  const std::uint64_t oldest_kept = channel.kept.empty() ? channel.next_seq : channel.kept.front().seq;
  StreamStart start;
  bool ask_again = true;
  if (last_event_id.empty()) {
    // A page loaded anew: what no stream took, as far as it is still kept.
    start.after = std::max(channel.taken, oldest_kept - 1);
  } else if (std::optional<std::uint64_t> seen = seq_of(last_event_id, run_);
             seen && *seen <= newest && *seen + 1 >= oldest_kept) {
    // The page missed exactly what followed its last message; a dialog request among
    // that comes with the rest.
    start.after = *seen;
    ask_again = false;
  } else {
    // The resync carries the newest id, so a reconnect right after it resumes from there instead
    // of asking for another resync.
    start.after = newest;
    start.opening = fmt::format("id: {}\ndata: {}\n\n", event_id(newest),
                                dumped(ojson{{"shell", "resync"}}));
  }
  if (ask_again) {
    for (const auto& entry : dialogs_) {
      // Not a structured binding: clang (before 16) cannot capture one in the lambda.
      const std::int64_t n = entry.first;
      const PendingDialog& dialog = entry.second;
      if (dialog.label != channel.label) continue;
      // A request the stream sends anyway is not sent twice.
      bool coming = std::any_of(channel.kept.begin(), channel.kept.end(), [&](const Sent& sent) {
        return sent.dialog == n && sent.seq > start.after;
      });
      // Sent without an id, which leaves the browser's Last-Event-ID as it was; the request's
      // original seq may already be behind it.
      if (!coming) start.opening += "data: " + dialog.line + "\n\n";
    }
  }
  return start;
}

HttpTransport::~HttpTransport() { stop(); }

// Returns the label's channel, making it with a fresh token on first use. An existing one keeps
// its token: when the shell reports the main window opened, the URL that start() returned stays
// valid.
std::shared_ptr<HttpTransport::Channel> HttpTransport::open_channel(const std::string& label) {
  MutexLock lock(mu_);
  auto& slot = channels_[label];
  if (!slot) {
    slot = std::make_shared<Channel>();
    slot->label = label;
    slot->token = new_token();
  }
  return slot;
}

std::shared_ptr<HttpTransport::Channel> HttpTransport::find_token(std::string_view token) {
  // The comparison below reads 64 bytes from both sides, so any other length must be turned away
  // first.
  if (token.size() != 64) return nullptr;
  MutexLock lock(mu_);
  std::shared_ptr<Channel> found;
  // Every token is compared, in constant time, so the time taken tells nothing about
  // which one came close.
  for (auto& [label, channel] : channels_) {
    if (CRYPTO_memcmp(channel->token.data(), token.data(), token.size()) == 0) found = channel;
  }
  return found;
}

// Numbers the message and wakes the waiting streams. Seqs rise by one and only the front is
// dropped, so the kept ones stay consecutive, which the stream code relies on to find its place by
// subtraction.
std::uint64_t HttpTransport::push(Channel& channel, std::string line, std::int64_t dialog) {
  std::uint64_t seq = channel.next_seq++;
  channel.kept.push_back(Sent{seq, std::move(line), dialog});
  while (channel.kept.size() > kReplayEvents) channel.kept.pop_front();
  cv_.notify_all();
  return seq;
}

void HttpTransport::push_to_main(const std::string& line) {
  MutexLock lock(mu_);
  auto it = channels_.find(kMainLabel);
  // Without a main channel the notice is dropped, not stored for later.
  if (it != channels_.end()) push(*it->second, line);
}

std::string HttpTransport::page_url(const WindowInfo& window, const Channel& channel) const {
  // The shell knows the page under the application's own origin; the browser asks this
  // server for the same path.
  std::string prefix = app_page_url("");
  std::string path = window.url.rfind(prefix, 0) == 0 ? window.url.substr(prefix.size())
                                                      : std::string("index.html");
  // The page's own fragment is cut off because the token takes that place. Browsers do not send a
  // fragment to the server, so the token stays out of the request line.
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  return fmt::format("http://127.0.0.1:{}/{}#token={}", port_, path, channel.token);
}

void HttpTransport::on_event(std::string_view event, const ojson& payload) {
  std::string line = dumped(ojson{{"event", event}, {"payload", payload}});
  MutexLock lock(mu_);
  // A window whose page is not listening yet gets the message too; it waits in the channel's kept
  // messages.
  for (auto& [label, channel] : channels_) push(*channel, line);
}

void HttpTransport::on_window_opened(const WindowInfo& window) {
  // A meeting window shows a remote page: it gets no token and so can call nothing. The
  // main page opens that page (the address the program has checked) in a window of its own.
  if (is_meeting_label(window.label)) {
    push_to_main(dumped(ojson{{"shell", "window-opened"},
                              {"label", window.label},
                              {"url", window.url},
                              {"title", window.title}}));
    return;
  }
  // The channel is made before the main page hears of the window, so the token in the URL already
  // works when the browser opens it.
  std::shared_ptr<Channel> channel = open_channel(window.label);
  if (window.label == kMainLabel) return;
  // The main page opens the new window in the browser.
  push_to_main(dumped(ojson{{"shell", "window-opened"},
                            {"label", window.label},
                            {"url", page_url(window, *channel)},
                            {"title", window.title}}));
}

void HttpTransport::on_window_closed(std::string_view label) {
  std::string line = dumped(ojson{{"shell", "window-closed"}, {"label", label}});
  MutexLock lock(mu_);
  auto it = channels_.find(label);
  if (it != channels_.end()) {
    // The page learns that its window is gone; its token stops working now.
    push(*it->second, line);
    // push() has notified the stream, but mu_ is still held, so when it wakes it sees both the
    // last message and this flag. It holds its own reference to the channel, which therefore
    // outlives the erase.
    it->second->closed = true;
    channels_.erase(it);
  }
  // When the main window itself closed, its channel was erased just above, so this finds nothing
  // and the notice is not queued twice.
  if (auto main = channels_.find(kMainLabel); main != channels_.end()) push(*main->second, line);
}

// Blocks the calling thread until the main page answers or stop() cancels. Without a main channel
// the request still waits in dialogs_, and a later stream of that window asks it.
DialogAnswer HttpTransport::answer(const DialogRequest& request) {
  ojson filters = ojson::array();
  for (const DialogFilter& f : request.filters) {
    filters.push_back(ojson{{"name", f.name}, {"extensions", f.extensions}});
  }
  ojson line{{"dialog", 0}, {"kind", dialog_kind_name(request.kind)}, {"title", request.title}};
  if (request.kind != DialogKind::kMessage) line["filters"] = filters;
  if (request.kind == DialogKind::kSave) line["suggestedName"] = request.suggested_name;
  if (request.kind == DialogKind::kOpen) line["multiple"] = request.multiple;
  if (request.kind == DialogKind::kMessage) line["message"] = request.message;
  std::future<DialogAnswer> answer;
  {
    MutexLock lock(mu_);
    // Checked under the same lock as the insertion below: an entry is either seen by the swap in
    // stop() or never made, so no caller is left waiting.
    if (stopping_) return std::nullopt;
    std::int64_t n = next_dialog_++;
    line["dialog"] = n;
    PendingDialog& entry = dialogs_[n];
    entry.label = std::string(kMainLabel);
    entry.line = dumped(line);
    // The future is taken before mu_ is released, since an answer may erase the entry right
    // afterwards.
    answer = entry.answer.get_future();
    auto main = channels_.find(kMainLabel);
    if (main != channels_.end()) push(*main->second, entry.line, n);
  }
  // Waits without mu_, which the handler bringing the answer needs.
  return answer.get();
}

Result<std::string> HttpTransport::start(int port) {
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& srv = *server_;
  // An open event stream occupies one of these threads for as long as it lasts, and so does a
  // command until its answer arrives.
  srv.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  srv.set_payload_max_length(kMaxBodyBytes);
  srv.set_keep_alive_timeout(5);
  // Binding happens here, before the serving thread exists, so a failure can be returned to the
  // caller and port_ is known for the host check and the URLs.
  if (port == 0) {
    port_ = srv.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return Error::message("cannot listen on 127.0.0.1");
  } else {
    if (!srv.bind_to_port("127.0.0.1", port)) {
      return Error::message(fmt::format("cannot listen on 127.0.0.1:{}", port));
    }
    port_ = port;
  }
  const std::string host = fmt::format("127.0.0.1:{}", port_);
  const std::string origin = "http://" + host;

  // Another site's page, or a name that a rebinding DNS points at us, never gets through.
  srv.set_pre_routing_handler([host, origin](const httplib::Request& req,
                                             httplib::Response& res) {
    if (req.get_header_value("Host") != host) {
      refuse(res, 403, "forbidden: wrong host");
      return httplib::Server::HandlerResponse::Handled;
    }
    // An absent Origin is accepted because browsers leave it out of ordinary page loads; Host has
    // to match in either case.
    if (req.has_header("Origin") && req.get_header_value("Origin") != origin) {
      refuse(res, 403, "forbidden: foreign origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto caller = [this](const httplib::Request& req) -> std::shared_ptr<Channel> {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind(kAuthScheme, 0) != 0) return nullptr;
    return find_token(std::string_view(auth).substr(kAuthScheme.size()));
  };

  srv.Post(R"(/ipc/([^/]+))", [this, caller](const httplib::Request& req,
                                             httplib::Response& res) {
    // The body may carry a password: it is cleared on every way out of here, once the
    // arguments were read from it.
    BodyWiper wiper(req);
    std::shared_ptr<Channel> channel = caller(req);
    if (!channel) return refuse(res, 401, "unauthorized: missing or unknown window token");
    Result<json> args = body_object(req);
    if (!args.ok()) return refuse(res, 400, "invalid request: " + args.error().text());
    wiper.wipe_now();
    // Shared because a promise cannot be copied, while a callback kept in a std::function has to
    // be copyable.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> answer = promise->get_future();
    bridge_.call(channel->label, req.matches[1].str(), *std::move(args),
                 [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    CommandAnswer got = answer.get();
    // A command that fails is still answered with 200 and an "error" text; 400 and 401 mean that
    // the call never reached the bridge.
    if (got.ok) return answer_json(res, 200, ojson{{"ok", std::move(got.value)}});
    answer_json(res, 200, ojson{{"error", std::move(got.error)}});
  });

  srv.Post(R"(/shell/dialog/(\d{1,18}))", [this, caller](const httplib::Request& req,
                                                         httplib::Response& res) {
    std::shared_ptr<Channel> channel = caller(req);
    if (!channel) return refuse(res, 401, "unauthorized: missing or unknown window token");
    Result<json> body = body_object(req);
    if (!body.ok()) return refuse(res, 400, "invalid request: " + body.error().text());
    DialogAnswer picked;
    // Null, a missing "paths" or any other non-array leaves picked empty, which means cancelled.
    // An empty array is different: an answer with no paths.
    if (auto it = body->find("paths"); it != body->end() && it->is_array()) {
      std::vector<std::string> paths;
      for (const json& p : *it) {
        if (!p.is_string()) return refuse(res, 400, "invalid request: paths must be texts");
        paths.push_back(p.get<std::string>());
      }
      picked = std::move(paths);
    }
    // The route admits at most 18 digits, which fit in 64 signed bits, so stoll cannot throw here.
    std::int64_t n = std::stoll(req.matches[1].str());
    MutexLock lock(mu_);
    auto it = dialogs_.find(n);
    // A number that belongs to another window gets the same reply as an unknown one.
    if (it == dialogs_.end() || it->second.label != channel->label) {
      return refuse(res, 404, "no such dialog for this window");
    }
    // Fulfilled and erased under one lock, so a second answer finds no entry and the promise is
    // never set twice.
    it->second.answer.set_value(std::move(picked));
    dialogs_.erase(it);
    answer_json(res, 200, ojson{{"ok", nullptr}});
  });

  srv.Get("/events", [this, caller](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<Channel> channel = caller(req);
    if (!channel) return refuse(res, 401, "unauthorized: missing or unknown window token");
    res.set_header("Cache-Control", "no-store");
    std::uint64_t mine;
    auto start = std::make_shared<StreamStart>();
    {
      MutexLock lock(mu_);
      // Taking the next number makes this the window's current stream; the notify below wakes the
      // older one, which sees the mismatch and ends.
      mine = ++channel->stream;
      *start = start_stream(*channel, req.get_header_value("Last-Event-ID"));
      cv_.notify_all();
    }
    // The server calls this provider again and again until done() is called or it returns false.
    // The shared start carries the position from one call to the next.
    res.set_chunked_content_provider(
        "text/event-stream", [this, channel, mine, start](std::size_t, httplib::DataSink& sink) {
          // Takes the opening and leaves it empty, so it is written in the first round only.
          std::string out = std::exchange(start->opening, std::string());
          std::uint64_t last = start->after;
          bool ended = false;
          {
            UniqueLock lock(mu_);
            auto fresh = [&] {
              return !channel->kept.empty() && channel->kept.back().seq > start->after;
            };
            // With an opening in hand there is no waiting: it goes out at once, along with
            // whatever is already kept.
            if (out.empty()) {
              cv_.wait_for(lock, kKeepAliveEvery, [&] {
                mu_.assert_held();
                return stopping_ || channel->closed || channel->stream != mine || fresh();
              });
            }
            // A replaced stream drops what it holds, its opening included, and leaves taken alone;
            // the newer stream has worked out its own start.
            if (channel->stream != mine) {
              sink.done();
              return true;
            }
            // Kept messages have consecutive seqs: the first one unsent is found by its seq.
            const std::deque<Sent>& kept = channel->kept;
            std::size_t first = 0;
            // With seqs 5 to 9 kept and after at 6, first is 2, the entry with seq 7. With after
            // at 9 it is 5, past the end, so nothing is sent. If after lies before the front,
            // first stays 0 and sending begins at the oldest kept.
            if (!kept.empty() && start->after >= kept.front().seq) {
              first = static_cast<std::size_t>(start->after - kept.front().seq + 1);
            }
            for (std::size_t i = first; i < kept.size(); ++i) {
              const Sent& sent = kept[i];
              // Moves on for skipped requests as well, so they do not count as fresh again in the
              // next round.
              last = sent.seq;
              // A request answered meanwhile is asked no more.
              if (sent.dialog != 0 && !dialogs_.contains(sent.dialog)) continue;
              out += fmt::format("id: {}\ndata: {}\n\n", event_id(sent.seq), sent.line);
            }
            // Read after the messages were gathered, so a closing window's last notice is still
            // written before the stream ends.
            ended = stopping_ || channel->closed;
          }
          if (out.empty() && !ended) out = ": keep-alive\n\n";
          // The page is gone: the next stream starts from its own Last-Event-ID.
          if (!out.empty() && !sink.write(out.data(), out.size())) return false;
          // The position advances only once the write has succeeded, and the write runs without
          // mu_, so a slow page does not hold up the other windows.
          start->after = last;
          {
            MutexLock lock(mu_);
            // Checked again because a newer stream may have started during the write. A page
            // loaded anew without a last id resumes after this seq.
            if (channel->stream == mine) channel->taken = std::max(channel->taken, last);
          }
          if (ended) sink.done();
          return true;
        });
  });

  // Registered last, since handlers are tried in order and this pattern would otherwise swallow
  // "/events". It asks for no token: a browser cannot add the Authorization header when it loads a
  // page.
  srv.Get(R"(/.*)", [this, origin](const httplib::Request& req, httplib::Response& res) {
    PageReply page = pages_(origin + req.target, origin);
    res.status = page.status;
    res.set_header("Access-Control-Allow-Origin", page.allow_origin);
    if (!page.csp.empty()) res.set_header("Content-Security-Policy", page.csp);
    res.set_content(std::move(page.body), page.content_type);
  });

  // Made before serving begins, so the returned URL works from the first request and events that
  // come before the page are kept for it.
  std::shared_ptr<Channel> main = open_channel(std::string(kMainLabel));
  // listen_after_bind() blocks until the server stops, hence the separate thread.
  serving_ = std::thread([this] {
    if (!server_->listen_after_bind()) spdlog::error("the loopback web server stopped");
  });
  return fmt::format("http://127.0.0.1:{}/#token={}", port_, main->token);
}

// The order matters: streams and dialog callers are released before the server is stopped and
// joined, because the join waits for handlers still running. A second call, such as the
// destructor's after an explicit stop, returns at once.
void HttpTransport::stop() {
  std::map<std::int64_t, PendingDialog> dialogs;
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Emptying dialogs_ under the lock gives this call sole charge of the promises; an answer
    // arriving now finds no entry and gets 404.
    dialogs.swap(dialogs_);
    cv_.notify_all();
  }
  for (auto& [n, entry] : dialogs) entry.answer.set_value(std::nullopt);
  if (server_) server_->stop();
  if (serving_.joinable()) serving_.join();
}

Status write_url_file(const std::filesystem::path& path, std::string_view url) {
  CV_RETURN_IF_ERROR(create_private_dir(path.parent_path()));
  // A fresh file each start: never follow a link someone left under our name.
  ::unlink(path.c_str());
  // O_EXCL makes the open fail if something took the name again after the unlink. Mode 0600
  // matters because the URL contains the window's token.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::message(fmt::format("cannot write {}", path.string()));
  std::string text = std::string(url) + "\n";
  // A short write counts as a failure, so success is never reported for a cut-off URL.
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return Error::message(fmt::format("cannot write {}", path.string()));
  return ok_status();
}

}  // namespace corvane::app::shell
