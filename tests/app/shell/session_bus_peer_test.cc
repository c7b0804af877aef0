// The desktop bus against a private session bus: dbus-run-session with the recording
// desktop of tests/peers/desktop_recorder.py (notification server, dock, tray watcher),
// which prints what reaches it.
#include "app/shell/session_bus.h"
#include "app/shell/status_notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/badge.h"
#include "app/tray.h"
#include "app/app_fixture.h"
#include "app/dock_image.h"
#include "app/setup.h"
#include "app/stdio_program.h"
#include "storage/settings.h"
#include "storage/ui_language.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::app::shell {
namespace {

using nlohmann::json;

constexpr const char* kDesktopId = "de.corvane.corvane-desktop";

// dbus-run-session with the recorder; the recorder's lines, one record each.
class RecordedDesktop {
 public:
  explicit RecordedDesktop(std::vector<std::string> flags = {})
      : child_(command(std::move(flags))) {
    while (address_.empty()) {
      json line = json::parse(child_.read_line(), nullptr, false);
      if (line.is_object() && line.contains("address")) address_ = line["address"];
    }
  }
  ~RecordedDesktop() {
    // The recorder ends, and dbus-run-session with it; its output ends then.
    control("Quit");
    try {
      while (true) child_.read_line();
    } catch (const std::exception&) {
    }
  }

  const std::string& address() const { return address_; }

  // The earliest record with `key` for which `want` holds, not taken before: records of
  // other kinds arrive in any order among them and wait for their own call. Throws when
  // the recorder ends first (it ends by itself after a while: a hang guard).
  json next(const std::string& key, const std::function<bool(const json&)>& want = nullptr) {
    auto fits = [&](const json& line) {
      return line.contains(key) && (!want || want(line[key]));
    };
    for (auto it = backlog_.begin(); it != backlog_.end(); ++it) {
      if (fits(*it)) {
        json found = (*it)[key];
        backlog_.erase(it);
        return found;
      }
    }
    while (true) {
      std::string text;
      try {
        text = child_.read_line();
      } catch (const std::exception&) {
        ADD_FAILURE() << "no record \"" << key << "\" came; the last ones:\n" << seen_;
        throw;
      }
      seen_ += (text.size() > 400 ? text.substr(0, 100) + " ... " + text.substr(text.size() - 300)
                                  : text) +
               "\n";
      if (seen_.size() > 4000) seen_.erase(0, seen_.size() - 4000);
      // Programs that the bus starts may write other lines to the same output.
      json line = json::parse(text, nullptr, false);
      if (!line.is_object()) continue;
      if (fits(line)) return line[key];
      backlog_.push_back(std::move(line));
    }
  }

  // Calls a method of the recorder's control object.
  void control(const std::string& method, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {"dbus-send", "--bus=" + address_, "--print-reply",
                                     "--dest=org.corvane.DesktopRecorder", "/DesktopRecorder",
                                     "org.corvane.DesktopRecorder." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    (void)testing::run_program(argv);
  }

 private:
  static std::vector<std::string> command(std::vector<std::string> flags) {
    std::vector<std::string> argv = {"dbus-run-session",
                                     "--config-file=" CORVANE_TEST_PEERS_DIR "/desktop_bus.conf",
                                     "--", "/usr/bin/python3",
                                     CORVANE_TEST_PEERS_DIR "/desktop_recorder.py",
                                     "--lifetime", "30"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    return argv;
  }

  testing::ChildProcess child_;
  std::string address_;
  std::string seen_;           // the latest lines, for failure messages
  std::deque<json> backlog_;  // records read but not yet taken
};

std::unique_ptr<SessionBus> connect_bus(const std::string& address, HeadlessShell& shell) {
  std::unique_ptr<SessionBus> bus =
      attach_session_bus(shell, address, kDesktopId, "corvane Desktop");
  if (!bus) ADD_FAILURE() << "no bus at " << address;
  return bus;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::vector<std::string> labels(const json& menu) {
  std::vector<std::string> out;
  for (const json& item : menu["items"]) out.push_back(item["label"]);
  return out;
}

// Runs the shell's main-thread work until `done` holds (the desktop's clicks arrive on
// the bus thread and are queued there); false after a generous limit.
bool drain_until(HeadlessShell& shell, const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    shell.drain();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(SessionBusPeer, NotificationsArriveWithSummaryAndBody) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string body, want_body;
  } cases[] = {
      {"plain server", {"--no-markup"}, "3 new email(s) received <a> & b",
       "3 new email(s) received <a> & b"},
      // A server that reads markup in the body must not take our text for markup.
      {"markup server", {}, "3 new email(s) received <a> & b",
       "3 new email(s) received &lt;a&gt; &amp; b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedDesktop desktop(c.flags);
    HeadlessShell shell;
    std::unique_ptr<SessionBus> bus = connect_bus(desktop.address(), shell);
    ASSERT_TRUE(bus);
    shell.notify("corvane Desktop", c.body);
    json n = desktop.next("notify");
    EXPECT_EQ(n["summary"], "corvane Desktop");
    EXPECT_EQ(n["body"], c.want_body);
    EXPECT_EQ(n["app"], "corvane Desktop");
    EXPECT_EQ(n["hints"]["desktop-entry"], kDesktopId);
    EXPECT_EQ(n["timeout"], -1);
    // The record stays the program's own.
    ASSERT_EQ(shell.notifications().size(), 1u);
    EXPECT_EQ(shell.notifications()[0].second, c.body);
    shell.set_desktop_bus(nullptr);
  }
}

class DesktopBusAppTest : public ::testing::Test {
 protected:
  DesktopBusAppTest() { storage::cache_ui_language("en"); }
  ~DesktopBusAppTest() override { storage::reset_ui_language_cache_for_testing(); }

  static SetupServices services() { return SetupServices{}; }
  std::function<void(HeadlessShell&)> attach() {
    return [this](HeadlessShell& shell) { bus_ = connect_bus(desktop_.address(), shell); };
  }
  HeadlessShell& shell() { return fx_.shell(); }

  // Destroyed in reverse: the app first, then the bus it reports to, then the desktop.
  RecordedDesktop desktop_;
  std::unique_ptr<SessionBus> bus_;
  testing::AppFixture fx_{false, services(), attach()};
};

TEST_F(DesktopBusAppTest, LauncherEntryCarriesTheCountAndHidesItAtZeroAndWhileLocked) {
  const std::string uri = std::string("application://") + kDesktopId + ".desktop";
  auto update = [&](std::int64_t count, bool locked, std::int64_t want, bool visible) {
    SCOPED_TRACE(::testing::Message() << "count " << count << (locked ? " locked" : ""));
    fx_.app().apply_badge_count(count, locked);
    shell().drain();
    json u = desktop_.next("launcher");
    EXPECT_EQ(u["app_uri"], uri);
    EXPECT_TRUE(u["path"].get<std::string>().starts_with("/com/canonical/unity/launcherentry/"));
    EXPECT_EQ(u["properties"]["count"], want);
    EXPECT_EQ(u["properties"]["count-visible"], visible);
  };
  // The first count of the empty store: nothing to show. Its dock tile is handed to the
  // main thread just after the count is kept.
  ASSERT_TRUE(drain_until(shell(), [&] { return shell().dock().has_value(); }));
  json first = desktop_.next("launcher");
  EXPECT_EQ(first["properties"]["count"], 0);
  EXPECT_EQ(first["properties"]["count-visible"], false);

  update(5, false, 5, true);
  update(0, false, 0, false);
  update(1234, false, 1234, true);
  update(0, true, 0, false);
  update(7, false, 7, true);
  EXPECT_EQ(shell().badge(), 7);
}

TEST_F(DesktopBusAppTest, TrayIsRegisteredWithTooltipAndMenuAndItsClicksReachTheActions) {
  json registered = desktop_.next("registered");
  EXPECT_TRUE(registered["service"].get<std::string>().starts_with("org.kde.StatusNotifierItem-"))
      << registered;
  EXPECT_EQ(registered["sender_is_owner"], true);

  json item = desktop_.next("item", [](const json& i) { return i["why"] == "item"; });
  EXPECT_EQ(item["id"], kDesktopId);
  EXPECT_EQ(item["title"], "corvane Desktop");
  EXPECT_EQ(item["category"], "Communications");
  EXPECT_EQ(item["status"], "Active");
  EXPECT_EQ(item["item_is_menu"], false);
  EXPECT_EQ(item["tooltip"], "corvane Desktop");
  // The default window icon, 32 x 32, each pixel as alpha, red, green, blue.
  ASSERT_EQ(item["icons"].size(), 1u);
  EXPECT_EQ(item["icons"][0][0], 32);
  EXPECT_EQ(item["icons"][0][1], 32);
  EXPECT_EQ(item["icons"][0][2], hex(argb32_pixels(default_window_image())));
  // The settings' default language is German.
  EXPECT_EQ(item["menu"]["children_display"], "submenu");
  EXPECT_EQ(labels(item["menu"]),
            (std::vector<std::string>{"corvane Desktop öffnen", "Neue E-Mail schreiben",
                                      "Tresor sperren", "Beenden"}));
  for (const json& entry : item["menu"]["items"]) {
    EXPECT_EQ(entry["enabled"], true);
    EXPECT_EQ(entry["visible"], true);
  }

  // A count reaches the tooltip (in the language of the cache, English here) and the icon;
  // the locked state the tooltip and the plain icon.
  fx_.app().apply_badge_count(3, false);
  json counted = desktop_.next("item", [](const json& i) {
    return i["tooltip"] == "corvane Desktop (3 unread)" && i["why"] == "NewIcon";
  });
  const std::string badged = hex(argb32_pixels(*shell().tray(kTrayId)->icon));
  EXPECT_NE(badged, item["icons"][0][2]);
  EXPECT_EQ(counted["icons"][0][2], badged);
  fx_.app().apply_badge_count(0, true);
  json locked = desktop_.next("item", [](const json& i) {
    return i["tooltip"] == "corvane Desktop (Locked)" && i["why"] == "NewIcon";
  });
  EXPECT_EQ(locked["icons"][0][2], item["icons"][0][2]);
  fx_.app().apply_badge_count(2, false);
  desktop_.next("item",
                [](const json& i) { return i["tooltip"] == "corvane Desktop (2 unread)"; });

  // Another language: the menu is laid out anew.
  storage::AppSettings settings = storage::default_app_settings();
  settings.language = "en";
  CommandAnswer saved =
      fx_.call("main", "save_settings", {{"settings", storage::app_settings_to_json(settings)}});
  ASSERT_TRUE(saved.ok) << saved.error;
  json menu = desktop_.next("menu");
  EXPECT_GT(menu["revision"], item["menu"]["revision"]);
  EXPECT_EQ(menu["signalled_revision"], menu["revision"]);
  EXPECT_EQ(labels(menu), (std::vector<std::string>{"Open corvane Desktop", "Compose New Email",
                                                    "Lock Vault", "Quit"}));

  // The desktop's menu click and icon click run the tray's actions.
  auto main_visible = [&] { return shell().window("main")->visible; };
  ASSERT_TRUE(shell().hide_window("main").ok());
  desktop_.control("Click", {"string:Open corvane Desktop"});
  desktop_.next("clicked");
  EXPECT_TRUE(drain_until(shell(), main_visible));

  ASSERT_TRUE(shell().hide_window("main").ok());
  desktop_.control("Activate");
  desktop_.next("activated");
  EXPECT_TRUE(drain_until(shell(), main_visible));
}

TEST(SessionBusPeer, TrayRegistersWhenAWatcherAppearsLater) {
  RecordedDesktop desktop({"--no-watcher"});
  HeadlessShell shell;
  std::unique_ptr<SessionBus> bus = connect_bus(desktop.address(), shell);
  ASSERT_TRUE(bus);
  TraySpec spec;
  spec.id = "main-tray";
  spec.menu = {{"show", "Open_Me"}};
  spec.tooltip = "corvane Desktop";
  ASSERT_TRUE(shell.create_tray(spec).ok());
  bus->flush();
  // Without a watcher nothing is shown and nothing fails.
  ASSERT_TRUE(shell.set_tray_tooltip("main-tray", "corvane Desktop (1 unread)").ok());
  bus->flush();

  desktop.control("StartWatcher");
  json registered = desktop.next("registered");
  EXPECT_TRUE(registered["service"].get<std::string>().starts_with("org.kde.StatusNotifierItem-"));
  json item = desktop.next("item");
  EXPECT_EQ(item["tooltip"], "corvane Desktop (1 unread)");
  // The access-key mark is escaped: the label shows as given.
  EXPECT_EQ(labels(item["menu"]), (std::vector<std::string>{"Open__Me"}));
  EXPECT_TRUE(item["icons"].empty());
  shell.set_desktop_bus(nullptr);
}

// The program itself, given a session bus: its tray, dock count and the quit item of its
// menu in the desktop; the records answer as before, and GLib's debug lines (GDBus writes
// some while connecting) stay off the line protocol.
TEST(SessionBusPeer, ProgramShowsItsTrayAndDockCountOnTheSessionBus) {
  RecordedDesktop desktop;
  testing::TempDir home;
  testing::Program p(home.path(), {"--stdio"},
                     {{"DBUS_SESSION_BUS_ADDRESS", desktop.address()}, {"G_MESSAGES_DEBUG", "all"}},
                     home.path() / "stderr.txt");
  json item = desktop.next("item");
  EXPECT_EQ(item["id"], kDesktopId);
  EXPECT_EQ(item["tooltip"], "corvane Desktop");
  EXPECT_EQ(labels(item["menu"]),
            (std::vector<std::string>{"corvane Desktop öffnen", "Neue E-Mail schreiben",
                                      "Tresor sperren", "Beenden"}));
  json launcher = desktop.next("launcher");
  EXPECT_EQ(launcher["app_uri"], std::string("application://") + kDesktopId + ".desktop");
  EXPECT_EQ(launcher["properties"]["count-visible"], false);

  json settings = p.call(1, "main", "get_settings", json::object());
  EXPECT_TRUE(settings.contains("ok")) << settings.dump();
  p.send({{"shell", "records"}});
  json records;
  do {
    records = p.next_line();
    ASSERT_FALSE(records.is_null());
  } while (records.value("shell", "") != "records");
  EXPECT_EQ(records["trays"][0]["tooltip"], "corvane Desktop");

  desktop.control("Click", {"string:Beenden"});
  desktop.next("clicked");
  int status = 0;
  ASSERT_TRUE(p.wait_exit_within(status, std::chrono::seconds(20)));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane::app::shell
