#include "app/shell/headless_shell.h"

#include <fmt/format.h>

#include "core/log.h"

namespace corvane::app::shell {
namespace {

Error no_window(std::string_view label) {
  return Error::message(fmt::format("window not found: {}", label));
}

}  // namespace

std::string app_page_url(std::string_view page) {
  return fmt::format("{}://localhost/{}", kAppScheme, page);
}

bool is_app_page_url(std::string_view url) {
  std::string origin = fmt::format("{}://localhost/", kAppScheme);
  return url.substr(0, origin.size()) == origin;
}

int HeadlessShell::run(const WindowSpec& main_window, ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  main_thread_ = std::this_thread::get_id();
  Status opened = create_window(main_window);
  if (!opened.ok()) {
    spdlog::error("error while building corvane Desktop: {}", opened.error().text());
    return 1;
  }
  if (handlers_.setup) {
    Status setup = handlers_.setup();
    if (!setup.ok()) {
      spdlog::error("Failed to setup app: {}", setup.error().text());
      return 1;
    }
  }
  if (handlers_.run_event) handlers_.run_event(RunEvent{RunEventKind::kReady});
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || exiting_; });
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
  return 0;
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!exiting_) {
      queue_.push_back(std::move(fn));
      cv_.notify_one();
      return;
    }
  }
  // Dropped outside the lock: what the job owns may answer its caller as it goes.
  fn = nullptr;
}

void HeadlessShell::request_exit() {
  post([this] {
    if (handlers_.run_event) {
      handlers_.run_event(RunEvent{RunEventKind::kExitRequested});
      handlers_.run_event(RunEvent{RunEventKind::kExit});
    }
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      exiting_ = true;
      // Work queued behind the exit is dropped, as the event loop ends here; it is
      // destroyed outside the lock, since what a job owns may answer its caller.
      dropped.swap(queue_);
      cv_.notify_all();
    }
  });
}

Status HeadlessShell::create_window(const WindowSpec& spec) {
  WindowInfo info;
  info.label = spec.label;
  info.url = spec.external_url.empty() ? app_page_url(spec.page) : spec.external_url;
  info.title = spec.title;
  info.inner_size = spec.inner_size;
  info.min_inner_size = spec.min_inner_size;
  info.focused = true;
  {
    std::lock_guard lock(mu_);
    auto existing = windows_.find(spec.label);
    if (existing != windows_.end() && !existing->second.adopted) {
      return Error::message(fmt::format("a window with the label `{}` already exists", spec.label));
    }
    for (auto& [label, w] : windows_) w.info.focused = false;
    windows_.insert_or_assign(spec.label,
                              Window{info, spec.navigation_handler, spec.new_windows_in_place});
  }
  if (observer_) observer_->on_window_opened(info);
  return ok_status();
}

Status HeadlessShell::adopt_window(std::string_view label) {
  WindowInfo info;
  info.label = std::string(label);
  std::string_view page = "index.html";
  if (label.starts_with("compose-")) page = "compose.html";
  if (label.starts_with("reader-")) page = "reader.html";
  info.url = app_page_url(page);
  std::lock_guard lock(mu_);
  if (windows_.contains(label)) {
    return Error::message(fmt::format("a window with the label `{}` already exists", label));
  }
  windows_.emplace(info.label, Window{info, nullptr, false, true});
  return ok_status();
}

std::optional<WindowInfo> HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.info;
}

std::vector<std::string> HeadlessShell::window_labels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

Status HeadlessShell::update(std::string_view label,
                             const std::function<void(WindowInfo&)>& change) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  change(it->second.info);
  return ok_status();
}

Status HeadlessShell::show_window(std::string_view label) {
  return update(label, [](WindowInfo& w) { w.visible = true; });
}

Status HeadlessShell::set_window_title(std::string_view label, std::string_view title) {
  return update(label, [&](WindowInfo& w) { w.title = std::string(title); });
}

Status HeadlessShell::hide_window(std::string_view label) {
  return update(label, [](WindowInfo& w) {
    w.visible = false;
    w.focused = false;
  });
}

Status HeadlessShell::unminimize_window(std::string_view label) {
  return update(label, [](WindowInfo& w) { w.minimized = false; });
}

Status HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return no_window(label);
  for (auto& [other, w] : windows_) w.info.focused = false;
  it->second.info.focused = true;
  return ok_status();
}

void HeadlessShell::deliver(const WindowInfo& info, WindowEvent& event) {
  if (handlers_.window_event) handlers_.window_event(info, event);
}

Status HeadlessShell::close_window(std::string_view label) {
  if (!window(label)) return no_window(label);
  post([this, label = std::string(label)] { close_on_main(label); });
  return ok_status();
}

void HeadlessShell::close_on_main(const std::string& label) {
  std::optional<WindowInfo> info = window(label);
  if (!info) return;
  WindowEvent request{WindowEventKind::kCloseRequested};
  deliver(*info, request);
  if (request.prevent_close) return;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    windows_.erase(label);
    last = windows_.empty();
  }
  if (observer_) observer_->on_window_closed(label);
  WindowEvent destroyed{WindowEventKind::kDestroyed};
  deliver(*info, destroyed);
  // As on other desktops, the application ends when its last window is gone.
  if (last) request_exit();
}

bool HeadlessShell::navigate(std::string_view label, std::string_view url) {
  std::function<bool(std::string_view)> handler;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    handler = it->second.navigation_handler;
  }
  if (handler && !handler(url)) return false;
  return update(label, [&](WindowInfo& w) { w.url = std::string(url); }).ok();
}

bool HeadlessShell::request_new_window(std::string_view label, std::string_view url) {
  bool in_place = false;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    in_place = it->second.new_windows_in_place;
  }
  return in_place && navigate(label, url);
}

void HeadlessShell::reopen() {
  post([this] {
    bool visible = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& [label, w] : windows_) visible = visible || w.info.visible;
    }
    if (handlers_.run_event) handlers_.run_event(RunEvent{RunEventKind::kReopen, visible});
  });
}

void HeadlessShell::user_focus(std::string_view label) {
  post([this, label = std::string(label)] {
    if (!focus_window(label).ok()) return;
    std::optional<WindowInfo> info = window(label);
    WindowEvent focused{WindowEventKind::kFocused};
    if (info) deliver(*info, focused);
  });
}

void HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (observer_) observer_->on_event(event, payload);
}

DialogAnswer HeadlessShell::ask_dialog(const DialogRequest& request) {
  if (!dialogs_) return std::nullopt;
  return dialogs_->answer(request);
}

void HeadlessShell::set_badge(std::int64_t count) {
  std::lock_guard lock(mu_);
  badge_ = count;
}

std::optional<std::int64_t> HeadlessShell::badge() const {
  std::lock_guard lock(mu_);
  return badge_;
}

void HeadlessShell::set_tray(std::string_view id, std::string_view tooltip) {
  std::lock_guard lock(mu_);
  tray_id_ = id;
  tray_tooltip_ = tooltip;
}

void HeadlessShell::notify(std::string_view title, std::string_view) {
  spdlog::info("notification: {}", title.empty() ? "(untitled)" : "shown");
}

Status HeadlessShell::open_url(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_urls_.emplace_back(url);
  return ok_status();
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lock(mu_);
  return opened_urls_;
}

}  // namespace corvane::app::shell
