// Migrating PST archives into an IMAP account on a private dovecot through the commands:
// the folder tree under the server's delimiter, messages with their flags and
// Message-IDs, the server's UIDs in the local rows, a second run that skips everything,
// a synchronisation that adds nothing, and a stale pooled connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "mail_server_fixture.h"
#include "pst/pst_tree_builder.h"
#include "pst/migration_state.h"
#include "pst/registry.h"
#include "net/imap/pool.h"

namespace corvane::app {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::MailServerFixture;
using json = nlohmann::json;

constexpr const char* kAccount = MailServerFixture::kAccount;

// (flags, Message-ID) of every message of a mailbox, in UID order.
std::vector<std::pair<std::string, std::string>> fetch_back(MailServerFixture& fx,
                                                            const std::string& mailbox) {
  auto session = fx.login();
  std::vector<std::pair<std::string, std::string>> out;
  auto selected = net::imap::imap_select(*session, mailbox);
  EXPECT_TRUE(selected.ok()) << mailbox;
  if (!selected.ok() || selected->exists == 0) return out;
  auto lines = net::imap::imap_command(
      *session, "UID FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])");
  EXPECT_TRUE(lines.ok());
  if (!lines.ok()) return out;
  static const std::regex kFlags(R"(FLAGS \(([^)]*)\))");
  static const std::regex kId(R"(Message-I[Dd]: *(<[^>]*>))", std::regex::icase);
  for (const std::string& line : *lines) {
    std::smatch f, id;
    if (!std::regex_search(line, f, kFlags)) continue;
    std::string flags = f[1];
    // In byte order, without the server's own \Recent.
    std::istringstream words(flags);
    std::vector<std::string> sorted;
    for (std::string w; words >> w;) {
      if (w != "\\Recent") sorted.push_back(w);
    }
    std::sort(sorted.begin(), sorted.end());
    flags.clear();
    for (const std::string& w : sorted) flags += (flags.empty() ? "" : " ") + w;
    out.emplace_back(flags, std::regex_search(line, id, kId) ? std::string(id[1]) : "");
  }
  return out;
}

std::set<std::string> mailboxes(MailServerFixture& fx) {
  std::istringstream in(fx.peer().doveadm({"mailbox", "list", "-u", fx.peer().user()}));
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

class PstMigrationPeer : public ::testing::Test {
 protected:
  std::string open_archive(const std::string& name, const std::vector<TestFolder>& folders,
                           const std::vector<std::pair<std::uint32_t, TestMessage>>& items) {
    const auto path = fx_.app().data_dir() / name;
    write_tree_archive(path, folders, items);
    auto info = pst::open_pst_archive(*fx_.app().state().pst, *fx_.app().state().db, path);
    EXPECT_TRUE(info.ok()) << (info.ok() ? "" : info.error().text());
    return info.ok() ? info->id : "";
  }
  MailServerFixture fx_;
};

TEST_F(PstMigrationPeer, FolderTreeIntoDovecotAndAgain) {
  // The account's folders as a first synchronisation leaves them (INBOX only).
  ASSERT_TRUE(fx_.call("sync_account", {{"accountId", kAccount}}).ok);
  const std::vector<TestFolder> folders = {
      {folder_nid(1), kIpmSubtree, "Posteingang"},
      {folder_nid(2), folder_nid(1), "Projekte"},
      {folder_nid(3), kIpmSubtree, "Archiv 2025"},
      {folder_nid(4), folder_nid(3), "Unter"},
      {folder_nid(5), kIpmSubtree, "Kontakte", "IPF.Contact"},
  };
  const std::vector<std::pair<std::uint32_t, TestMessage>> items = {
      {folder_nid(1), test_mail(message_nid(1), {"Gelesen", "a", true, true, "<eins@example.org>", 1709593200, ""})},
      {folder_nid(1), test_mail(message_nid(2), {"Neu", "b", false, false, "<zwei@example.org>", 1709593200, ""})},
      {folder_nid(1), test_mail(message_nid(3), {"Anhang", "c", true, false, "<drei@example.org>", 1709593200, "PDFDATA"})},
      {folder_nid(2), test_mail(message_nid(4), {"Projekt", "d", false, true, "<vier@example.org>", 1709593200, ""})},
      {folder_nid(3), test_mail(message_nid(5), {"Alt", "e", true, false, "<fuenf@example.org>", 1709593200, ""})},
      {folder_nid(4), test_mail(message_nid(6), {"Ganz alt", "f", false, false, "<sechs@example.org>", 1709593200, ""})},
      {folder_nid(5), test_contact(message_nid(7), "Anna", "anna@example.org")},
  };
  const std::string id = open_archive("tree.pst", folders, items);
  const json args = {{"archiveId", id}, {"targetAccountId", kAccount}};
  CommandAnswer first = fx_.call("pst_migrate_folder_tree", args);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value["phase"], "done");
  EXPECT_EQ(first.value["emails"], 6);
  EXPECT_EQ(first.value["contacts"], 1);
  EXPECT_EQ(first.value["errors"], 0) << first.value["lastError"];

  // The tree under dovecot's "." delimiter; the archive's inbox went into INBOX.
  // (The special-use mailboxes are dovecot's own.)
  EXPECT_EQ(mailboxes(fx_), (std::set<std::string>{"INBOX", "INBOX.Projekte", "Archiv 2025",
                                                   "Archiv 2025.Unter", "Archive", "Drafts",
                                                   "Junk", "Sent", "Trash"}));
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(fetch_back(fx_, "INBOX"), (Msgs{{"\\Flagged \\Seen", "<eins@example.org>"},
                                             {"", "<zwei@example.org>"},
                                             {"\\Seen", "<drei@example.org>"}}));
  EXPECT_EQ(fetch_back(fx_, "INBOX.Projekte"), (Msgs{{"\\Flagged", "<vier@example.org>"}}));
  EXPECT_EQ(fetch_back(fx_, "Archiv 2025"), (Msgs{{"\\Seen", "<fuenf@example.org>"}}));
  EXPECT_EQ(fetch_back(fx_, "Archiv 2025.Unter"), (Msgs{{"", "<sechs@example.org>"}}));
  // The local rows carry the server's UIDs (APPENDUID).
  EXPECT_EQ(fx_.column("SELECT remote_uid FROM messages WHERE remote_uid LIKE 'local-%'"),
            std::vector<std::string>{});
  EXPECT_EQ(fx_.one("SELECT count(*) FROM messages"), "6");
  EXPECT_EQ(fx_.one("SELECT count(*) FROM contacts"), "1");

  // Everything counts as skipped the second time; no folder and no message is added.
  const std::string folder_rows = fx_.one("SELECT count(*) FROM folders");
  CommandAnswer again = fx_.call("pst_migrate_folder_tree", args);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["skipped"], 7);
  EXPECT_EQ(again.value["emails"], 0);
  EXPECT_EQ(fx_.one("SELECT count(*) FROM folders"), folder_rows);
  EXPECT_EQ(fetch_back(fx_, "INBOX").size(), 3u);

  // The next synchronisation knows every copied message.
  ASSERT_TRUE(fx_.call("sync_account", {{"accountId", kAccount}}).ok);
  EXPECT_EQ(fx_.one("SELECT count(*) FROM messages"), "6");
  EXPECT_EQ(fx_.one("SELECT count(*) FROM folders"), folder_rows);

  // An interrupted earlier copy left a mailbox that the store does not know yet: a new
  // copy adopts it instead of creating a local-only folder.
  fx_.create_mailbox("Vorhanden");
  const std::string id2 = open_archive(
      "adopt.pst", {{folder_nid(1), kIpmSubtree, "Vorhanden"}},
      {{folder_nid(1), test_mail(message_nid(1), {"Wieder da", "g", false, false, "<sieben@example.org>", 1709593200, ""})}});
  CommandAnswer adopted = fx_.call("pst_migrate_folder_tree", {{"archiveId", id2}, {"targetAccountId", kAccount}});
  ASSERT_TRUE(adopted.ok) << adopted.error;
  EXPECT_EQ(adopted.value["emails"], 1);
  EXPECT_EQ(fx_.one("SELECT remote_id FROM folders WHERE name = 'Vorhanden'"), "Vorhanden");
  EXPECT_EQ(fetch_back(fx_, "Vorhanden").size(), 1u);
}

TEST_F(PstMigrationPeer, StalePooledSessionIsRetriedOnceWithoutADuplicate) {
  ASSERT_TRUE(fx_.call("sync_account", {{"accountId", kAccount}}).ok);
  const std::string id = open_archive(
      "items.pst", {{folder_nid(1), kIpmSubtree, "Alt"}},
      {{folder_nid(1), test_mail(message_nid(1), {"eins", "a", false, false, "<p1@example.org>", 1709593200, ""})},
       {folder_nid(1), test_mail(message_nid(2), {"zwei", "b", false, false, "<p2@example.org>", 1709593200, ""})}});
  json args = {{"archiveId", id}, {"targetAccountId", kAccount}, {"itemNids", {message_nid(1)}}};
  CommandAnswer first = fx_.call("pst_migrate_items", args);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value["emails"], 1);
  ASSERT_EQ(fx_.app().state().imap_pool->idle_count(), 1u);
  // The server drops the pooled connection while it waits in the pool.
  fx_.peer().doveadm({"kick", fx_.peer().user()});
  // kick returns before the server has closed the connection; a copy started earlier
  // would find the session still open and lose it in the middle of its APPEND, which is
  // rightly not retried.
  ASSERT_TRUE(fx_.peer().wait_for_disconnects(fx_.peer().login_count())) << fx_.peer().log();
  ASSERT_GE(fx_.peer().disconnect_count(), fx_.peer().login_count()) << fx_.peer().log();
  args["itemNids"] = {message_nid(2)};
  CommandAnswer second = fx_.call("pst_migrate_items", args);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.value["emails"], 1);
  EXPECT_EQ(second.value["errors"], 0) << second.value["lastError"];
  EXPECT_EQ(fetch_back(fx_, "INBOX").size(), 2u);
  // Both were hidden (the default of a selection copy).
  EXPECT_EQ(pst::load_archive_migration_state(*fx_.app().state().db, id).hidden.size(), 2u);
}

}  // namespace
}  // namespace corvane::app
