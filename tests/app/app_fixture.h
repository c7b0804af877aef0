// A running application without the event loop: a HeadlessShell, the App, and an
// AppState over a fresh data directory (plain start, or locked start with a container
// file planted).
#pragma once

#include <future>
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
      : app_(shell_, "test.app", app::default_spawner()) {
    // Tests see only the synchronisations they start themselves.
    services.sync_scheduler = false;
    services.update_checks = false;
    // No test reaches the real update server: a closed loopback port unless given.
    if (!services.updater) {
      auto config = std::make_shared<updater::UpdaterConfig>(updater::default_updater_config());
      config->host = "127.0.0.1:1";
      services.updater = config;
    }
    if (locked) {
      std::filesystem::create_directories(dir_.path());
      std::FILE* f = std::fopen((dir_ / "corvane-desktop.db.cvenc").c_str(), "w");
      std::fclose(f);
    }
    app::shell::WindowSpec main;
    main.label = "main";
    main.page = "index.html";
    (void)shell_.create_window(main);
    Status setup = app::setup_app(app_, dir_.path(), services);
    if (!setup.ok()) std::abort();
  }

  app::App& app() { return app_; }
  app::AppState& state() { return app_.state(); }
  app::shell::HeadlessShell& shell() { return shell_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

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
  app::shell::HeadlessShell shell_;
  app::App app_;
};

}  // namespace corvane::testing
