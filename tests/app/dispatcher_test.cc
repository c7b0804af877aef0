/*
 * Sends commands to an app fixture under a window label and checks what the dispatcher adds around
 * their bodies: argument errors, window and lock rules, activity stamps and the answer to a body
 * that throws. Most calls go through the fixture by command name, while the throwing case hands
 * dispatch_to a spec of its own. Badge changes reach the shell through its queue, so they are
 * drained before being read. The last test is separate and resolves the data directory from a
 * supplied environment lookup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>

#include "app/commands.h"
#include "app/setup.h"
#include "app_fixture.h"
#include "storage/ui_language.h"

namespace corvane::app {
namespace {

TEST(Dispatcher, InvalidArgumentsNameTheKeyNeverTheValue) {
  testing::AppFixture fx(false);
  // An empty want means the exact text is not compared and only the shared checks below apply. The
  // number 9223372036854775808 is 2^63, one above the largest i64: it is an integer, so the error
  // says "invalid value" and not "invalid type".
  struct Case {
    const char* name;
    std::string command;
    nlohmann::json args;
    std::string want;
  } cases[] = {
      {"string for i64", "sync_unread_badge", {{"count", "secret-7"}},
       "invalid args `count` for command `sync_unread_badge`: invalid type: string, expected i64"},
      {"too large for i64", "sync_unread_badge", {{"count", 9223372036854775808ull}},
       "invalid args `count` for command `sync_unread_badge`: invalid value: integer, expected i64"},
      {"null for required", "open_reader_window", {{"messageId", nullptr}},
       "invalid args `messageId` for command `open_reader_window`: invalid type: null, expected a string"},
      {"number for optional text", "open_compose_window", {{"subject", 4711}},
       "invalid args `subject` for command `open_compose_window`: invalid type: integer, expected a string"},
      {"settings field of the wrong type", "save_settings",
       {{"settings", {{"language", 12345}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandAnswer answer = fx.call("main", c.command, c.args);
    EXPECT_FALSE(answer.ok);
    if (!c.want.empty()) {
      EXPECT_EQ(answer.error, c.want);
    }
    // A search that may match only at position 0, in other words "starts with".
    EXPECT_EQ(answer.error.rfind("invalid args `", 0), 0u) << answer.error;
    EXPECT_EQ(answer.error.find("secret-7"), std::string::npos);
    EXPECT_EQ(answer.error.find("12345"), std::string::npos);
    EXPECT_EQ(answer.error.find("4711"), std::string::npos);
  }
}

TEST(Dispatcher, UnreadBadgeCommand) {
  storage::cache_ui_language("en");
  struct Case {
    const char* name;
    bool locked;
    std::string label;
    std::int64_t count;
    // No value means the badge must stay as it was before the call.
    std::optional<std::int64_t> want_badge;
    std::string want_error;
  } cases[] = {
      {"positive", false, "main", 7, 7, ""},
      {"negative applies 0", false, "main", -5, 0, ""},
      {"locked applies 0", true, "main", 7, 0, ""},
      {"compose window refused", false, "compose-x", 3, std::nullopt,
       "Disallowed call from a restricted window."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AppFixture fx(c.locked);
    // Applies what startup has queued; otherwise a late startup badge could be taken for the
    // effect of the command.
    fx.shell().drain();
    const std::optional<std::int64_t> before = fx.shell().badge();
    CommandAnswer answer = fx.call(c.label, "sync_unread_badge", {{"count", c.count}});
    EXPECT_EQ(answer.error, c.want_error);
    fx.shell().drain();
    // A refused call leaves what the first count showed.
    EXPECT_EQ(fx.shell().badge(), c.want_badge.has_value() ? c.want_badge : before);
  }
  storage::reset_ui_language_cache_for_testing();
}

TEST(Dispatcher, UnlockedGuardStampsActivityAndLockedLeavesIt) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    testing::AppFixture fx(locked);
    // A marker that no current time can equal. If it is still there after the call, nothing was
    // stamped.
    fx.state().last_user_activity->store(1);
    (void)fx.call("main", "seed_demo", nlohmann::json::object());
    // Reads as "unchanged exactly when locked", so one line covers both cases. The command's own
    // result does not matter.
    EXPECT_EQ(fx.state().last_user_activity->load() == 1, locked);
  }
}

// A body that throws is still answered, once, with the fixed text (not the exception's,
// which may quote user data); inline and pooled commands alike.
TEST(Dispatcher, AThrowingBodyIsAnsweredOnceWithAFixedText) {
  testing::AppFixture fx(false);
  for (bool is_inline : {true, false}) {
    SCOPED_TRACE(is_inline ? "inline" : "on the pool");
    CommandSpec spec;
    spec.name = "throwing_probe";
    spec.is_inline = is_inline;
    spec.body = [](CommandContext&) -> Result<nlohmann::ordered_json> {
      throw std::runtime_error("secret-detail");
    };
    // Shared ownership, because the callback may run after this scope has ended if the wait below
    // gives up.
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    std::future<CommandAnswer> answer = promise->get_future();
    dispatch_to(fx.app(), spec,
                CommandCall{"main", "throwing_probe", {{"password", "pw"}},
                            [answers, promise](CommandAnswer a) {
                              // Setting a promise twice throws, so only the first answer is passed
                              // on, while the counter still registers a second.
                              if (answers->fetch_add(1) == 0) promise->set_value(std::move(a));
                            }});
    // A limit against hanging, needed for the pooled case, where the answer comes from another
    // thread.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    CommandAnswer got = answer.get();
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, kCommandFailedText);
    EXPECT_EQ(answers->load(), 1);
  }
}

TEST(DataDir, XdgHomeAndFallbacks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"absolute XDG_DATA_HOME", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/x/data/id.app"},
      {"relative XDG_DATA_HOME ignored", {{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.local/share/id.app"},
      {"HOME", {{"HOME", "/h"}}, "/h/.local/share/id.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the lookup in keeps the test independent of the real environment, which it neither
    // reads nor changes here.
    EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(resolve_data_dir("id.app", env).string(), c.want);
  }
  // An empty HOME counts as unset: the password database decides.
  EnvLookup empty_home = [](const char* name) -> std::optional<std::string> {
    // HOME is present but empty, unlike XDG_DATA_HOME, which is missing altogether.
    if (std::string(name) == "HOME") return std::string();
    return std::nullopt;
  };
  // The home directory depends on the user running the test, so only the fixed ending is checked.
  EXPECT_NE(resolve_data_dir("id.app", empty_home).string().rfind("/.local/share/id.app"),
            std::string::npos);
  EXPECT_TRUE(home_dir(empty_home).has_value());
  EXPECT_NE(home_dir(empty_home)->string(), "");
}

}  // namespace
}  // namespace corvane::app
