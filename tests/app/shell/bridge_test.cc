// The bridge every transport calls: which labels reach the dispatcher at all.
#include "app/shell/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/setup.h"
#include "app/shell/headless_shell.h"
#include "support/temp_dir.h"

namespace corvane::app::shell {
namespace {

// The shell's main loop on a thread of its own, with setup run as at start-up.
class RunningShell {
 public:
  // Returns once the loop thread has seen kReady, so a test can adopt windows and make calls
  // straight away without polling.
  RunningShell() : app_(shell_, "test.app", default_spawner()) {
    std::future<void> started = ready_.get_future();
    loop_ = std::thread([this] {
      WindowSpec main;
      main.label = "main";
      main.page = "index.html";
      ShellHandlers handlers;
      handlers.setup = [this] {
        SetupServices services;
        services.update_checks = false;
        return setup_app(app_, dir_.path(), services);
      };
      handlers.run_event = [this](const RunEvent& e) {
        // Set before handle_run_event, so the constructor may return while the app is still
        // handling kReady. A promise takes one value: a second kReady would make set_value throw
        // on the loop thread.
        if (e.kind == RunEventKind::kReady) ready_.set_value();
        handle_run_event(app_, e);
      };
      // run holds this thread until the loop ends. If it failed before kReady, the constructor
      // would wait forever on ready_, so a non-zero result ends the whole process instead.
      if (shell_.run(main, std::move(handlers)) != 0) std::abort();
    });
    started.wait();
  }
  // The loop thread uses the members through `this`, so it has to be joined before the first of
  // them is destroyed. Destroying a std::thread that is still joinable would also terminate the
  // process.
  ~RunningShell() { exit_and_wait(); }

  void exit_and_wait() {
    // Lets a test end the shell early and the destructor call this again: after the first join the
    // thread is no longer joinable, and a second join would throw.
    if (!loop_.joinable()) return;
    shell_.request_exit();
    loop_.join();
  }

  HeadlessShell& shell() { return shell_; }
  App& app() { return app_; }

  // Turns the bridge's callback into a blocking call for the test thread. It must not run on the
  // loop thread while the answer depends on work queued there, since it would then wait on itself.
  CommandAnswer call(CommandBridge& bridge, const std::string& label, const std::string& command,
                     nlohmann::json args = nlohmann::json::object()) {
    // Shared with the callback because the answer may come after the wait below has given up; a
    // promise on this stack would be gone by then.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> answer = promise->get_future();
    bridge.call(label, command, std::move(args),
                [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    // A hang guard. A missing answer becomes the error "no answer", which matches no expected
    // text, so the test fails with a readable message instead of blocking in get().
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return CommandAnswer::failure("no answer");
    }
    return answer.get();
  }

 private:
  // Order matters: app_ is built on shell_ and set up in dir_, so both come before it and, with
  // destruction in reverse, outlive it.
  testing::TempDir dir_;
  HeadlessShell shell_;
  App app_;
  std::promise<void> ready_;
  std::thread loop_;
};

TEST(CommandBridge, OnlyWindowsOnOurPagesReachTheDispatcher) {
  RunningShell running;
  CommandBridge bridge(running.app());
  // Shaped like the compose label but not adopted below, so its case shows that a well-formed
  // label is not enough without a window record.
  const std::string reader = "reader-0123456789abcdef0123456789abcdef";
  const std::string compose = "compose-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(running.shell().adopt_window(compose).ok());
  // Adopting a label that already has a record is refused.
  ASSERT_FALSE(running.shell().adopt_window(compose).ok());
  ASSERT_TRUE(running.shell().adopt_window("meeting-1").ok());
  ASSERT_TRUE(running.shell().adopt_window("outside").ok());
  // The window keeps its label and record but now shows a foreign page, so its case fails on the
  // page and not on a missing window.
  ASSERT_TRUE(running.shell().navigate("outside", "https://example.test/"));
  struct Case {
    const char* name;
    std::string label;
    std::string want_error;  // empty: answered by the command
  } cases[] = {
      {"main window", "main", ""},
      {"a window record the shell keeps", compose, ""},
      {"a label that names no window", reader, "Command get_settings not allowed on this window"},
      {"a meeting window", "meeting-1", "Command get_settings not allowed on this window"},
      {"a window that left our pages", "outside",
       "Command get_settings not allowed on this window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandAnswer answer = running.call(bridge, c.label, "get_settings");
    EXPECT_EQ(answer.error, c.want_error);
    EXPECT_EQ(answer.ok, c.want_error.empty());
  }
}

// Plug-in names go through the window permission table to the shell's own handlers; what
// they change is the calling window's.
TEST(CommandBridge, PluginCallsFollowTheWindowTable) {
  RunningShell running;
  CommandBridge bridge(running.app());
  const std::string compose = "compose-0123456789abcdef0123456789abcdef";
  const std::string reader = "reader-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(running.shell().adopt_window(compose).ok());
  ASSERT_TRUE(running.shell().adopt_window(reader).ok());
  ASSERT_TRUE(running.shell().adopt_window("meeting-1").ok());
  ASSERT_TRUE(running.shell().adopt_window("outside").ok());
  ASSERT_TRUE(running.shell().navigate("outside", "https://example.test/"));
  using json = nlohmann::json;
  struct Case {
    const char* name;
    std::string label, command;
    json args;
    std::string want_error;  // empty: answered
    // Null means the value is not compared; "app name" is the one case that sets it.
    json want_value = nullptr;
  } cases[] = {
      {"app name", compose, "plugin:app|name", json::object(), "", "corvane Desktop"},
      {"maximize from compose", compose, "plugin:window|maximize", json::object(),
       "Command plugin:window|maximize not allowed by ACL"},
      {"notify from reader", reader, "plugin:notification|notify", json{{"title", "x"}},
       "Command plugin:notification|notify not allowed by ACL"},
      {"anything from a meeting window", "meeting-1", "plugin:app|version", json::object(),
       "Command plugin:app|version not allowed by ACL"},
      {"a window that left our pages", "outside", "plugin:app|version", json::object(),
       "Command plugin:app|version not allowed by ACL"},
      {"a label without a window", "reader-ffff", "plugin:app|version", json::object(),
       "Command plugin:app|version not allowed by ACL"},
      {"a dialog", "main", "plugin:dialog|open", json::object(),
       "Command plugin:dialog|open not allowed by ACL"},
      {"an allowed plug-in the shell lacks", "main", "plugin:tray|new", json::object(),
       "plugin tray not found"},
      {"an allowed command the plug-in lacks", "main", "plugin:window|current_monitor",
       json::object(), "Command plugin:window|current_monitor not found"},
      {"http from compose", compose, "plugin:opener|open_url",
       json{{"url", "http://example.test/"}}, "Not allowed to open url http://example.test/"},
      {"tel from main", "main", "plugin:opener|open_url", json{{"url", "tel:123"}},
       "Not allowed to open url tel:123"},
      {"http from reader", reader, "plugin:opener|open_url",
       json{{"url", "http://example.test/"}}, ""},
      {"retitle own window", reader, "plugin:window|set_title", json{{"value", "Lesen"}}, ""},
      {"an event with a bad name", "main", "plugin:event|emit", json{{"event", "a b"}},
       "invalid event name: only letters, digits, '-', '/', ':' and '_'"},
  };
  // The cases share one shell and run in order, and what they change stays: the opened address and
  // the new title are checked after the loop.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandAnswer answer = running.call(bridge, c.label, c.command, c.args);
    EXPECT_EQ(answer.error, c.want_error);
    EXPECT_EQ(answer.ok, c.want_error.empty());
    if (answer.ok && !c.want_value.is_null()) {
      EXPECT_EQ(json(answer.value), c.want_value);
    }
  }
  // Three cases ask to open an address and one is allowed. Compose asks for the same address as
  // reader, so a refusal that still opened it would show up as a second entry.
  EXPECT_EQ(running.shell().opened_urls(), std::vector<std::string>{"http://example.test/"});
  // The set_title arguments name no window, so the title can land on reader through the calling
  // label alone.
  EXPECT_EQ(running.shell().window(reader)->title, "Lesen");
  EXPECT_NE(running.shell().window("main")->title, "Lesen");
  // Application commands are never decided by the plug-in table.
  EXPECT_TRUE(running.call(bridge, compose, "get_settings").ok);
}

// Calls that reach the shell while it exits still get their one answer: posted after the
// exit ran, or queued behind the exit and dropped with the rest of the queue.
TEST(CommandBridge, CallsDuringTheExitAreAnswered) {
  {
    RunningShell running;
    CommandBridge bridge(running.app());
    // The loop has ended and its thread is joined, but the shell object is still alive, so the
    // next call meets a shell that has already exited.
    running.exit_and_wait();
    CommandAnswer answer = running.call(bridge, "main", "get_settings");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, kExitingText);
  }
  {
    RunningShell running;
    CommandBridge bridge(running.app());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocking;
    // Holds the main loop inside one task, so that whatever is queued next stays in the queue
    // until `release` is set.
    running.shell().post([released, &blocking] {
      blocking.set_value();
      released.wait();
    });
    // Waits until the task is really running; otherwise the exit request could be handled before
    // the call below is made.
    blocking.get_future().wait();
    // Requested before the bridge call, so the exit stands ahead of it in the queue and the
    // command is dropped, not run.
    running.shell().request_exit();
    // Done by hand because running.call would block here for an answer that cannot come before
    // `release` is set.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> answer = promise->get_future();
    bridge.call("main", "get_settings", nlohmann::json::object(),
                [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    release.set_value();
    // Asserted before get(), which would block for good if the dropped call were never answered.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    CommandAnswer got = answer.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, kExitingText);
  }
}

// The line transport records a window as soon as a call names it, which can be before the
// shell opened its main window; the opening must take that record over, not fail.
TEST(HeadlessShell, OpeningTakesOverAWindowAdoptedFromAnEarlyCall) {
  // No loop is run here; adopting and opening windows are called directly on the test thread.
  HeadlessShell shell;
  ASSERT_TRUE(shell.adopt_window("main").ok());
  WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = "corvane Desktop";
  ASSERT_TRUE(shell.create_window(main).ok());
  ASSERT_TRUE(shell.window("main").has_value());
  // The adopted record was made from a label alone, so this title shows that opening filled in the
  // record from the spec.
  EXPECT_EQ(shell.window("main")->title, "corvane Desktop");
  // A window this shell opened itself is still never opened twice.
  EXPECT_EQ(shell.create_window(main).error().text(), "a window with the label `main` already exists");
}

}  // namespace
}  // namespace corvane::app::shell
