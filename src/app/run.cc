#include "app/run.h"

#include <glib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/commands.h"
#include "app/setup.h"
#include "app/shell/bridge.h"
#include "app/shell/headless_shell.h"
#include "app/shell/http_transport.h"
#include "app/shell/session_bus.h"
#include "app/shell/single_instance.h"
#include "app/shell/stdio_transport.h"
#include "app/shell/web_pages.h"
#include "app/windows.h"
#include "config/app_context.h"
#include "core/log.h"
#include "platform/keychain.h"

namespace corvane::app {
namespace {

constexpr std::size_t kConfigStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  Result<std::shared_ptr<const config::AppContext>> result =
      Error::message("configuration not built");
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = config::build_app_context(config::web_assets());
  } catch (...) {
    job->result = Error::message("configuration build threw");
  }
  return nullptr;
}

// Builds the configuration on a thread with an 8 MiB stack (std::thread cannot set one).
// Ends the process when the thread cannot start or the build fails.
std::shared_ptr<const config::AppContext> build_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0 &&
                 pthread_attr_setstacksize(&attr, kConfigStackBytes) == 0 &&
                 pthread_create(&thread, &attr, build_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result.ok()) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::_Exit(101);
  }
  return *job.result;
}

shell::WindowSpec main_window_spec(const config::AppContext& ctx) {
  const config::MainWindowDefinition& w = ctx.config.windows.front();
  shell::WindowSpec spec;
  spec.label = w.label;
  spec.page = w.page;
  spec.title = w.title;
  spec.inner_size = {w.width, w.height};
  spec.min_inner_size = {w.min_width, w.min_height};
  spec.centered = w.center;
  return spec;
}

// "--http" serves the web interface on a free loopback port, "--http-port=N" on port N;
// -1: no HTTP transport (the line transport on standard input and output).
int http_port_arg(int argc, char** argv) {
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--http") port = 0;
    constexpr std::string_view kPort = "--http-port=";
    if (a.substr(0, kPort.size()) == kPort) {
      int n = 0;
      std::string_view digits = a.substr(kPort.size());
      bool ok = !digits.empty() && digits.size() <= 5;
      for (char c : digits) ok = ok && c >= '0' && c <= '9';
      if (ok) n = std::stoi(std::string(digits));
      if (!ok || n > 65535) {
        std::fprintf(stderr, "invalid --http-port: %s\n", std::string(digits).c_str());
        std::_Exit(2);
      }
      port = n;
    }
  }
  return port;
}

// SIGINT and SIGTERM end the program through the normal exit. REQUIRES: called before any
// other thread starts, so that every thread inherits the blocked mask.
void exit_on_signals(shell::HeadlessShell& shell) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &shell] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) shell.request_exit();
  }).detach();
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

int run(int argc, char** argv) {
  // Standard output carries the line protocol, so logs go to standard error; GLib's own
  // (GDBus, GMime, libsecret) too, which would write info and debug lines to standard
  // output.
  log::init(log::Output::kStderr);
  g_log_writer_default_set_use_stderr(TRUE);
  // The line transport is the only user of standard input and std::cout: a buffered
  // stream writes long lines in bulk instead of one C stdio call per byte.
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  std::shared_ptr<const config::AppContext> ctx = build_context_on_big_stack();
  EnvLookup env = process_env();
  std::filesystem::path data_dir = resolve_data_dir(ctx->config.identifier, env);

  const int http_port = http_port_arg(argc, argv);
  shell::HeadlessShell headless;
  if (http_port >= 0) exit_on_signals(headless);
  App app(headless, ctx->config.identifier, default_spawner());

  // Before the store or the vault is opened: one process per data folder. A later launch
  // hands over to the one that holds it, or refuses to start.
  shell::LaunchRequest self{std::vector<std::string>(argv, argv + argc), current_dir()};
  shell::SingleInstance instance;
  Result<shell::SingleInstance::Role> role = instance.claim(
      data_dir, shell::instance_socket_path(env, data_dir), self, [&](shell::LaunchRequest launch) {
        headless.post([&app, launch = std::move(launch)] {
          handle_second_instance(app, launch.args, launch.cwd);
        });
      });
  if (!role.ok()) {
    std::string line = role.error().text();
    if (!role.error().detail().empty()) line += " (" + role.error().detail() + ")";
    spdlog::critical("{}", line);
    spdlog::default_logger()->flush();
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  if (*role == shell::SingleInstance::Role::kHandedOver) {
    spdlog::info("handed the launch over to the running instance");
    return 0;
  }

  // Where a session bus answers, the tray, the dock count and notifications also reach
  // the user's desktop; the shell's records stay either way.
  std::unique_ptr<shell::SessionBus> desktop_bus = shell::attach_session_bus(
      headless, env("DBUS_SESSION_BUS_ADDRESS"), ctx->config.identifier, ctx->config.product_name);

  shell::CommandBridge bridge(app);
  // Not std::cin: its buffer would keep every request line (passwords among them) until
  // later input happens to overwrite it.
  shell::WipingFdInput input_buffer(STDIN_FILENO);
  std::istream input(&input_buffer);
  shell::StdioTransport transport(headless, bridge, input, std::cout);
  shell::HttpTransport http(headless, bridge,
                            [ctx](std::string_view url, std::string_view origin) {
                              return shell::get_asset(ctx->assets, url, origin,
                                                      ctx->config.content_security_policy);
                            });
  if (http_port >= 0) {
    headless.set_observer(&http);
    headless.set_dialog_provider(&http);
    Result<std::string> url = http.start(http_port);
    if (!url.ok()) {
      std::fprintf(stderr, "%s\n", url.error().text().c_str());
      std::_Exit(1);
    }
    // The file first, so that whoever sees the printed URL also finds it there.
    std::filesystem::path url_file = shell::instance_socket_path(env, data_dir);
    url_file.replace_extension(".url");
    Status written = shell::write_url_file(url_file, *url);
    if (!written.ok()) spdlog::warn("{}", written.error().text());
    // Printed once: the token in it opens the main window to whoever holds the URL.
    std::fprintf(stdout, "%s\n", url->c_str());
    std::fflush(stdout);
  } else {
    headless.set_observer(&transport);
    headless.set_dialog_provider(&transport);
    transport.start();
  }

  spdlog::info("corvane Desktop {} starting", ctx->config.version);
  shell::ShellHandlers handlers;
  SetupServices services;
  services.keychain = platform::open_system_keychain();
  // Test drivers that compare every event line switch the timer-driven synchronisation off.
  if (std::optional<std::string> off = env(kSyncSchedulerEnv); off && *off == "off") {
    services.sync_scheduler = false;
  }
  if (std::optional<std::string> off = env(kUpdateChecksEnv); off && *off == "off") {
    services.update_checks = false;
  }
  handlers.setup = [&] { return setup_app(app, data_dir, services); };
  handlers.window_event = [&](const shell::WindowInfo& w, shell::WindowEvent& e) {
    handle_window_event(app, w, e);
  };
  handlers.run_event = [&](const shell::RunEvent& e) { handle_run_event(app, e); };
  int rc = headless.run(main_window_spec(*ctx), std::move(handlers));
  http.stop();
  // The socket file goes with the instance; the lock goes with the process.
  instance.stop();
  // Every answer line was flushed by the transport under its lock; a flush of std::cout
  // here could race a late answer. Command tasks and the input reader may still run; end
  // without unwinding under them.
  std::fflush(nullptr);
  std::_Exit(rc);
}

}  // namespace corvane::app
