// Migrating a PST archive into a JMAP account on a real Cyrus server through the
// commands: Email/import into the inbox and a created child mailbox, with keywords and a
// UTC receivedAt; the local rows under the server's e-mail ids, so that the next
// synchronisation adds nothing. An import that an interrupted run may have made is looked
// for by its Message-ID before the message is imported again.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "accounts/account_store.h"
#include "app_fixture.h"
#include "mail/folders.h"
#include "mail/write_back.h"
#include "pst/pst_tree_builder.h"
#include "pst/registry.h"
#include "pst/transfer.h"
#include "support/cyrus_peer.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_email_set.h"

namespace corvane::app {
namespace {

using namespace corvane::pst::testing;
using json = nlohmann::json;

TEST(PstMigrationJmapPeer, EmailImportIntoCyrus) {
  testing::CyrusPeer cyrus;
  ASSERT_TRUE(cyrus.started());
  SetupServices services;
  services.http_test = net::http::TestTransport{cyrus.ca_file(), {}};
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
                     {{folder_nid(1), test_mail(message_nid(1), {"Eins", "a", true, true, "<j1@example.org>", 1709593200, ""})},
                      {folder_nid(2), test_mail(message_nid(2), {"Zwei", "b", false, false, "<j2@example.org>", 1709600000, ""})}});
  auto info = pst::open_pst_archive(*fx.state().pst, *fx.state().db, path);
  ASSERT_TRUE(info.ok()) << info.error().text();
  CommandAnswer r = fx.call("main", "pst_migrate_folder_tree", {{"archiveId", info->id}, {"targetAccountId", account}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["emails"], 2);
  EXPECT_EQ(r.value["errors"], 0) << r.value["lastError"];

  // What the server holds, by subject: mailbox name, keywords, receivedAt, Message-ID.
  net::AccountRef ref{"probe", "jmap", "alice@example.test", cyrus.https_base(), cyrus.user()};
  auto answer = net::jmap::jmap_call(
      *fx.state().sessions, ref, cyrus.password(), net::jmap::mail_capabilities(),
      json::array({json::array({"Mailbox/get", {{"accountId", cyrus.user()}}, "m"}),
                   json::array({"Email/query", {{"accountId", cyrus.user()}}, "q"}),
                   json::array({"Email/get",
                                {{"accountId", cyrus.user()},
                                 {"#ids", {{"resultOf", "q"}, {"name", "Email/query"}, {"path", "/ids"}}},
                                 {"properties", {"subject", "mailboxIds", "keywords", "receivedAt", "messageId"}}},
                                "g"})}));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  std::map<std::string, std::string> mailbox_names;
  const auto mailboxes = net::jmap::find_method_response(answer->method_responses, "m");
  const auto emails = net::jmap::find_method_response(answer->method_responses, "g");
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

// A run killed while a message was being imported resumes with that message "maybe
// sent": the transfer finds the copy by its Message-ID and imports nothing. The items
// have no date, so their EML carries the time of conversion and a second import is a
// second copy even for a server that keeps one copy of identical bytes. A Message-ID that
// only begins like one on the server is no hit.
TEST(PstMigrationJmapPeer, MaybeSentImportIsFoundByItsMessageId) {
  testing::CyrusPeer cyrus;
  ASSERT_TRUE(cyrus.started());
  SetupServices services;
  services.http_test = net::http::TestTransport{cyrus.ca_file(), {}};
  services.jmap_push = false;
  testing::AppFixture fx(false, services);
  CommandAnswer added = fx.call("main", "add_account",
                                {{"input", {{"kind", "jmap"}, {"displayName", "Alice"},
                                            {"email", "alice@example.test"}, {"username", cyrus.user()},
                                            {"password", cyrus.password()}, {"serverUrl", cyrus.https_base()}}}});
  ASSERT_TRUE(added.ok) << added.error;
  const std::string account_id = added.value["id"];
  ASSERT_TRUE(fx.call("main", "sync_account", {{"accountId", account_id}}).ok);
  auto account = accounts::load_account(*fx.state().db, account_id);
  ASSERT_TRUE(account.ok() && *account);
  auto inbox = mail::find_special_folder(*fx.state().db, account_id, "inbox");
  ASSERT_TRUE(inbox.ok() && *inbox);

  const auto path = fx.data_dir() / "m.pst";
  auto undated = [](std::uint32_t nid, const TestMail& m) {
    TestMessage out = test_mail(nid, m);
    std::erase_if(out.props, [](const TestProp& p) { return p.id == 0x0E06; });
    return out;
  };
  write_tree_archive(path, {{folder_nid(1), kIpmSubtree, "Posteingang"}},
                     {{folder_nid(1), undated(message_nid(1), {"Eins", "a", false, false, "<p1@example.org>", 1709593200, ""})},
                      {folder_nid(1), undated(message_nid(2), {"Zwei", "b", false, false, "<p10@example.org>", 1709593200, ""})}});
  auto archive = pst::open_pst_archive_file(path);
  ASSERT_TRUE(archive.ok()) << archive.error().text();
  const pst::PstTransferServices transfer{fx.state().db, fx.state().vault, fx.state().sessions,
                                          fx.state().imap_pool, {}, &fx.state().sessions->clock()};
  const SecretString secret(cyrus.password());
  auto send = [&](std::uint32_t nid) {
    pst::PstTransferRequest request;
    request.nid = nid;
    request.folder_item_kind = "mail";
    request.target = {(*inbox)->id, (*inbox)->remote_id};
    request.maybe_sent = true;
    return pst::transfer_pst_item(transfer, *archive, {&**account, &secret, false}, request);
  };
  struct Case {
    const char* name;
    std::uint32_t nid;
    bool want_same_as_first;
  };
  const std::vector<Case> cases = {
      {"not on the server yet: imported", message_nid(1), false},
      {"on the server: found, not imported again", message_nid(1), true},
      {"a Message-ID that extends one on the server: imported", message_nid(2), false},
  };
  std::string first_id;
  // The wall-clock second of the conversion is in the EML's Date: an item converted again
  // gives other bytes only in a later second. This waits for the clock to show one, not
  // for a fixed time.
  std::map<std::uint32_t, std::chrono::sys_seconds> converted_by;
  auto wait_for_a_later_second = [](std::chrono::sys_seconds after) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) <= after &&
           std::chrono::steady_clock::now() < guard) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (converted_by.count(c.nid)) wait_for_a_later_second(converted_by[c.nid]);
    auto sent = send(c.nid);
    converted_by[c.nid] = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    EXPECT_TRUE(sent->sent_to_server);
    const std::string id = sent->message.remote_uid;
    EXPECT_FALSE(id.starts_with("local-pst-")) << id;
    if (first_id.empty()) {
      first_id = id;
    } else {
      EXPECT_EQ(id == first_id, c.want_same_as_first) << id;
    }
  }

  net::AccountRef ref{"probe", "jmap", "alice@example.test", cyrus.https_base(), cyrus.user()};
  auto answer = net::jmap::jmap_call(
      *fx.state().sessions, ref, cyrus.password(), net::jmap::mail_capabilities(),
      json::array({json::array({"Email/query", {{"accountId", cyrus.user()}}, "q"}),
                   json::array({"Email/get",
                                {{"accountId", cyrus.user()},
                                 {"#ids", {{"resultOf", "q"}, {"name", "Email/query"}, {"path", "/ids"}}},
                                 {"properties", {"messageId"}}},
                                "g"})}));
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  const auto emails = net::jmap::find_method_response(answer->method_responses, "g");
  ASSERT_TRUE(emails);
  std::map<std::string, int> copies;
  for (const json& e : emails->second["list"]) ++copies[e["messageId"][0].get<std::string>()];
  EXPECT_EQ(copies, (std::map<std::string, int>{{"p1@example.org", 1}, {"p10@example.org", 1}}));
}

// The Message-IDs the server holds, each with its number of copies.
std::map<std::string, int> server_message_ids(testing::AppFixture& fx, const testing::CyrusPeer& cyrus) {
  net::AccountRef ref{"probe", "jmap", "alice@example.test", cyrus.https_base(), cyrus.user()};
  auto answer = net::jmap::jmap_call(
      *fx.state().sessions, ref, cyrus.password(), net::jmap::mail_capabilities(),
      json::array({json::array({"Email/query", {{"accountId", cyrus.user()}, {"limit", 500}}, "q"}),
                   json::array({"Email/get",
                                {{"accountId", cyrus.user()},
                                 {"#ids", {{"resultOf", "q"}, {"name", "Email/query"}, {"path", "/ids"}}},
                                 {"properties", {"messageId"}}},
                                "g"})}));
  std::map<std::string, int> copies;
  EXPECT_TRUE(answer.ok()) << answer.error().text();
  if (!answer.ok()) return copies;
  const auto emails = net::jmap::find_method_response(answer->method_responses, "g");
  EXPECT_TRUE(emails);
  if (!emails) return copies;
  for (const json& e : emails->second["list"]) {
    if (e["messageId"].is_array() && !e["messageId"].empty()) ++copies[e["messageId"][0].get<std::string>()];
  }
  return copies;
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Copies into a JMAP account go several e-mails per Email/import call, as many as the
// server's maxObjectsInSet allows (5 here), counted by a relay in front of Cyrus. One
// e-mail the server refuses (the relay gives the seventh a blob id the server does not
// know) fails alone; the others of its call land. A link dropped at the import calls leaves nothing
// counted as copied, and the next run copies each message exactly once.
TEST(PstMigrationJmapPeer, ImportsGoInBatchesAndEachItemKeepsItsOwnResult) {
  testing::CyrusPeer cyrus("alice", "secret", {"jmap_max_objects_in_set: 5"});
  ASSERT_TRUE(cyrus.started());
  corvane::testing::TempDir relay_state;
  corvane::testing::ChildProcess relay({"/usr/bin/python3",
                                        std::string(CORVANE_TEST_PEERS_DIR) + "/jmap_counting_relay.py",
                                        relay_state.path().string(), std::to_string(cyrus.https_port()),
                                        cyrus.cert_file(), cyrus.key_file(), cyrus.ca_file()});
  const std::string relay_port = relay.read_line();
  SetupServices services;
  services.http_test = net::http::TestTransport{
      cyrus.ca_file(), {}, {"localhost:" + std::to_string(cyrus.https_port()) + ":127.0.0.1:" + relay_port}};
  services.jmap_push = false;
  testing::AppFixture fx(false, services);
  CommandAnswer added = fx.call("main", "add_account",
                                {{"input", {{"kind", "jmap"}, {"displayName", "Alice"},
                                            {"email", "alice@example.test"}, {"username", cyrus.user()},
                                            {"password", cyrus.password()}, {"serverUrl", cyrus.https_base()}}}});
  ASSERT_TRUE(added.ok) << added.error;
  const std::string account = added.value["id"];
  ASSERT_TRUE(fx.call("main", "sync_account", {{"accountId", account}}).ok);
  auto local_rows = [&](const std::string& prefix) {
    std::string out;
    (void)fx.state().db->with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement st,
                          c.prepare("SELECT count(*) FROM messages WHERE subject LIKE ?1 "
                                    "AND remote_uid NOT LIKE 'local-pst-%'"));
      st.bind_text(1, prefix + "%");
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (row) out = std::string(st.column_text(0));
      return ok_status();
    });
    return out;
  };
  auto archive_of = [&](const std::string& file, const std::string& folder, const std::string& tag, int count) {
    std::vector<std::pair<std::uint32_t, TestMessage>> items;
    for (int i = 1; i <= count; ++i) {
      items.push_back({folder_nid(1), test_mail(message_nid(static_cast<std::uint32_t>(i)),
                                                {tag + std::to_string(i), "Text", i % 2 == 0, false,
                                                 "<" + tag + std::to_string(i) + "@example.org>",
                                                 1709593200 + i, ""})});
    }
    const auto path = fx.data_dir() / file;
    write_tree_archive(path, {{folder_nid(1), kIpmSubtree, folder}}, items);
    auto info = pst::open_pst_archive(*fx.state().pst, *fx.state().db, path);
    EXPECT_TRUE(info.ok()) << info.error().text();
    return info.ok() ? info->id : std::string();
  };
  const auto imports = relay_state.path() / "imports";
  const auto mode = relay_state.path() / "mode";

  // Twelve messages: calls of 5, 5 and 2; the seventh refused on its own.
  const std::string first = archive_of("b.pst", "Projekte", "B", 12);
  std::ofstream(mode) << "spoil 7";
  CommandAnswer r = fx.call("main", "pst_migrate_folder_tree", {{"archiveId", first}, {"targetAccountId", account}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(lines_of(imports), (std::vector<std::string>{"5", "5", "2"}));
  EXPECT_EQ(r.value["emails"], 11);
  EXPECT_EQ(r.value["errors"], 1);
  const std::string last_error = r.value["lastError"].is_string() ? r.value["lastError"].get<std::string>() : "";
  EXPECT_TRUE(last_error.starts_with("JMAP Email/import fehlgeschlagen: ")) << last_error;
  EXPECT_NE(last_error.find("blobId"), std::string::npos) << last_error;
  // The uploads run side by side, so which message was the seventh of the calls is the
  // uploads' order: the server holds every other one once.
  std::map<std::string, int> want = server_message_ids(fx, cyrus);
  EXPECT_EQ(want.size(), 11u);
  for (const auto& [id, copies] : want) {
    EXPECT_TRUE(id.starts_with("B") && id.ends_with("@example.org")) << id;
    EXPECT_EQ(copies, 1) << id;
  }
  EXPECT_EQ(local_rows("B"), "11");

  // Six more with the link dropped at every import call: nothing counted as copied,
  // nothing on the server, no local row.
  std::filesystem::remove(imports);
  std::ofstream(mode, std::ios::trunc) << "drop-imports";
  const std::string second = archive_of("c.pst", "Ablage", "C", 6);
  r = fx.call("main", "pst_migrate_folder_tree", {{"archiveId", second}, {"targetAccountId", account}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["emails"], 0);
  EXPECT_EQ(r.value["errors"], 6);
  const std::vector<std::string> dropped = lines_of(imports);
  EXPECT_FALSE(dropped.empty());
  for (const std::string& line : dropped) EXPECT_TRUE(line.starts_with("dropped ")) << line;
  EXPECT_EQ(local_rows("C"), "0");

  // The link back: the next run looks for them first, then copies each once.
  std::filesystem::remove(mode);
  r = fx.call("main", "pst_migrate_folder_tree", {{"archiveId", second}, {"targetAccountId", account}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["emails"], 6);
  EXPECT_EQ(r.value["errors"], 0) << r.value["lastError"];
  for (int i = 1; i <= 6; ++i) want["C" + std::to_string(i) + "@example.org"] = 1;
  EXPECT_EQ(server_message_ids(fx, cyrus), want);
  EXPECT_EQ(local_rows("C"), "6");
}

}  // namespace
}  // namespace corvane::app
