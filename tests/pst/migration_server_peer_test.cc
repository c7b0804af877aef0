// Contacts, events, tasks and notes of a PST archive migrated into an account of our
// server, against the scripted stand-in of its REST API, which logs every request: the
// first run creates each item once; a run that died before its state was saved, or was
// ended by the store's lock, resumes by updating the copies it made (PUT to their names)
// instead of creating them again; another archive whose items have the same NIDs makes
// copies of its own and leaves the first archive's copies alone.
#include "pst/migration.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hook_desktop.h"
#include "pst/registry.h"
#include "pst_server_fixture.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using nlohmann::json;

constexpr int kScripted = 20;  // names the stand-in hands out per collection

class PstServerMigration : public PstServerFixture {
 protected:
  void SetUp() override {
    PstServerFixture::SetUp();
    ASSERT_TRUE(storage::vault_set_secret(*vault_, account_.id, "pw").ok());
    services_.transfer = {db_, vault_, sessions_, nullptr, {}, &runtime::system_clock()};
    services_.pst = pst_;
    services_.desktop = &desktop_;
    // POSTs of a collection get "<kind>-1", "<kind>-2", ... in turn; a PUT to one of those
    // names answers with it.
    json routes = json::array({route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")})});
    for (const GroupwareKind& k : groupware_kinds()) {
      json created = json::array();
      for (int i = 1; i <= kScripted; ++i) {
        const std::string href = k.kind + "-" + std::to_string(i);
        created.push_back(answer(201, json{{"hrefName", href}}.dump()));
        routes.push_back(route("PUT", k.collection + "/" + href, {answer(200, json{{"hrefName", href}}.dump())}));
      }
      routes.push_back(route("POST", k.collection, created));
    }
    server_.set_routes(routes);
  }

  // An archive of one contacts folder holding `count` items, the kinds in turn, named
  // "<prefix> <kind> <i>"; returns its id.
  std::string open(const std::string& file, const std::string& prefix, int count) {
    std::vector<std::pair<std::uint32_t, TestMessage>> items;
    for (int i = 0; i < count; ++i) {
      const GroupwareKind& k = groupware_kinds()[static_cast<std::size_t>(i) % groupware_kinds().size()];
      items.push_back({folder_nid(1), k.item(message_nid(static_cast<std::uint32_t>(i)),
                                             prefix + " " + k.kind + " " + std::to_string(i))});
    }
    write_tree_archive(dir_ / file, {{folder_nid(1), kIpmSubtree, "Kontakte", "IPF.Contact"}}, items);
    auto info = open_pst_archive(*pst_, *db_, dir_ / file);
    EXPECT_TRUE(info.ok()) << error_text(info);
    return info.ok() ? info->id : "";
  }

  PstMigrationProgress migrate(const std::string& archive) {
    PstFolderTreeRequest r;
    r.archive_id = archive;
    r.target_account_id = account_.id;
    auto done = migrate_pst_folder_tree(services_, r);
    EXPECT_TRUE(done.ok()) << error_text(done);
    return done.ok() ? *done : PstMigrationProgress{};
  }

  std::vector<std::string> requests(const std::string& method) const {
    std::vector<std::string> out;
    for (const json& r : server_.requests()) {
      if (r["method"] == method && r["path"] != "/api/auth/login") out.push_back(r["path"]);
    }
    return out;
  }
  // Every item of the archive is on the server once and stored here once, under a name
  // the server gave it.
  void expect_each_once(const std::string& prefix, int count) {
    std::map<std::string, int> want;
    for (int i = 0; i < count; ++i) {
      const GroupwareKind& k = groupware_kinds()[static_cast<std::size_t>(i) % groupware_kinds().size()];
      want[prefix + " " + k.kind + " " + std::to_string(i)] = 1;
    }
    std::map<std::string, int> copies = server_copies(server_.requests());
    std::erase_if(copies, [&](const auto& c) { return c.first.rfind(prefix + " ", 0) != 0; });
    EXPECT_EQ(copies, want);
    int rows = 0;
    for (const GroupwareKind& k : groupware_kinds()) {
      rows += std::stoi(one("SELECT count(*) FROM " + k.table + " WHERE remote_href IS NOT NULL"));
    }
    EXPECT_EQ(rows, count);
  }

  std::shared_ptr<PstState> pst_ = std::make_shared<PstState>();
  HookDesktop desktop_;
  PstMigrationServices services_;
};

TEST_F(PstServerMigration, RunThatDiedBeforeItsStateWasSavedUpdatesItsCopies) {
  constexpr int kItems = 8;
  const std::string id = open("g.pst", "A", kItems);
  // What a kill leaves once every item is answered and stored: the state of before the
  // run (its marks are saved only at the end) and the sent record as it is then.
  std::optional<std::string> record_then;
  desktop_.on_progress = [&](const nlohmann::ordered_json& p) {
    if (p["phase"] == "migrating" && p["doneItems"] == kItems) {
      auto record = storage::get_setting(*db_, sent_journal_key(id));
      ASSERT_TRUE(record.ok());
      record_then = *record;
    }
  };
  const PstMigrationProgress first = migrate(id);
  EXPECT_EQ(first.phase, "done");
  EXPECT_EQ(first.errors, 0u) << first.last_error.value_or("");
  EXPECT_EQ(requests("PUT"), std::vector<std::string>{});
  EXPECT_EQ(requests("POST").size(), static_cast<std::size_t>(kItems));
  expect_each_once("A", kItems);

  ASSERT_TRUE(record_then.has_value());
  ASSERT_TRUE(save_archive_migration_state(*db_, id, {}).ok());
  ASSERT_TRUE(storage::put_setting(*db_, sent_journal_key(id), *record_then).ok());
  desktop_.on_progress = nullptr;
  const PstMigrationProgress resumed = migrate(id);
  EXPECT_EQ(resumed.phase, "done");
  EXPECT_EQ(resumed.errors, 0u) << resumed.last_error.value_or("");
  EXPECT_EQ(resumed.skipped, 0u);

  // Per kind: the second run sent each item of it as a PUT to the name its POST got.
  for (const GroupwareKind& k : groupware_kinds()) {
    SCOPED_TRACE(k.kind);
    std::vector<std::string> puts, posts;
    for (const json& r : server_.requests()) {
      const std::string path = r["path"];
      if (r["method"] == "POST" && path == k.collection) posts.push_back(path);
      if (r["method"] == "PUT" && path.rfind(k.collection + "/", 0) == 0) puts.push_back(path);
    }
    EXPECT_EQ(posts.size(), 2u);
    EXPECT_EQ(puts, (std::vector<std::string>{k.collection + "/" + k.kind + "-1",
                                              k.collection + "/" + k.kind + "-2"}));
    EXPECT_EQ(one("SELECT count(*) FROM " + k.table), "2");
  }
  expect_each_once("A", kItems);
}

TEST_F(PstServerMigration, RunEndedByTheLockResumesByUpdatingWhatItWrote) {
  constexpr int kItems = 10;
  const std::string id = open("g.pst", "A", kItems);
  desktop_.on_progress = [&](const nlohmann::ordered_json& p) {
    if (p["doneItems"] == 5) db_->locked.store(true);
  };
  const PstMigrationProgress locked = migrate(id);
  db_->locked.store(false);
  EXPECT_EQ(locked.phase, "cancelled");
  EXPECT_EQ(locked.last_error.value_or(""), storage::kDbLockedText);
  EXPECT_EQ(locked.done_items, 5u);
  EXPECT_EQ(requests("POST").size(), 5u);

  desktop_.on_progress = nullptr;
  const PstMigrationProgress resumed = migrate(id);
  EXPECT_EQ(resumed.phase, "done");
  EXPECT_EQ(resumed.errors, 0u) << resumed.last_error.value_or("");
  EXPECT_EQ(requests("PUT").size(), 5u);
  EXPECT_EQ(requests("POST").size(), static_cast<std::size_t>(kItems));
  expect_each_once("A", kItems);
}

// The local rows of both archives' items have the same ids (account and NID), so a row
// alone does not tell whose copy it names: the second archive's items are new items on the
// server, and the first archive's copies stay as they were.
TEST_F(PstServerMigration, OtherArchiveWithTheSameNidsMakesItsOwnCopies) {
  constexpr int kItems = 4;
  const std::string a = open("a.pst", "A", kItems);
  const std::string b = open("b.pst", "B", kItems);
  ASSERT_NE(a, b);
  EXPECT_EQ(migrate(a).errors, 0u);
  EXPECT_EQ(migrate(b).errors, 0u);
  EXPECT_EQ(requests("PUT"), std::vector<std::string>{});
  expect_each_once("A", kItems);
  std::map<std::string, int> copies = server_copies(server_.requests());
  std::erase_if(copies, [](const auto& c) { return c.first.rfind("B ", 0) != 0; });
  EXPECT_EQ(copies.size(), static_cast<std::size_t>(kItems));
}

}  // namespace
}  // namespace corvane::pst
