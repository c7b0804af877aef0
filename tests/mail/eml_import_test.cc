// Importing .eml and .mbox files into an account: the import folder, the stored records,
// batches of 100, the .eml size limit, the file kinds by extension, the dialog's choices,
// and what a failure part-way leaves stored and announced.
#include "mail/eml_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/mbox_reader.h"
#include "mail_fixture.h"
#include "platform/file_system.h"
#include "platform/keychain.h"
#include "runtime/clock.h"
#include "storage/file_seam.h"
#include "storage/ui_language.h"
#include "support/forwarding_file_system.h"
#include "support/recording_desktop.h"

namespace corvane::mail {
namespace {

namespace fs = std::filesystem;

// The number i goes into sender, subject, Message-ID and body, so a test can pick out one stored
// row by its subject. Pass "\r\n" as eol where a size must match the stored one.
std::string message(int i, const std::string& eol = "\n") {
  return "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@example.org>" + eol +
         "To: r@example.org" + eol + "Subject: Message " + std::to_string(i) + eol +
         "Message-ID: <m" + std::to_string(i) + "@example.org>" + eol +
         "Date: Wed, 01 Jan 2025 12:00:00 +0000" + eol + eol + "Body " + std::to_string(i) + eol;
}

// Numbers start at 0, so 250 messages end with "Message 249". Each is framed by a separator line
// beginning "From " without a colon and by a blank line after it.
std::string mbox(int count, const std::string& eol = "\n") {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "From s" + std::to_string(i) + "@example.org Wed Jan  1 12:00:00 2025" + eol + message(i, eol) + eol;
  }
  return out;
}

// Joins the base's mail store to a vault in a temporary directory and a desktop that plays back
// queued dialog answers and records dialogs and events. A test writes a file, queues its path,
// imports, then reads the tables.
class EmlImport : public testing::MailStoreFixture {
 public:
  void SetUp() override {
    MailStoreFixture::SetUp();
    // Cleared here and again in TearDown, so that a UI language cached by one test cannot decide
    // the texts of another.
    storage::reset_ui_language_cache_for_testing();
    auto vault = storage::CredentialVault::open_local(
        {vault_dir_.path(), platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok()) << vault.error().text();
    services_.db = db_;
    services_.vault = *std::move(vault);
    services_.desktop = &desktop_;
    add_account("acc", "imap_smtp");
  }
  void TearDown() override { storage::reset_ui_language_cache_for_testing(); }

  fs::path file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before an import reads it. Binary mode keeps line ends as given, and a name used before is
    // overwritten.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  ImportOutcome import(const fs::path& path, bool german = false) {
    desktop_.answer_next_dialog(std::vector<std::string>{path.string()});
    return import_eml_or_mbox_file(services_, "acc", german);
  }
  std::string count(const std::string& where = "1") {
    return one("SELECT COUNT(*) FROM messages WHERE " + where);
  }

  // Members are destroyed in reverse order: services_, which holds the vault and a pointer to
  // desktop_, goes before the desktop and the vault's directory.
  corvane::testing::TempDir vault_dir_;
  corvane::testing::RecordingDesktop desktop_;
  MailServices services_;
};

TEST_F(EmlImport, MboxGoesIntoTheImportFolderInBatchesOfAHundred) {
  // Read after SetUp, so creating the account is left out. The difference of 3 below also leaves
  // no room for a separate step when the import folder is created.
  const std::uint64_t before = db().change_counter.load();
  ImportOutcome outcome = import(file("box.mbox", mbox(250)));
  ASSERT_FALSE(outcome.failure) << outcome.failure->text();
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_EQ(outcome.stored, 250);
  // One committed transaction per batch: 100, 100 and 50.
  EXPECT_EQ(db().change_counter.load() - before, 3u);
  // In SQL, || with a NULL operand gives NULL, so without ifnull a folder that has no parent would
  // lose the whole compared text.
  EXPECT_EQ(one("SELECT remote_id || '|' || name || '|' || special_use || '|' || sort_order || '|' || "
                "ifnull(parent_remote_id, 'none') FROM folders WHERE account_id = 'acc'"),
            "local-imported|Imported|custom|40|none");
  const std::string folder = one("SELECT id FROM folders WHERE remote_id = 'local-imported'");
  EXPECT_EQ(count("folder_id = '" + folder + "' AND account_id = 'acc'"), "250");
  // In LIKE an underscore matches exactly one character. The pattern wants groups of 8, 4, 4, 4
  // and 12 characters with a 7 opening the third, the shape of a version 7 UUID.
  EXPECT_EQ(count("remote_uid LIKE 'local-imp-________-____-7___-____-____________'"), "250");
  EXPECT_EQ(one("SELECT COUNT(DISTINCT remote_uid) FROM messages"), "250");
  EXPECT_EQ(count("is_read = 1 AND is_flagged = 0 AND labels_json = '[\"Import\"]'"), "250");
  // The file has "\n" line ends, but the expected size is that of "\r\n" text. Message 7 with the
  // blank line after it takes 145 bytes in the file; its 8 line ends grow by one byte each, giving
  // 153, that is 151 for the message and 2 for the blank line.
  EXPECT_EQ(one("SELECT subject || '|' || from_addr || '|' || message_id_header || '|' || size_bytes "
                "FROM messages WHERE subject = 'Message 7'"),
            "Message 7|s7@example.org|<m7@example.org>|" + std::to_string(message(7, "\r\n").size() + 2));

  // A second import of the same file stores every message again; the folder's name
  // follows the language.
  ImportOutcome again = import(dir_ / "box.mbox", true);
  EXPECT_EQ(again.stored, 250);
  EXPECT_EQ(count(), "500");
  EXPECT_EQ(one("SELECT COUNT(*) || '|' || name FROM folders WHERE account_id = 'acc'"), "1|Importiert");
}

// An import folder of an earlier version ("Imported", only messages of this device in it)
// becomes the one of this version; a server mailbox of that name stays as it is.
TEST_F(EmlImport, TheImportFolderOfAnEarlierVersionIsTakenOverUnlessTheServerHasIt) {
  for (const bool server_mailbox : {false, true}) {
    SCOPED_TRACE(server_mailbox ? "server mailbox" : "earlier import folder");
    exec("DELETE FROM messages");
    exec("DELETE FROM folders");
    exec("INSERT INTO folders (id, account_id, remote_id, name, special_use, sort_order) "
         "VALUES ('old', 'acc', 'Imported', 'Imported', 'custom', 40)");
    // Only the uid tells the two cases apart, as the folder row is the same in both: "local-imp-1"
    // marks a message imported on this device, "7" one that came from the server.
    exec(std::string("INSERT INTO messages (id, account_id, folder_id, remote_uid, subject, "
                     "received_at_utc) VALUES ('m1', 'acc', 'old', '") +
         (server_mailbox ? "7" : "local-imp-1") + "', 'earlier', '2024-01-01T00:00:00+00:00')");
    ImportOutcome outcome = import(file("one.mbox", mbox(1)));
    ASSERT_FALSE(outcome.failure) << outcome.failure->text();
    // A folder that is taken over holds its earlier message and the new one, hence 2 under the new
    // remote_id. Otherwise both folders exist with 1 message each.
    const std::vector<std::string> want =
        server_mailbox ? std::vector<std::string>{"Imported 1", "local-imported 1"}
                       : std::vector<std::string>{"local-imported 2"};
    EXPECT_EQ(column("SELECT remote_id || ' ' || (SELECT COUNT(*) FROM messages m WHERE "
                     "m.folder_id = f.id) FROM folders f ORDER BY remote_id"),
              want);
  }
}

// All names get the same two-message bytes, so the stored count shows how the file was read: 2 as
// a mailbox, 1 as a single message. Only the last extension decides, and ".mbox" gives 1 because a
// leading dot begins a file name, not an extension.
TEST_F(EmlImport, FileKindByExtension) {
  const std::string two = mbox(2);
  struct Case {
    std::string name;
    std::int64_t want;
  };
  // As one message, a mailbox text still parses: its first separator line is no header.
  const std::vector<Case> cases = {
      {"archive.MBOX", 2}, {"a.mbox", 2}, {"letter.EML", 1}, {"noextension", 1},
      {"x.mbox.eml", 1},   {".mbox", 1},  {"mbox", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImportOutcome outcome = import(file(c.name, two));
    ASSERT_FALSE(outcome.failure) << outcome.failure->text();
    EXPECT_EQ(outcome.stored, c.want);
  }
}

TEST_F(EmlImport, EmlLimitIsFiftyMebibytesInclusive) {
  std::string text = message(1, "\r\n");
  std::string exact = text;
  // Each step adds 998 characters and "\r\n", so 1000 bytes, and the loop ends with fewer than
  // 1000 to go, which the run of 'b' fills. With a limit of 52,428,800 bytes, the 151 of the
  // message and 52,428 steps leave 649.
  const std::string line(998, 'a');
  while (exact.size() + line.size() + 2 <= kMaxEmlFileBytes) exact += line + "\r\n";
  exact += std::string(kMaxEmlFileBytes - exact.size(), 'b');
  ASSERT_EQ(exact.size(), kMaxEmlFileBytes);
  ImportOutcome fits = import(file("exact.eml", exact));
  ASSERT_FALSE(fits.failure) << fits.failure->text();
  EXPECT_EQ(fits.stored, 1);
  EXPECT_EQ(one("SELECT size_bytes FROM messages"), std::to_string(kMaxEmlFileBytes));

  // One byte more than the file just accepted, which fixes the limit between the two. The failure
  // carries both languages, so either text can be read whatever language the import ran in.
  ImportOutcome over = import(file("over.eml", exact + "b"), true);
  ASSERT_TRUE(over.failure);
  EXPECT_EQ(over.failure->text(true), "EML-Datei ist größer als 50 MB.");
  EXPECT_EQ(over.failure->text(false), "EML file is larger than 50 MB.");
  EXPECT_EQ(over.stored, 0);
  EXPECT_EQ(count(), "1");
}

TEST_F(EmlImport, DialogChoicesAndFileErrors) {
  EXPECT_TRUE(import_eml_or_mbox_file(services_, "acc", false).cancelled);
  ASSERT_EQ(desktop_.dialogs().size(), 1u);
  const runtime::DialogRequest d = desktop_.dialogs()[0];
  EXPECT_EQ(d.kind, runtime::DialogKind::kOpen);
  EXPECT_EQ(d.title, "Import EML or MBOX");
  ASSERT_EQ(d.filters.size(), 1u);
  EXPECT_EQ(d.filters[0].name, "Email Archive (.eml, .mbox)");
  EXPECT_EQ(d.filters[0].extensions, (std::vector<std::string>{"eml", "mbox"}));
  // std::nullopt is a dismissed dialog. The empty list of the case "none" below is something else:
  // an answer without a path, which fails as an invalid selection.
  desktop_.answer_next_dialog(std::nullopt);
  import_eml_or_mbox_file(services_, "acc", true);
  EXPECT_EQ(desktop_.dialogs()[1].title, "EML oder MBOX importieren");
  EXPECT_EQ(desktop_.dialogs()[1].filters[0].name, "E-Mail Archiv (.eml, .mbox)");

  struct Case {
    std::string name;
    std::vector<std::string> answer;
    std::string account, want;
  };
  // Both paths of "two files" are absolute, so it is their number that is refused, while
  // "relative" fails for its form. "unknown account" also names a missing file, and its text shows
  // that the account error takes precedence over the file error.
  const std::vector<Case> cases = {
      {"relative", {"box.mbox"}, "acc", "Selected file is invalid."},
      {"empty", {""}, "acc", "Selected file is invalid."},
      {"two files", {"/a.eml", "/b.eml"}, "acc", "Selected file is invalid."},
      {"none", {}, "acc", "Selected file is invalid."},
      {"missing eml", {(dir_ / "gone.eml").string()}, "acc", "No such file or directory (os error 2)"},
      {"missing mbox", {(dir_ / "gone.mbox").string()}, "acc", "No such file or directory (os error 2)"},
      {"folder", {dir_.path().string()}, "acc", "Is a directory (os error 21)"},
      {"unknown account", {(dir_ / "gone.eml").string()}, "nobody", "Account not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop_.answer_next_dialog(c.answer);
    ImportOutcome outcome = import_eml_or_mbox_file(services_, c.account, false);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->text(false), c.want);
  }
  EXPECT_EQ(count(), "0");
}

TEST_F(EmlImport, CommandAnswersAndAnnouncements) {
  // Cancelled: null and no event.
  auto cancelled = pick_and_import_eml_or_mbox_command(services_, "acc", false);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->is_null());
  EXPECT_TRUE(desktop_.event_names().empty());
  // An empty file is no message: 0, and the list is still told.
  desktop_.answer_next_dialog(std::vector<std::string>{file("empty.eml", "").string()});
  auto none = pick_and_import_eml_or_mbox_command(services_, "acc", false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(desktop_.event_names(), std::vector<std::string>{"mail:updated"});
  EXPECT_TRUE(desktop_.events()[0].payload.is_null());
  desktop_.answer_next_dialog(std::vector<std::string>{file("one.eml", message(1)).string()});
  auto one_message = pick_and_import_eml_or_mbox_command(services_, "acc", false);
  EXPECT_EQ(*one_message, 1);
  // The desktop keeps its events for the whole test, so 2 means that this import added one, and
  // the same 2 after the failed call below means that it added none.
  EXPECT_EQ(desktop_.event_names().size(), 2u);
  // A failure before anything was stored announces nothing.
  desktop_.answer_next_dialog(std::vector<std::string>{(dir_ / "gone.mbox").string()});
  auto failed = pick_and_import_eml_or_mbox_command(services_, "acc", false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(desktop_.event_names().size(), 2u);
}

TEST_F(EmlImport, AMailboxMessageOverTheLimitIsSkippedWholeAndCounted) {
  // A message past the 50 MiB limit (as a 45 MiB attachment is in Base64): nothing of it
  // is stored (no shortened attachment), the others are, and the answer says so.
  std::string big = "From b@example.org Wed Jan  1 12:00:00 2025\n" + message(7) +
                    "Content-Type: application/octet-stream\n\n";
  // The loop adds 77 bytes at a time and so ends at most 77 past the limit. No such line starts
  // with "From ", so the bulk stays in one message.
  const std::string line(76, 'Q');
  while (big.size() <= kMaxMboxMessageBytes) big += line + "\n";
  // The oversized message has two good ones before it and one after, so storing 3 requires the
  // reader to find the next separator after dropping it.
  const fs::path box = file("big.mbox", mbox(2) + big + "\n" + mbox(1));
  for (const auto& [german, text] : std::vector<std::pair<bool, std::string>>{
           {true, "3 importiert, 1 übersprungen (größer als 50 MB)"},
           {false, "3 imported, 1 skipped (larger than 50 MB)"}}) {
    exec("DELETE FROM messages");
    desktop_.answer_next_dialog(std::vector<std::string>{box.string()});
    auto answer = pick_and_import_eml_or_mbox_command(services_, "acc", german);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    // With something skipped, the answer is an object instead of a bare number. Comparing the
    // dumps of ordered_json checks the order of the keys too.
    EXPECT_EQ(answer->dump(), nlohmann::ordered_json({{"imported", 3}, {"skipped", 1}, {"text", text}}).dump());
    EXPECT_EQ(count(), "3");
    EXPECT_EQ(count("subject = 'Message 7'"), "0");
    EXPECT_EQ(desktop_.event_names().back(), "mail:updated");
  }
}

TEST_F(EmlImport, AFailurePartWayKeepsTheStoredBatchesAndAnnouncesThem) {
  // The store refuses every message after the 150th: the second batch fails whole.
  exec("CREATE TRIGGER refuse AFTER INSERT ON messages WHEN (SELECT COUNT(*) FROM messages) > 150 "
       "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // The batches would be 100, 100, 100 and 50. The trigger aborts the insert that makes 151 rows,
  // the 51st of the second batch; the 50 rows before it are rolled back with it, and the later
  // batches are not stored.
  const fs::path box = file("box.mbox", mbox(350));
  ImportOutcome outcome = import(box);
  ASSERT_TRUE(outcome.failure);
  EXPECT_EQ(outcome.failure->text(), "disk full");
  EXPECT_EQ(outcome.stored, 100);
  EXPECT_EQ(count(), "100");

  // The trigger counts the rows present, so emptying the table makes the command fail at the same
  // message as the direct call did.
  exec("DELETE FROM messages");
  desktop_.answer_next_dialog(std::vector<std::string>{box.string()});
  auto answer = pick_and_import_eml_or_mbox_command(services_, "acc", false);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "disk full");
  // The messages of the first batch are in the list now, so the windows hear of them.
  EXPECT_EQ(desktop_.event_names(), std::vector<std::string>{"mail:updated"});
}

// An imported message without a Date is received at the wall time of the app's clock.
TEST_F(EmlImport, AMessageWithoutADateIsReceivedAtTheClocksTime) {
  runtime::ManualClock clock;
  // One second short of 2,000,000,000, which is 03:33:20 UTC on 18 May 2033, hence the 03:33:19
  // expected below.
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1999999999)));
  services_.clock = &clock;
  ImportOutcome outcome =
      import(file("undated.eml", "From: a@example.org\nSubject: undated\n\nNo date here.\n"));
  ASSERT_EQ(outcome.stored, 1);
  EXPECT_EQ(one("SELECT received_at_utc FROM messages"), "2033-05-18T03:33:19+00:00");
}

TEST_F(EmlImport, AttachmentsAreStoredWithTheMessage) {
  const std::string raw =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: With file\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
      "See attached.\r\n--b1\r\nContent-Type: application/pdf; name=\"doc.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"doc.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "JVBERi0xLjQK\r\n--b1--\r\n";
  ImportOutcome outcome = import(file("with.eml", raw));
  ASSERT_EQ(outcome.stored, 1);
  EXPECT_EQ(one("SELECT has_attachments FROM messages"), "1");
  // The size is that of the decoded attachment: 12 Base64 characters without padding stand for 9
  // bytes.
  EXPECT_EQ(one("SELECT file_name || '|' || content_type || '|' || size_bytes FROM attachments"),
            "doc.pdf|application/pdf|9");
}

// The storage file system with one interruption: when the first attachment file of a
// batch takes its name (after it was written, before the batch's transaction), the store
// is switched over as a lock and an unlock would do it.
class SwitchingAtBlobRename final : public corvane::testing::ForwardingFileSystem {
 public:
  explicit SwitchingAtBlobRename(storage::DbState& db) : db_(db) {}
  Status rename(const Path& from, const Path& to) override {
    // The real rename comes first, so the attachment already has its final name when the store
    // switches, and the failed batch has a file to clean up.
    CV_RETURN_IF_ERROR(real_.rename(from, to));
    // An attachment file lies one directory below blob_dir, so the grandparent of its path is
    // compared. Other renames just pass through.
    if (!switched_ && to.parent_path().parent_path() == db_.blob_dir) {
      switched_ = true;
      // Only the generation number moves; the database stays open, so the test can still query its
      // tables after the refused import.
      db_.with_slot([](storage::DbSlot& slot) { ++slot.generation; });
    }
    return ok_status();
  }

 private:
  storage::DbState& db_;
  bool switched_ = false;
};

// A lock while an import stores its batch: the answer names the import (in the UI
// language), nothing of the batch is stored and no attachment file is left.
TEST_F(EmlImport, ALockDuringTheImportIsReportedAsTheImports) {
  // The message needs an attachment: without one no file would be renamed into blob_dir, and the
  // switch would not happen.
  const std::string raw =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: With file\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
      "See attached.\r\n--b1\r\nContent-Type: application/pdf; name=\"doc.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"doc.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "JVBERi0xLjQK\r\n--b1--\r\n";
  const fs::path eml = file("with.eml", raw);
  struct Case {
    const char* name;
    bool german;
    const char* want;
  } cases[] = {
      {"English", false, "The encryption status changed during the import."},
      {"German", true, "Verschlüsselungsstatus hat sich während des Imports geändert."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchingAtBlobRename switching(db());
    storage::set_storage_file_system_for_testing(&switching);
    desktop_.answer_next_dialog(std::vector<std::string>{eml.string()});
    auto answer = pick_and_import_eml_or_mbox_command(services_, "acc", c.german);
    // Reset before the first ASSERT, which leaves the function on failure and destroys switching
    // while the storage code would still point to it.
    storage::set_storage_file_system_for_testing(nullptr);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text(c.german), c.want);
    EXPECT_EQ(count(), "0");
    EXPECT_EQ(one("SELECT count(*) FROM attachments"), "0");
    std::size_t files = 0;
    // The directory iterator throws when its root does not exist, hence the check. Only regular
    // files are counted, so an empty subdirectory may remain.
    if (fs::exists(db().blob_dir)) {
      for (const auto& e : fs::recursive_directory_iterator(db().blob_dir)) files += e.is_regular_file();
    }
    EXPECT_EQ(files, 0u)
        << "an attachment file outlived the failed batch";
  }
}

}  // namespace
}  // namespace corvane::mail
