// Snoozing (local only; IMAP messages stay in their folder) and the recovery of moves that
// the program did not live to finish.
#include "mail/message_moves.h"

#include <gtest/gtest.h>

#include "mail/snooze.h"
#include "mail_fixture.h"
#include "support/recording_desktop.h"

namespace corvane::mail {
namespace {

class Snoozing : public testing::MailStoreFixture {
 public:
  void SetUp() override {
    MailStoreFixture::SetUp();
    for (const char* kind : {"imap_smtp", "jmap"}) {
      const std::string a = kind;
      add_account(a, kind);
      add_folder(a + "-in", a);
      add_folder(a + "-arch", a);
      exec("UPDATE folders SET special_use = 'archive' WHERE id = '" + a + "-arch'");
      exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc, is_read) "
           "VALUES ('m-" + a + "', '" + a + "', '" + a + "-in', '5', '2026-01-01T00:00:00Z', 1)");
    }
    services_.db = db_;
    services_.desktop = &desktop_;
    services_.spawn = [](std::string, MailServices::Task task) { task({}); };
  }

  corvane::testing::RecordingDesktop desktop_;
  MailServices services_;
};

// A wake-up time that does not parse would never come: it is refused, the list and the
// message stay as they were.
TEST_F(Snoozing, AnUnreadableTimeIsRefused) {
  for (const std::string until : {"not a time", "", "2030-01-01", "2030-01-01T00:00:00",
                                  "2030-13-01T00:00:00Z", "tomorrow 9:00"}) {
    SCOPED_TRACE(until);
    auto refused = snooze_message_command(services_, "m-jmap", until);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(false),
              "Invalid snooze time: \"" + until + "\" is no RFC 3339 time.");
    EXPECT_EQ(refused.error().text(true),
              "Ungültige Weckzeit: \"" + until + "\" ist keine RFC-3339-Zeit.");
  }
  EXPECT_EQ(one("SELECT folder_id FROM messages WHERE id = 'm-jmap'"), "jmap-in");
  auto listed = list_snoozed_messages_command(services_, std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->dump(), "[]");
  EXPECT_TRUE(desktop_.event_names().empty());
  ASSERT_TRUE(snooze_message_command(services_, "m-jmap", "2030-01-01T09:00:00+02:00").ok());
}

// A snooze whose move to the archive fails must say so and leave no entry behind, or the
// message would count as snoozed while it stays in the inbox.
TEST_F(Snoozing, AFailedMoveToTheArchiveIsAnErrorAndKeepsTheListAsItWas) {
  exec("CREATE TEMP TRIGGER refuse_move BEFORE UPDATE OF folder_id ON messages "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto refused = snooze_message_command(services_, "m-jmap", "2030-01-01T00:00:00Z");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("disk says no"), std::string::npos) << refused.error().text();
  EXPECT_EQ(one("SELECT folder_id FROM messages WHERE id = 'm-jmap'"), "jmap-in");
  auto listed = list_snoozed_messages_command(services_, std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->dump(), "[]");
  EXPECT_TRUE(desktop_.event_names().empty());

  // An earlier snooze of the message stays as it was.
  exec("DROP TRIGGER temp.refuse_move");
  ASSERT_TRUE(snooze_message_command(services_, "m-jmap", "2030-01-01T00:00:00Z").ok());
  exec("UPDATE messages SET folder_id = 'jmap-in' WHERE id = 'm-jmap'");
  exec("CREATE TEMP TRIGGER refuse_move BEFORE UPDATE OF folder_id ON messages "
       "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  ASSERT_FALSE(snooze_message_command(services_, "m-jmap", "2031-01-01T00:00:00Z").ok());
  listed = list_snoozed_messages_command(services_, std::nullopt);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->dump(),
            R"([{"messageId":"m-jmap","untilUtc":"2030-01-01T00:00:00Z","originalFolderId":"jmap-in"}])");
}

TEST_F(Snoozing, ImapMessagesStayOthersGoToTheArchiveAndBothComeBackUnread) {
  ASSERT_TRUE(snooze_message_command(services_, "m-imap_smtp", "2030-01-01T00:00:00Z").ok());
  ASSERT_TRUE(snooze_message_command(services_, "m-jmap", "2030-01-01T00:00:00Z").ok());
  EXPECT_EQ(one("SELECT folder_id FROM messages WHERE id = 'm-imap_smtp'"), "imap_smtp-in");
  EXPECT_EQ(one("SELECT folder_id FROM messages WHERE id = 'm-jmap'"), "jmap-arch");
  // Snoozed again: the original folder of the first snooze stays, the entry moves last.
  ASSERT_TRUE(snooze_message_command(services_, "m-jmap", "2031-01-01T00:00:00Z").ok());
  ASSERT_TRUE(snooze_message_command(services_, "m-imap_smtp", "2000-01-01T00:00:00Z").ok());
  auto listed = list_snoozed_messages_command(services_, std::nullopt);
  ASSERT_TRUE(listed.ok());
  // The IMAP entry was due and is released by the listing itself.
  EXPECT_EQ(listed->dump(),
            R"([{"messageId":"m-jmap","untilUtc":"2031-01-01T00:00:00Z","originalFolderId":"jmap-in"}])");
  EXPECT_EQ(one("SELECT is_read FROM messages WHERE id = 'm-imap_smtp'"), "0");

  ASSERT_TRUE(unsnooze_message_command(services_, "m-jmap").ok());
  EXPECT_EQ(one("SELECT folder_id || ' ' || is_read FROM messages WHERE id = 'm-jmap'"), "jmap-in 0");
  ASSERT_TRUE(unsnooze_message_command(services_, "m-jmap").ok());
  EXPECT_EQ(desktop_.event_names().size(), 6u);

  auto missing = snooze_message_command(services_, "nope", "2030-01-01T00:00:00Z");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(false), "Nachricht nicht gefunden");
}

TEST_F(Snoozing, RecoveryPutsProvisionalRowsBackOrDropsThemWhenTheirPlaceIsTaken) {
  // Three rows left mid-move: one whose place is free, one whose UID another row of the
  // source took meanwhile, one whose record cannot be read.
  exec("INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES "
       "('p1', 'imap_smtp', 'imap_smtp-arch', 'local-moving-p1', '2026-01-01T00:00:00Z'), "
       "('p2', 'imap_smtp', 'imap_smtp-arch', 'local-moving-p2', '2026-01-01T00:00:00Z'), "
       "('p3', 'imap_smtp', 'imap_smtp-arch', 'local-moving-p3', '2026-01-01T00:00:00Z')");
  exec(R"(INSERT INTO kv_settings (key, value) VALUES
       ('imap_pending_move:p1', '{"folderId":"imap_smtp-in","uid":"9"}'),
       ('imap_pending_move:p2', '{"folderId":"imap_smtp-in","uid":"5"}'),
       ('imap_pending_move:p3', 'not json'),
       ('imap_pending_move:gone', '{"folderId":"imap_smtp-in","uid":"1"}'))");
  auto recovered = recover_interrupted_moves(db());
  ASSERT_TRUE(recovered.ok()) << recovered.error().text();
  EXPECT_EQ(*recovered, 3);
  EXPECT_EQ(column("SELECT id || ' ' || folder_id || ' ' || remote_uid FROM messages "
                   "WHERE account_id = 'imap_smtp' ORDER BY id"),
            (std::vector<std::string>{"m-imap_smtp imap_smtp-in 5", "p1 imap_smtp-in 9"}));
  EXPECT_EQ(one("SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'imap_pending_move:%'"), "0");

  // Only the row put back is to be checked against the server, in its source folder.
  EXPECT_EQ(column("SELECT key FROM kv_settings WHERE key LIKE 'imap_move_check:%'"),
            std::vector<std::string>{"imap_move_check:p1"});
  auto none = load_move_checks(db(), "imap_smtp-arch");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto checks = load_move_checks(db(), "imap_smtp-in");
  ASSERT_TRUE(checks.ok());
  ASSERT_EQ(checks->size(), 1u);
  EXPECT_EQ((*checks)[0].message_id, "p1");
  EXPECT_EQ((*checks)[0].uid, "9");
  // The server no longer has UID 9 there: the move happened, the row goes with its check.
  ASSERT_TRUE(settle_move_check(db(), "imap_smtp-in", (*checks)[0], false).ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM messages WHERE id = 'p1'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM kv_settings WHERE key LIKE 'imap_move_check:%'"), "0");
}

}  // namespace
}  // namespace corvane::mail
