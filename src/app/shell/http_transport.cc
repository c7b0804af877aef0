#include "app/shell/http_transport.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "app/window_policy.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"

namespace corvane::app::shell {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kAuthScheme = "CVWindow ";
constexpr std::chrono::seconds kKeepAliveEvery{15};

std::string new_token() {
  std::array<std::uint8_t, 32> bytes;
  random_bytes(bytes);
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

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
  return "open";
}

// The request's body as a JSON object; empty means {}.
Result<json> body_object(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  CV_ASSIGN_OR_RETURN(json parsed, corvane::json::parse_strict(req.body));
  if (!parsed.is_object()) return Error::message("the body must be a JSON object");
  return parsed;
}

}  // namespace

HttpTransport::HttpTransport(HeadlessShell& shell, CommandBridge& bridge, PageServer pages)
    : shell_(shell), bridge_(bridge), pages_(std::move(pages)) {}

HttpTransport::~HttpTransport() { stop(); }

std::shared_ptr<HttpTransport::Channel> HttpTransport::open_channel(const std::string& label) {
  std::lock_guard lock(mu_);
  auto& slot = channels_[label];
  if (!slot) {
    slot = std::make_shared<Channel>();
    slot->label = label;
    slot->token = new_token();
  }
  return slot;
}

std::shared_ptr<HttpTransport::Channel> HttpTransport::find_token(std::string_view token) {
  if (token.size() != 64) return nullptr;
  std::lock_guard lock(mu_);
  std::shared_ptr<Channel> found;
  // Every token is compared, in constant time, so the time taken tells nothing about
  // which one came close.
  for (auto& [label, channel] : channels_) {
    if (CRYPTO_memcmp(channel->token.data(), token.data(), token.size()) == 0) found = channel;
  }
  return found;
}

void HttpTransport::push(Channel& channel, std::string line) {
  channel.queue.push_back(std::move(line));
  while (channel.queue.size() > kMaxQueuedEvents) channel.queue.pop_front();
  cv_.notify_all();
}

void HttpTransport::push_to_main(const std::string& line) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(kMainLabel);
  if (it != channels_.end()) push(*it->second, line);
}

std::string HttpTransport::page_url(const WindowInfo& window, const Channel& channel) const {
  // The shell knows the page under the application's own origin; the browser asks this
  // server for the same path.
  std::string prefix = app_page_url("");
  std::string path = window.url.rfind(prefix, 0) == 0 ? window.url.substr(prefix.size())
                                                      : std::string("index.html");
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  return fmt::format("http://127.0.0.1:{}/{}#token={}", port_, path, channel.token);
}

void HttpTransport::on_event(std::string_view event, const ojson& payload) {
  std::string line = dumped(ojson{{"event", event}, {"payload", payload}});
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  auto it = channels_.find(label);
  if (it != channels_.end()) {
    // The page learns that its window is gone; its token stops working now.
    push(*it->second, line);
    it->second->closed = true;
    channels_.erase(it);
  }
  if (auto main = channels_.find(kMainLabel); main != channels_.end()) push(*main->second, line);
}

DialogAnswer HttpTransport::answer(const DialogRequest& request) {
  std::future<DialogAnswer> answer;
  std::int64_t n;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return std::nullopt;
    n = next_dialog_++;
    auto& entry = dialogs_[n];
    entry.first = std::string(kMainLabel);
    answer = entry.second.get_future();
  }
  ojson filters = ojson::array();
  for (const DialogFilter& f : request.filters) {
    filters.push_back(ojson{{"name", f.name}, {"extensions", f.extensions}});
  }
  ojson line{{"dialog", n}, {"kind", dialog_kind_name(request.kind)}, {"title", request.title}};
  if (request.kind != DialogKind::kMessage) line["filters"] = filters;
  if (request.kind == DialogKind::kSave) line["suggestedName"] = request.suggested_name;
  if (request.kind == DialogKind::kOpen) line["multiple"] = request.multiple;
  if (request.kind == DialogKind::kMessage) line["message"] = request.message;
  push_to_main(dumped(line));
  return answer.get();
}

Result<std::string> HttpTransport::start(int port) {
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& srv = *server_;
  srv.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  srv.set_payload_max_length(kMaxBodyBytes);
  srv.set_keep_alive_timeout(5);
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
    std::shared_ptr<Channel> channel = caller(req);
    if (!channel) return refuse(res, 401, "unauthorized: missing or unknown window token");
    Result<json> args = body_object(req);
    if (!args.ok()) return refuse(res, 400, "invalid request: " + args.error().text());
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> answer = promise->get_future();
    bridge_.call(channel->label, req.matches[1].str(), *std::move(args),
                 [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    CommandAnswer got = answer.get();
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
    if (auto it = body->find("paths"); it != body->end() && it->is_array()) {
      std::vector<std::string> paths;
      for (const json& p : *it) {
        if (!p.is_string()) return refuse(res, 400, "invalid request: paths must be texts");
        paths.push_back(p.get<std::string>());
      }
      picked = std::move(paths);
    }
    std::int64_t n = std::stoll(req.matches[1].str());
    std::lock_guard lock(mu_);
    auto it = dialogs_.find(n);
    if (it == dialogs_.end() || it->second.first != channel->label) {
      return refuse(res, 404, "no such dialog for this window");
    }
    it->second.second.set_value(std::move(picked));
    dialogs_.erase(it);
    answer_json(res, 200, ojson{{"ok", nullptr}});
  });

  srv.Get("/events", [this, caller](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<Channel> channel = caller(req);
    if (!channel) return refuse(res, 401, "unauthorized: missing or unknown window token");
    res.set_header("Cache-Control", "no-store");
    std::uint64_t mine;
    {
      std::lock_guard lock(mu_);
      mine = ++channel->stream;
      cv_.notify_all();
    }
    res.set_chunked_content_provider(
        "text/event-stream", [this, channel, mine](std::size_t, httplib::DataSink& sink) {
          std::deque<std::string> taken;
          bool ended = false, replaced = false;
          {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, kKeepAliveEvery, [&] {
              return stopping_ || channel->closed || channel->stream != mine ||
                     !channel->queue.empty();
            });
            replaced = channel->stream != mine;
            if (!replaced) taken.swap(channel->queue);
            ended = stopping_ || channel->closed;
          }
          if (replaced) {
            sink.done();
            return true;
          }
          std::string out;
          for (const std::string& line : taken) out += "data: " + line + "\n\n";
          if (out.empty() && !ended) out = ": keep-alive\n\n";
          if (!out.empty() && !sink.write(out.data(), out.size())) {
            // The page is gone: what it did not get waits for its next stream.
            std::lock_guard lock(mu_);
            channel->queue.insert(channel->queue.begin(), taken.begin(), taken.end());
            while (channel->queue.size() > kMaxQueuedEvents) channel->queue.pop_front();
            return false;
          }
          if (ended) sink.done();
          return true;
        });
  });

  srv.Get(R"(/.*)", [this, origin](const httplib::Request& req, httplib::Response& res) {
    PageReply page = pages_(origin + req.target, origin);
    res.status = page.status;
    res.set_header("Access-Control-Allow-Origin", page.allow_origin);
    if (!page.csp.empty()) res.set_header("Content-Security-Policy", page.csp);
    res.set_content(std::move(page.body), page.content_type);
  });

  std::shared_ptr<Channel> main = open_channel(std::string(kMainLabel));
  serving_ = std::thread([this] {
    if (!server_->listen_after_bind()) spdlog::error("the loopback web server stopped");
  });
  return fmt::format("http://127.0.0.1:{}/#token={}", port_, main->token);
}

void HttpTransport::stop() {
  std::map<std::int64_t, std::pair<std::string, std::promise<DialogAnswer>>> dialogs;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    dialogs.swap(dialogs_);
    cv_.notify_all();
  }
  for (auto& [n, entry] : dialogs) entry.second.set_value(std::nullopt);
  if (server_) server_->stop();
  if (serving_.joinable()) serving_.join();
}

Status write_url_file(const std::filesystem::path& path, std::string_view url) {
  CV_RETURN_IF_ERROR(create_private_dir(path.parent_path()));
  // A fresh file each start: never follow a link someone left under our name.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::message(fmt::format("cannot write {}", path.string()));
  std::string text = std::string(url) + "\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return Error::message(fmt::format("cannot write {}", path.string()));
  return ok_status();
}

}  // namespace corvane::app::shell
