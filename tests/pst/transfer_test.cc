// The pieces of an item transfer that need no server: the local record, the snippet, the
// JMAP import call and its answer, the batch and the progress record.
#include "pst/transfer.h"

#include <gtest/gtest.h>

#include "pst/migration_state.h"
#include "pst_fixture.h"
#include "storage/database.h"

namespace corvane::pst {
namespace {

using corvane::testing::TempDir;
using json = nlohmann::json;

// No-break space and em space count as white space too; each run becomes one blank, and those at
// both ends go. The limit counts characters, not bytes: "ä" takes two bytes in UTF-8, so 160 of
// them are 320 bytes and no character is cut in half.
TEST(PstTransfer, SnippetJoinsWhiteSpaceAndStopsAt160Characters) {
  EXPECT_EQ(pst_snippet("  Hallo\r\n\tWelt  \u00a0 und\u2003mehr "), "Hallo Welt und mehr");
  EXPECT_EQ(pst_snippet(""), "");
  std::string many;
  for (int i = 0; i < 200; ++i) many += "\u00e4";
  EXPECT_EQ(pst_snippet(many), std::string(many.substr(0, 160 * 2)));
}

// The record's size is the length of the whole eml, 1234, while an attachment's is the length of
// its data, 4 for "PDF!". The uid is built from the archive id and the node number, so the same
// item of the same archive gets the same uid again.
TEST(PstTransfer, LocalRecordOfAMessage) {
  PstMessage m;
  m.eml = std::string(1234, 'e');
  m.message_id = "<id@x>";
  m.subject = "Betreff";
  m.sender_name = "Anna";
  m.sender_address = "anna@example.org";
  m.to = "Bob <bob@example.org>";
  m.body_text = "Text\n\nmehr";
  m.body_html = "<p>Text</p>";
  m.date_utc = "2024-03-04T23:00:00+00:00";
  m.is_read = true;
  m.attachments.push_back({"a.pdf", "application/pdf", "PDF!", std::string("cid1"), true, false});
  const mail::StoredMessage s = pst_stored_message(m, "acc", "fold", pst_local_mail_uid("pst-1", 77));
  EXPECT_EQ(s.remote_uid, "local-pst-pst-1-77");
  EXPECT_EQ(s.labels, std::vector<std::string>{"PST-Import"});
  EXPECT_EQ(s.snippet, "Text mehr");
  EXPECT_EQ(s.size_bytes, 1234);
  EXPECT_EQ(s.received_at_utc, "2024-03-04T23:00:00+00:00");
  EXPECT_TRUE(s.is_read);
  EXPECT_FALSE(s.is_flagged);
  EXPECT_TRUE(s.has_attachments);
  ASSERT_EQ(s.attachments.size(), 1u);
  EXPECT_EQ(s.attachments[0].size_bytes, 4);
  EXPECT_EQ(s.attachments[0].content_id, "cid1");
  EXPECT_TRUE(s.attachments[0].is_inline);
  EXPECT_EQ(s.auth_badges.spf, "none");
}

// JMAP takes a UTC date only with a "Z" at the end. Other offsets are converted, which can change
// the day: 01:00 at +02:00 on the 5th is 23:00 on the 4th. Fractions of a second are dropped, and
// a text that is no date gives no value.
TEST(PstTransfer, JmapImportCallSendsAUtcDate) {
  EXPECT_EQ(jmap_utc_date("2024-03-04T23:00:00+00:00"), "2024-03-04T23:00:00Z");
  EXPECT_EQ(jmap_utc_date("2024-03-04T23:00:00.250+00:00"), "2024-03-04T23:00:00Z");
  EXPECT_EQ(jmap_utc_date("2024-03-05T01:00:00+02:00"), "2024-03-04T23:00:00Z");
  EXPECT_EQ(jmap_utc_date("gestern"), std::nullopt);

  json call = email_import_call("u1", "blob9", "mb7", true, false, std::string("2024-03-04T23:00:00Z"));
  // The whole text can be compared because nlohmann::json sorts the keys of an object by name.
  EXPECT_EQ(call.dump(),
            R"(["Email/import",{"accountId":"u1","emails":{"imp0":{"blobId":"blob9",)"
            R"("keywords":{"$seen":true},"mailboxIds":{"mb7":true},)"
            R"("receivedAt":"2024-03-04T23:00:00Z"}}},"imp_call"])");
  // Without flags the keywords stay as an empty object, but without a date receivedAt is left out
  // altogether.
  call = email_import_call("u1", "b", "mb", false, false, std::nullopt);
  EXPECT_EQ(call[1]["emails"]["imp0"]["keywords"], json::object());
  EXPECT_FALSE(call[1]["emails"]["imp0"].contains("receivedAt"));
}

TEST(PstTransfer, JmapImportAnswers) {
  struct Case {
    std::string name, responses, want;  // want: the id, or "!" and the error text
  };
  // An answer counts only under the call id "imp_call", and the new id must be a string. A refusal
  // carries the server's own error object in its text; where there is none, the text says the
  // error is unknown.
  const std::vector<Case> cases = {
      {"created", R"([["Email/import",{"created":{"imp0":{"id":"M1"}}},"imp_call"]])", "M1"},
      {"not created", R"([["Email/import",{"notCreated":{"imp0":{"type":"overQuota"}}},"imp_call"]])",
       R"(!JMAP Email/import fehlgeschlagen: {"type":"overQuota"})"},
      {"neither", R"([["Email/import",{},"imp_call"]])",
       "!JMAP Email/import fehlgeschlagen: Unbekannter Fehler"},
      {"id not a text", R"([["Email/import",{"created":{"imp0":{"id":5}}},"imp_call"]])",
       "!JMAP Email/import fehlgeschlagen: Unbekannter Fehler"},
      {"other call id", R"([["Email/import",{"created":{"imp0":{"id":"M1"}}},"x"]])",
       "!JMAP Email/import Antwort fehlt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_email_import_answer(json::parse(c.responses));
    EXPECT_EQ(r.ok() ? *r : "!" + r.error().text(), c.want);
  }
}

// Each e-mail of a call of several has its own answer; a word on none of them is the
// call's, and says whether the server may have created them.
TEST(PstTransfer, JmapImportAnswersOfABatch) {
  // The number in "imp0" and "imp1" is the position in the list. It is what ties each answer to
  // its e-mail later, so the list must keep its order until the answers are read.
  const json call = email_import_batch_call(
      "u1", {{"b0", "mb", true, false, std::nullopt}, {"b1", "mb", false, true, std::string("2024-03-04T23:00:00Z")}});
  EXPECT_EQ(call[2], "imp_call");
  EXPECT_EQ(call[1]["emails"]["imp0"]["blobId"], "b0");
  EXPECT_EQ(call[1]["emails"]["imp1"]["keywords"], (json{{"$flagged", true}}));
  EXPECT_EQ(call[1]["emails"]["imp1"]["receivedAt"], "2024-03-04T23:00:00Z");

  struct Case {
    std::string name, responses;
    std::vector<std::string> want;  // per e-mail: the id, or "!" / "?" (may be on the server) and the text
  };
  // An e-mail under notCreated was surely refused, but one that is not named at all may still have
  // been created. The same holds for the call: a method error refuses all of it, while a missing
  // answer leaves open what the server did.
  const std::vector<Case> cases = {
      {"one refused, the others created",
       R"([["Email/import",{"created":{"imp0":{"id":"M1"},"imp2":{"id":"M3"}},)"
       R"("notCreated":{"imp1":{"type":"invalidEmail"}}},"imp_call"]])",
       {"M1", R"(!JMAP Email/import fehlgeschlagen: {"type":"invalidEmail"})", "M3"}},
      {"one not named",
       R"([["Email/import",{"created":{"imp0":{"id":"M1"},"imp1":{"id":"M2"}}},"imp_call"]])",
       {"M1", "M2", "?JMAP Email/import fehlgeschlagen: Unbekannter Fehler"}},
      {"method error", R"([["error",{"type":"requestTooLarge"},"imp_call"]])",
       {R"(!JMAP Email/import fehlgeschlagen: {"type":"requestTooLarge"})"}},
      {"no answer to the call", R"([["Email/import",{},"other"]])", {"?JMAP Email/import Antwort fehlt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of 3 is needed to notice an e-mail the server left out: with imp0 and imp1
    // answered, the third entry must still appear, as doubtful.
    const PstImportAnswers a = read_email_import_answers(json::parse(c.responses), 3);
    std::vector<std::string> got;
    // An error of the whole call is compared as one text, not once per e-mail.
    if (a.whole) {
      got.push_back((a.refused_whole ? "!" : "?") + a.whole->text());
    } else {
      for (const PstImportAnswer& one : a.items) {
        got.push_back(one.id ? *one.id : (one.may_be_on_server ? "?" : "!") + one.error.text());
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// The estimate is 2048 bytes for each record plus its contents, here 3 of text and 2 of HTML. A
// batch is full by size or by count, whichever comes first.
TEST(PstMigrationBatch, EstimateLimitsAndAFailedStore) {
  mail::StoredMessage small;
  small.text_body = "abc";
  small.html_body = "de";
  EXPECT_EQ(batch_estimate(small), 2048u + 5u);
  mail::StoredMessage big;
  // 20 MiB of attachment data, which only fills the batch if the estimate includes attachments.
  big.attachments.push_back({"x", "a/b", std::string(20u << 20, 'x'), {}, {}, 0, false});
  PstMigrationBatch batch;
  batch.add(1, big);
  EXPECT_TRUE(batch.full());  // alone over 16 MiB
  PstMigrationBatch count;
  // 49 small records come to about 100 KB, far from the size limit, so it is the 50th record that
  // fills the batch.
  for (std::uint32_t i = 0; i < 49; ++i) count.add(i, small);
  EXPECT_FALSE(count.full());
  count.add(49, small);
  EXPECT_TRUE(count.full());

  // Three records whose store fails: all three count as errors, none becomes migrated.
  TempDir dir;
  auto db = storage::open_database_state(dir / "data");
  ASSERT_TRUE(db.ok());
  PstMigrationBatch three;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    mail::StoredMessage m = small;
    m.account_id = "no-such-account";  // the folder and account rows are missing
    m.folder_id = "no-such-folder";
    m.remote_uid = "local-pst-x-" + std::to_string(i);
    three.add(i, m);
  }
  ArchiveMigrationState state;
  PstMigrationProgress progress;
  // The flush empties the batch and sets its estimate back even when the store fails. Otherwise
  // the second flush below would count the same three records again and reach 6 errors. None may
  // enter the migrated set, as it would then pass for stored.
  flush_pst_migration_batch(three, **db, state, progress, true);
  EXPECT_EQ(progress.errors, 3u);
  EXPECT_EQ(progress.emails, 0u);
  EXPECT_TRUE(progress.last_error.has_value());
  EXPECT_TRUE(state.migrated.empty());
  EXPECT_TRUE(three.entries.empty());
  EXPECT_EQ(three.estimated_bytes, 0u);
  // An empty batch changes nothing.
  flush_pst_migration_batch(three, **db, state, progress, true);
  EXPECT_EQ(progress.errors, 3u);
}

// The comparison as text fixes the order of the keys as well as their names, so this object is not
// sorted by name. Counters at zero are written out, and a missing last error is null instead of
// being left out.
TEST(PstMigrationProgress, RecordKeysInOrder) {
  PstMigrationProgress p;
  p.archive_id = "pst-1";
  p.phase = "preparing";
  p.current_folder = "a.pst";
  p.total_items = 4;
  EXPECT_EQ(migration_progress_to_json(p).dump(),
            R"({"archiveId":"pst-1","phase":"preparing","currentFolder":"a.pst","doneItems":0,)"
            R"("totalItems":4,"emails":0,"contacts":0,"events":0,"tasks":0,"notes":0,)"
            R"("skipped":0,"errors":0,"lastError":null})");
}

}  // namespace
}  // namespace corvane::pst
