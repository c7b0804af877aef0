// A PST migration of contacts, events, tasks and notes into an account of our server
// through the program's line transport (build/corvane-desktop --stdio), against the
// recording stand-in of its REST API: the program is killed (SIGKILL) while the server
// holds its answer to one item, after earlier items were answered and stored; started
// again, it resumes the migration, updates the copies the killed run made (PUT to their
// names) and creates only the rest, so that every item is on the server exactly once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pst/pst_server_fixture.h"
#include "stdio_program.h"
#include "stdio_pst.h"
#include "storage/database.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::Program;
using namespace corvane::pst::testing;
namespace fs = std::filesystem;

json ok(const json& body, int status = 200) { return answer(status, body.dump()); }

constexpr int kItems = 8;  // the kinds in turn, two of each
constexpr int kScripted = 10;

const std::vector<GroupwareKind>& kinds() { return groupware_kinds(); }
std::string item_name(std::uint32_t i) {
  return kinds()[i % kinds().size()].kind + " " + std::to_string(i);
}

class StdioPstGroupware : public ::testing::Test {
 protected:
  void SetUp() override {
    // The synchronisation's reads find nothing; each POST gets the next "<kind>-<n>" of its
    // collection and a PUT to such a name answers with it. The first note's POST is held
    // for good: the program is killed while it waits.
    json routes = json::array({route("POST", "/api/auth/login", {ok({{"token", "tok"}})}),
                               route("GET", "/api/mail/folders", {ok(json::array())}),
                               route("GET", "/api/mail/chat/channels", {ok({{"channels", json::array()}})})});
    for (const GroupwareKind& k : kinds()) {
      routes.push_back(route("GET", k.collection, {ok(json::array())}));
      json created = json::array();
      if (k.kind == "note") created.push_back({{"status", 503}, {"body", ""}, {"hold_until", "never"}});
      for (int i = 1; i <= kScripted; ++i) {
        const std::string href = k.kind + "-" + std::to_string(i);
        created.push_back(ok({{"hrefName", href}}, 201));
        routes.push_back(route("PUT", k.collection + "/" + href, {ok({{"hrefName", href}})}));
      }
      routes.push_back(route("POST", k.collection, created));
    }
    fake_.set_routes(routes);
  }

  std::unique_ptr<Program> start() {
    auto program = std::make_unique<Program>(home_.path(), std::vector<std::string>{"--stdio"},
                                             testing::EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    EXPECT_EQ(program->next_line()["shell"], "window-opened");
    return program;
  }
  int send_migration(Program& program, const std::string& archive) {
    return testing::send_pst_migration(program, next_id_, archive, account_);
  }
  // The logged writes of one method to a collection or its items, in order.
  std::vector<std::string> writes(const std::string& method, const GroupwareKind& k) const {
    std::vector<std::string> out;
    for (const json& r : fake_.requests()) {
      const std::string path = r["path"];
      if (r["method"] == method && (path == k.collection || path.rfind(k.collection + "/", 0) == 0)) {
        out.push_back(path);
      }
    }
    return out;
  }

  testing::FakeHttpServer fake_;
  testing::TempDir home_;
  std::string account_;
  int next_id_ = 1;
};

TEST_F(StdioPstGroupware, KilledWhileAnItemWaitsResumesWithEachItemOnce) {
  const fs::path pst = home_.path() / "gw.pst";
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  for (std::uint32_t i = 0; i < kItems; ++i) {
    items.push_back({folder_nid(1), kinds()[i % kinds().size()].item(message_nid(i), item_name(i))});
  }
  write_tree_archive(pst, {{folder_nid(1), kIpmSubtree, "Kontakte", "IPF.Contact"}}, items);

  std::string archive;
  {
    std::unique_ptr<Program> program = start();
    json input = {{"kind", "corvane"}, {"displayName", "Firma"}, {"email", "me@example.org"},
                  {"password", "srv-password"}, {"serverUrl", fake_.http_base("127.0.0.1")}};
    json added = program->call(next_id_++, "main", "add_account", {{"input", input}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    account_ = added["ok"]["id"];
    archive = testing::open_pst_through_dialog(*program, next_id_, pst);
    ASSERT_FALSE(archive.empty());

    send_migration(*program, archive);
    const GroupwareKind& note = kinds()[2];
    for (int i = 0; i < 400 && writes("POST", note).empty(); ++i) {  // a hang guard, not a timing assumption
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(writes("POST", note).size(), 1u);
    program->kill_now();
  }
  // The contact and the task before the note were created and answered.
  EXPECT_EQ(writes("POST", kinds()[0]), std::vector<std::string>{kinds()[0].collection});
  EXPECT_EQ(writes("POST", kinds()[1]), std::vector<std::string>{kinds()[1].collection});
  EXPECT_TRUE(writes("POST", kinds()[3]).empty());

  {
    std::unique_ptr<Program> program = start();
    // The remembered archive opens again when the archives are listed, as the UI does.
    ASSERT_TRUE(program->call(next_id_++, "main", "pst_list_archives", json::object()).contains("ok"));
    json done = program->answer(send_migration(*program, archive));
    ASSERT_TRUE(done.contains("ok")) << done.dump();
    EXPECT_EQ(done["ok"]["phase"], "done");
    EXPECT_EQ(done["ok"]["errors"], 0) << done.dump();
    EXPECT_EQ(done["ok"]["contacts"], 2);
    EXPECT_EQ(done["ok"]["tasks"], 2);
    EXPECT_EQ(done["ok"]["notes"], 2);
    EXPECT_EQ(done["ok"]["events"], 2);
  }

  // Per kind: the copy the killed run made was updated under its name, the rest created;
  // the held note never got an answer, so it made no copy.
  for (const GroupwareKind& k : kinds()) {
    SCOPED_TRACE(k.kind);
    const bool answered_before_kill = k.kind == "contact" || k.kind == "task";
    EXPECT_EQ(writes("POST", k).size(), k.kind == "note" ? 3u : 2u);
    EXPECT_EQ(writes("PUT", k), answered_before_kill
                                    ? std::vector<std::string>{k.collection + "/" + k.kind + "-1"}
                                    : std::vector<std::string>{});
  }
  // What the server holds: item name -> copies.
  std::map<std::string, int> want;
  for (std::uint32_t i = 0; i < kItems; ++i) want[item_name(i)] = 1;
  EXPECT_EQ(server_copies(fake_.requests(), "note"), want);

  // Each item is stored here once, under the server's name for it.
  auto conn = storage::open_plain_database(home_.path() / ".local/share/de.corvane.corvane-desktop/corvane-desktop.db");
  ASSERT_TRUE(conn.ok());
  for (const GroupwareKind& k : kinds()) {
    SCOPED_TRACE(k.kind);
    auto st = conn->prepare("SELECT remote_href FROM " + k.table + " ORDER BY remote_href");
    ASSERT_TRUE(st.ok());
    std::vector<std::string> hrefs;
    for (auto row = st->step(); row.ok() && *row; row = st->step()) hrefs.emplace_back(st->column_text(0));
    EXPECT_EQ(hrefs, (std::vector<std::string>{k.kind + "-1", k.kind + "-2"}));
  }
}

}  // namespace
}  // namespace corvane::app
