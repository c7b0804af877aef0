#include "app/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "app/commands.h"
#include "app/setup.h"
#include "app/shell/bridge.h"
#include "app/shell/headless_shell.h"
#include "app/shell/single_instance.h"
#include "app/shell/stdio_transport.h"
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
    job->result = config::build_app_context(config::AssetSource{});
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

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

int run(int argc, char** argv) {
  // Standard output carries the line protocol, so logs go to standard error.
  log::init(log::Output::kStderr);
  // The line transport is the only user of std::cin and std::cout: buffered streams read
  // long lines in bulk instead of one C stdio call per byte.
  // Untied: a read must not flush std::cout outside the transport's output lock.
  std::ios::sync_with_stdio(false);
  std::cin.tie(nullptr);
  std::shared_ptr<const config::AppContext> ctx = build_context_on_big_stack();
  EnvLookup env = process_env();
  std::filesystem::path data_dir = resolve_data_dir(ctx->config.identifier, env);

  shell::HeadlessShell headless;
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

  shell::CommandBridge bridge(app);
  shell::StdioTransport transport(headless, bridge, std::cin, std::cout);
  headless.set_observer(&transport);
  headless.set_dialog_provider(&transport);
  transport.start();

  spdlog::info("corvane Desktop {} starting", ctx->config.version);
  shell::ShellHandlers handlers;
  SetupServices services;
  services.keychain = platform::open_system_keychain();
  // Test drivers that compare every event line switch the timer-driven synchronisation off.
  if (std::optional<std::string> off = env(kSyncSchedulerEnv); off && *off == "off") {
    services.sync_scheduler = false;
  }
  handlers.setup = [&] { return setup_app(app, data_dir, services); };
  handlers.window_event = [&](const shell::WindowInfo& w, shell::WindowEvent& e) {
    handle_window_event(app, w, e);
  };
  handlers.run_event = [&](const shell::RunEvent& e) { handle_run_event(app, e); };
  int rc = headless.run(main_window_spec(*ctx), std::move(handlers));
  // The socket file goes with the instance; the lock goes with the process.
  instance.stop();
  // Every answer line was flushed by the transport under its lock; a flush of std::cout
  // here could race a late answer. Command tasks and the input reader may still run; end
  // without unwinding under them.
  std::fflush(nullptr);
  std::_Exit(rc);
}

}  // namespace corvane::app
