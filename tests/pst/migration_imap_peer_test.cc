// PST migration into a real dovecot, checked as the server holds the result: over IMAP
// on a connection of the test's own, and through doveadm.
#include "pst/migration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "hook_desktop.h"
#include "platform/keychain.h"
#include "pst/registry.h"
#include "pst_fixture.h"
#include "pst_tree_builder.h"
#include "storage/database.h"
#include "storage/vault.h"
#include "support/dovecot_peer.h"
#include "net/imap/append.h"
#include "net/imap/pool.h"
#include "net/imap/session.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::DovecotOptions;
using corvane::testing::DovecotPeer;
using corvane::testing::TempDir;

// The body is derived from the subject, so two mails differ in text as soon as their subjects do.
// The default time is 2024-03-04 23:00 UTC.
TestMail mail(const std::string& subject, const std::string& message_id,
              std::int64_t unix_time = 1709593200) {
  TestMail m;
  m.subject = subject;
  m.body = "Text zu " + subject;
  m.message_id = message_id;
  m.unix_time = unix_time;
  return m;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold for the bytes of an
  // umlaut; hence the cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "dd-Mon-yyyy hh:mm:ss +zzzz" as Unix seconds; -1 when it is not such a text.
std::int64_t internal_date_seconds(const std::string& text) {
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  int d = 0, y = 0, h = 0, mi = 0, s = 0, zone = 0;
  char mon[4] = {};
  // All seven fields must be read. The width in %3s keeps the month within its four-byte buffer,
  // and %d also accepts a day padded with a blank and a zone with its sign.
  if (std::sscanf(text.c_str(), "%d-%3s-%d %d:%d:%d %d", &d, mon, &y, &h, &mi, &s, &zone) != 7) return -1;
  // The position in the joined names gives the month: "Mar" is found at 6, and 6 / 3 + 1 = 3.
  const auto at = kMonths.find(mon);
  if (at == std::string::npos) return -1;
  using namespace std::chrono;
  // std::chrono::day is written in full because the variable being declared here is itself named
  // day and hides the type.
  const sys_days day = year_month_day{year{y}, month{static_cast<unsigned>(at / 3 + 1)},
                                      std::chrono::day{static_cast<unsigned>(d)}};
  const int sign = zone < 0 ? -1 : 1;
  // The zone is read as a plain number whose last two digits are minutes: +0130 becomes 130, so 1
  // * 3600 + 30 * 60 = 5400 seconds. The offset is subtracted to reach UTC: 09:15 at +0100 is
  // 08:15.
  const int offset = sign * ((std::abs(zone) / 100) * 3600 + (std::abs(zone) % 100) * 60);
  return day.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s - offset;
}

class PstImapMigration : public ::testing::Test {
 protected:
  // A fresh server and store in the folder `home` (one per case of a table).
  void start(DovecotOptions options = {}, const std::string& home = "home") {
    // The old connection belongs to the server that the next line replaces, so it is closed first.
    watcher_.reset();
    dovecot_ = std::make_unique<DovecotPeer>(options);
    const std::filesystem::path dir = dir_ / home;
    std::filesystem::create_directories(dir);
    pst_ = std::make_shared<PstState>();
    auto db = storage::open_database_state(dir / "data");
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = *db;
    auto vault = storage::CredentialVault::open_local({dir, platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok()) << vault.error().text();
    vault_ = *vault;
    account_.id = "work";
    account_.kind = accounts::AccountKind::kImapSmtp;
    account_.display_name = "Work";
    account_.email = "me@example.org";
    account_.imap_host = "127.0.0.1";
    account_.imap_port = static_cast<std::uint16_t>(dovecot_->tls_port());
    account_.imap_tls = "tls";
    account_.username = dovecot_->user();
    account_.color = "#123456";
    ASSERT_TRUE(accounts::insert_account(*db_, account_).ok());
    ASSERT_TRUE(storage::vault_set_secret(*vault_, account_.id, dovecot_->password()).ok());
    net::imap::ImapSessionPool::Options pool_options;
    // The server's certificate is issued by the test's own authority, which has to be named for
    // the TLS check to succeed, here and for the watcher below.
    pool_options.connect.extra_ca_file = dovecot_->ca_file().string();
    const std::string password = dovecot_->password();
    pool_ = std::make_shared<net::imap::ImapSessionPool>(
        [password](std::string_view) -> Result<SecretString> { return SecretString(password); },
        std::move(pool_options));
    services_.transfer = {db_, vault_, nullptr, pool_, {}, &runtime::system_clock()};
    services_.pst = pst_;
    // A plain pointer to the fixture's member, through which a test can hook into the progress
    // events of a running migration.
    services_.desktop = &desktop_;
    // A session of its own outside the pool, so that selecting a mailbox or appending from the
    // test does not change the state of a connection the migration uses.
    auto watcher = net::imap::imap_connect(
        {"localhost", static_cast<std::uint16_t>(dovecot_->tls_port()), "tls", dovecot_->user()},
        {nullptr, dovecot_->ca_file().string()});
    ASSERT_TRUE(watcher.ok()) << watcher.error().text();
    watcher_.emplace(std::move(*watcher));
    ASSERT_TRUE(net::imap::imap_login(*watcher_, dovecot_->user(), dovecot_->password()).ok());
  }

  std::string open(const std::vector<TestFolder>& folders,
                   const std::vector<std::pair<std::uint32_t, TestMessage>>& items) {
    // A counter makes the file name new for each archive, so opening a second one in a test does
    // not overwrite the first.
    const auto path = dir_ / ("a" + std::to_string(++archives_) + ".pst");
    write_tree_archive(path, folders, items);
    auto info = open_pst_archive(*pst_, *db_, path);
    EXPECT_TRUE(info.ok()) << error_text(info);
    // An empty id stands for failure. The helper returns a value, and gtest's ASSERT macros work
    // in void functions only.
    return info.ok() ? info->id : "";
  }

  // Copies the whole tree of the archive without naming a target folder. A failed call is reported
  // here and yields default progress, so the checks of the calling test still run.
  PstMigrationProgress migrate(const std::string& archive) {
    PstFolderTreeRequest r;
    r.archive_id = archive;
    r.target_account_id = account_.id;
    auto done = migrate_pst_folder_tree(services_, r);
    EXPECT_TRUE(done.ok()) << error_text(done);
    return done.ok() ? *done : PstMigrationProgress{};
  }

  // The untagged answers of a command on the test's own connection.
  std::vector<std::string> ask(const std::string& command) {
    auto lines = net::imap::imap_command(*watcher_, command);
    EXPECT_TRUE(lines.ok()) << command << ": " << lines.error().text();
    return lines.ok() ? *lines : std::vector<std::string>();
  }

  // Message-ID -> how often the mailbox holds it.
  std::map<std::string, int> ids_in(const std::string& mailbox) {
    // A count rather than a set, so that a message stored twice shows up as 2 instead of passing
    // unnoticed. The answer comes from doveadm and does not depend on the mailbox the watcher has
    // selected.
    std::map<std::string, int> out;
    std::istringstream in(dovecot_->doveadm({"fetch", "-u", dovecot_->user(), "hdr.message-id", "mailbox", mailbox}));
    for (std::string line; std::getline(in, line);) {
      // The label with its colon and blank is 16 characters long, which is where the id starts in
      // the line below.
      if (line.rfind("hdr.message-id: ", 0) != 0) continue;
      std::string id = line.substr(16);
      while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
      ++out[id];
    }
    return out;
  }

  // Full names as the server lists them, one per line, with its own delimiter between levels.
  std::set<std::string> mailboxes() {
    std::set<std::string> out;
    std::istringstream in(dovecot_->doveadm({"mailbox", "list", "-u", dovecot_->user()}));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.insert(line);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the order here matters: the services and the
  // watcher go first, then the pool and its connections, then the server, and the folder holding
  // the database last.
  TempDir dir_;
  std::unique_ptr<DovecotPeer> dovecot_;
  std::shared_ptr<storage::DbState> db_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::shared_ptr<net::imap::ImapSessionPool> pool_;
  std::optional<net::imap::ImapSession> watcher_;
  std::shared_ptr<PstState> pst_ = std::make_shared<PstState>();
  HookDesktop desktop_;
  PstMigrationServices services_;
  accounts::Account account_;
  int archives_ = 0;
};

// The attached message is sent as it is: the server reads its envelope and its parts,
// down to the nested attachment, instead of an empty envelope and a body of 0 bytes.
TEST_F(PstImapMigration, AttachedMessageKeepsItsEnvelopeAndBody) {
  start();
  // Node id 0, because this message has no place in the folder tree; it exists only inside the
  // outer one.
  TestMessage inner = test_mail(0, mail("Eingebettete Rechnung", "<inner@example.org>"));
  inner.attachments.push_back({{{0x3705, kPtLong, long_value(1)},
                                {0x3707, kPtUnicode, text_value("rechnung.pdf")},
                                {0x370E, kPtUnicode, text_value("application/pdf")},
                                {0x3701, kPtBinary, Bytes(3000, 0x41)}},
                               {}});
  TestMessage outer = test_mail(message_nid(0), mail("Weitergeleitet", "<outer@example.org>"));
  outer.attachments.push_back({{{0x3705, kPtLong, long_value(5)},
                                {0x3001, kPtUnicode, text_value("Rechnung")}},
                               {inner}});
  const std::string archive = open({{folder_nid(1), kIpmSubtree, "Ablage"}}, {{folder_nid(1), outer}});
  const PstMigrationProgress done = migrate(archive);
  EXPECT_EQ(done.errors, 0u) << done.last_error.value_or("");
  // The embedded message is part of the outer one and is not counted as a mail of its own.
  EXPECT_EQ(done.emails, 1u);

  // UID FETCH works on the selected mailbox, so the folder has to be selected first.
  ask("SELECT Ablage");
  const std::vector<std::string> lines = ask("UID FETCH 1:* (BODYSTRUCTURE)");
  std::string structure;
  // Joined and lowered, so the searches depend neither on how the answer is divided into lines nor
  // on the case in which the server writes its tokens.
  for (const std::string& l : lines) structure += lower(l);
  // The part names its nested message's subject and Message-ID in its envelope, and the
  // nested PDF with its Base64 size.
  EXPECT_NE(structure.find("\"message\" \"rfc822\""), std::string::npos) << structure;
  EXPECT_NE(structure.find("\"8bit\""), std::string::npos) << structure;
  // The subject and the Message-ID of the inner mail can appear here only if the server parsed the
  // part as a message; a Base64 body would have hidden them.
  EXPECT_NE(structure.find("\"eingebettete rechnung\""), std::string::npos) << structure;
  EXPECT_NE(structure.find("<inner@example.org>"), std::string::npos) << structure;
  EXPECT_NE(structure.find("\"application\" \"pdf\""), std::string::npos) << structure;
}

// Folder names with the server's delimiter in them stay one level each: the delimiter
// becomes "_" in the server's name, and the messages land in that folder.
TEST_F(PstImapMigration, DelimiterInAFolderNameMakesNoLevel) {
  struct Case {
    std::string name;
    std::string separator;
    std::vector<TestFolder> folders;
    std::map<std::string, std::string> want;  // mailbox -> Message-ID in it
    // Names that would exist if the delimiter had been passed on: "Dr. Meier" on a server with
    // dots would be a folder "Dr" with another one below it.
    std::vector<std::string> absent;
  };
  // An empty separator leaves the server at its default, the dot. Only the delimiter inside a name
  // is replaced, while the one between levels stays: "Projekt 2.0" below "Dr. Meier" becomes "Dr_
  // Meier.Projekt 2_0".
  const std::vector<Case> cases = {
      {"dot server",
       "",
       {{folder_nid(1), kIpmSubtree, "Dr. Meier"}, {folder_nid(2), folder_nid(1), "Projekt 2.0"}},
       {{"Dr_ Meier", "<m1@example.org>"}, {"Dr_ Meier.Projekt 2_0", "<m2@example.org>"}},
       {"Dr", "Dr. Meier"}},
      {"slash server",
       "/",
       {{folder_nid(1), kIpmSubtree, "A/B-Tests"}, {folder_nid(2), folder_nid(1), "Runde 1/2"}},
       {{"A_B-Tests", "<m1@example.org>"}, {"A_B-Tests/Runde 1_2", "<m2@example.org>"}},
       {"A", "A/B-Tests"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server and its own home folder, so mailboxes and accounts of the
    // first do not reach the second.
    start({c.separator, ""}, c.separator.empty() ? "dot" : "slash");
    const std::string archive =
        open(c.folders, {{folder_nid(1), test_mail(message_nid(1), mail("Eins", "<m1@example.org>"))},
                         {folder_nid(2), test_mail(message_nid(2), mail("Zwei", "<m2@example.org>"))}});
    const PstMigrationProgress done = migrate(archive);
    EXPECT_EQ(done.errors, 0u) << done.last_error.value_or("");
    const std::set<std::string> boxes = mailboxes();
    for (const auto& [box, id] : c.want) {
      EXPECT_EQ(boxes.count(box), 1u) << box;
      // Comparing the whole map also rules out a second copy and a message that belongs to the
      // other level.
      EXPECT_EQ(ids_in(box), (std::map<std::string, int>{{id, 1}})) << box;
    }
    for (const std::string& box : c.absent) EXPECT_EQ(boxes.count(box), 0u) << box;
  }
}

// Every message arrives with its own date as INTERNALDATE, so clients that sort by
// arrival show the archive's order, not the day of the copy.
TEST_F(PstImapMigration, MessagesKeepTheirDateAsArrival) {
  start();
  // Deliberately out of order (2024, 2000, 2010, 2024), so that the order of copying cannot pass
  // for the order of dates.
  const std::vector<std::int64_t> dates = {1709593200, 946684800, 1262304000, 1718000000};
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  for (std::uint32_t i = 0; i < dates.size(); ++i) {
    items.push_back({folder_nid(1), test_mail(message_nid(i), mail("D" + std::to_string(i),
                                                                   "<d" + std::to_string(i) + "@example.org>",
                                                                   dates[i]))});
  }
  const std::string archive = open({{folder_nid(1), kIpmSubtree, "Alt"}}, items);
  const PstMigrationProgress done = migrate(archive);
  EXPECT_EQ(done.errors, 0u) << done.last_error.value_or("");
  EXPECT_EQ(done.emails, dates.size());

  ask("SELECT Alt");
  std::map<std::string, std::int64_t> got;  // Message-ID -> INTERNALDATE
  for (const std::string& line : ask("UID FETCH 1:* (INTERNALDATE ENVELOPE)")) {
    const auto at = line.find("INTERNALDATE \"");
    const auto id_at = line.find("<d");
    // Lines without both fields are passed over. A message missing from the answer still fails the
    // test, as its id is then absent from the map compared at the end.
    if (at == std::string::npos || id_at == std::string::npos) continue;
    const std::string id = line.substr(id_at, line.find('>', id_at) - id_at + 1);
    // The label with its opening quote takes 14 characters and the date 26. The server may answer
    // in its own time zone, so the text is turned into seconds before it is compared.
    got[id] = internal_date_seconds(line.substr(at + 14, 26));
  }
  std::map<std::string, std::int64_t> want;
  for (std::size_t i = 0; i < dates.size(); ++i) want["<d" + std::to_string(i) + "@example.org>"] = dates[i];
  EXPECT_EQ(got, want);
}

// A killed run left three messages noted as on their way. Two of them reach the mailbox
// only after the resumed run first looked (the server was still working through the
// killed connection's commands): they are looked for again once the first batch is
// stored and not sent a second time; the third, never there, is sent then.
TEST_F(PstImapMigration, ResumedRunLooksAgainBeforeSendingWhatWasOnItsWay) {
  start();
  constexpr std::uint32_t kItems = 60;
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  auto id_of = [](std::uint32_t i) { return "<f" + std::to_string(i) + "@example.org>"; };
  for (std::uint32_t i = 0; i < kItems; ++i) {
    items.push_back({folder_nid(1), test_mail(message_nid(i), mail("F " + std::to_string(i), id_of(i)))});
  }
  const std::string archive = open({{folder_nid(1), kIpmSubtree, "Flug"}}, items);
  // Plays the state a killed run leaves behind: nothing noted as sent, and three items noted as on
  // their way to "Flug". It has to be saved after the archive is opened, since it is stored under
  // the archive's id.
  ASSERT_TRUE(save_sent_journal(*db_, archive,
                                {account_.id,
                                 {},
                                 {{message_nid(0), "", "Flug", ""},
                                  {message_nid(1), "", "Flug", ""},
                                  {message_nid(2), "", "Flug", ""}}})
                  .ok());
  bool landed = false;
  desktop_.on_progress = [&](const nlohmann::ordered_json& p) {
    // Acts once, when at least five items are done, which the test takes as the sign that the
    // first look is over. The phase is tested before the count is read, so events of other phases
    // are left alone.
    if (landed || p["phase"] != "migrating" || p["doneItems"].get<std::uint64_t>() < 5) return;
    landed = true;
    for (std::uint32_t i : {0u, 1u}) {
      // Sender and body differ from the archive's version, so the resumed run can recognise these
      // two by their Message-ID alone.
      const std::string eml = "From: anna@example.org\r\nSubject: F " + std::to_string(i) +
                              "\r\nMessage-ID: " + id_of(i) + "\r\n\r\nText\r\n";
      bool started = false;
      auto appended = net::imap::imap_append_message(*watcher_, "Flug", {}, eml, &started);
      EXPECT_TRUE(appended.ok()) << appended.error().text();
    }
  };
  const PstMigrationProgress done = migrate(archive);
  // Without the late arrivals the run would prove nothing about the second look, so the hook must
  // have fired.
  EXPECT_TRUE(landed);
  EXPECT_EQ(done.phase, "done");
  EXPECT_EQ(done.errors, 0u) << done.last_error.value_or("");
  EXPECT_EQ(done.done_items, kItems);
  // The two messages found on the server count like those that were sent, which brings the total
  // to all 60.
  EXPECT_EQ(done.emails, kItems);
  std::map<std::string, int> want;
  // A second copy of 0 or 1 would give the count 2, and an item 2 taken for sent would be missing;
  // both break the equality.
  for (std::uint32_t i = 0; i < kItems; ++i) want[id_of(i)] = 1;
  EXPECT_EQ(ids_in("Flug"), want);
}

// A selection that names an item twice copies it once.
TEST_F(PstImapMigration, ItemListedTwiceIsAppendedOnce) {
  start();
  const std::string archive =
      open({{folder_nid(1), kIpmSubtree, "Alt"}},
           {{folder_nid(1), test_mail(message_nid(0), mail("Eins", "<s0@example.org>"))},
            {folder_nid(1), test_mail(message_nid(1), mail("Zwei", "<s1@example.org>"))}});
  PstItemsRequest r;
  r.archive_id = archive;
  r.target_account_id = account_.id;
  // Four entries name two different items, and the repeats are both adjacent and apart.
  r.item_nids = {message_nid(0), message_nid(1), message_nid(0), message_nid(0)};
  auto done = migrate_pst_items(services_, r);
  ASSERT_TRUE(done.ok()) << error_text(done);
  // The total is taken after the repeats are dropped; otherwise it would be 4 and the progress
  // could not reach it with two mails.
  EXPECT_EQ(done->total_items, 2u);
  EXPECT_EQ(done->done_items, 2u);
  EXPECT_EQ(done->emails, 2u);
  EXPECT_EQ(done->errors, 0u) << done->last_error.value_or("");
  // The request names no target folder, and the items land in INBOX.
  EXPECT_EQ(ids_in("INBOX"), (std::map<std::string, int>{{"<s0@example.org>", 1}, {"<s1@example.org>", 1}}));
}

}  // namespace
}  // namespace corvane::pst
