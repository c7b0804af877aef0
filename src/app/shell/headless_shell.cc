/*
 * Stands in for a desktop with records in memory: windows, trays, the dock tile, notifications and
 * opened URLs live in containers guarded by mu_. run() opens the main window, calls setup, then
 * takes jobs from one queue until an exit job sets exiting_. Closing, focus by the user, tray
 * clicks, reopening and exit are posted to that queue, so their handlers run in order on the
 * thread that empties it. Handlers, observer and bus are called after mu_ is released, with copies
 * of the records, so they can call back into the shell.
 */
#include "app/shell/headless_shell.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/mutex.h"

namespace corvane::app::shell {
namespace {

Error no_window(std::string_view label) {
  return Error::message(fmt::format("window not found: {}", label));
}

}  // namespace

std::string app_page_url(std::string_view page) {
  return fmt::format("{}://localhost/{}", kAppScheme, page);
}

// The slash after the host is part of the prefix, so a host that merely begins with "localhost"
// does not match. A URL shorter than the prefix compares unequal. CommandBridge grants command
// access on this answer.
bool is_app_page_url(std::string_view url) {
  std::string origin = fmt::format("{}://localhost/", kAppScheme);
  return url.substr(0, origin.size()) == origin;
}

// Returns 1 when the main window or setup fails, before any event is delivered, and 0 once the
// loop has ended.
int HeadlessShell::run(const WindowSpec& main_window, ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  // Recorded before setup runs, so that on_main_thread() already holds true there.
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
  // Delivered ahead of the loop, so jobs still queued by setup run after it.
  if (handlers_.run_event) handlers_.run_event(RunEvent{RunEventKind::kReady});
  while (true) {
    std::function<void()> job;
    {
      UniqueLock lock(mu_);
      cv_.wait(lock, [&] { mu_.assert_held(); return !queue_.empty() || exiting_; });
      // An empty queue after the wait means exiting_ is set. post() adds nothing from then on, so
      // no job can be missed.
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without mu_, since jobs take it themselves through window() or post(), and other
    // threads can go on posting meanwhile.
    job();
  }
  return 0;
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Runs queued jobs on the calling thread and returns instead of waiting. Jobs are taken in
// batches: if A posts B while the batch [A] runs, B lands in queue_ and is taken in the next
// round, so the call ends only when a round finds nothing.
void HeadlessShell::drain() {
  while (true) {
    std::deque<std::function<void()>> jobs;
    {
      MutexLock lock(mu_);
      jobs.swap(queue_);
    }
    if (jobs.empty()) return;
    for (auto& job : jobs) job();
  }
}

// Jobs run in the order posted. Once exiting_ is set the function is destroyed on the calling
// thread without running, which is what makes the bridge's PendingAnswer reply.
void HeadlessShell::post(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!exiting_) {
      queue_.push_back(std::move(fn));
      cv_.notify_one();
      return;
    }
  }
  // Dropped outside the lock: what the job owns may answer its caller as it goes.
  fn = nullptr;
}

// Reports the exit request alone: exiting_ stays unset and the loop goes on.
void HeadlessShell::announce_exit() {
  post([this] {
    if (handlers_.run_event) handlers_.run_event(RunEvent{RunEventKind::kExitRequested});
  });
}

// Exit is itself a job, so work queued earlier still runs. In run(), a queue of [A, exit, B] runs
// A, delivers both exit events and drops B. Anything the two handlers post is dropped too, because
// the queue is emptied after them.
void HeadlessShell::request_exit() {
  post([this] {
    if (handlers_.run_event) {
      handlers_.run_event(RunEvent{RunEventKind::kExitRequested});
      handlers_.run_event(RunEvent{RunEventKind::kExit});
    }
    std::deque<std::function<void()>> dropped;
    {
      MutexLock lock(mu_);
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
  // An external URL wins over the page; such a window gets no command access from the bridge.
  info.url = spec.external_url.empty() ? app_page_url(spec.page) : spec.external_url;
  info.title = spec.title;
  info.inner_size = spec.inner_size;
  info.min_inner_size = spec.min_inner_size;
  info.focused = true;
  {
    MutexLock lock(mu_);
    auto existing = windows_.find(spec.label);
    // An entry from adopt_window() may be replaced by a real window of the same label; any other
    // duplicate is refused and changes nothing.
    if (existing != windows_.end() && !existing->second.adopted) {
      return Error::message(fmt::format("a window with the label `{}` already exists", spec.label));
    }
    // Clears the focus everywhere first, so that the new window is the only focused one.
    for (auto& [label, w] : windows_) w.info.focused = false;
    windows_.insert_or_assign(spec.label,
                              Window{info, spec.navigation_handler, spec.new_windows_in_place});
  }
  if (observer_) observer_->on_window_opened(info);
  return ok_status();
}

// Registers a label without opening a window: the observer is not told and there is no navigation
// handler. The page follows from the label's prefix: "compose-7" gets compose.html, "reader-7"
// reader.html, and anything else index.html.
Status HeadlessShell::adopt_window(std::string_view label) {
  WindowInfo info;
  info.label = std::string(label);
  std::string_view page = "index.html";
  if (label.starts_with("compose-")) page = "compose.html";
  if (label.starts_with("reader-")) page = "reader.html";
  info.url = app_page_url(page);
  MutexLock lock(mu_);
  if (windows_.contains(label)) {
    return Error::message(fmt::format("a window with the label `{}` already exists", label));
  }
  windows_.emplace(info.label, Window{info, nullptr, false, true});
  return ok_status();
}

// Returns a copy, so the caller needs no lock, but later changes do not show in it.
std::optional<WindowInfo> HeadlessShell::window(std::string_view label) {
  MutexLock lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.info;
}

std::vector<std::string> HeadlessShell::window_labels() {
  MutexLock lock(mu_);
  std::vector<std::string> labels;
  for (const auto& [label, w] : windows_) labels.push_back(label);
  return labels;
}

// The change runs with mu_ held, so it must touch only the record it is given and not call back
// into the shell.
Status HeadlessShell::update(std::string_view label,
                             const std::function<void(WindowInfo&)>& change) {
  MutexLock lock(mu_);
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

// Hiding also takes the focus away and hands it to no other window.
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
  MutexLock lock(mu_);
  auto it = windows_.find(label);
  // Looked up before the others lose focus, so an unknown label leaves the focus where it was.
  if (it == windows_.end()) return no_window(label);
  for (auto& [other, w] : windows_) w.info.focused = false;
  it->second.info.focused = true;
  return ok_status();
}

// The event goes by reference because the handler answers through it: close_on_main() reads
// prevent_close afterwards.
void HeadlessShell::deliver(const WindowInfo& info, WindowEvent& event) {
  if (handlers_.window_event) handlers_.window_event(info, event);
}

// Success means only that the close was queued; the window event handler can still prevent it.
Status HeadlessShell::close_window(std::string_view label) {
  if (!window(label)) return no_window(label);
  post([this, label = std::string(label)] { close_on_main(label); });
  return ok_status();
}

void HeadlessShell::close_on_main(const std::string& label) {
  std::optional<WindowInfo> info = window(label);
  // The window may have gone since the close was posted. Of two closes queued for one label, the
  // second stops here, so kDestroyed is not delivered twice.
  if (!info) return;
  WindowEvent request{WindowEventKind::kCloseRequested};
  deliver(*info, request);
  if (request.prevent_close) return;
  bool last = false;
  {
    MutexLock lock(mu_);
    windows_.erase(label);
    // Hidden and adopted windows count as well: with two entries, closing the first leaves this
    // false.
    last = windows_.empty();
  }
  if (observer_) observer_->on_window_closed(label);
  WindowEvent destroyed{WindowEventKind::kDestroyed};
  // Uses the copy taken before the erase, as the record no longer exists.
  deliver(*info, destroyed);
  // As on other desktops, the application ends when its last window is gone.
  if (last) request_exit();
}

bool HeadlessShell::navigate(std::string_view label, std::string_view url) {
  std::function<bool(std::string_view)> handler;
  {
    MutexLock lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    handler = it->second.navigation_handler;
  }
  // The handler may veto the URL, which then stays unchanged. It runs unlocked, so the window can
  // vanish meanwhile; update() then fails and the result is false.
  if (handler && !handler(url)) return false;
  return update(label, [&](WindowInfo& w) { w.url = std::string(url); }).ok();
}

// No second window is ever made: either this window navigates to the URL, subject to its handler,
// or the request is refused.
bool HeadlessShell::request_new_window(std::string_view label, std::string_view url) {
  bool in_place = false;
  {
    MutexLock lock(mu_);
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
      MutexLock lock(mu_);
      // Worked out when the job runs, not when reopen() is called. One visible window is enough,
      // and the minimized flag is not looked at.
      for (const auto& [label, w] : windows_) visible = visible || w.info.visible;
    }
    if (handlers_.run_event) handlers_.run_event(RunEvent{RunEventKind::kReopen, visible});
  });
}

void HeadlessShell::user_focus(std::string_view label) {
  post([this, label = std::string(label)] {
    if (!focus_window(label).ok()) return;
    // Read after the focus change, so the handler sees the window as focused.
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

Status HeadlessShell::create_tray(TraySpec spec) {
  TraySpec seen;
  {
    MutexLock lock(mu_);
    if (trays_.contains(spec.id)) {
      return Error::message(fmt::format("a tray icon with the id `{}` already exists", spec.id));
    }
    Tray tray;
    tray.record.id = spec.id;
    // Copied here, because the same menu is moved into the bus's snapshot below. The two callbacks
    // stay with the tray and are left out of that snapshot.
    tray.record.menu = spec.menu;
    tray.record.tooltip = spec.tooltip;
    tray.record.icon = spec.icon;
    tray.on_menu = std::move(spec.on_menu);
    tray.on_icon = std::move(spec.on_icon);
    trays_.emplace(spec.id, std::move(tray));
    seen.id = spec.id;
    seen.menu = std::move(spec.menu);
    seen.tooltip = std::move(spec.tooltip);
    seen.icon = std::move(spec.icon);
  }
  if (bus_) bus_->tray_changed(seen);
  return ok_status();
}

bool HeadlessShell::has_tray(std::string_view id) {
  MutexLock lock(mu_);
  return trays_.contains(id);
}

// Applies the change under mu_ and copies the result for the bus. Each successful call is
// announced, even if the new value equals the old.
Status HeadlessShell::update_tray(std::string_view id,
                                  const std::function<void(TrayRecord&)>& change) {
  TraySpec seen;
  {
    MutexLock lock(mu_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return Error::message(fmt::format("tray icon not found: {}", id));
    change(it->second.record);
    const TrayRecord& r = it->second.record;
    seen.id = r.id;
    seen.menu = r.menu;
    seen.tooltip = r.tooltip;
    seen.icon = r.icon;
  }
  if (bus_) bus_->tray_changed(seen);
  return ok_status();
}

Status HeadlessShell::set_tray_menu(std::string_view id, std::vector<TrayMenuItem> menu) {
  return update_tray(id, [&](TrayRecord& r) {
    r.menu = std::move(menu);
    // Counts calls, not differences: setting the same menu twice adds two.
    ++r.menu_sets;
  });
}

Status HeadlessShell::set_tray_tooltip(std::string_view id, std::string_view tooltip) {
  return update_tray(id, [&](TrayRecord& r) {
    r.tooltip = std::string(tooltip);
    ++r.tooltip_sets;
  });
}

Status HeadlessShell::set_tray_icon(std::string_view id, const RgbaImage& icon) {
  return update_tray(id, [&](TrayRecord& r) {
    r.icon = icon;
    ++r.icon_sets;
  });
}

std::optional<TrayRecord> HeadlessShell::tray(std::string_view id) const {
  MutexLock lock(mu_);
  auto it = trays_.find(id);
  if (it == trays_.end()) return std::nullopt;
  return it->second.record;
}

void HeadlessShell::user_tray_menu(std::string_view tray_id, std::string_view item_id) {
  post([this, tray_id = std::string(tray_id), item_id = std::string(item_id)] {
    std::function<void(std::string_view)> handler;
    {
      MutexLock lock(mu_);
      auto it = trays_.find(tray_id);
      if (it == trays_.end()) return;
      // Looked up when the click is handled and copied out, so the handler can itself update the
      // tray, which takes mu_.
      handler = it->second.on_menu;
    }
    if (handler) handler(item_id);
  });
}

void HeadlessShell::user_tray_icon(std::string_view tray_id, const TrayIconEvent& event) {
  post([this, tray_id = std::string(tray_id), event] {
    std::function<void(const TrayIconEvent&)> handler;
    {
      MutexLock lock(mu_);
      auto it = trays_.find(tray_id);
      if (it == trays_.end()) return;
      handler = it->second.on_icon;
    }
    if (handler) handler(event);
  });
}

void HeadlessShell::set_dock_tile(std::int64_t count,
                                  const std::optional<std::vector<std::uint8_t>>& png) {
  bool changed = false;
  {
    MutexLock lock(mu_);
    // The first call counts as a change even for 0. A second call with 0 is stored and counted but
    // not announced, nor is a new image with an unchanged count.
    changed = !dock_ || dock_->count != count;
    DockRecord next = dock_.value_or(DockRecord{});
    next.count = count;
    next.png = png;
    ++next.sets;
    dock_ = std::move(next);
  }
  if (bus_ && changed) bus_->dock_count_changed(count);
}

std::optional<std::int64_t> HeadlessShell::badge() const {
  MutexLock lock(mu_);
  // Nothing means the tile was never set, which differs from a count of 0.
  if (!dock_) return std::nullopt;
  return dock_->count;
}

std::optional<DockRecord> HeadlessShell::dock() const {
  MutexLock lock(mu_);
  return dock_;
}

void HeadlessShell::request_notification_permission() {
  MutexLock lock(mu_);
  notification_permission_requested_ = true;
}

bool HeadlessShell::notification_permission_requested() const {
  MutexLock lock(mu_);
  return notification_permission_requested_;
}

void HeadlessShell::notify(std::string_view title, std::string_view body) {
  {
    MutexLock lock(mu_);
    // The newest few, for tests and the line transport's records.
    if (notifications_.size() >= 64) notifications_.erase(notifications_.begin());
    notifications_.emplace_back(title, body);
  }
  // The log tells only whether there was a title, never the title or body text.
  spdlog::info("notification: {}", title.empty() ? "(untitled)" : "shown");
  if (bus_) bus_->notify(title, body);
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::notifications() const {
  MutexLock lock(mu_);
  return notifications_;
}

// Records the URL and opens nothing, so it reports success for any text.
Status HeadlessShell::open_url(std::string_view url) {
  MutexLock lock(mu_);
  opened_urls_.emplace_back(url);
  return ok_status();
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  MutexLock lock(mu_);
  return opened_urls_;
}

}  // namespace corvane::app::shell
