// A running application without the event loop: a HeadlessShell, the App, and an
// AppState over a fresh data directory (plain start, or locked start with a container
// file planted).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/commands.h"
#include "app/setup.h"
#include "app/shell/headless_shell.h"
#include "support/temp_dir.h"

namespace corvane::testing {

class AppFixture {
 public:
  // Without a keychain the vault keeps its key and entries in its own files; tests never
  // reach the system keyring.
  explicit AppFixture(bool locked, std::shared_ptr<platform::Keychain> keychain = nullptr)
      : AppFixture(locked, services_with(std::move(keychain))) {}
  // With the given services (a test CA or name resolution for HTTP and IMAP).
  AppFixture(bool locked, app::SetupServices services)
      : AppFixture(std::filesystem::path(), locked, std::move(services)) {}
  // A start on a data directory that an earlier fixture left behind (a restart); it is
  // not removed at the end.
  AppFixture(const std::filesystem::path& data_dir, app::SetupServices services)
      : AppFixture(data_dir, false, std::move(services)) {}
  // With `before_setup` run on the shell first (a desktop bus attached to it sees the
  // tray being made).
  AppFixture(bool locked, app::SetupServices services,
             const std::function<void(app::shell::HeadlessShell&)>& before_setup)
      : AppFixture(std::filesystem::path(), locked, std::move(services), before_setup) {}
  // With the app's background tasks started through `spawner` (one that watches them).
  AppFixture(bool locked, app::SetupServices services, app::Spawner spawner)
      : AppFixture(std::filesystem::path(), locked, std::move(services), nullptr,
                   std::move(spawner)) {}

 private:
  AppFixture(const std::filesystem::path& data_dir, bool locked, app::SetupServices services,
             const std::function<void(app::shell::HeadlessShell&)>& before_setup = nullptr,
             app::Spawner spawner = app::default_spawner())
      : data_dir_(data_dir.empty() ? dir_.path() : data_dir),
        app_(shell_, "test.app", std::move(spawner)) {
    // Tests see only the synchronisations they start themselves, and the badge changes
    // only when they change it (after the first count, awaited below).
    services.sync_scheduler = false;
    services.start_up_badge_tasks = false;
    services.update_checks = false;
    // No test reaches the real update server: a closed loopback port unless given.
    if (!services.updater) {
      auto config = std::make_shared<updater::UpdaterConfig>(updater::default_updater_config());
      config->host = "127.0.0.1:1";
      services.updater = config;
    }
    if (locked) {
      std::filesystem::create_directories(data_dir_);
      std::FILE* f = std::fopen((data_dir_ / "corvane-desktop.db.cvenc").c_str(), "w");
      std::fclose(f);
    }
    app::shell::WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    (void)shell_.create_window(main);
    if (before_setup) before_setup(shell_);
    Status setup = app::setup_app(app_, data_dir_, services);
    if (!setup.ok()) std::abort();
    // The first count runs in the background; a test's own badge change must come after.
    // (An atomic that tells no one: looked at in short steps, with a hang guard of a minute.)
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (app_.badge_state().last_count.load() == -2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 public:

  app::App& app() { return app_; }
  app::AppState& state() { return app_.state(); }
  app::shell::HeadlessShell& shell() { return shell_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Runs one call through the dispatcher and waits for its answer.
  app::CommandAnswer call(const std::string& label, const std::string& command,
                          const nlohmann::json& args) {
    auto promise = std::make_shared<std::promise<app::CommandAnswer>>();
    auto future = promise->get_future();
    bool known = app::dispatch_command(
        app_, app::CommandCall{label, command, args,
                               [promise](app::CommandAnswer a) { promise->set_value(std::move(a)); }});
    if (!known) return app::CommandAnswer::failure(app::command_not_found_text(command));
    return future.get();
  }

  void exec(const std::string& sql) {
    Status done = state().db->with_connection(
        [&](storage::Connection& c) { return c.exec(sql); });
    if (!done.ok()) std::abort();
  }

 private:
  static app::SetupServices services_with(std::shared_ptr<platform::Keychain> keychain) {
    app::SetupServices services;
    services.keychain = std::move(keychain);
    return services;
  }

  TempDir dir_;
  std::filesystem::path data_dir_;
  app::shell::HeadlessShell shell_;
  app::App app_;
};

}  // namespace corvane::testing
