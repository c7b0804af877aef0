#include "app/shell/stdio_transport.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/secret.h"

namespace corvane::app::shell {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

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

// A line read buffer larger than this is given back after its line.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;

enum class LineRead { kLine, kTooLong, kEnd };

// A line growing past this gets a buffer of kMaxLineBytes at once.
constexpr std::size_t kReserveAfterBytes = 1024 * 1024;

// The bytes of a refused line searched for its id.
constexpr std::size_t kIdSearchBytes = 4096;

// Finds the scalar "id" member of the top-level object in text that may be cut short or
// broken further on: the events up to the first fault are enough. An id given twice, or
// one that is an object or array, is nobody's id.
class IdFinder final : public nlohmann::json_sax<json> {
 public:
  // The id found, or null.
  ojson id() const { return found_ && !refused_ ? ojson(*found_) : ojson(nullptr); }

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(v)); }
  bool binary(binary_t&) override { return refuse(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    next_is_id_ = depth_ == 1 && k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool refuse() {
    refused_ = true;
    return false;
  }
  bool scalar(json v) {
    if (!next_is_id_) return true;
    next_is_id_ = false;
    if (found_) return refuse();
    found_ = std::move(v);
    return true;  // read on: a second id makes both void
  }
  bool open() {
    if (next_is_id_) return refuse();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::optional<json> found_;
  bool refused_ = false;
  std::size_t depth_ = 0;
  bool next_is_id_ = false;
};

// The id of a request that cannot be handled, when the text shows one; null otherwise.
ojson readable_id(std::string_view text) {
  IdFinder finder;
  try {
    // A line that does not parse is expected here; the finder keeps the id it met.
    (void)json::sax_parse(text.begin(), text.end(), &finder, json::input_format_t::json, false);
  } catch (const std::exception&) {
    return nullptr;
  }
  return finder.id();
}

// Reads up to the next newline (dropped) or the end of input. A line longer than
// kMaxLineBytes is read to its end but not kept: `line` then holds only its first
// kIdSearchBytes.
LineRead read_line(std::istream& in, std::string& line) {
  line.clear();
  bool any = false, too_long = false;
  std::size_t used = 0;
  std::array<char, 64 * 1024> chunk;
  while (true) {
    in.getline(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    // A full chunk without its newline sets failbit only; the line goes on. Any other
    // failure ends the input like its end does.
    const bool full = !in.eof() && !in.bad() && in.fail() && got + 1 == chunk.size();
    const bool at_end = !full && (in.eof() || in.fail());
    const std::size_t bytes = (full || at_end) ? got : got - 1;  // the newline is counted
    any = any || got > 0;
    used = std::max(used, std::min(got, chunk.size()));
    if (!too_long) {
      if (line.size() + bytes > kMaxLineBytes) {
        too_long = true;
        // What was kept (nearly the cap) holds the line's start.
        std::string head = line.substr(0, kIdSearchBytes);
        wipe_string(line);
        std::string().swap(line);
        line = std::move(head);
      } else {
        // A line this long is likely an upload: one buffer of the cap's size rather than
        // doubling copies of it.
        if (line.size() + bytes > kReserveAfterBytes && line.capacity() < kMaxLineBytes) {
          std::string grown;
          grown.reserve(kMaxLineBytes);
          grown.append(line);
          wipe_string(line);
          line.swap(grown);
        }
        line.append(chunk.data(), bytes);
      }
    }
    if (full) {
      in.clear();
      continue;
    }
    wipe_memory(chunk.data(), used);
    // The stream's own buffer held the line too.
    if (in.rdbuf() != nullptr) (void)in.rdbuf()->pubsync();  // best effort, as the wipe is
    if (at_end && !any) return LineRead::kEnd;
    return too_long ? LineRead::kTooLong : LineRead::kLine;
  }
}

// Overwrites a stretch of this thread's stack below the caller's frame: the frames of a
// request just handled (the JSON reader's token buffer among them) may have left a
// password there.
[[gnu::noinline]] void scrub_stack() {
  std::array<char, 64 * 1024> area;
  wipe_memory(area.data(), area.size());
}

}  // namespace

WipingFdInput::WipingFdInput(int fd, std::size_t buffer_bytes)
    : fd_(fd), buffer_(std::max<std::size_t>(buffer_bytes, 1)) {
  setg(buffer_.data(), buffer_.data(), buffer_.data());
}

WipingFdInput::~WipingFdInput() { wipe_memory(buffer_.data(), buffer_.size()); }

WipingFdInput::int_type WipingFdInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  // Everything in the buffer was taken: clear it before waiting for more.
  wipe_memory(buffer_.data(), buffer_.size());
  setg(buffer_.data(), buffer_.data(), buffer_.data());
  ssize_t got;
  do {
    got = ::read(fd_, buffer_.data(), buffer_.size());
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return traits_type::eof();
  setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
  return traits_type::to_int_type(*gptr());
}

int WipingFdInput::sync() {
  // The bytes before the read position were taken by the reader; the rest is still to
  // come. The taken part leaves the get area, so that each byte is cleared once.
  wipe_memory(eback(), static_cast<std::size_t>(gptr() - eback()));
  setg(gptr(), gptr(), egptr());
  return 0;
}

StdioTransport::StdioTransport(HeadlessShell& shell, CommandBridge& bridge, std::istream& in,
                               std::ostream& out)
    : shell_(shell), bridge_(bridge), in_(in), out_(out) {}

StdioTransport::~StdioTransport() {
  // The reader blocks in getline on the process's input; it ends with the process.
  if (reader_.joinable()) reader_.detach();
}

void StdioTransport::start() {
  reader_ = std::thread([this] { read_loop(); });
}

void StdioTransport::write(const ojson& line) {
  std::string text = line.dump(-1, ' ', false, ojson::error_handler_t::replace);
  MutexLock lock(out_mu_);
  out_ << text << '\n';
  out_.flush();
}

void StdioTransport::read_loop() {
  std::string line;
  while (!quit_requested_.load()) {
    LineRead read = read_line(in_, line);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kTooLong) {
      write(ojson{{"id", readable_id(line)},
                  {"error", fmt::format("invalid request: line longer than {} bytes",
                                        kMaxLineBytes)}});
    } else if (!line.empty() && line != "\r") {
      handle_line(line);
    }
    // The line may have carried a password.
    wipe_string(line);
    if (line.capacity() > kKeptBufferBytes) std::string().swap(line);
    scrub_stack();
  }
  end_of_input();
}

void StdioTransport::call_started() {
  MutexLock lock(calls_mu_);
  ++calls_in_flight_;
}

void StdioTransport::call_answered() {
  MutexLock lock(calls_mu_);
  --calls_in_flight_;
  calls_cv_.notify_all();
}

void StdioTransport::end_of_input() {
  std::map<std::int64_t, std::promise<DialogAnswer>> pending;
  {
    MutexLock lock(dialog_mu_);
    input_closed_ = true;
    pending.swap(pending_);
  }
  // Nobody is left to answer: open dialogs count as cancelled.
  for (auto& [id, promise] : pending) promise.set_value(std::nullopt);
  // Transfers and other long work stop now rather than hold the answers below.
  shell_.announce_exit();
  // The exit closes the store and ends the process: every call already read gets its
  // answer first (within a bound, so that a hung command cannot keep the process alive).
  {
    UniqueLock lock(calls_mu_);
    if (!calls_cv_.wait_for(lock, kDrainTimeout, [&] {
      calls_mu_.assert_held();
      return calls_in_flight_ == 0;
    })) {
      spdlog::warn("{} calls still unanswered at the end of input", calls_in_flight_);
    }
  }
  shell_.request_exit();
}

void StdioTransport::handle_line(const std::string& line) {
  // Strict: a key given twice (two "password"s, say) is refused rather than one of them
  // silently winning.
  Result<json> parsed = corvane::json::parse_strict(line);
  if (!parsed.ok()) {
    write(ojson{{"id", readable_id(line)}, {"error", "invalid request: " + parsed.error().text()}});
    return;
  }
  json request = *std::move(parsed);
  if (!request.is_object()) {
    write(ojson{{"id", nullptr}, {"error", "invalid request: not a JSON object"}});
    return;
  }
  if (request.contains("cmd")) {
    json id = request.contains("id") ? request["id"] : json(nullptr);
    // The id comes back in the answer; an object or array there is nobody's id.
    if (id.is_structured()) {
      if (auto args = request.find("args"); args != request.end()) {
        corvane::json::wipe_strings(*args);
      }
      write(ojson{{"id", nullptr}, {"error", "invalid request: id must be a scalar"}});
      return;
    }
    const json& window = request.contains("window") ? request["window"] : json();
    const json& cmd = request["cmd"];
    json args = request.contains("args") ? std::move(request["args"]) : json::object();
    if (!window.is_string() || !cmd.is_string() || !(args.is_object() || args.is_null())) {
      corvane::json::wipe_strings(args);
      write(ojson{{"id", ojson(id)},
                  {"error", "invalid request: window and cmd must be strings, args an object"}});
      return;
    }
    std::string label = window.get<std::string>();
    // The parent plays the shell: the window it names is one of its windows, so the
    // record exists before the call reaches the bridge (which refuses unknown labels).
    // Should the adoption fail, the bridge refuses the label, and that refusal is the answer.
    if (!shell_.window(label)) (void)shell_.adopt_window(label);
    call_started();
    bridge_.call(std::move(label), cmd.get<std::string>(), std::move(args),
                 [this, id = ojson(id)](CommandAnswer answer) {
                   if (answer.ok) {
                     write(ojson{{"id", id}, {"ok", std::move(answer.value)}});
                   } else {
                     write(ojson{{"id", id}, {"error", std::move(answer.error)}});
                   }
                   call_answered();
                 });
    return;
  }
  if (request.contains("dialogAnswer")) {
    const json& n = request["dialogAnswer"];
    if (!n.is_number_integer()) return;
    DialogAnswer answer;
    const json& paths = request.contains("paths") ? request["paths"] : json();
    if (paths.is_array()) {
      std::vector<std::string> list;
      for (const json& p : paths) {
        if (p.is_string()) list.push_back(p.get<std::string>());
      }
      answer = std::move(list);
    }
    MutexLock lock(dialog_mu_);
    auto it = pending_.find(n.get<std::int64_t>());
    if (it == pending_.end()) return;
    it->second.set_value(std::move(answer));
    pending_.erase(it);
    return;
  }
  std::string shell_cmd = corvane::json::string_member(request, "shell");
  if (shell_cmd == "close-window") {
    // A shell message gets no answer; a label we do not know has nothing to close.
    (void)shell_.close_window(corvane::json::string_member(request, "label"));
  } else if (shell_cmd == "records") {
    write_records();
  } else if (shell_cmd == "tray-menu") {
    shell_.user_tray_menu(corvane::json::string_member(request, "id"), corvane::json::string_member(request, "item"));
  } else if (shell_cmd == "tray-click") {
    TrayIconEvent event;
    const std::string button = corvane::json::string_member(request, "button");
    event.button = button == "right"    ? TrayButton::kRight
                   : button == "middle" ? TrayButton::kMiddle
                                        : TrayButton::kLeft;
    if (corvane::json::string_member(request, "kind") == "double-click") event.kind = TrayIconEventKind::kDoubleClick;
    shell_.user_tray_icon(corvane::json::string_member(request, "id"), event);
  } else if (shell_cmd == "focus") {
    shell_.user_focus(corvane::json::string_member(request, "label"));
  } else if (shell_cmd == "quit") {
    // As at the end of input: read nothing more, answer what was read, then exit.
    quit_requested_.store(true);
  } else {
    write(ojson{{"id", nullptr}, {"error", "invalid request: unknown kind"}});
  }
}

void StdioTransport::write_records() {
  ojson trays = ojson::array();
  if (std::optional<TrayRecord> tray = shell_.tray("main-tray")) {
    ojson menu = ojson::array();
    for (const TrayMenuItem& item : tray->menu) {
      menu.push_back(ojson{{"id", item.id}, {"label", item.label}});
    }
    trays.push_back(ojson{{"id", tray->id},
                          {"tooltip", tray->tooltip},
                          {"menu", std::move(menu)},
                          {"menuSets", tray->menu_sets},
                          {"tooltipSets", tray->tooltip_sets},
                          {"iconSets", tray->icon_sets}});
  }
  ojson dock = nullptr;
  if (std::optional<DockRecord> d = shell_.dock()) {
    dock = ojson{{"count", d->count}, {"image", d->png.has_value()}, {"sets", d->sets}};
  }
  ojson notifications = ojson::array();
  for (const auto& [title, body] : shell_.notifications()) {
    notifications.push_back(ojson{{"title", title}, {"body", body}});
  }
  write(ojson{{"shell", "records"},
              {"trays", std::move(trays)},
              {"dock", std::move(dock)},
              {"notifications", std::move(notifications)},
              {"notificationPermissionRequested", shell_.notification_permission_requested()}});
}

void StdioTransport::on_event(std::string_view event, const ojson& payload) {
  write(ojson{{"event", event}, {"payload", payload}});
}

void StdioTransport::on_window_opened(const WindowInfo& window) {
  write(ojson{{"shell", "window-opened"},
              {"label", window.label},
              {"url", window.url},
              {"title", window.title}});
}

void StdioTransport::on_window_closed(std::string_view label) {
  write(ojson{{"shell", "window-closed"}, {"label", label}});
}

DialogAnswer StdioTransport::answer(const DialogRequest& request) {
  std::future<DialogAnswer> answer;
  std::int64_t n;
  {
    MutexLock lock(dialog_mu_);
    if (input_closed_) return std::nullopt;
    n = next_dialog_++;
    answer = pending_[n].get_future();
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
  write(line);
  return answer.get();
}

}  // namespace corvane::app::shell
