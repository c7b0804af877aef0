// Migrating a PST archive into a JMAP account on a real Cyrus server through the
// commands: Email/import into the inbox and a created child mailbox, with keywords and a
// UTC receivedAt; the local rows under the server's e-mail ids, so that the next
// synchronisation adds nothing.
#include <gtest/gtest.h>

#include <map>

#include "app_fixture.h"
#include "mail/write_back.h"
#include "pst/pst_tree_builder.h"
#include "pst/registry.h"
#include "support/cyrus_peer.h"
#include "sync/jmap/jmap_call.h"
#include "sync/jmap/jmap_email_set.h"

namespace corvane::app {
namespace {

using namespace corvane::pst::testing;
using json = nlohmann::json;

TEST(PstMigrationJmapPeer, EmailImportIntoCyrus) {
  testing::CyrusPeer cyrus;
  ASSERT_TRUE(cyrus.started());
  SetupServices services;
  services.http_test = http::TestTransport{cyrus.ca_file(), {}};
  services.jmap_push = false;
  testing::AppFixture fx(false, services);
  CommandAnswer added = fx.call("main", "add_account",
                                {{"input", {{"kind", "jmap"}, {"displayName", "Alice"},
                                            {"email", "alice@example.test"}, {"username", cyrus.user()},
                                            {"password", cyrus.password()}, {"serverUrl", cyrus.https_base()}}}});
  ASSERT_TRUE(added.ok) << added.error;
  const std::string account = added.value["id"];
  ASSERT_TRUE(fx.call("main", "sync_account", {{"accountId", account}}).ok);

  const auto path = fx.data_dir() / "j.pst";
  write_tree_archive(path, {{folder_nid(1), kIpmSubtree, "Posteingang"}, {folder_nid(2), folder_nid(1), "Projekte"}},
                     {{folder_nid(1), test_mail(message_nid(1), {"Eins", "a", true, true, "<j1@example.org>", 1709593200})},
                      {folder_nid(2), test_mail(message_nid(2), {"Zwei", "b", false, false, "<j2@example.org>", 1709600000})}});
  auto info = pst::open_pst_archive(*fx.state().pst, *fx.state().db, path);
  ASSERT_TRUE(info.ok()) << info.error().text();
  CommandAnswer r = fx.call("main", "pst_migrate_folder_tree", {{"archiveId", info->id}, {"targetAccountId", account}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["emails"], 2);
  EXPECT_EQ(r.value["errors"], 0) << r.value["lastError"];

  // What the server holds, by subject: mailbox name, keywords, receivedAt, Message-ID.
  sync::AccountRef ref{"probe", "jmap", "alice@example.test", cyrus.https_base(), cyrus.user()};
  auto answer = jmap::jmap_call(
      *fx.state().sessions, ref, cyrus.password(), jmap::mail_capabilities(),
      json::array({json::array({"Mailbox/get", {{"accountId", cyrus.user()}}, "m"}),
                   json::array({"Email/query", {{"accountId", cyrus.user()}}, "q"}),
                   json::array({"Email/get",
                                {{"accountId", cyrus.user()},
                                 {"#ids", {{"resultOf", "q"}, {"name", "Email/query"}, {"path", "/ids"}}},
                                 {"properties", {"subject", "mailboxIds", "keywords", "receivedAt", "messageId"}}},
                                "g"})}));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  std::map<std::string, std::string> mailbox_names;
  const auto mailboxes = jmap::find_method_response(answer->method_responses, "m");
  const auto emails = jmap::find_method_response(answer->method_responses, "g");
  ASSERT_TRUE(mailboxes && emails);
  for (const json& m : mailboxes->second["list"]) mailbox_names[m["id"]] = m["name"];
  std::map<std::string, json> by_subject;
  for (const json& e : emails->second["list"]) by_subject[e["subject"]] = e;
  ASSERT_EQ(by_subject.size(), 2u) << answer->method_responses.dump();
  const json& one = by_subject["Eins"];
  EXPECT_EQ(mailbox_names[one["mailboxIds"].begin().key()], "Inbox");
  EXPECT_EQ(one["keywords"], (json{{"$seen", true}, {"$flagged", true}}));
  EXPECT_EQ(one["receivedAt"], "2024-03-04T23:00:00Z");
  EXPECT_EQ(one["messageId"], json::array({"j1@example.org"}));
  const json& two = by_subject["Zwei"];
  EXPECT_EQ(mailbox_names[two["mailboxIds"].begin().key()], "Projekte");
  EXPECT_EQ(two["keywords"], json::object());

  // The local rows carry the server's ids; the synchronisation finds them known.
  auto count = [&](const std::string& sql) {
    std::string out;
    (void)fx.state().db->with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (row) out = std::string(st.column_text(0));
      return ok_status();
    });
    return out;
  };
  const std::string id_one = one["id"];
  EXPECT_EQ(count("SELECT subject FROM messages WHERE remote_uid = '" + id_one + "'"), "Eins");
  const std::string before = count("SELECT count(*) FROM messages");
  ASSERT_TRUE(fx.call("main", "sync_account", {{"accountId", account}}).ok);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), before);
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE subject = 'Eins'"), "1");
}

}  // namespace
}  // namespace corvane::app
