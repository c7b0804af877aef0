// The unread badge, the tray and the wallpaper through the line transport: the demo
// account's unread inbox mail reaches the dock and the tray, marking a message read lowers
// it, locking shows the locked tray, and the tray menu acts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "stdio_program.h"
#include "support/temp_dir.h"

namespace corvane::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The records line; other lines before it are skipped.
json records(Program& p) {
  p.send({{"shell", "records"}});
  while (true) {
    json line = p.next_line();
    if (line.is_null()) return nullptr;
    if (line.value("shell", "") == "records") return line;
  }
}

// Polls until `pred` holds for the records (the count is made in the background).
json records_until(Program& p, const std::function<bool(const json&)>& pred) {
  json r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    r = records(p);
    if (r.is_null() || pred(r)) return r;
    std::this_thread::sleep_for(25ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return r;
}

std::int64_t dock_count(const json& r) {
  return r["dock"].is_object() ? r["dock"]["count"].get<std::int64_t>() : -100;
}

TEST(StdioBadge, DemoMailShowsOnTheBadgeAndReadingLowersIt) {
  TempDir home;
  Program p(home.path(), {"--stdio"});
  json seeded = p.call(1, "main", "seed_demo", json::object());
  ASSERT_TRUE(seeded.contains("ok")) << seeded.dump();

  json folders = p.call(2, "main", "list_folders", {{"accountId", "demo-account"}});
  ASSERT_TRUE(folders.contains("ok")) << folders.dump();
  std::string inbox;
  std::int64_t unread = 0;
  for (const json& f : folders["ok"]) {
    if (f["specialUse"] == "inbox") {
      inbox = f["id"];
      unread = f["unreadCount"];
    }
  }
  ASSERT_FALSE(inbox.empty());
  ASSERT_GT(unread, 0);

  // The settings' default language is German, so are the tray's texts.
  json r = records_until(p, [&](const json& rec) { return dock_count(rec) == unread; });
  ASSERT_EQ(dock_count(r), unread) << r.dump();
  EXPECT_TRUE(r["dock"]["image"].get<bool>());
  ASSERT_EQ(r["trays"].size(), 1u);
  EXPECT_EQ(r["trays"][0]["id"], "main-tray");
  EXPECT_EQ(r["trays"][0]["tooltip"], "corvane Desktop (" + std::to_string(unread) + " ungelesen)");
  EXPECT_EQ(r["trays"][0]["menu"],
            json::parse(R"([{"id":"show","label":"corvane Desktop öffnen"},
                            {"id":"compose","label":"Neue E-Mail schreiben"},
                            {"id":"lock","label":"Tresor sperren"},{"id":"quit","label":"Beenden"}])"));

  json listed = p.call(3, "main", "list_messages",
                       {{"folderId", inbox}, {"unifiedInbox", false}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  std::string first;
  for (const json& m : listed["ok"]) {
    if (m.contains("isRead") && !m["isRead"].get<bool>()) {
      first = m["id"];
      break;
    }
  }
  ASSERT_FALSE(first.empty()) << listed.dump();
  json marked = p.call(4, "main", "set_message_flags", {{"messageId", first}, {"isRead", true}});
  ASSERT_TRUE(marked.contains("ok")) << marked.dump();
  r = records_until(p, [&](const json& rec) { return dock_count(rec) == unread - 1; });
  EXPECT_EQ(dock_count(r), unread - 1) << r.dump();
  EXPECT_EQ(r["trays"][0]["tooltip"],
            "corvane Desktop (" + std::to_string(unread - 1) + " ungelesen)");
  // The start-up request for leave to notify comes 2 s after the start.
  r = records_until(p, [](const json& rec) { return rec["notificationPermissionRequested"] == true; });
  EXPECT_TRUE(r["notificationPermissionRequested"].get<bool>());
}

TEST(StdioBadge, LockingShowsTheLockedTrayAndTheTrayMenuLocks) {
  TempDir home;
  Program p(home.path(), {"--stdio"});
  json on = p.call(1, "main", "enable_local_encryption", {{"password", "Corvane-Tray-2026!"}});
  ASSERT_TRUE(on.contains("ok")) << on.dump();
  // The tray's own lock item, as a user would choose it.
  p.send({{"shell", "tray-menu"}, {"id", "main-tray"}, {"item", "lock"}});
  json r = records_until(p, [](const json& rec) {
    return rec["trays"].size() == 1 && rec["trays"][0]["tooltip"] == "corvane Desktop (Gesperrt)";
  });
  ASSERT_EQ(r["trays"].size(), 1u);
  EXPECT_EQ(r["trays"][0]["tooltip"], "corvane Desktop (Gesperrt)");
  EXPECT_EQ(dock_count(r), 0);
  EXPECT_FALSE(r["dock"]["image"].get<bool>());
  json status = p.call(2, "main", "get_encryption_status", json::object());
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_TRUE(status["ok"]["locked"].get<bool>());

  // The tray shows the lock from inside the lock procedure, which lets go of the vault a
  // moment later: an unlock in between is told to wait, as a user would be.
  json unlocked;
  for (int id = 3; id < 40; ++id) {
    unlocked = p.call(id, "main", "unlock_local_encryption", {{"password", "Corvane-Tray-2026!"}});
    if (unlocked.value("error", "") != "Entsperrung läuft bereits. Bitte kurz warten.") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(unlocked.contains("ok")) << unlocked.dump();
  r = records_until(p, [](const json& rec) { return rec["trays"][0]["tooltip"] == "corvane Desktop"; });
  EXPECT_EQ(r["trays"][0]["tooltip"], "corvane Desktop");
}

TEST(StdioBadge, QuitFromTheTrayEndsTheProgram) {
  TempDir home;
  Program p(home.path(), {"--stdio"});
  ASSERT_TRUE(p.call(1, "main", "get_settings", json::object()).contains("ok"));
  p.send({{"shell", "tray-menu"}, {"id", "main-tray"}, {"item", "quit"}});
  int status = 0;
  ASSERT_TRUE(p.wait_exit_within(status, 20s));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane::testing
