// The IMAP mail synchronisation against a real dovecot with a seeded mailbox: windows per
// folder, newest first, exact 8-bit bodies, server flags on later passes, and a changed
// UIDVALIDITY.
#include "sync/imap_mail_sync.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "mail/mail_fixture.h"
#include "mail/message_detail.h"
#include "mail/store.h"
#include "platform/keychain.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "support/recording_desktop.h"
#include "sync/account_sync.h"
#include "net/http/session_pool.h"
#include "support/dovecot_peer.h"
#include "net/imap/folders.h"
#include "net/imap/session.h"
#include "runtime/clock.h"

namespace corvane::sync {
namespace {

using corvane::testing::DovecotPeer;

// "Mon, 01 Jan 2024 00:05:00 +0000" for minute 5.
std::string date_header(int minute) {
  std::time_t t = 1704067200 + static_cast<std::time_t>(minute) * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

const std::string kEightBitBody =
    "Gr\xC3\xBC\xC3\x9F" "e aus dem B\xC3\xBCro \xE2\x82\xAC\r\n"
    "A0042 OK forged completion inside the body\r\n"
    "* 1 FETCH (UID 1 FLAGS (\\Flagged))\r\n";

// Message i of a folder: every one carries 8-bit text and a line that looks like a tagged
// reply; every seventh an attachment.
std::string message(const std::string& folder, int i, const std::string& tag = "") {
  std::string head = "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
                     "@example.org>\r\nTo: me@example.org\r\nSubject: " + folder + " " +
                     std::to_string(i) + tag + "\r\nDate: " + date_header(i) +
                     "\r\nMessage-ID: <" + std::to_string(i) + tag + "." + folder +
                     "@example.org>\r\nMIME-Version: 1.0\r\n";
  if (i % 7 != 0) {
    return head + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
           kEightBitBody;
  }
  return head +
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         kEightBitBody +
         "--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQFBgc=\r\n--b1--\r\n";
}

Status append(net::imap::ImapSession& s, const std::string& mailbox, const std::string& flags,
              const std::string& bytes) {
  CV_ASSIGN_OR_RETURN(net::imap::ImapPart box, net::imap::imap_astring(mailbox));
  auto r = net::imap::imap_command_parts(
      s, {net::imap::ImapPart{"APPEND ", false}, box, net::imap::ImapPart{" (" + flags + ") ", false},
          net::imap::ImapPart{bytes, true}});
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

class ImapMailSyncPeerTest : public mail::testing::MailStoreFixture {
 protected:
  void SetUp() override {
    MailStoreFixture::SetUp();
    auto vault = storage::CredentialVault::open_local(
        {vault_dir_.path(), platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok()) << vault.error().text();
    vault_ = *std::move(vault);
    account_.id = "acc-1";
    account_.kind = accounts::AccountKind::kImapSmtp;
    account_.display_name = "Me";
    account_.email = "me@example.org";
    account_.imap_host = "localhost";
    account_.imap_port = static_cast<std::uint16_t>(peer_.tls_port());
    account_.imap_tls = "tls";
    account_.username = peer_.user();
    account_.color = "#000000";
    ASSERT_TRUE(accounts::insert_account(db(), account_).ok());
    options_.connect.extra_ca_file = peer_.ca_file().string();
  }

  Result<net::imap::ImapSession> login() {
    CV_ASSIGN_OR_RETURN(net::imap::ImapParams params, net::imap::imap_params({"x", "localhost",
        static_cast<std::uint16_t>(peer_.tls_port()), "tls", peer_.user(), "me@example.org"}));
    CV_ASSIGN_OR_RETURN(net::imap::ImapSession s, net::imap::imap_connect(params, options_.connect));
    CV_RETURN_IF_ERROR(net::imap::imap_login(s, params.login, peer_.password()));
    return s;
  }

  Result<std::int64_t> sync() {
    CV_ASSIGN_OR_RETURN(ImapSyncResult r,
                        sync_imap_account(db(), *vault_, account_, peer_.password(), options_));
    EXPECT_EQ(r.skipped_folders, 0u);
    return r.new_messages;
  }

  std::string count_in(const std::string& remote_id) {
    return one("SELECT COUNT(*) FROM messages m JOIN folders f ON f.id = m.folder_id "
               "WHERE f.remote_id = '" + remote_id + "'");
  }

  DovecotPeer peer_;
  corvane::testing::TempDir vault_dir_;
  std::shared_ptr<storage::CredentialVault> vault_;
  accounts::Account account_;
  ImapSyncOptions options_;
};

TEST_F(ImapMailSyncPeerTest, SeededMailboxFillsTheWindowsAndFollowsTheServer) {
  const std::string buero = net::imap::encode_imap_utf7("B\xC3\xBCro");
  {
    auto s = login();
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(net::imap::imap_command(*s, "CREATE Sent").ok());
    ASSERT_TRUE(net::imap::imap_command(*s, "CREATE \"" + buero + "\"").ok());
    for (int i = 1; i <= 200; ++i) {
      ASSERT_TRUE(append(*s, "INBOX", i % 5 == 0 ? "\\Seen" : "", message("inbox", i)).ok());
    }
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(append(*s, "Sent", "\\Seen", message("sent", i)).ok());
    for (int i = 1; i <= 30; ++i) ASSERT_TRUE(append(*s, buero, "", message("buero", i)).ok());
  }

  // The newest 80 of the inbox, 16 of them already read on the server.
  auto first = sync();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, 64);
  EXPECT_EQ(count_in("INBOX"), "80");
  EXPECT_EQ(count_in("Sent"), "40");
  EXPECT_EQ(count_in(buero), "20");
  EXPECT_EQ(one("SELECT name FROM folders WHERE remote_id = '" + buero + "'"), "B\xC3\xBCro");
  EXPECT_EQ(one("SELECT MIN(CAST(m.remote_uid AS INTEGER)) FROM messages m JOIN folders f ON "
                "f.id = m.folder_id WHERE f.remote_id = 'INBOX'"),
            "121");
  EXPECT_EQ(one("SELECT COUNT(*) FROM messages WHERE is_read = 1 AND subject LIKE 'inbox %'"), "16");
  EXPECT_EQ(one("SELECT COUNT(*) FROM messages WHERE has_attachments = 1 AND subject LIKE 'inbox %'"),
            "11");

  // The body comes back byte for byte, the forged tagged line included.
  const std::string id = one("SELECT id FROM messages WHERE subject = 'inbox 199'");
  auto detail = mail::load_message_detail(db(), id);
  ASSERT_TRUE(detail.ok() && detail->has_value());
  EXPECT_EQ((*detail)->text_body, kEightBitBody);
  const std::string with_file = one("SELECT id FROM messages WHERE subject = 'inbox 196'");
  auto attached = mail::load_message_detail(db(), with_file);
  ASSERT_TRUE(attached.ok() && attached->has_value());
  ASSERT_EQ((*attached)->attachments.size(), 1u);
  EXPECT_EQ((*attached)->attachments[0].file_name, "data.bin");

  // A second pass fetches nothing new; flags changed on the server win either way.
  peer_.doveadm({"flags", "add", "-u", peer_.user(), "\\Seen \\Flagged", "mailbox", "INBOX",
                 "uid", "199"});
  peer_.doveadm({"flags", "remove", "-u", peer_.user(), "\\Seen", "mailbox", "INBOX", "uid", "200"});
  exec("UPDATE messages SET is_read = 1 WHERE subject = 'inbox 198'");
  const std::uint64_t changes = db().change_counter.load();
  auto second = sync();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(count_in("INBOX"), "80");
  EXPECT_EQ(one("SELECT is_read || is_flagged FROM messages WHERE subject = 'inbox 199'"), "11");
  EXPECT_EQ(one("SELECT is_read || is_flagged FROM messages WHERE subject = 'inbox 200'"), "00");
  EXPECT_EQ(one("SELECT is_read FROM messages WHERE subject = 'inbox 198'"), "0");
  EXPECT_GT(db().change_counter.load(), changes);
}

TEST_F(ImapMailSyncPeerTest, AChangedUidValidityFetchesTheFolderAgain) {
  {
    auto s = login();
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(net::imap::imap_command(*s, "CREATE Projects").ok());
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(append(*s, "Projects", "", message("old", i)).ok());
  }
  ASSERT_TRUE(sync().ok());
  const std::string folder = one("SELECT id FROM folders WHERE remote_id = 'Projects'");
  const std::string kept = one("SELECT value FROM kv_settings WHERE key = 'imap_uidvalidity:" + folder + "'");
  EXPECT_NE(kept, "<none>");
  // A message of our own in the folder is no server copy and stays.
  mail::StoredMessage mine;
  mine.account_id = account_.id;
  mine.folder_id = folder;
  mine.remote_uid = "local-1";
  mine.message_id_header = "<l@x>";
  mine.subject = "draft of mine";
  mine.from_addr = "me@example.org";
  mine.text_body = "text";
  mine.auth_badges = mail::default_auth_badges();
  mine.received_at_utc = "2024-01-01T00:00:00+00:00";
  mine.is_read = true;
  mine.size_bytes = 4;
  auto local = mail::build_and_store_message(db(), mine);
  ASSERT_TRUE(local.ok());

  // The server forgets the folder and makes it anew: the same UIDs now name other mail.
  peer_.doveadm({"mailbox", "delete", "-u", peer_.user(), "Projects"});
  peer_.doveadm({"mailbox", "create", "-u", peer_.user(), "Projects"});
  peer_.doveadm({"mailbox", "update", "-u", peer_.user(), "--uid-validity", "777", "Projects"});
  {
    auto s = login();
    ASSERT_TRUE(s.ok());
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(append(*s, "Projects", "", message("new", i)).ok());
  }
  auto again = sync();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(column("SELECT subject FROM messages WHERE folder_id = '" + folder +
                   "' ORDER BY subject"),
            (std::vector<std::string>{"draft of mine", "new 1", "new 2"}));
  EXPECT_EQ(one("SELECT value FROM kv_settings WHERE key = 'imap_uidvalidity:" + folder + "'"), "777");
}

// A write-back that found a folder's UIDs no longer valid asks for it to be fetched anew:
// the next run replaces every server copy of that folder (one matched to the wrong message
// included), keeps our own messages, and clears the request; "0" asks for nothing.
TEST_F(ImapMailSyncPeerTest, AFullResyncRequestFetchesTheFolderAnewOnce) {
  {
    auto s = login();
    ASSERT_TRUE(s.ok()) << s.error().text();
    for (const std::string box : {"Projects", "Other"}) {
      ASSERT_TRUE(net::imap::imap_command(*s, "CREATE " + box).ok());
      for (int i = 1; i <= 2; ++i) ASSERT_TRUE(append(*s, box, "", message(box, i)).ok());
    }
  }
  ASSERT_TRUE(sync().ok());
  const std::string projects = one("SELECT id FROM folders WHERE remote_id = 'Projects'");
  const std::string other = one("SELECT id FROM folders WHERE remote_id = 'Other'");
  mail::StoredMessage record;
  record.account_id = account_.id;
  record.folder_id = projects;
  record.remote_uid = "local-1";
  record.message_id_header = "<l@x>";
  record.subject = "draft of mine";
  record.from_addr = "me@example.org";
  record.text_body = "text";
  record.auth_badges = mail::default_auth_badges();
  record.received_at_utc = "2024-01-01T00:00:00+00:00";
  record.is_read = true;
  record.size_bytes = 4;
  auto local = mail::build_and_store_message(db(), record);
  ASSERT_TRUE(local.ok());
  // Rows whose UIDs no longer say which message they are.
  exec("UPDATE messages SET subject = 'stale' WHERE subject IN ('Projects 1', 'Other 1')");
  exec("INSERT INTO kv_settings (key, value) VALUES ('imap_full_resync:" + projects + "', '1'), "
       "('imap_full_resync:" + other + "', '0')");

  auto again = sync();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(column("SELECT subject FROM messages WHERE folder_id = '" + projects +
                   "' ORDER BY subject"),
            (std::vector<std::string>{"Projects 1", "Projects 2", "draft of mine"}));
  EXPECT_EQ(column("SELECT subject FROM messages WHERE folder_id = '" + other +
                   "' ORDER BY subject"),
            (std::vector<std::string>{"Other 2", "stale"}));
  EXPECT_EQ(column("SELECT key || '=' || value FROM kv_settings WHERE key LIKE "
                   "'imap_full_resync:%'"),
            (std::vector<std::string>{"imap_full_resync:" + other + "=0"}));

  // Asked for once: the next run matches by UID again.
  exec("UPDATE messages SET subject = 'kept' WHERE subject = 'Projects 1'");
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(one("SELECT COUNT(*) FROM messages WHERE subject = 'kept'"), "1");
}

// A message above the size limit is skipped (and logged with its UID and size); the older
// messages behind it still come, in this run and the next.
// A message without a Date is received at the wall time of the clock the run was handed.
TEST_F(ImapMailSyncPeerTest, AMessageWithoutADateIsReceivedAtTheClocksTime) {
  runtime::ManualClock clock;
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1999999999)));
  options_.clock = &clock;
  {
    auto s = login();
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(append(*s, "INBOX", "",
                       "From: a@example.org\r\nTo: me@example.org\r\nSubject: undated\r\n"
                       "Message-ID: <undated@example.org>\r\n\r\nNo date here.\r\n")
                    .ok());
    ASSERT_TRUE(append(*s, "INBOX", "", message("inbox", 5)).ok());
  }
  auto synced = sync();
  ASSERT_TRUE(synced.ok()) << synced.error().text();
  EXPECT_EQ(column("SELECT subject || ' ' || received_at_utc FROM messages ORDER BY remote_uid"),
            (std::vector<std::string>{"undated 2033-05-18T03:33:19+00:00", "inbox 5 2024-01-01T00:05:00+00:00"}));
}

TEST_F(ImapMailSyncPeerTest, AMessageTooLargeIsSkippedAndTheOlderOnesStillCome) {
  auto logged = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  spdlog::default_logger()->sinks().push_back(logged);
  struct Unhook {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    ~Unhook() {
      auto& sinks = spdlog::default_logger()->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
  } unhook{logged};
  {
    auto s = login();
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(append(*s, "INBOX", "", message("inbox", 1)).ok());
  }
  {
    // Written into the Maildir directly: 52,428,800 bytes of body alone is above the limit.
    std::ofstream big(peer_.maildir() / "new" / "1704067200.big.localhost", std::ios::binary);
    big << "From: big@example.org\nSubject: big\nMessage-ID: <big@example.org>\n\n";
    const std::string line(1023, 'x');
    for (int i = 0; i < 51200; ++i) big << line << "\n";
  }
  peer_.doveadm({"mailbox", "status", "-u", peer_.user(), "messages", "INBOX"});
  {
    auto s = login();
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(append(*s, "INBOX", "", message("inbox", 3)).ok());
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto synced = sync();
    ASSERT_TRUE(synced.ok()) << synced.error().text();
    EXPECT_EQ(column("SELECT remote_uid || ' ' || subject FROM messages ORDER BY remote_uid"),
              (std::vector<std::string>{"1 inbox 1", "3 inbox 3"}));
  }
  const auto lines = logged->last_formatted();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("IMAP message UID 2 skipped: IMAP Nachricht \xC3\xBC" "berschreitet "
                  "Maximalgr\xC3\xB6\xC3\x9F" "e (") != std::string::npos;
  }));
}

// Another client changes the mailbox between passes: messages expunged inside the window
// and before it leave the store, flags changed before the window are taken over
// (CONDSTORE), a renamed folder brings its messages once, under its new name, and a deleted
// one goes; our own messages of a vanished folder stay in a folder of this device.
TEST_F(ImapMailSyncPeerTest, ExpungesRenamesAndOlderFlagsOnTheServerAreFollowed) {
  {
    auto s = login();
    ASSERT_TRUE(s.ok()) << s.error().text();
    for (int i = 1; i <= 100; ++i) ASSERT_TRUE(append(*s, "INBOX", "", message("inbox", i)).ok());
    for (const std::string box : {"Projects", "Old"}) {
      ASSERT_TRUE(net::imap::imap_command(*s, "CREATE " + box).ok());
      for (int i = 1; i <= 3; ++i) ASSERT_TRUE(append(*s, box, "", message(box, i)).ok());
    }
  }
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(count_in("INBOX"), "80");
  const std::string projects = one("SELECT id FROM folders WHERE remote_id = 'Projects'");
  mail::StoredMessage record;
  record.account_id = account_.id;
  record.folder_id = projects;
  record.remote_uid = "local-1";
  record.message_id_header = "<l@x>";
  record.subject = "draft of mine";
  record.from_addr = "me@example.org";
  record.text_body = "text";
  record.auth_badges = mail::default_auth_badges();
  record.received_at_utc = "2024-01-01T00:00:00+00:00";
  record.is_read = true;
  record.size_bytes = 4;
  auto local = mail::build_and_store_message(db(), record);
  ASSERT_TRUE(local.ok());
  // Ten more: the UIDs 21 to 30 are stored but before the window now.
  {
    auto s = login();
    ASSERT_TRUE(s.ok());
    for (int i = 101; i <= 110; ++i) ASSERT_TRUE(append(*s, "INBOX", "", message("inbox", i)).ok());
  }
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(count_in("INBOX"), "90");

  peer_.doveadm({"expunge", "-u", peer_.user(), "mailbox", "INBOX", "uid", "25"});
  peer_.doveadm({"expunge", "-u", peer_.user(), "mailbox", "INBOX", "uid", "50"});
  peer_.doveadm({"flags", "add", "-u", peer_.user(), "\\Flagged", "mailbox", "INBOX", "uid", "22"});
  peer_.doveadm({"flags", "add", "-u", peer_.user(), "\\Seen", "mailbox", "INBOX", "uid", "23"});
  peer_.doveadm({"mailbox", "rename", "-u", peer_.user(), "Projects", "Projekte"});
  peer_.doveadm({"mailbox", "delete", "-u", peer_.user(), "Old"});
  auto third = sync();
  ASSERT_TRUE(third.ok()) << third.error().text();

  EXPECT_EQ(count_in("INBOX"), "88");
  EXPECT_EQ(one("SELECT COUNT(*) FROM messages WHERE subject IN ('inbox 25', 'inbox 50')"), "0");
  EXPECT_EQ(one("SELECT is_read || is_flagged FROM messages WHERE subject = 'inbox 22'"), "01");
  EXPECT_EQ(one("SELECT is_read || is_flagged FROM messages WHERE subject = 'inbox 23'"), "10");
  EXPECT_EQ(one("SELECT is_read || is_flagged FROM messages WHERE subject = 'inbox 24'"), "00");
  EXPECT_EQ(count_in("Projekte"), "3");
  EXPECT_EQ(one("SELECT COUNT(*) FROM folders WHERE remote_id IN ('Projects', 'Old')"), "0");
  // Every Message-ID once.
  EXPECT_EQ(one("SELECT COUNT(*) - COUNT(DISTINCT message_id_header) FROM messages"), "0");
  EXPECT_EQ(one("SELECT f.remote_id = 'local-folder-' || f.id FROM messages m JOIN folders f ON "
                "f.id = m.folder_id WHERE m.subject = 'draft of mine'"),
            "1");
}

// Special-use flags decide once the server sends any (this dovecot makes and flags Drafts,
// Sent, Trash, Junk and Archive itself); ordinary names that merely contain a special word
// stay ordinary, and so does "Sent Items" beside a flagged Sent; a child of a mailbox that is not listed hangs under the
// nearest listed ancestor.
TEST_F(ImapMailSyncPeerTest, FoldersAreFiledByTheirFlagsAndParentsThatAreListed) {
  {
    auto s = login();
    ASSERT_TRUE(s.ok()) << s.error().text();
    for (const std::string box : {"Archive", "Presentations", "Entwicklung", "\"Sent Items\"",
                                  "Work", "Work.Lists.dev"}) {
      ASSERT_TRUE(net::imap::imap_command(*s, "CREATE " + box).ok()) << box;
    }
  }
  ASSERT_TRUE(sync().ok());
  EXPECT_EQ(column("SELECT remote_id || ' ' || special_use || ' ' || "
                   "ifnull(parent_remote_id, '-') FROM folders ORDER BY remote_id"),
            (std::vector<std::string>{"Archive archive -", "Drafts drafts -",
                                      "Entwicklung custom -", "INBOX inbox -", "Junk junk -",
                                      "Presentations custom -", "Sent sent -",
                                      "Sent Items custom -", "Trash trash -", "Work custom -",
                                      "Work.Lists.dev custom Work"}));
}

// A folder the server refuses to open is still left out, but never silently: the skip is
// logged and counted in the run's result, "sync:progress" says so (in the UI language)
// instead of "aktuell", and the account's last error keeps it. The other folders are
// synchronised all the same.
TEST_F(ImapMailSyncPeerTest, AFolderThatCannotBeSelectedIsSkippedAndReported) {
  auto logged = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
  spdlog::default_logger()->sinks().push_back(logged);
  struct Unhook {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    ~Unhook() {
      auto& sinks = spdlog::default_logger()->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
      storage::cache_ui_language("de");
    }
  } unhook{logged};
  {
    auto s = login();
    ASSERT_TRUE(s.ok()) << s.error().text();
    ASSERT_TRUE(net::imap::imap_command(*s, "CREATE Locked").ok());
    ASSERT_TRUE(append(*s, "INBOX", "", message("inbox", 1)).ok());
    ASSERT_TRUE(append(*s, "Locked", "", message("locked", 1)).ok());
  }
  // The mail processes run as the user dovecot: a folder they may not read is still
  // listed, but SELECT is refused.
  std::filesystem::permissions(peer_.maildir() / ".Locked", std::filesystem::perms::none);

  Result<ImapSyncResult> synced =
      sync_imap_account(db(), *vault_, account_, peer_.password(), options_);
  ASSERT_TRUE(synced.ok()) << synced.error().text();
  EXPECT_EQ(synced->skipped_folders, 1u);
  EXPECT_EQ(synced->new_messages, 1);
  EXPECT_EQ(count_in("INBOX"), "1");
  EXPECT_EQ(count_in("Locked"), "0");
  const auto lines = logged->last_formatted();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("IMAP folder skipped (SELECT): ") != std::string::npos;
            }),
            1);

  ASSERT_TRUE(storage::vault_set_secret(*vault_, account_.id, peer_.password()).ok());
  auto pool = net::http::HttpSessionPool::create(runtime::system_clock());
  ASSERT_TRUE(pool.ok());
  corvane::testing::RecordingDesktop desktop;
  AccountSyncContext ctx{desktop, db(), *vault_, **pool, options_.connect};
  struct Case {
    std::string language;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"de", "1 Ordner nicht synchronisiert"},
      {"en", "1 folders not synchronised"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    storage::cache_ui_language(c.language);
    ASSERT_TRUE(update_account_sync_status(db(), account_.id, std::nullopt, std::nullopt).ok());
    Result<std::int64_t> run = run_account_sync(ctx, account_.id);
    ASSERT_TRUE(run.ok()) << run.error().text();
    EXPECT_EQ(*run, 0);
    const auto events = desktop.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload["phase"], "done");
    EXPECT_EQ(events.back().payload["message"], "me@example.org – " + c.want);
    EXPECT_EQ(one("SELECT last_error FROM accounts WHERE id = 'acc-1'"), c.want);
  }
  std::filesystem::permissions(peer_.maildir() / ".Locked", std::filesystem::perms::owner_all);
}

TEST_F(ImapMailSyncPeerTest, AWrongPasswordFailsWithTheServersAnswer) {
  auto r = sync_imap_account(db(), *vault_, account_, "wrong", options_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("IMAP error (LOGIN)"), std::string::npos) << r.error().text();
  EXPECT_EQ(one("SELECT COUNT(*) FROM folders"), "0");
}

}  // namespace
}  // namespace corvane::sync
