/*
 * Carries tray, dock count and notification changes from the caller's thread to the D-Bus session
 * bus. connect() opens the connection and starts one thread running a GLib main loop; the public
 * methods queue closures there through Impl::post(), so the tray object and the D-Bus replies are
 * handled on that thread without locks. A notification takes two calls, the first asking for the
 * server's capabilities and the second sending the text. The destructor stops the loop and joins
 * the thread before Impl and its connection are released.
 */
#include "app/shell/session_bus.h"

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/shell/status_notifier.h"
#include "core/log.h"

namespace corvane::app::shell {
namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kLauncherInterface = "com.canonical.Unity.LauncherEntry";

// The launcher entry's object path, as docks expect it: one per application URI.
std::string launcher_path(const std::string& app_uri) {
  return fmt::format("/com/canonical/unity/launcherentry/{}", g_str_hash(app_uri.c_str()));
}

bool cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

std::optional<std::string> session_bus_address(const std::optional<std::string>& env_value) {
  if (!env_value || env_value->empty()) return std::nullopt;
  return *env_value;
}

struct SessionBus::Impl {
  SessionBusOptions options;
  std::string app_uri;
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GCancellable* cancellable = nullptr;
  std::thread thread;
  // Refuses new work from any thread, while closed drops work that passed this check but is
  // reached only after the loop has ended.
  std::atomic<bool> stopping{false};
  bool closed = false;  // bus thread only: set once the loop has ended

  // Bus thread only.
  std::unique_ptr<StatusNotifier> tray;
  std::string tray_id;

  ~Impl() {
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
    if (cancellable != nullptr) g_object_unref(cancellable);
    if (connection != nullptr) g_object_unref(connection);
  }

  // Runs fn on the bus thread, after what was handed over before; nothing once the bus
  // is being dropped.
  void post(std::function<void()> fn) {
    if (stopping.load()) return;
    invoke([this, fn = std::move(fn)] {
      if (!closed) fn();
    });
  }

  // The closure moves to the heap because it can outlive this call; GLib runs it once and the last
  // callback deletes it. The destructor calls this directly, since post() drops work once stopping
  // is set.
  void invoke(std::function<void()> fn) {
    g_main_context_invoke_full(
        context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void run() {
    // GDBus delivers replies to the context that was thread-default where the call was started, so
    // without this the callbacks would not reach this loop.
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    closed = true;
    // Unexported, and the calls still waiting for an answer end here, on this thread,
    // while everything they use is still alive.
    tray.reset();
    g_cancellable_cancel(cancellable);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    // Cancelled calls still report back through the context; running what is ready lets
    // on_capabilities() free its Notification. Closures left in the queue run here too, and closed
    // makes those from post() do nothing.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  // The first spec creates the icon and fixes its id; later specs update it only when the id
  // matches. After "main", a spec for "other" is ignored.
  void tray_changed(const TraySpec& spec) {
    if (tray) {
      if (spec.id == tray_id) tray->update(spec);
      return;
    }
    tray_id = spec.id;
    StatusNotifier::Actions actions;
    actions.menu = [this, id = spec.id](std::string_view item) {
      if (options.on_tray_menu) options.on_tray_menu(id, item);
    };
    actions.icon = [this, id = spec.id](const TrayIconEvent& event) {
      if (options.on_tray_icon) options.on_tray_icon(id, event);
    };
    tray = std::make_unique<StatusNotifier>(connection, options.desktop_id, options.app_name,
                                            std::move(actions), spec);
  }

  void launcher_update(std::int64_t count) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Negative counts are clamped: 7 sends 7 with visible true, while 0 and -2 both send 0 with
    // visible false.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count > 0 ? count : 0));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
    GError* error = nullptr;
    // The null destination broadcasts the signal, so it needs no particular dock to be running.
    // g_variant_new() consumes the builder, which therefore needs no clearing.
    if (!g_dbus_connection_emit_signal(connection, nullptr, launcher_path(app_uri).c_str(),
                                       kLauncherInterface, "Update",
                                       g_variant_new("(sa{sv})", app_uri.c_str(), &props),
                                       &error)) {
      spdlog::info("the dock count could not be sent: {}", error->message);
      g_error_free(error);
    }
  }

  // Carries one message across the wait for the server's capabilities. The raw bus pointer relies
  // on the Impl outliving the bus thread, where the reply is handled.
  struct Notification {
    Impl* bus;
    std::string title, body;
  };

  // Servers that take markup in the body would read "<" and "&" as markup: the body is
  // escaped for those, after asking what the server does.
  void notify(std::string title, std::string body) {
    // GVariant strings have to be UTF-8, so both texts go through valid_utf8() first.
    // on_capabilities() takes over the allocation.
    auto* n = new Notification{this, valid_utf8(title), valid_utf8(body)};
    g_dbus_connection_call(connection, kNotificationsName, kNotificationsPath, kNotificationsName,
                           "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_capabilities, n);
  }

  static void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Notification> n(static_cast<Notification*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // Without an answer the notification is dropped, as it is unknown whether the body needs
    // escaping. Cancellation is the normal end at shutdown and is not logged.
    if (reply == nullptr) {
      if (!cancelled(error)) spdlog::info("no notification server answers: {}", error->message);
      g_error_free(error);
      return;
    }
    bool markup = false;
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    const gchar* cap = nullptr;
    while (g_variant_iter_loop(caps, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    std::string body = n->body;
    // For a server with body-markup, "R&D" is sent as "R&amp;D" and reads as typed; elsewhere the
    // escape itself would show up as text. The title is left unescaped.
    if (markup) {
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      body = escaped;
      g_free(escaped);
    }
    Impl& bus = *n->bus;
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                          g_variant_new_string(valid_utf8(bus.options.desktop_id).c_str()));
    g_dbus_connection_call(
        bus.connection, kNotificationsName, kNotificationsPath, kNotificationsName, "Notify",
        g_variant_new("(susss@asa{sv}i)", valid_utf8(bus.options.app_name).c_str(), 0u, "",
                      n->title.c_str(), body.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, bus.cancellable, on_notified, nullptr);
  }

  static void on_notified(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      return;
    }
    if (!cancelled(error)) spdlog::info("the notification was not shown: {}", error->message);
    g_error_free(error);
  }
};

Result<std::unique_ptr<SessionBus>> SessionBus::connect(SessionBusOptions options) {
  auto impl = std::make_unique<Impl>();
  GError* error = nullptr;
  // A private connection rather than GLib's shared one, opened synchronously so that a failure can
  // be returned to the caller.
  impl->connection = g_dbus_connection_new_for_address_sync(
      options.address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (impl->connection == nullptr) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return Error::message(fmt::format("the session bus does not answer: {}", reason));
  }
  // A bus that goes away ends the desktop's part, never the program.
  g_dbus_connection_set_exit_on_close(impl->connection, FALSE);
  // Built before the next line moves options away.
  impl->app_uri = fmt::format("application://{}.desktop", options.desktop_id);
  impl->options = std::move(options);
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  impl->cancellable = g_cancellable_new();
  Impl* raw = impl.get();
  // Started last, because run() uses the loop, context and cancellable without locking. The raw
  // pointer stays good when the unique_ptr is moved, as the Impl itself stays in place.
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<SessionBus>(new SessionBus(std::move(impl)));
}

SessionBus::SessionBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionBus::~SessionBus() {
  Impl* impl = impl_.get();
  impl->stopping.store(true);
  // Quitting through the queue lets earlier work run first, and cannot be lost if the thread has
  // not yet entered its loop, as a direct quit could be. The join must finish before impl_ is
  // destroyed.
  impl->invoke([impl] { g_main_loop_quit(impl->loop); });
  impl->thread.join();
}

void SessionBus::tray_changed(const TraySpec& tray) {
  // The on_menu and on_icon handlers are left out: they are meant for the main thread, and the bus
  // reports user actions through its options instead.
  TraySpec copy;
  copy.id = tray.id;
  copy.menu = tray.menu;
  copy.tooltip = tray.tooltip;
  copy.icon = tray.icon;
  Impl* impl = impl_.get();
  impl->post([impl, copy = std::move(copy)] { impl->tray_changed(copy); });
}

void SessionBus::dock_count_changed(std::int64_t count) {
  Impl* impl = impl_.get();
  impl->post([impl, count] { impl->launcher_update(count); });
}

void SessionBus::notify(std::string_view title, std::string_view body) {
  Impl* impl = impl_.get();
  impl->post([impl, title = std::string(title), body = std::string(body)] {
    impl->notify(title, body);
  });
}

void SessionBus::flush() {
  // Shared because std::function needs a copyable closure and a promise can only be moved.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> waited = done->get_future();
  Impl* impl = impl_.get();
  impl->post([impl, done] {
    g_dbus_connection_flush_sync(impl->connection, nullptr, nullptr);
    done->set_value();
  });
  waited.wait();
}

std::unique_ptr<SessionBus> attach_session_bus(HeadlessShell& shell,
                                               const std::optional<std::string>& env_value,
                                               std::string desktop_id, std::string app_name) {
  std::optional<std::string> address = session_bus_address(env_value);
  if (!address) {
    spdlog::info("no session bus: tray, dock count and notifications are recorded only");
    return nullptr;
  }
  SessionBusOptions options;
  options.address = *address;
  options.desktop_id = std::move(desktop_id);
  options.app_name = std::move(app_name);
  options.on_tray_menu = [&shell](std::string_view tray, std::string_view item) {
    shell.user_tray_menu(tray, item);
  };
  options.on_tray_icon = [&shell](std::string_view tray, const TrayIconEvent& event) {
    shell.user_tray_icon(tray, event);
  };
  Result<std::unique_ptr<SessionBus>> bus = SessionBus::connect(std::move(options));
  if (!bus.ok()) {
    spdlog::info("{}; tray, dock count and notifications are recorded only", bus.error().text());
    return nullptr;
  }
  // The shell gets a plain pointer while the caller receives ownership; moving the unique_ptr out
  // leaves the object at the same address.
  shell.set_desktop_bus(bus->get());
  return std::move(*bus);
}

}  // namespace corvane::app::shell
