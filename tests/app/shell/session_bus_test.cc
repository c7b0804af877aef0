// The desktop bus where no session bus answers: the shell keeps its records and nothing
// fails; and the conversions the tray's bus form needs.
#include "app/shell/session_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/shell/status_notifier.h"
#include "app/stdio_program.h"
#include "support/temp_dir.h"

namespace corvane::app::shell {
namespace {

using nlohmann::json;

// An empty value counts the same as an unset one, so callers only have to test the optional; a
// non-empty address comes back unchanged.
TEST(SessionBus, AddressComesOnlyFromTheEnvironmentValue) {
  EXPECT_EQ(session_bus_address(std::nullopt), std::nullopt);
  EXPECT_EQ(session_bus_address(std::string()), std::nullopt);
  EXPECT_EQ(session_bus_address(std::string("unix:path=/run/user/1000/bus")),
            "unix:path=/run/user/1000/bus");
}

TEST(SessionBus, ABusThatDoesNotAnswerIsAnError) {
  corvane::testing::TempDir dir;
  struct Case {
    const char* name;
    std::string address;
  } cases[] = {
      {"no socket", "unix:path=" + (dir.path() / "no-bus").string()},
      {"not an address", "nonsense"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionBusOptions options;
    options.address = c.address;
    Result<std::unique_ptr<SessionBus>> bus = SessionBus::connect(options);
    ASSERT_FALSE(bus.ok());
    // Only the prefix is compared, because the text after it depends on why the connection failed
    // and need not be the same for both cases.
    EXPECT_TRUE(bus.error().text().starts_with("the session bus does not answer: "))
        << bus.error().text();
  }
}

TEST(SessionBus, WithoutABusTheShellKeepsItsRecords) {
  corvane::testing::TempDir dir;
  // Unset, empty and a socket path where nothing listens must all end alike. Each round builds a
  // new shell, which is why exactly one notification is expected at the end of each.
  for (std::optional<std::string> env :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("unix:path=" + (dir.path() / "no-bus").string())}) {
    SCOPED_TRACE(env.value_or("(unset)"));
    HeadlessShell shell;
    EXPECT_EQ(attach_session_bus(shell, env, "de.corvane.corvane-desktop", "corvane Desktop"),
              nullptr);
    TraySpec spec;
    spec.id = "main-tray";
    spec.menu = {{"show", "Open corvane Desktop"}};
    spec.tooltip = "corvane Desktop";
    ASSERT_TRUE(shell.create_tray(spec).ok());
    ASSERT_TRUE(shell.set_tray_tooltip("main-tray", "corvane Desktop (2 unread)").ok());
    shell.set_dock_tile(2, std::nullopt);
    shell.notify("corvane Desktop", "2 new email(s) received");
    EXPECT_EQ(shell.tray("main-tray")->tooltip, "corvane Desktop (2 unread)");
    EXPECT_EQ(shell.badge(), 2);
    ASSERT_EQ(shell.notifications().size(), 1u);
  }
}

TEST(SessionBus, TrayConversions) {
  // Two RGBA pixels: the alpha byte moves to the front of each, so 1,2,3,4 becomes 4,1,2,3. The
  // order is fixed byte by byte and does not depend on the host's endianness.
  RgbaImage image{2, 1, {1, 2, 3, 4, 10, 20, 30, 40}};
  EXPECT_EQ(argb32_pixels(image), (std::vector<std::uint8_t>{4, 1, 2, 3, 40, 10, 20, 30}));
  // A 2x2 image needs 16 bytes and this one has 4; the mismatch gives an empty result instead of a
  // read past the end.
  EXPECT_TRUE(argb32_pixels(RgbaImage{2, 2, {1, 2, 3, 4}}).empty());

  // A single underscore marks the access key in a dbusmenu label, so each literal one is doubled:
  // the two in "a__b" become four.
  struct Case {
    const char* input;
    const char* want;
  } labels[] = {
      {"Open corvane Desktop", "Open corvane Desktop"},
      {"_Quit", "__Quit"},
      {"a__b", "a____b"},
  };
  for (const Case& c : labels) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(dbusmenu_label(c.input), c.want);
  }
  EXPECT_EQ(valid_utf8("Tresor öffnen"), "Tresor öffnen");
  // The byte 0xff never occurs in UTF-8 and becomes U+FFFD (ef bf bd). The literals are split
  // because "\xffb" would be read as one hex escape.
  EXPECT_EQ(valid_utf8(std::string("a\xff" "b")), "a\xef\xbf\xbd" "b");
  // The explicit length keeps the NUL inside the string. NUL is valid UTF-8, but a D-Bus string
  // cannot carry it, so it is replaced too.
  EXPECT_EQ(valid_utf8(std::string("a\0b", 3)), "a\xef\xbf\xbd" "b");
}

// The program with a bus address that leads nowhere: it starts, answers and records as
// without one.
TEST(SessionBus, ProgramRunsOnWhenTheBusDoesNotAnswer) {
  corvane::testing::TempDir home;
  corvane::testing::Program p(
      home.path(), {"--stdio"},
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()}});
  json settings = p.call(1, "main", "get_settings", json::object());
  ASSERT_TRUE(settings.contains("ok")) << settings.dump();
  p.send({{"shell", "records"}});
  json records;
  // Other lines may arrive before the records, so they are skipped until the matching one; a null
  // line fails the test instead of looping forever.
  while (true) {
    records = p.next_line();
    ASSERT_FALSE(records.is_null());
    if (records.value("shell", "") == "records") break;
  }
  ASSERT_EQ(records["trays"].size(), 1u);
  EXPECT_EQ(records["trays"][0]["id"], "main-tray");
  EXPECT_EQ(records["trays"][0]["tooltip"], "corvane Desktop");
}

}  // namespace
}  // namespace corvane::app::shell
