// The queue of mail changes against a real dovecot: changes of messages and of whole
// folders made while the link drops or offline mode is on answer at once, wait in the store
// (also over a restart), reach the server once the link is back or offline mode is switched
// off, in the order they were made, and the synchronisation never takes them back
// meanwhile; a change the server refuses is reported and dropped. Retries wait on the
// application's manual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/change_queue.h"
#include "mail/message_moves.h"
#include "mail_server_fixture.h"
#include "runtime/clock.h"
#include "support/file_watch.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::MailServerFixture;

std::string mail(const std::string& id) {
  return "Message-ID: <" + id + ">\r\nSubject: " + id + "\r\n\r\nbody\r\n";
}

class MailQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.create_mailbox("Archive");
    uid1_ = srv_.append("INBOX", mail("one@example.org"));
    uid2_ = srv_.append("INBOX", mail("two@example.org"));
    srv_.add_folder("f-inbox", "INBOX", "inbox");
    srv_.add_folder("f-arch", "Archive", "archive");
    srv_.put_setting("imap_uidvalidity:f-inbox", srv_.uid_validity("INBOX"));
    srv_.put_setting("imap_uidvalidity:f-arch", srv_.uid_validity("Archive"));
    srv_.add_message("m1", "f-inbox", uid1_, "<one@example.org>");
    srv_.add_message("m2", "f-inbox", uid2_, "<two@example.org>");
    baseline_sleepers_ = clock_.sleepers();
  }

  // The relay in front of dovecot; the account connects through it from now on.
  void relay() {
    proxy_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(CORVANE_TEST_PEERS_DIR) + "/imap_hold_proxy.py",
        state_.path().string(), std::to_string(srv_.peer().tls_port()),
        (srv_.peer().dir() / "server.crt").string(), (srv_.peer().dir() / "server.key").string(),
        srv_.peer().ca_file().string()});
    const std::string port = proxy_->read_line();
    srv_.app().state().imap_pool->clear_imap_pool();
    srv_.app().exec("UPDATE accounts SET imap_port = " + port);
  }
  void drop_at(const std::string& command) { std::ofstream(state_.path() / "mode") << "drop " + command; }
  void link_back() { std::filesystem::remove(state_.path() / "mode"); }

  std::string flags_of(const std::string& mailbox, const std::string& uid) {
    for (const std::string& line : srv_.server_messages(mailbox)) {
      if (line.substr(0, line.find('\t')) == uid) return line.substr(line.find('\t') + 1);
    }
    return "<gone>";
  }
  std::string queued() { return srv_.one("SELECT COUNT(*) FROM mail_change_queue"); }
  // Once the sender waits for its next try, the clock moves past it.
  void next_try(int failures) {
    ASSERT_TRUE(MailServerFixture::eventually([&] { return clock_.sleepers() > baseline_sleepers_; }));
    clock_.advance(mail::change_retry_delay(failures));
  }
  app::CommandAnswer sync() { return srv_.call("sync_account", {{"accountId", MailServerFixture::kAccount}}); }
  // Offline mode as the user switches it, through the settings.
  void save_offline(bool offline) {
    const json settings = {{"language", "de"},          {"theme", "light"},
                           {"accent", "corvane"},       {"blockRemoteImages", true},
                           {"syncIntervalSecs", 20u},   {"minimizeToTray", true},
                           {"desktopNotifications", true}, {"offlineMode", offline}};
    auto saved = srv_.call("save_settings", {{"settings", settings}});
    ASSERT_TRUE(saved.ok) << saved.error;
  }
  // The change's first try fails (the relay drops the link at its UID STORE) and the
  // sender begins its retry pause, on a clock that the test never moves; the link is back
  // after that.
  void first_try_fails(const json& change) {
    relay();
    drop_at("UID STORE");
    ASSERT_TRUE(srv_.call("set_message_flags", change).ok);
    ASSERT_TRUE(testing::wait_until({state_.path()},
                                    [&] { return fs::exists(state_.path() / "dropped"); }));
    ASSERT_TRUE(MailServerFixture::eventually([&] { return clock_.sleepers() > baseline_sleepers_; }));
    link_back();
  }
  std::vector<std::string> refusals() {
    std::vector<std::string> errors;
    for (const auto& p : srv_.events().payloads_of("sync:progress")) {
      if (p["phase"] == "error") errors.push_back(p["message"].get<std::string>());
    }
    return errors;
  }

  runtime::ManualClock clock_;
  MailServerFixture srv_{{}, &clock_};
  testing::TempDir state_;
  std::unique_ptr<testing::ChildProcess> proxy_;
  std::string uid1_, uid2_;
  std::size_t baseline_sleepers_ = 0;
};

TEST_F(MailQueue, ChangesMadeWhileTheLinkDropsWaitAndReachTheServerOnceItIsBack) {
  relay();
  drop_at("UID STORE");
  auto flagged = srv_.call("set_message_flags", {{"messageId", "m1"}, {"isFlagged", true}});
  ASSERT_TRUE(flagged.ok) << flagged.error;
  ASSERT_TRUE(srv_.call("delete_message", {{"messageId", "m2"}}).ok);
  EXPECT_EQ(srv_.one("SELECT is_flagged FROM messages WHERE id = 'm1'"), "1");
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM messages WHERE id = 'm2'"), "0");
  ASSERT_TRUE(MailServerFixture::eventually([&] {
    // The change behind may have brought about a second try at once.
    return srv_.one("SELECT attempts >= 1 FROM mail_change_queue ORDER BY seq LIMIT 1") == "1";
  }));
  EXPECT_EQ(queued(), "2");

  // A synchronisation while the changes wait neither brings the message back nor takes
  // the flag away (the relay lets everything but UID STORE through).
  auto synced = sync();
  ASSERT_TRUE(synced.ok) << synced.error;
  EXPECT_EQ(srv_.one("SELECT is_flagged FROM messages WHERE id = 'm1'"), "1");
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM messages WHERE message_id_header = '<two@example.org>'"), "0");
  EXPECT_EQ(flags_of("INBOX", uid1_), "");
  EXPECT_EQ(flags_of("INBOX", uid2_), "");

  link_back();
  next_try(1);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
  EXPECT_EQ(flags_of("INBOX", uid1_), "\\Flagged");
  EXPECT_EQ(flags_of("INBOX", uid2_), "<gone>");
  ASSERT_TRUE(sync().ok);
  EXPECT_EQ(srv_.one("SELECT is_flagged FROM messages WHERE id = 'm1'"), "1");
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM messages WHERE message_id_header = '<two@example.org>'"), "0");
}

// The unread mark of a wake-up is a flag change like any other: it waits through a
// dropped link, and no synchronisation meanwhile takes it back.
TEST_F(MailQueue, AWakeUpsUnreadMarkWaitsInTheQueueLikeAnyFlagChange) {
  srv_.peer().doveadm({"flags", "add", "-u", srv_.peer().user(), "\\Seen", "mailbox", "INBOX",
                       "uid", uid1_});
  srv_.app().exec("UPDATE messages SET is_read = 1 WHERE id = 'm1'");
  relay();
  drop_at("UID STORE");
  ASSERT_TRUE(srv_.call("snooze_message", {{"messageId", "m1"}, {"untilUtc", "2000-01-01T00:00:00Z"}}).ok);
  // The listing wakes it.
  ASSERT_TRUE(srv_.call("list_messages", {{"folderId", "f-inbox"}, {"unifiedInbox", false}}).ok);
  EXPECT_EQ(srv_.one("SELECT is_read FROM messages WHERE id = 'm1'"), "0");
  ASSERT_TRUE(MailServerFixture::eventually(
      [&] { return srv_.one("SELECT attempts FROM mail_change_queue WHERE message_id = 'm1'") == "1"; }));
  ASSERT_TRUE(sync().ok);
  EXPECT_EQ(srv_.one("SELECT is_read FROM messages WHERE id = 'm1'"), "0");
  EXPECT_EQ(flags_of("INBOX", uid1_), "\\Seen");

  link_back();
  next_try(1);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
  EXPECT_EQ(flags_of("INBOX", uid1_), "");
  ASSERT_TRUE(sync().ok);
  EXPECT_EQ(srv_.one("SELECT is_read FROM messages WHERE id = 'm1'"), "0");
}

// Marking a folder read and emptying one wait through a dropped link like the changes of
// single messages; the synchronisation meanwhile neither marks the messages unread again
// nor brings the emptied ones back. Once sent they act on the whole server mailbox.
TEST_F(MailQueue, FolderWideChangesWaitForTheLinkAndTheSynchronisationLeavesThemAlone) {
  const std::string archived = srv_.append("Archive", mail("old@example.org"));
  srv_.add_message("m3", "f-arch", archived, "<old@example.org>");
  relay();
  drop_at("STORE");
  auto read = srv_.call("mark_folder_all_read", {{"folderId", "f-inbox"}});
  ASSERT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.value, 2);
  auto emptied = srv_.call("empty_folder", {{"folderId", "f-arch"}});
  ASSERT_TRUE(emptied.ok) << emptied.error;
  EXPECT_EQ(emptied.value, 1);
  ASSERT_TRUE(MailServerFixture::eventually([&] {
    // The change behind may have brought about a second try at once.
    return srv_.one("SELECT attempts >= 1 FROM mail_change_queue ORDER BY seq LIMIT 1") == "1";
  }));
  EXPECT_EQ(srv_.column("SELECT kind FROM mail_change_queue ORDER BY seq"),
            (std::vector<std::string>{"folder_read", "folder_empty"}));

  // A message that comes meanwhile is left alone: the user has not seen it.
  const std::string later = srv_.append("INBOX", mail("later@example.org"));
  auto synced = sync();
  ASSERT_TRUE(synced.ok) << synced.error;
  EXPECT_EQ(srv_.column("SELECT is_read FROM messages WHERE folder_id = 'f-inbox' AND id IN "
                        "('m1', 'm2')"),
            (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM messages WHERE folder_id = 'f-arch'"), "0");
  EXPECT_EQ(flags_of("INBOX", uid1_), "");
  EXPECT_EQ(flags_of("Archive", archived), "");

  link_back();
  next_try(1);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
  for (const std::string& uid : {uid1_, uid2_}) EXPECT_EQ(flags_of("INBOX", uid), "\\Seen");
  EXPECT_EQ(flags_of("INBOX", later), "");
  EXPECT_TRUE(srv_.server_messages("Archive").empty());
  EXPECT_TRUE(refusals().empty());
  ASSERT_TRUE(sync().ok);
  EXPECT_EQ(srv_.column("SELECT is_read FROM messages WHERE folder_id = 'f-inbox' ORDER BY "
                        "CAST(remote_uid AS INTEGER)"),
            (std::vector<std::string>{"1", "1", "0"}));
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM messages WHERE folder_id = 'f-arch'"), "0");
}

// Switching offline mode off sends what waited for it at once: no synchronisation runs
// (none is asked for, and the scheduler is off), yet the server gets the changes.
TEST_F(MailQueue, SwitchingOfflineModeOffSendsTheQueueWithoutASynchronisation) {
  save_offline(true);
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m1"}, {"isFlagged", true}}).ok);
  ASSERT_TRUE(srv_.call("mark_folder_all_read", {{"folderId", "f-inbox"}}).ok);
  EXPECT_EQ(queued(), "2");
  EXPECT_EQ(flags_of("INBOX", uid1_), "");

  save_offline(false);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
  EXPECT_TRUE(flags_of("INBOX", uid1_) == "\\Seen \\Flagged" ||
              flags_of("INBOX", uid1_) == "\\Flagged \\Seen")
      << flags_of("INBOX", uid1_);
  EXPECT_EQ(flags_of("INBOX", uid2_), "\\Seen");
  EXPECT_TRUE(srv_.events().payloads_of("sync:progress").empty());
}

// A change made while the sender waits out the pause after a failure goes at once, and
// takes the failed one along in order: the user does not wait for the back-off.
TEST_F(MailQueue, ANewChangeEndsTheRetryPauseAndBothReachTheServer) {
  first_try_fails({{"messageId", "m1"}, {"isFlagged", true}});
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m2"}, {"isRead", true}}).ok);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
  EXPECT_EQ(flags_of("INBOX", uid1_), "\\Flagged");
  EXPECT_EQ(flags_of("INBOX", uid2_), "\\Seen");
}

// Offline mode switched off while the sender waits out its pause: the queue goes now.
TEST_F(MailQueue, SwitchingOfflineModeOffEndsTheRetryPause) {
  first_try_fails({{"messageId", "m1"}, {"isFlagged", true}});
  save_offline(true);
  save_offline(false);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
  EXPECT_EQ(flags_of("INBOX", uid1_), "\\Flagged");
  EXPECT_TRUE(srv_.events().payloads_of("sync:progress").empty());
}

// The exit ends the pause (the restart would hang otherwise); the change waits in the store
// and goes with the next one.
TEST_F(MailQueue, TheExitEndsTheRetryPauseAndTheChangeGoesAfterTheNextStart) {
  first_try_fails({{"messageId", "m1"}, {"isFlagged", true}});
  srv_.restart();
  EXPECT_EQ(queued(), "1");
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m2"}, {"isRead", true}}).ok);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
  EXPECT_EQ(flags_of("INBOX", uid1_), "\\Flagged");
  EXPECT_EQ(flags_of("INBOX", uid2_), "\\Seen");
}

// Offline mode switched on while a change is on its way: that one ends, the rest wait for
// the end of offline mode without counting as a failed try, and then go.
TEST_F(MailQueue, OfflineModeSwitchedOnDuringASendHoldsTheRest) {
  relay();
  save_offline(true);
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m1"}, {"isFlagged", true}}).ok);
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m2"}, {"isFlagged", true}}).ok);
  std::ofstream(state_.path() / "mode") << "pause UID STORE";
  save_offline(false);
  ASSERT_TRUE(testing::wait_until({state_.path()},
                                  [&] { return fs::exists(state_.path() / "paused"); }));
  save_offline(true);
  link_back();
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "1"; }));
  // The sender holds its lock until its pass is over.
  ASSERT_TRUE(mail::lock_change_queue(*srv_.app().state().db, MailServerFixture::kAccount).has_value());
  EXPECT_EQ(srv_.column("SELECT message_id || ' ' || attempts FROM mail_change_queue"),
            std::vector<std::string>{"m2 0"});
  EXPECT_EQ(flags_of("INBOX", uid1_), "\\Flagged");
  EXPECT_EQ(flags_of("INBOX", uid2_), "");
  EXPECT_EQ(clock_.sleepers(), baseline_sleepers_);

  save_offline(false);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
  EXPECT_EQ(flags_of("INBOX", uid2_), "\\Flagged");
}

TEST_F(MailQueue, QuickTogglesOfOneFlagEndInTheLastState) {
  for (bool last : {true, false}) {
    SCOPED_TRACE(last);
    bool flagged = !last;
    for (int i = 0; i < 9; ++i) {
      flagged = !flagged;
      ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m1"}, {"isFlagged", flagged}}).ok);
    }
    ASSERT_EQ(flagged, last);
    ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
    EXPECT_EQ(flags_of("INBOX", uid1_), last ? "\\Flagged" : "");
    ASSERT_TRUE(sync().ok);
    EXPECT_EQ(srv_.one("SELECT is_flagged FROM messages WHERE id = 'm1'"), last ? "1" : "0");
  }
}

TEST_F(MailQueue, AnOfflineMoveSurvivesARestartAndLeavesNoDuplicate) {
  srv_.set_offline(true);
  ASSERT_TRUE(srv_.call("move_message_to_folder", {{"messageId", "m1"}, {"targetFolderId", "f-arch"}}).ok);
  // A flag change after the move names the message where the move puts it.
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m1"}, {"isRead", true}}).ok);
  EXPECT_EQ(srv_.one("SELECT folder_id || ' ' || remote_uid FROM messages WHERE id = 'm1'"),
            "f-arch local-moving-m1");
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'imap_pending_move:%'"), "0");
  EXPECT_EQ(queued(), "2");

  srv_.restart();
  EXPECT_EQ(srv_.one("SELECT folder_id || ' ' || remote_uid FROM messages WHERE id = 'm1'"),
            "f-arch local-moving-m1");
  EXPECT_EQ(queued(), "2");
  EXPECT_EQ(flags_of("INBOX", uid1_), "");  // nothing went out while offline

  srv_.set_offline(false);
  auto synced = sync();
  ASSERT_TRUE(synced.ok) << synced.error;
  EXPECT_EQ(queued(), "0");
  EXPECT_EQ(flags_of("INBOX", uid1_), "<gone>");
  const auto archive = srv_.server_messages("Archive");
  ASSERT_EQ(archive.size(), 1u);
  EXPECT_EQ(archive[0].substr(archive[0].find('\t') + 1), "\\Seen");
  EXPECT_EQ(srv_.column("SELECT m.folder_id || ' ' || m.remote_uid FROM messages m WHERE "
                        "m.message_id_header = '<one@example.org>'"),
            std::vector<std::string>{"f-arch " + archive[0].substr(0, archive[0].find('\t'))});
  ASSERT_TRUE(sync().ok);
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM messages WHERE message_id_header = '<one@example.org>'"), "1");
}

TEST_F(MailQueue, ARefusedChangeIsReportedAndDropped) {
  srv_.create_mailbox("Projects");
  srv_.add_folder("f-proj", "Projects");
  srv_.create_mailbox("Old");
  srv_.add_folder("f-old", "Old");
  srv_.add_message("m3", "f-old", srv_.append("Old", mail("three@example.org")), "<three@example.org>");
  srv_.set_offline(true);
  ASSERT_TRUE(srv_.call("move_message_to_folder", {{"messageId", "m1"}, {"targetFolderId", "f-proj"}}).ok);
  ASSERT_TRUE(srv_.call("mark_folder_all_read", {{"folderId", "f-old"}}).ok);
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m2"}, {"isFlagged", true}}).ok);
  // The target and the folder go on the server before the changes can get there.
  srv_.peer().doveadm({"mailbox", "delete", "-u", srv_.peer().user(), "Projects"});
  srv_.peer().doveadm({"mailbox", "delete", "-u", srv_.peer().user(), "Old"});
  srv_.set_offline(false);
  ASSERT_TRUE(sync().ok);
  EXPECT_EQ(queued(), "0");
  const std::vector<std::string> errors = refusals();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Änderung vom Server abgelehnt (Verschieben): ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("Änderung vom Server abgelehnt (Ordner gelesen): ", 0), 0u) << errors[1];
  // The refused move is undone, the change behind it went through.
  EXPECT_EQ(srv_.one("SELECT folder_id || ' ' || remote_uid FROM messages WHERE id = 'm1'"),
            "f-inbox " + uid1_);
  EXPECT_EQ(flags_of("INBOX", uid2_), "\\Flagged");
}

TEST_F(MailQueue, FolderWideChangesMadeOfflineLeaveMailThatArrivedMeanwhileAlone) {
  const std::string archived = srv_.append("Archive", mail("old@example.org"));
  srv_.add_message("m-old", "f-arch", archived, "<old@example.org>");
  save_offline(true);
  ASSERT_TRUE(srv_.call("mark_folder_all_read", {{"folderId", "f-inbox"}}).ok);
  ASSERT_TRUE(srv_.call("empty_folder", {{"folderId", "f-arch"}}).ok);
  EXPECT_EQ(queued(), "2");
  // New mail reaches both mailboxes through another session while the changes wait.
  const std::string new_inbox = srv_.append("INBOX", mail("new@example.org"));
  const std::string new_archive = srv_.append("Archive", mail("new-arch@example.org"));

  save_offline(false);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
  EXPECT_EQ(flags_of("INBOX", uid1_), "\\Seen");
  EXPECT_EQ(flags_of("INBOX", uid2_), "\\Seen");
  EXPECT_EQ(flags_of("INBOX", new_inbox), "");
  EXPECT_EQ(srv_.server_messages("Archive"), std::vector<std::string>{new_archive + "\t"});
  EXPECT_TRUE(refusals().empty());

  // The next synchronisation brings the new mail in, unread.
  ASSERT_TRUE(sync().ok);
  EXPECT_EQ(srv_.one("SELECT is_read FROM messages WHERE message_id_header = '<new@example.org>'"), "0");
  EXPECT_EQ(srv_.column("SELECT message_id_header FROM messages WHERE folder_id = 'f-arch'"),
            std::vector<std::string>{"<new-arch@example.org>"});
}

TEST_F(MailQueue, AFolderWideChangeIsRefusedWhenTheMailboxsUidValidityChanged) {
  // The UIDs the store knew belong to another generation of the mailbox.
  const std::string validity = srv_.uid_validity("INBOX");
  srv_.put_setting("imap_uidvalidity:f-inbox", std::to_string(std::stoul(validity) + 1));
  save_offline(true);
  ASSERT_TRUE(srv_.call("mark_folder_all_read", {{"folderId", "f-inbox"}}).ok);
  save_offline(false);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return queued() == "0"; }));
  EXPECT_EQ(flags_of("INBOX", uid1_), "");
  EXPECT_EQ(flags_of("INBOX", uid2_), "");
  const std::vector<std::string> errors = refusals();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Änderung vom Server abgelehnt (Ordner gelesen): ", 0), 0u) << errors[0];
  EXPECT_EQ(srv_.one("SELECT value FROM kv_settings WHERE key = 'imap_full_resync:f-inbox'"), "1");
}

}  // namespace
}  // namespace corvane::app
