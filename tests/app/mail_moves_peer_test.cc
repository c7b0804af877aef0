// Moves and folder-wide changes through the dispatcher against a real dovecot: the UID a
// moved message gets in its new folder (also where a local row has the same UID number),
// the undo of a refused move, and marking read or emptying a folder on the server, which
// leaves alone mail that arrived after the store last looked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/message_moves.h"
#include "mail_server_fixture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::MailServerFixture;

std::string mail(const std::string& id, const std::string& subject) {
  return "Message-ID: <" + id + ">\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

// Each listed line is a UID, a tab and the flags, so "1\t\\Seen" yields "1". A line without a tab
// would come back whole.
std::vector<std::string> uids_of(MailServerFixture& srv, const std::string& mailbox) {
  std::vector<std::string> out;
  for (const std::string& line : srv.server_messages(mailbox)) out.push_back(line.substr(0, line.find('\t')));
  return out;
}

// Every test starts with one message in each of two mailboxes, known to the server and the store
// alike, and both under the same UID number.
class MailMoves : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.create_mailbox("Archive");
    a_ = srv_.append("INBOX", mail("a@example.org", "a"));
    b_ = srv_.append("Archive", mail("b@example.org", "b"));
    // The clash of numbers is a precondition: without it, a row that wrongly kept its old UID
    // after a move could not be mistaken for its neighbour. A failure here skips the test body.
    ASSERT_EQ(a_, b_);  // both mailboxes start at UID 1
    srv_.add_folder("f-inbox", "INBOX", "inbox");
    srv_.add_folder("f-arch", "Archive", "archive");
    // An IMAP UID holds only together with its mailbox's UIDVALIDITY, so the server's current
    // values are stored to match the UIDs of the rows below.
    srv_.put_setting("imap_uidvalidity:f-inbox", srv_.uid_validity("INBOX"));
    srv_.put_setting("imap_uidvalidity:f-arch", srv_.uid_validity("Archive"));
    // The Message-ID is stored as well, because it stays the same when a move gives the message
    // another UID.
    srv_.add_message("m-a", "f-inbox", a_, "<a@example.org>");
    srv_.add_message("m-b", "f-arch", b_, "<b@example.org>");
  }

  MailServerFixture srv_;
  std::string a_, b_;
};

TEST_F(MailMoves, AMoveBesideARowWithTheSameUidGetsTheServersNewUidAndLaterDeletesHitIt) {
  auto moved = srv_.call("move_message_to_folder", {{"messageId", "m-a"}, {"targetFolderId", "f-arch"}});
  ASSERT_TRUE(moved.ok) << moved.error;
  EXPECT_EQ(moved.value, nullptr);
  EXPECT_EQ(uids_of(srv_, "INBOX"), std::vector<std::string>{});
  const std::vector<std::string> archive = uids_of(srv_, "Archive");
  ASSERT_EQ(archive.size(), 2u);
  // The server hands out rising UIDs, so the moved message is the second entry. With b_ at "1" the
  // row must name the higher number; "f-arch 1" would point at m-b's mail.
  EXPECT_EQ(srv_.one("SELECT folder_id || ' ' || remote_uid FROM messages WHERE id = 'm-a'"),
            "f-arch " + archive[1]);
  // The marker of a move in progress must be gone once the move has succeeded.
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'imap_pending_move:%'"), "0");
  auto events = srv_.events().events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "mail:updated"), 1);

  // This proves the stored UID on the server: had m-a kept its old number, the delete would have
  // removed b and left a. Polling allows for the server change landing after the command has
  // answered.
  ASSERT_TRUE(srv_.call("delete_message", {{"messageId", "m-a"}}).ok);
  EXPECT_TRUE(MailServerFixture::eventually(
      [&] { return uids_of(srv_, "Archive") == std::vector<std::string>{b_}; }));
}

TEST_F(MailMoves, ARefusedMoveIsUndoneAndASpecialFolderIsMadeOnlyForTheKnownRoles) {
  auto refused = srv_.call("move_message_special", {{"messageId", "m-a"}, {"specialUse", "junk"}});
  ASSERT_FALSE(refused.ok);
  // rfind with start 0 tests for a prefix; the rest of the text depends on the reason for the
  // failure and is only printed.
  EXPECT_EQ(refused.error.rfind("Server-Verschieben fehlgeschlagen: ", 0), 0u) << refused.error;
  EXPECT_EQ(srv_.one("SELECT folder_id || ' ' || remote_uid FROM messages WHERE id = 'm-a'"),
            "f-inbox " + a_);
  // The folder made for the move goes with it: the server has no such mailbox.
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM folders WHERE remote_id = 'Spam'"), "0");
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'imap_pending_move:%'"), "0");
  EXPECT_TRUE(srv_.events().events().empty());

  // No folder row has the role "sent", and unlike "junk" none is made for it, so the command fails
  // on the missing target and not on a server move.
  auto sent = srv_.call("move_message_special", {{"messageId", "m-a"}, {"specialUse", "sent"}});
  ASSERT_FALSE(sent.ok);
  EXPECT_EQ(sent.error, "Zielordner nicht gefunden");

  // The same message can still be moved after the two failures, which shows that the undo left its
  // row and UID usable. This role already has a folder row.
  auto archived = srv_.call("move_message_special", {{"messageId", "m-a"}, {"specialUse", "archive"}});
  ASSERT_TRUE(archived.ok) << archived.error;
  EXPECT_EQ(srv_.one("SELECT folder_id FROM messages WHERE id = 'm-a'"), "f-arch");
  EXPECT_EQ(uids_of(srv_, "Archive").size(), 2u);
}

// The link drops after UID MOVE went out and the server made the move: the message goes
// back with a move check rather than a plain undo, and the next synchronisation leaves it
// once, where the server has it.
TEST_F(MailMoves, AMoveWhoseAnswerWasLostIsSettledByTheNextSynchronisation) {
  // The directory is how the test steers the proxy, through the file "mode". Declared before the
  // proxy, it is destroyed after it.
  testing::TempDir state;
  testing::ChildProcess proxy({"/usr/bin/python3",
                               std::string(CORVANE_TEST_PEERS_DIR) + "/imap_hold_proxy.py",
                               state.path().string(), std::to_string(srv_.peer().tls_port()),
                               (srv_.peer().dir() / "server.crt").string(),
                               (srv_.peer().dir() / "server.key").string(),
                               srv_.peer().ca_file().string()});
  // Reading the line waits until the proxy has reported its port. The account is then pointed
  // there, so both the move and the later synchronisation pass through the proxy.
  const std::string port = proxy.read_line();
  srv_.app().exec("UPDATE accounts SET imap_port = " + port);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // move starts.
  std::ofstream(state.path() / "mode") << "cut";

  auto moved = srv_.call("move_message_to_folder", {{"messageId", "m-a"}, {"targetFolderId", "f-arch"}});
  ASSERT_FALSE(moved.ok);
  EXPECT_EQ(moved.error.rfind("Server-Verschieben fehlgeschlagen: ", 0), 0u) << moved.error;
  // The server did carry out the move although the command reports failure: INBOX is empty and
  // Archive holds b and the moved message.
  EXPECT_EQ(uids_of(srv_, "INBOX"), std::vector<std::string>{});
  EXPECT_EQ(uids_of(srv_, "Archive").size(), 2u);
  // The row is back under a UID that INBOX no longer has. The check entry below, keyed by the
  // message id, records that its place is still open.
  EXPECT_EQ(srv_.one("SELECT folder_id || ' ' || remote_uid FROM messages WHERE id = 'm-a'"),
            "f-inbox " + a_);
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM kv_settings WHERE key = 'imap_move_check:m-a'"), "1");

  // The cut has to end before the synchronisation, since the account still connects through the
  // proxy.
  std::filesystem::remove(state.path() / "mode");
  auto synced = srv_.call("sync_account", {{"accountId", MailServerFixture::kAccount}});
  ASSERT_TRUE(synced.ok) << synced.error;
  // Joining the folders of every row with this Message-ID catches duplicates as well as a wrong
  // place: a leftover row would give two names, such as "INBOX,Archive".
  EXPECT_EQ(srv_.one("SELECT GROUP_CONCAT(f.remote_id) FROM messages m JOIN folders f ON "
                     "f.id = m.folder_id WHERE m.message_id_header = '<a@example.org>'"),
            "Archive");
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'imap_move_check:%'"), "0");
}

// A snoozed IMAP message leaves the folder's list until it wakes up; the unread mark of its
// wake-up, by the user or by its time, reaches the server.
TEST_F(MailMoves, ASnoozedMessageIsAwayUntilItWakesUpUnreadOnTheServerToo) {
  // Both messages start as read on the server and in the store, so the unread state expected later
  // can only come from waking up.
  srv_.peer().doveadm({"flags", "add", "-u", srv_.peer().user(), "\\Seen", "mailbox", "INBOX",
                       "uid", a_});
  srv_.peer().doveadm({"flags", "add", "-u", srv_.peer().user(), "\\Seen", "mailbox", "Archive",
                       "uid", b_});
  srv_.app().exec("UPDATE messages SET is_read = 1");
  // The lambda returns a value, so it has to use EXPECT; ASSERT works only in functions returning
  // void.
  auto ids_in = [&](const json& args) {
    auto listed = srv_.call("list_messages", args);
    EXPECT_TRUE(listed.ok) << listed.error;
    std::vector<std::string> out;
    for (const auto& m : listed.value) out.push_back(m["id"].get<std::string>());
    return out;
  };
  const json inbox = {{"folderId", "f-inbox"}, {"unifiedInbox", false}};
  const json snoozed = {{"unifiedInbox", false}, {"filter", "snoozed"}};

  ASSERT_TRUE(srv_.call("snooze_message", {{"messageId", "m-a"}, {"untilUtc", "2099-01-01T00:00:00Z"}}).ok);
  EXPECT_EQ(ids_in(inbox), std::vector<std::string>{});
  EXPECT_EQ(ids_in({{"unifiedInbox", true}}), std::vector<std::string>{});
  EXPECT_EQ(ids_in(snoozed), std::vector<std::string>{"m-a"});
  ASSERT_TRUE(srv_.call("unsnooze_message", {{"messageId", "m-a"}}).ok);
  EXPECT_EQ(ids_in(inbox), std::vector<std::string>{"m-a"});
  EXPECT_EQ(srv_.one("SELECT is_read FROM messages WHERE id = 'm-a'"), "0");
  // A UID followed by a bare tab means no flags, so \Seen has been taken off on the server.
  EXPECT_TRUE(MailServerFixture::eventually(
      [&] { return srv_.server_messages("INBOX") == std::vector<std::string>{a_ + "\t"}; }));

  // Woken by its time at the next listing.
  ASSERT_TRUE(srv_.call("snooze_message", {{"messageId", "m-b"}, {"untilUtc", "2000-01-01T00:00:00Z"}}).ok);
  // The time given is already past, so this listing itself wakes m-b and shows it. The is_read
  // check must therefore come after it.
  EXPECT_EQ(ids_in({{"folderId", "f-arch"}, {"unifiedInbox", false}}), std::vector<std::string>{"m-b"});
  EXPECT_EQ(srv_.one("SELECT is_read FROM messages WHERE id = 'm-b'"), "0");
  EXPECT_TRUE(MailServerFixture::eventually(
      [&] { return srv_.server_messages("Archive") == std::vector<std::string>{b_ + "\t"}; }));
}

TEST_F(MailMoves, OfflineAndLocalMovesNeverConnect) {
  // It stands in for the server during the whole test and counts connection attempts, which the
  // check near the end expects to be zero.
  testing::NoServerFor no_server(srv_);
  srv_.set_offline(true);
  // Offline the row cannot keep its UID: f-inbox has a row with the same number.
  ASSERT_TRUE(srv_.call("move_message_to_folder", {{"messageId", "m-b"}, {"targetFolderId", "f-inbox"}}).ok);
  // The placeholder is built from the message id, so it cannot clash with m-a, which holds the
  // same UID number in f-inbox.
  EXPECT_EQ(srv_.one("SELECT folder_id || ' ' || remote_uid FROM messages WHERE id = 'm-b'"),
            "f-inbox local-moving-m-b");
  // The move waits in the queue: the next start leaves the row where the user put it.
  auto recovered = mail::recover_interrupted_moves(*srv_.app().state().db);
  ASSERT_TRUE(recovered.ok());
  EXPECT_EQ(*recovered, 0);
  EXPECT_EQ(srv_.one("SELECT folder_id || ' ' || remote_uid FROM messages WHERE id = 'm-b'"),
            "f-inbox local-moving-m-b");
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM mail_change_queue WHERE kind = 'move'"), "1");
  // The queued move is dropped before offline mode ends; otherwise it would be due for sending and
  // could spoil the connection count.
  srv_.app().exec("DELETE FROM mail_change_queue");
  srv_.set_offline(false);
  // A "local-" UID stands for a message without a server copy. Its move needs no connection even
  // online, and the row keeps its UID.
  srv_.add_message("m-l", "f-inbox", "local-imp-1");
  ASSERT_TRUE(srv_.call("move_message_to_folder", {{"messageId", "m-l"}, {"targetFolderId", "f-arch"}}).ok);
  EXPECT_EQ(srv_.one("SELECT folder_id || ' ' || remote_uid FROM messages WHERE id = 'm-l'"),
            "f-arch local-imp-1");
  EXPECT_EQ(no_server.connections(), 0);
  auto other_account = srv_.call("move_message_to_folder", {{"messageId", "m-l"}, {"targetFolderId", "nope"}});
  EXPECT_EQ(other_account.error, "Zielordner nicht gefunden");
}

TEST_F(MailMoves, MarkAllReadAndEmptyActOnlyOnTheMessagesTheStoreKnew) {
  // Messages the program has not synchronised yet: the user never saw them.
  const std::string unseen = srv_.append("INBOX", mail("c@example.org", "c"));
  const std::string unseen_archived = srv_.append("Archive", mail("d@example.org", "d"));
  auto read = srv_.call("mark_folder_all_read", {{"folderId", "f-inbox"}});
  ASSERT_TRUE(read.ok) << read.error;
  // The result counts the rows known to the store, one, although the server's mailbox holds two
  // messages.
  EXPECT_EQ(read.value, 1);
  EXPECT_EQ(srv_.one("SELECT is_read FROM messages WHERE id = 'm-a'"), "1");
  // The command answers before the server is done; the empty queue is the sign that the change has
  // been dealt with and the mailbox can be compared.
  EXPECT_TRUE(MailServerFixture::eventually([&] {
    return srv_.one("SELECT COUNT(*) FROM mail_change_queue") == "0";
  }));
  EXPECT_EQ(srv_.server_messages("INBOX"), (std::vector<std::string>{a_ + "\t\\Seen", unseen + "\t"}));

  auto emptied = srv_.call("empty_folder", {{"folderId", "f-arch"}});
  ASSERT_TRUE(emptied.ok) << emptied.error;
  EXPECT_EQ(emptied.value, 1);
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM messages WHERE folder_id = 'f-arch'"), "0");
  EXPECT_TRUE(MailServerFixture::eventually([&] {
    return srv_.one("SELECT COUNT(*) FROM mail_change_queue") == "0";
  }));
  EXPECT_EQ(srv_.server_messages("Archive"), std::vector<std::string>{unseen_archived + "\t"});
  // Emptying Archive must leave INBOX alone, including the message the store does not know.
  EXPECT_EQ(uids_of(srv_, "INBOX").size(), 2u);

  auto missing = srv_.call("empty_folder", {{"folderId", "nope"}});
  EXPECT_EQ(missing.error, "Ordner nicht gefunden");
  // The third argument is the calling window. A reader window is refused although the folder
  // exists, so the error differs from the one for a missing folder.
  auto reader = srv_.call("empty_folder", {{"folderId", "f-inbox"}}, "reader-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(reader.error, "Unzulässiger Aufruf aus einem eingeschränkten Fenster.");
}

TEST_F(MailMoves, AFolderWideEntryQueuedWithoutAHighestUidStillActsOnTheWholeMailbox) {
  // Entries as an earlier version queued them, which named no highest UID.
  const std::string later = srv_.append("INBOX", mail("c@example.org", "c"));
  // Each entry lists just the UID the store knew and no upper bound. The message appended above is
  // missing from the list, which makes it the probe for how far the entry reaches.
  srv_.app().exec(
      "INSERT INTO mail_change_queue (account_id, message_id, kind, folder_id, folder_remote_id, "
      "remote_uid, change_json) VALUES ('" + std::string(MailServerFixture::kAccount) +
      "', '', 'folder_read', 'f-inbox', 'INBOX', '', '{\"emailIds\":[\"" + a_ + "\"]}'), ('" +
      std::string(MailServerFixture::kAccount) +
      "', '', 'folder_empty', 'f-arch', 'Archive', '', '{\"emailIds\":[\"" + b_ + "\"]}')");
  // The synchronisation sends the waiting entries before it returns, so the checks below need no
  // polling.
  auto sent = srv_.call("sync_account", {{"accountId", MailServerFixture::kAccount}});
  ASSERT_TRUE(sent.ok) << sent.error;
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM mail_change_queue"), "0");
  // The later message is marked read too, though its UID was not in emailIds: without a highest
  // UID the entry covers the whole mailbox.
  EXPECT_EQ(srv_.server_messages("INBOX"),
            (std::vector<std::string>{a_ + "\t\\Seen", later + "\t\\Seen"}));
  EXPECT_EQ(uids_of(srv_, "Archive"), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvane::app
