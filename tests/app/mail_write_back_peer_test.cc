// Flag, deletion and label changes through the dispatcher against a real dovecot: what
// reaches the server, what stays local ("local-" uids, demo accounts, no vault entry,
// labels of IMAP accounts), what waits for the end of offline mode, and the UIDVALIDITY
// check of UID write-backs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail_server_fixture.h"
#include "net/imap/messages.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::MailServerFixture;

const std::string kMessage1 = "Message-ID: <one@example.org>\r\nSubject: one\r\n\r\n1\r\n";
const std::string kMessage2 = "Message-ID: <two@example.org>\r\nSubject: two\r\n\r\n2\r\n";
const std::string kMessage3 = "Message-ID: <three@example.org>\r\nSubject: three\r\n\r\n3\r\n";

class MailWriteBack : public ::testing::Test {
 protected:
  void SetUp() override {
    uid1_ = srv_.append("INBOX", kMessage1);
    uid2_ = srv_.append("INBOX", kMessage2);
    srv_.add_folder("f-inbox", "INBOX", "inbox");
    srv_.put_setting("imap_uidvalidity:f-inbox", srv_.uid_validity("INBOX"));
    srv_.add_message("m1", "f-inbox", uid1_);
    srv_.add_message("m2", "f-inbox", uid2_);
    // Dovecot logs a login a moment after it: the fixture's own are all in before counting.
    EXPECT_TRUE(srv_.peer().wait_for_logins(srv_.own_logins())) << srv_.peer().log();
    logins_before_ = srv_.peer().login_count();
  }

  // Logins of the program since SetUp (the fixture's own connections are counted before),
  // once the log shows at least the `expected` ones.
  int program_logins(int expected) {
    EXPECT_TRUE(srv_.peer().wait_for_logins(logins_before_ + expected)) << srv_.peer().log();
    return srv_.peer().login_count() - logins_before_;
  }

  std::string flags_of(const std::string& uid) {
    for (const std::string& line : srv_.server_messages("INBOX")) {
      if (line.substr(0, line.find('\t')) == uid) return line.substr(line.find('\t') + 1);
    }
    return "<gone>";
  }

  MailServerFixture srv_;
  std::string uid1_, uid2_;
  int logins_before_ = 0;
};

TEST_F(MailWriteBack, FlagChangesReachTheServerOnOneSession) {
  auto done = srv_.call("set_message_flags", {{"messageId", "m1"}, {"isRead", true},
                                               {"isFlagged", true}});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.value, nullptr);
  EXPECT_EQ(srv_.one("SELECT is_read || is_flagged FROM messages WHERE id = 'm1'"), "11");
  EXPECT_TRUE(MailServerFixture::eventually(
      [&] { return flags_of(uid1_) == "\\Flagged \\Seen" || flags_of(uid1_) == "\\Seen \\Flagged"; }))
      << flags_of(uid1_);
  EXPECT_EQ(flags_of(uid2_), "");

  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m1"}, {"isRead", false}}).ok);
  EXPECT_TRUE(MailServerFixture::eventually([&] { return flags_of(uid1_) == "\\Flagged"; }))
      << flags_of(uid1_);
  EXPECT_EQ(srv_.one("SELECT is_read || is_flagged FROM messages WHERE id = 'm1'"), "01");
  // The second write-back took the pooled session.
  EXPECT_EQ(program_logins(1), 1);
  auto events = srv_.events().events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "mail:updated"), 2);
}

TEST_F(MailWriteBack, LocalOnlyChangesNeverConnect) {
  srv_.add_message("m-local", "f-inbox", "local-sent-1");
  // An account whose password is not in the vault, and the demo account.
  srv_.app().exec("INSERT INTO accounts (id, kind, display_name, email, imap_host, imap_port, "
                  "imap_tls, username) SELECT 'acc-novault', 'imap_smtp', 'n', 'x@example.org', "
                  "imap_host, imap_port, imap_tls, username FROM accounts WHERE id = 'acc-imap'");
  srv_.app().exec("INSERT INTO accounts (id, kind, display_name, email) VALUES "
                  "('acc-demo', 'demo', 'Demo', 'demo@example.org')");
  srv_.add_folder("f-nv", "INBOX", "inbox", "acc-novault");
  srv_.add_folder("f-demo", "INBOX", "inbox", "acc-demo");
  srv_.add_message("m-nv", "f-nv", uid1_, "", "acc-novault");
  srv_.add_message("m-demo", "f-demo", uid1_, "", "acc-demo");

  for (const char* id : {"m-local", "m-nv", "m-demo"}) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", id}, {"isFlagged", true}}).ok);
    ASSERT_TRUE(srv_.call("set_message_labels", {{"messageId", id}, {"labels", {"Work"}}}).ok);
  }
  // Labels of an IMAP account stay local.
  ASSERT_TRUE(srv_.call("set_message_labels", {{"messageId", "m1"}, {"labels", {"Work"}}}).ok);
  srv_.set_offline(true);
  // Offline mode holds nothing that never goes to a server: once it is off, only the
  // account's next change would start a sender for them.
  for (const char* id : {"m-nv", "m-demo"}) {
    ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", id}, {"isRead", true}}).ok);
  }
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m1"}, {"isFlagged", true}}).ok);
  ASSERT_TRUE(srv_.call("delete_message", {{"messageId", "m2"}}).ok);
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM messages WHERE id = 'm2'"), "0");
  EXPECT_EQ(srv_.one("SELECT is_flagged FROM messages WHERE id = 'm1'"), "1");

  EXPECT_EQ(flags_of(uid1_), "");
  EXPECT_EQ(flags_of(uid2_), "");

  // The changes made offline waited in the queue; the first change once online takes
  // them along, in order, on one session.
  srv_.set_offline(false);
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m1"}, {"isRead", true}}).ok);
  ASSERT_TRUE(MailServerFixture::eventually(
      [&] { return srv_.one("SELECT COUNT(*) FROM mail_change_queue") == "0"; }));
  EXPECT_TRUE(flags_of(uid1_) == "\\Flagged \\Seen" || flags_of(uid1_) == "\\Seen \\Flagged")
      << flags_of(uid1_);
  EXPECT_EQ(flags_of(uid2_), "<gone>");
  EXPECT_EQ(program_logins(1), 1);
}

TEST_F(MailWriteBack, DeleteRemovesExactlyThatUidAndSparesAnotherClientsDeletedMail) {
  const std::string uid3 = srv_.append("INBOX", kMessage3);
  srv_.add_message("m3", "f-inbox", uid3);
  {
    auto other = srv_.login();
    ASSERT_TRUE(net::imap::imap_select(*other, "INBOX").ok());
    ASSERT_TRUE(net::imap::imap_store_flags(*other, uid1_, "\\Deleted", true).ok());
  }
  auto done = srv_.call("delete_message", {{"messageId", "m2"}});
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM messages WHERE id = 'm2'"), "0");
  ASSERT_TRUE(MailServerFixture::eventually([&] { return flags_of(uid2_) == "<gone>"; }));
  EXPECT_EQ(flags_of(uid1_), "\\Deleted");
  EXPECT_EQ(flags_of(uid3), "");
}

TEST_F(MailWriteBack, AChangedUidValidityWritesNothingAndAsksForAFullResync) {
  const std::string real = srv_.uid_validity("INBOX");
  srv_.put_setting("imap_uidvalidity:f-inbox", std::to_string(std::stoull(real) + 1));
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m1"}, {"isFlagged", true}}).ok);
  ASSERT_TRUE(MailServerFixture::eventually([&] {
    return srv_.one("SELECT value FROM kv_settings WHERE key = 'imap_full_resync:f-inbox'") == "1";
  }));
  ASSERT_TRUE(srv_.call("delete_message", {{"messageId", "m2"}}).ok);
  // The delete's task selects, sees the other UIDVALIDITY and stops; the next change with
  // the right value shows that everything before it has ended.
  srv_.put_setting("imap_full_resync:f-inbox", "0");
  ASSERT_TRUE(MailServerFixture::eventually([&] {
    return srv_.one("SELECT value FROM kv_settings WHERE key = 'imap_full_resync:f-inbox'") == "1";
  }));
  srv_.put_setting("imap_uidvalidity:f-inbox", real);
  ASSERT_TRUE(srv_.call("set_message_flags", {{"messageId", "m1"}, {"isRead", true}}).ok);
  ASSERT_TRUE(MailServerFixture::eventually([&] { return flags_of(uid1_) == "\\Seen"; }))
      << flags_of(uid1_);
  EXPECT_EQ(flags_of(uid2_), "");  // not deleted on the server
}

}  // namespace
}  // namespace corvane::app
