// The JMAP mail synchronisation against a real Cyrus server: the first (full) run, then
// delta runs that see e-mails imported, destroyed and re-flagged on the server, labels set
// here surviving a server keyword change, and a mailbox removed on the server.
#include "sync/jmap_mail_sync.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "mail/folder_changes.h"
#include "mail/message_changes.h"
#include "mail/message_moves.h"
#include "mail/write_back.h"
#include "support/cyrus_peer.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_email_set.h"
#include "net/jmap/jmap_session.h"
#include "net/jmap/jmap_submit.h"
#include "send/outbox_fixture.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

// Two views of one mailbox: account_ is what the synchronisation under test uses, while server_
// lets a test act on Cyrus directly, as another mail client would. Tests change one side and then
// look at the other.
class JmapMailSyncCyrusTest : public ::testing::Test {
 protected:
  JmapMailSyncCyrusTest() : fx_(cyrus_.ca_file()) {
    account_.id = "acc";
    account_.kind = accounts::AccountKind::kJmap;
    account_.email = "alice@example.test";
    account_.username = "alice";
    account_.server_url = cyrus_.https_base();
    account_.color = "#000";
    fx_.add_account(account_, "secret", false);
    server_ = {"server-side", "jmap", "alice@example.test", cyrus_.https_base(), "alice"};
  }

  // One request as the server's other client; returns the responses.
  json server_call(json calls) {
    // A failed call is reported with EXPECT because a fatal gtest assertion cannot be used in a
    // function that returns a value. The empty array lets the caller go on, and its own check then
    // fails as well.
    auto r = net::jmap::jmap_call(fx_.sessions(), server_, "secret", net::jmap::mail_capabilities(), calls);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? r->method_responses : json::array();
  }
  // Sends one method call and returns the arguments of its answer. The third element of a JMAP
  // call is its call id, which the server repeats in the response, so the answer is found by that
  // id and not by position.
  json server_args(json call) {
    const std::string id = call[2];
    json responses = server_call(json::array({call}));
    auto found = net::jmap::find_method_response(responses, id);
    EXPECT_TRUE(found.has_value()) << responses.dump();
    return found ? found->second : json::object();
  }
  // Throws when no mailbox has the role, because at(0) checks its range; the test then fails here
  // and not later with an empty mailbox id.
  std::string mailbox_with_role(const std::string& role) {
    json args = server_args(json::array({"Mailbox/query", {{"accountId", "alice"}, {"filter", {{"role", role}}}}, "q"}));
    return args["ids"].at(0);
  }
  // The number sets the receive time in minutes after midnight, so a higher number is a newer
  // e-mail: 85 gives 01:25:00Z. The tests rely on this to know which e-mails fall inside the
  // newest 80.
  json new_email(const std::string& mailbox, int i) {
    char when[32];
    std::snprintf(when, sizeof when, "2026-01-01T%02d:%02d:00Z", i / 60, i % 60);
    return {{"mailboxIds", {{mailbox, true}}},
            {"from", json::array({{{"name", "Sender"}, {"email", "sender@example.test"}}})},
            {"to", json::array({{{"email", "alice@example.test"}}})},
            {"subject", "Mail " + std::to_string(i)},
            {"receivedAt", when},
            {"textBody", json::array({{{"partId", "1"}, {"type", "text/plain"}}})},
            {"bodyValues", {{"1", {{"value", "Text " + std::to_string(i)}}}}}};
  }
  // The server id of the e-mail with exactly this subject.
  std::string server_id_of(const std::string& subject) {
    // Both calls travel in one request. Email/get takes its ids from the result of call "q"
    // through the "#ids" reference, and the server returns the id along with the requested
    // subject.
    json responses = server_call(json::array(
        {json::array({"Email/query", {{"accountId", "alice"}}, "q"}),
         json::array({"Email/get",
                      {{"accountId", "alice"},
                       {"#ids", {{"resultOf", "q"}, {"name", "Email/query"}, {"path", "/ids"}}},
                       {"properties", json::array({"subject"})}},
                      "g"})}));
    auto found = net::jmap::find_method_response(responses, "g");
    if (!found) return "";
    for (const json& e : found->second["list"]) {
      if (e["subject"] == subject) return e["id"];
    }
    // An empty string means that no e-mail matched. Callers do not test for it directly; the
    // counts or contents they check afterwards would be wrong.
    return "";
  }

  // Runs one synchronisation with the same database and session pool as the earlier ones, so a
  // second call continues from the state the first one stored. The result is compared with the
  // number of e-mails fetched.
  Result<std::uint64_t> sync(JmapSyncStats* stats = nullptr) {
    return sync_jmap_mail(fx_.sessions(), fx_.db(), fx_.vault(), account_, "secret", stats);
  }

  mail::MailServices services() {
    mail::MailServices s;
    // Non-owning handles: the fixture owns all of them.
    s.db = std::shared_ptr<storage::DbState>(std::shared_ptr<storage::DbState>(), &fx_.db());
    // A shared_ptr built from an empty owner and a raw pointer has no reference count and deletes
    // nothing. The returned services must therefore not be used after the fixture is gone.
    s.vault = std::shared_ptr<storage::CredentialVault>(std::shared_ptr<storage::CredentialVault>(), &fx_.vault());
    s.sessions = std::shared_ptr<net::http::HttpSessionPool>(std::shared_ptr<net::http::HttpSessionPool>(),
                                                              &fx_.sessions());
    s.desktop = &fx_.desktop();
    // Runs the task at once on the calling thread instead of in the background. Work that a
    // command hands to spawn is thus finished when the command returns, and a test can ask the
    // server straight away.
    s.spawn = [](std::string, mail::MailServices::Task task) { task({}); };
    return s;
  }

  ::corvane::testing::CyrusPeer cyrus_;
  // Must stay declared after cyrus_. Members are initialised in declaration order, and the
  // constructor passes cyrus_.ca_file() to this one; on destruction the fixture also goes before
  // the server.
  send::testing::OutboxFixture fx_;
  accounts::Account account_;
  net::AccountRef server_;
};

TEST_F(JmapMailSyncCyrusTest, FullRunThenDeltaRunsFollowTheServer) {
  ASSERT_TRUE(cyrus_.started());
  const std::string inbox = mailbox_with_role("inbox");
  json created = server_args(json::array(
      {"Mailbox/set", {{"accountId", "alice"}, {"create", {{"p", {{"name", "Projekte"}}}}}}, "mb"}));
  // "p" is the creation id chosen by the client in the request; the server answers under the same
  // key with the real mailbox id.
  const std::string projects = created["created"]["p"]["id"];
  json batch = json::object();
  // Five more than the 80 e-mails a first run fetches, so the limit becomes visible.
  for (int i = 1; i <= 85; ++i) batch["n" + std::to_string(i)] = new_email(inbox, i);
  json made = server_args(json::array({"Email/set", {{"accountId", "alice"}, {"create", batch}}, "c"}));
  ASSERT_EQ(made["created"].size(), 85u) << made.dump();
  // A folder of our own that the server never lists.
  ASSERT_TRUE(mail::upsert_folder(fx_.db(), "acc", "Imported", "Importiert", "custom", 50, std::nullopt).ok());

  // First run: the mailboxes and the 80 most recently received e-mails.
  JmapSyncStats stats;
  auto first = sync(&stats);
  ASSERT_TRUE(first.ok()) << first.error().text();
  // No state is stored yet, so there is nothing to ask changes from and the run has to load
  // everything anew.
  EXPECT_TRUE(stats.full_path);
  EXPECT_EQ(*first, 80u);
  // Mailboxes with a role get a German name and a fixed place in the order, whatever the server
  // calls them. Projekte has no role and keeps the server's name.
  EXPECT_EQ(fx_.column("SELECT name || '/' || special_use FROM folders WHERE account_id = 'acc' ORDER BY sort_order, name"),
            (std::vector<std::string>{"Posteingang/inbox", "Entwürfe/drafts", "Gesendet/sent", "Papierkorb/trash",
                                      "Importiert/custom", "Projekte/custom"}));
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages"), "80");
  // Of the e-mails 1 to 85 the newest 80 are 6 to 85, and number 6 was received at minute 6. An
  // oldest time of 00:01 would mean that the wrong end of the list was fetched.
  EXPECT_EQ(fx_.one("SELECT MIN(received_at_utc) FROM messages"), "2026-01-01T00:06:00Z");
  EXPECT_EQ(fx_.one("SELECT b.text_body || '|' || m.from_name || '|' || m.from_addr FROM messages m JOIN "
                    "message_bodies b ON b.message_id = m.id WHERE m.subject = 'Mail 85'"),
            "Text 85|Sender|sender@example.test");
  // E-mails and mailboxes have separate states. Both must be stored here, since the delta runs
  // below start from them.
  EXPECT_NE(fx_.one("SELECT value FROM kv_settings WHERE key = 'jmap_state:email:acc'"), "<none>");
  EXPECT_NE(fx_.one("SELECT value FROM kv_settings WHERE key = 'jmap_state:mailbox:acc'"), "<none>");

  // A message imported on the server arrives with the next delta run.
  auto session = net::jmap::get_jmap_session(fx_.sessions(), server_, "secret");
  ASSERT_TRUE(session.ok()) << session.error().text();
  const std::string raw =
      "From: Importer <imp@example.test>\r\nTo: alice@example.test\r\nSubject: Imported one\r\n"
      "Date: Thu, 01 Jan 2026 03:00:00 +0000\r\nMessage-ID: <imp-1@example.test>\r\n\r\nimported\r\n";
  // Email/import takes a blob id and not the message text, so the raw message has to be uploaded
  // first.
  auto blob = net::jmap::upload_jmap_blob(fx_.sessions(), server_, "secret", *session, raw);
  ASSERT_TRUE(blob.ok()) << blob.error().text();
  json import_entry = {{"blobId", *blob}, {"mailboxIds", {{inbox, true}}}, {"receivedAt", "2026-01-01T03:00:00Z"}};
  json import_args = {{"accountId", "alice"}, {"emails", {{"i1", import_entry}}}};
  json imported = server_args(json::array({"Email/import", import_args, "imp"}));
  ASSERT_TRUE(imported["created"].contains("i1")) << imported.dump();
  // Cleared so that the checks below see the numbers of the second run alone.
  stats = {};
  auto second = sync(&stats);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_FALSE(stats.full_path);
  // The mailbox list, the changes and the new e-mail's content all fit in a single request,
  // because the calls refer to each other's results.
  EXPECT_EQ(stats.requests, 1u);
  EXPECT_EQ(*second, 1u);
  // The Message-ID is stored without its angle brackets, and the CRLF that ends the body has
  // become a plain newline.
  EXPECT_EQ(fx_.one("SELECT m.message_id_header || '|' || b.text_body FROM messages m JOIN message_bodies b "
                    "ON b.message_id = m.id WHERE m.subject = 'Imported one'"),
            "imp-1@example.test|imported\n");

  // Destroyed on the server: gone here after the next run.
  json destroyed = server_args(json::array(
      {"Email/set", {{"accountId", "alice"}, {"destroy", json::array({server_id_of("Mail 85")})}}, "d"}));
  ASSERT_EQ(destroyed["destroyed"].size(), 1u) << destroyed.dump();
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages WHERE subject = 'Mail 85'"), "0");

  // A label set here is sent as a keyword; a later flag change on the server keeps it.
  const std::string local_id = fx_.one("SELECT id FROM messages WHERE subject = 'Mail 84'");
  // The command writes the label locally and sends it to the server before it returns, so the
  // keywords can be read back directly afterwards.
  auto labelled = mail::set_message_labels_command(services(), local_id, {"Work"});
  ASSERT_TRUE(labelled.ok()) << labelled.error().text();
  const std::string remote = server_id_of("Mail 84");
  json keywords = server_args(json::array(
      {"Email/get", {{"accountId", "alice"}, {"ids", json::array({remote})}, {"properties", json::array({"keywords"})}}, "g"}));
  // Cyrus keeps keywords in lower case.
  EXPECT_EQ(keywords["list"][0]["keywords"], json({{"$label_work", true}}));
  // The path "keywords/$flagged" patches this one keyword and leaves the label keyword in place.
  // Setting the whole "keywords" object here would remove the label on the server.
  json flagged = server_args(json::array(
      {"Email/set", {{"accountId", "alice"}, {"update", {{remote, {{"keywords/$flagged", true}}}}}}, "u"}));
  ASSERT_TRUE(flagged["updated"].contains(remote)) << flagged.dump();
  ASSERT_TRUE(sync().ok());
  // The server only knows "$label_work" in lower case, yet the label keeps the spelling "Work".
  // The delta run must match the keyword to the existing label and not create a second one.
  EXPECT_EQ(fx_.one("SELECT is_flagged || '|' || labels_json FROM messages WHERE id = '" + local_id + "'"),
            "1|[\"Work\"]");
  // Labels are kept twice, as JSON in the message row and as rows of message_labels, and both have
  // to agree after a flag change.
  EXPECT_EQ(fx_.column("SELECT label FROM message_labels WHERE message_id = '" + local_id + "'"),
            std::vector<std::string>{"Work"});

  // A mailbox removed on the server goes here too; our own folder stays.
  json gone = server_args(json::array(
      {"Mailbox/set", {{"accountId", "alice"}, {"destroy", json::array({projects})}}, "md"}));
  // The mailbox holds no e-mails at this point, so the server accepts its removal without further
  // arguments.
  ASSERT_EQ(gone["destroyed"].size(), 1u) << gone.dump();
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM folders WHERE name = 'Projekte'"), "0");
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM folders WHERE remote_id = 'Imported'"), "1");
}

// After an expiry on the server (cyr_expire) the stored state can no longer be answered;
// the run walks the whole server list: rows of e-mails destroyed meanwhile go, flags and
// folders changed on the server arrive, rows made here stay, and the next run is a
// delta run again.
TEST_F(JmapMailSyncCyrusTest, ExpiredStateIsHealedByWalkingTheServerList) {
  ASSERT_TRUE(cyrus_.started());
  const std::string inbox = mailbox_with_role("inbox");
  json created = server_args(json::array(
      {"Mailbox/set", {{"accountId", "alice"}, {"create", {{"p", {{"name", "Projekte"}}}}}}, "mb"}));
  const std::string projects = created["created"]["p"]["id"];
  json batch = json::object();
  // Of 90 e-mails the first run keeps 11 to 90. The ones destroyed below, 11 to 15, are therefore
  // the five oldest local rows.
  for (int i = 1; i <= 90; ++i) batch["n" + std::to_string(i)] = new_email(inbox, i);
  ASSERT_EQ(server_args(json::array({"Email/set", {{"accountId", "alice"}, {"create", batch}}, "c"}))["created"].size(), 90u);
  JmapSyncStats stats;
  ASSERT_TRUE(sync(&stats).ok());
  EXPECT_EQ(stats.requests, 1u);  // no walk without a lost state
  ASSERT_EQ(fx_.one("SELECT COUNT(*) FROM messages"), "80");
  // A row made here (as an import would) that the server never had.
  ASSERT_NE(fx_.one("UPDATE messages SET remote_uid = 'local-imp-kept' WHERE subject = 'Mail 90' RETURNING id"), "<none>");

  json destroy = json::array();
  for (int i = 11; i <= 15; ++i) destroy.push_back(server_id_of("Mail " + std::to_string(i)));
  json update = json::object();
  // Replaces the whole keyword set, so these three become read and flagged in one step.
  for (int i = 20; i <= 22; ++i) update[server_id_of("Mail " + std::to_string(i))] = {{"keywords", {{"$flagged", true}, {"$seen", true}}}};
  // Giving the full mailboxIds object moves the e-mail: it leaves the inbox and lies in Projekte
  // alone.
  update[server_id_of("Mail 30")] = {{"mailboxIds", {{projects, true}}}};
  json changed = server_args(json::array(
      {"Email/set", {{"accountId", "alice"}, {"destroy", destroy}, {"update", update}}, "s"}));
  ASSERT_EQ(changed["destroyed"].size(), 5u) << changed.dump();
  // Three e-mails with new keywords and one that was moved.
  ASSERT_EQ(changed["updated"].size(), 4u) << changed.dump();
  // Must come after the changes. Cyrus needs its records of expunged e-mails to answer for the
  // stored state, and once they are gone the next run cannot take the delta path.
  ASSERT_TRUE(cyrus_.expire_expunged());

  stats = {};
  auto healed = sync(&stats);
  ASSERT_TRUE(healed.ok()) << healed.error().text();
  EXPECT_TRUE(stats.full_path);
  // Counts 11 to 15 only. The row renamed to local-imp-kept is not listed by the server either,
  // but it must be neither removed nor counted.
  EXPECT_EQ(stats.reconciled_removed, 5u);
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages WHERE subject IN ('Mail 11','Mail 12','Mail 13','Mail 14','Mail 15')"), "0");
  // Mail 19 was not touched on the server and shows that the walk does not spread flags to
  // neighbouring rows.
  EXPECT_EQ(fx_.column("SELECT subject || '|' || is_read || '|' || is_flagged FROM messages WHERE subject IN "
                       "('Mail 19','Mail 20','Mail 21','Mail 22') ORDER BY subject"),
            (std::vector<std::string>{"Mail 19|0|0", "Mail 20|1|1", "Mail 21|1|1", "Mail 22|1|1"}));
  EXPECT_EQ(fx_.one("SELECT f.name FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.subject = 'Mail 30'"),
            "Projekte");
  EXPECT_EQ(fx_.one("SELECT subject FROM messages WHERE remote_uid = 'local-imp-kept'"), "Mail 90");
  // Every mirrored row is one the server still lists: the 80 newest of its 85.
  json all = server_args(json::array({"Email/query", {{"accountId", "alice"}}, "q"}));
  std::vector<std::string> server_ids = all["ids"].get<std::vector<std::string>>();
  // std::includes needs both ranges sorted alike, hence the sort here and the ORDER BY in the
  // query below.
  std::sort(server_ids.begin(), server_ids.end());
  std::vector<std::string> local_ids =
      fx_.column("SELECT remote_uid FROM messages WHERE remote_uid NOT LIKE 'local-%' ORDER BY remote_uid");
  EXPECT_EQ(server_ids.size(), 85u);
  // The server still has 1 to 10 and 16 to 90, of which the newest 80 are 6 to 10 and 16 to 90.
  // Mail 90 is fetched again under its server id, because its first row now carries a local one;
  // that row is left out of this count.
  EXPECT_EQ(local_ids.size(), 80u);
  EXPECT_TRUE(std::includes(server_ids.begin(), server_ids.end(), local_ids.begin(), local_ids.end()));

  stats = {};
  ASSERT_TRUE(sync(&stats).ok());
  // The healed run must have stored a state the server can answer, or every later run would walk
  // the list again.
  EXPECT_FALSE(stats.full_path);
  EXPECT_EQ(stats.requests, 1u);
}

// The mail commands' write-back as the server then shows it: keywords, mailboxIds, a
// destroyed e-mail, a whole folder read or emptied, and folders made, renamed and removed.
TEST_F(JmapMailSyncCyrusTest, MailCommandsReachTheServer) {
  ASSERT_TRUE(cyrus_.started());
  const std::string inbox = mailbox_with_role("inbox");
  json created = server_args(json::array(
      {"Mailbox/set", {{"accountId", "alice"}, {"create", {{"p", {{"name", "Projekte"}}}}}}, "mb"}));
  const std::string projects = created["created"]["p"]["id"];
  json batch = json::object();
  for (int i = 1; i <= 6; ++i) batch["n" + std::to_string(i)] = new_email(inbox, i);
  ASSERT_EQ(server_args(json::array({"Email/set", {{"accountId", "alice"}, {"create", batch}}, "c"}))["created"].size(), 6u);
  ASSERT_TRUE(sync().ok());
  auto local = [&](const std::string& subject) {
    return fx_.one("SELECT id FROM messages WHERE subject = '" + subject + "'");
  };
  // Reads one e-mail as the server has it now. An e-mail that no longer exists is missing from the
  // list, and the null returned for it is what the deletion checks below compare with.
  auto email = [&](const std::string& server_id) {
    json got = server_args(json::array({"Email/get", {{"accountId", "alice"}, {"ids", json::array({server_id})},
                                                       {"properties", json::array({"keywords", "mailboxIds"})}}, "g"}));
    return got["list"].empty() ? json(nullptr) : got["list"][0];
  };
  const std::string inbox_folder = fx_.one("SELECT id FROM folders WHERE account_id = 'acc' AND special_use = 'inbox'");
  const std::string projects_folder = fx_.one("SELECT id FROM folders WHERE name = 'Projekte'");

  // Server ids are looked up before each command, since a destroyed e-mail could no longer be
  // found by its subject.
  const std::string mail1 = server_id_of("Mail 1");
  ASSERT_TRUE(mail::set_message_flags_command(services(), local("Mail 1"), true, true).ok());
  EXPECT_EQ(email(mail1)["keywords"], json({{"$seen", true}, {"$flagged", true}}));
  // An absent value leaves that flag alone: $seen stays while $flagged is taken away.
  ASSERT_TRUE(mail::set_message_flags_command(services(), local("Mail 1"), std::nullopt, false).ok());
  EXPECT_EQ(email(mail1)["keywords"], json({{"$seen", true}}));

  const std::string mail2 = server_id_of("Mail 2");
  auto moved = mail::move_message_to_folder_command(services(), local("Mail 2"), projects_folder, true);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  // Exactly one mailbox is expected, so the e-mail was moved and not merely added to Projekte.
  EXPECT_EQ(email(mail2)["mailboxIds"], json({{projects, true}}));

  const std::string mail3 = server_id_of("Mail 3");
  ASSERT_TRUE(mail::delete_message_command(services(), local("Mail 3")).ok());
  // Deleting an inbox message destroys it on the server; it does not end up in Trash.
  EXPECT_EQ(email(mail3), nullptr);

  // The inbox now holds Mail 1, 4, 5 and 6. Mail 1 is already read, so the three unread ones are
  // checked.
  auto all_read = mail::mark_folder_all_read_command(services(), inbox_folder);
  ASSERT_TRUE(all_read.ok()) << all_read.error().text();
  for (const char* subject : {"Mail 4", "Mail 5", "Mail 6"}) {
    EXPECT_EQ(email(server_id_of(subject))["keywords"], json({{"$seen", true}})) << subject;
  }
  auto emptied = mail::empty_folder_command(services(), projects_folder);
  ASSERT_TRUE(emptied.ok()) << emptied.error().text();
  // Mail 2 was moved into Projekte above, so emptying that folder has to destroy it on the server
  // too.
  EXPECT_EQ(email(mail2), nullptr);

  auto made = mail::create_folder_command(services(), "acc", "Neu", std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error().text();
  const std::string made_id = (*made)["id"];
  // Sorted here because the expected lists must not depend on the order in which the server
  // returns its mailboxes.
  auto names = [&] {
    std::vector<std::string> out;
    json got = server_args(json::array({"Mailbox/get", {{"accountId", "alice"}, {"properties", json::array({"name"})}}, "m"}));
    for (const json& m : got["list"]) out.push_back(m["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The server keeps its own English names; the German ones exist only in the local folder table.
  EXPECT_EQ(names(), (std::vector<std::string>{"Drafts", "Inbox", "Neu", "Projekte", "Sent", "Trash"}));
  // The local folder id stays valid through renaming, moving and deleting, so each command can go
  // on using made_id.
  ASSERT_TRUE(mail::rename_folder_command(services(), made_id, "Neu 2").ok());
  ASSERT_TRUE(mail::move_folder_parent_command(services(), made_id, projects_folder).ok());
  json moved_box = server_args(json::array({"Mailbox/get", {{"accountId", "alice"}, {"properties", json::array({"name", "parentId"})}}, "m"}));
  bool found = false;
  for (const json& m : moved_box["list"]) {
    if (m["name"] == "Neu 2") {
      found = true;
      // The command was given the local id of Projekte, while the server must receive the matching
      // mailbox id.
      EXPECT_EQ(m["parentId"], projects);
    }
  }
  // Without this check the loop would pass silently if no mailbox had the new name.
  EXPECT_TRUE(found) << moved_box.dump();
  ASSERT_TRUE(mail::delete_folder_command(services(), made_id).ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"Drafts", "Inbox", "Projekte", "Sent", "Trash"}));
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM folders WHERE id = '" + made_id + "'"), "0");
}

}  // namespace
}  // namespace corvane::sync
