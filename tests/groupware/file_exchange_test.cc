/*
 * Runs calendar and contact imports and exports through a desktop whose file dialogs are answered
 * in advance, then checks the reported counts, the stored rows and the bytes on disk. A test
 * prepares a file or a target path in the temporary folder, queues an answer, and calls one of the
 * pick_and_ functions, which uses that answer up. The answer has to be queued before the call,
 * because a dialog without one counts as cancelled. Results therefore have three states: an error,
 * success without a value for a cancelled dialog, and success with a count, which may be zero.
 */
#include "groupware/file_exchange.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "groupware/calendar_events.h"
#include "groupware/contact_photos.h"
#include "groupware/icalendar.h"
#include "groupware/contacts.h"
#include "groupware_fixture.h"
#include "runtime/clock.h"
#include "support/recording_desktop.h"

namespace corvane::groupware {
namespace {

// One event has a UID and one has none, so a repeated import can match the first with its row but
// not the second.
const std::string kTwoEvents =
    "BEGIN:VCALENDAR\r\n"
    "BEGIN:VEVENT\r\nUID:u1\r\nDTSTART:20240501T080000Z\r\nSUMMARY:With UID\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nDTSTART:20240502T080000Z\r\nSUMMARY:Without UID\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// The number of records an import stored; nothing for a cancelled one.
std::optional<std::size_t> imported(const Result<std::optional<ImportOutcome>>& r) {
  // An error and a cancelled dialog both give nothing here, so callers assert ok() first to tell
  // them apart.
  if (!r.ok() || !r->has_value()) return std::nullopt;
  return (*r)->imported;
}

class FileExchangeTest : public testing::GroupwareStoreTest {
 protected:
  // Binary mode keeps line ends and invalid bytes exactly as given. An existing file of that name
  // is replaced.
  std::string file(const std::string& name, const std::string& content) {
    std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Reads in binary so that CRLF line ends can be compared. A file that cannot be opened reads as
  // an empty string.
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // One queued answer serves one dialog, so loops queue again in each round.
  void answer(runtime::DialogAnswer a) { desktop_.answer_next_dialog(std::move(a)); }
  std::vector<std::string> one(const std::string& path) { return {path}; }

  // Records the dialogs in the order they were shown, so an index into dialogs() counts all
  // earlier ones of the same test.
  corvane::testing::RecordingDesktop desktop_;
  runtime::ManualClock clock_;
};

// The exported calendar's DTSTAMP is the wall time of the clock handed in, not the
// machine's.
TEST_F(FileExchangeTest, TheExportIsStampedWithTheClocksTime) {
  // 1999999999 seconds after the epoch is 2033-05-18 03:33:19 UTC, the stamp expected in the file.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1999999999)));
  CalendarEvent e;
  e.id = "e";
  e.account_id = "a1";
  e.title = "Stamped";
  e.start_utc = e.end_utc = "2024-05-01T08:00:00+00:00";
  ASSERT_TRUE(upsert_calendar_event(*db_, e).ok());
  const std::string target = file("stamped.ics", "");
  answer(one(target));
  auto written = pick_and_export_ics(desktop_, *db_, false, clock_);
  ASSERT_TRUE(written.ok()) << written.error().text();
  // The line breaks on both sides make this match a whole property line.
  EXPECT_NE(read(target).find("\r\nDTSTAMP:20330518T033319Z\r\n"), std::string::npos) << read(target);
}

TEST_F(FileExchangeTest, IcsImportCountsParsedEventsAndUpdatesByUid) {
  const std::string path = file("cal.ics", kTwoEvents);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    answer(one(path));
    auto n = pick_and_import_ics(desktop_, *db_, false, "a1", clock_);
    ASSERT_TRUE(n.ok()) << n.error().text();
    // The count is of events stored, whether added or updated, so the second round reports 2 again
    // although it adds only one row: 2 rows after the first round, 3 after the second.
    EXPECT_EQ(imported(n), std::optional<std::size_t>(2));
  }
  // The event with a UID is updated, the one without is added again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 3);
  // The id is built from the account and the UID, which is how the second import finds the row.
  // COALESCE is needed because joining text with NULL gives NULL; the dash shows that an imported
  // event has no href.
  EXPECT_EQ(value("SELECT color || COALESCE(remote_href, '-') FROM calendar_events "
                  "WHERE id = 'ics-a1-u1'"),
            "#2563EB-");
  auto dialogs = desktop_.dialogs();
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, runtime::DialogKind::kOpen);
  EXPECT_EQ(dialogs[0].title, "Import Calendar (.ics)");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "iCalendar (.ics)");
  EXPECT_EQ(dialogs[0].filters[0].extensions, std::vector<std::string>({"ics"}));
  EXPECT_EQ(dialogs[0].suggested_name, "");

  // Text without any event is a successful import of zero, not an error.
  answer(one(file("empty.ics", "not a calendar")));
  auto none = pick_and_import_ics(desktop_, *db_, true, "a1", clock_);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(imported(none), std::optional<std::size_t>(0));
  // The third argument was true for this import, which switches the title to German. Index 2
  // follows the two dialogs of the loop.
  EXPECT_EQ(desktop_.dialogs()[2].title, "Kalender (.ics) importieren");
  // No answer is queued for this call, so the dialog is cancelled and the result is empty rather
  // than 0.
  auto cancelled = pick_and_import_ics(desktop_, *db_, false, "a1", clock_);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());
}

TEST_F(FileExchangeTest, ImportRefusals) {
  // Newlines alone hold no card, so the size decides the outcome: exactly kMaxImportBytes is
  // accepted with zero records, and one more byte is refused below.
  const std::string at_limit(kMaxImportBytes, '\n');
  answer(one(file("limit.vcf", at_limit)));
  auto accepted = pick_and_import_vcf(desktop_, *db_, false, "a1");
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(imported(accepted), std::optional<std::size_t>(0));

  struct Case {
    std::string name;
    bool ics;
    runtime::DialogAnswer answer;
    std::string account;
    std::string want;
  };
  // Each row fails at a different step: size, encoding, opening, the path itself, and the insert.
  // The byte FC is a letter in Latin-1 but cannot occur in UTF-8, and gone.ics is not created. The
  // ghost row uses a readable calendar, so it gets as far as the database, which has no such
  // account.
  const std::vector<Case> cases = {
      {"vcf one byte over", false, one(file("over.vcf", at_limit + "\n")), "a1",
       "VCF file is larger than 20 MB."},
      {"ics one byte over", true, one(file("over.ics", at_limit + "\n")), "a1",
       "ICS file is larger than 20 MB."},
      {"latin-1 text", false, one(file("latin1.vcf", "BEGIN:VCARD\nFN:M\xFCller\nEND:VCARD\n")),
       "a1", "stream did not contain valid UTF-8"},
      {"missing file", true, one((dir_ / "gone.ics").string()), "a1",
       "No such file or directory (os error 2)"},
      {"not a path", true, one(""), "a1", "Selected file is invalid."},
      {"unknown account", true, one(file("cal.ics", kTwoEvents)), "ghost",
       "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.answer);
    auto r = c.ics ? pick_and_import_ics(desktop_, *db_, false, c.account, clock_)
                   : pick_and_import_vcf(desktop_, *db_, false, c.account);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(false), c.want);
  }
  // A refused import leaves nothing behind, and neither does the accepted one, which held no
  // cards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), 0);
}

TEST_F(FileExchangeTest, ByteOrderMarkDoesNotHideTheFirstItem) {
  // The literal is split after the mark because a hex escape takes in every hex digit that
  // follows, and the B of BEGIN is one. With two cards, losing the first would show as a count of
  // 1.
  answer(one(file("bom.vcf", "\xEF\xBB\xBF" "BEGIN:VCARD\r\nUID:1\r\nFN:First\r\nEND:VCARD\r\n"
                             "BEGIN:VCARD\r\nUID:2\r\nFN:Second\r\nEND:VCARD\r\n")));
  auto n = pick_and_import_vcf(desktop_, *db_, false, "a1");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(imported(n), std::optional<std::size_t>(2));
  // Also covers an event without a surrounding VCALENDAR, bare newlines and a start that is only a
  // date.
  answer(one(file("bom.ics", "\xEF\xBB\xBF" "BEGIN:VEVENT\nUID:e\nDTSTART:20240501\nSUMMARY:S\n"
                             "END:VEVENT\n")));
  auto e = pick_and_import_ics(desktop_, *db_, false, "a1", clock_);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(imported(e), std::optional<std::size_t>(1));
}

TEST_F(FileExchangeTest, ContactsExportedFromOneAccountImportIntoAnother) {
  // Stored in reverse, so the export starting with c-1 shows that it sorts the contacts instead of
  // following the order of insertion.
  for (const char* id : {"c-2", "c-1"}) {
    Contact c;
    c.id = id;
    c.account_id = "a1";
    c.display_name = std::string("Name ") + id;
    c.email = std::string(id) + "@x.org";
    ASSERT_TRUE(upsert_contact(*db_, c).ok());
  }
  const std::string target = (dir_ / "out.vcf").string();
  answer(one(target));
  auto written = pick_and_export_vcf(desktop_, *db_, true);
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(*written, std::optional<std::size_t>(2));
  const auto save = desktop_.dialogs()[0];
  EXPECT_EQ(save.kind, runtime::DialogKind::kSave);
  EXPECT_EQ(save.title, "Kontakte als .vcf exportieren");
  EXPECT_EQ(save.suggested_name, "corvane-kontakte.vcf");
  EXPECT_EQ(save.filters[0].name, "vCard (.vcf)");
  EXPECT_TRUE(read(target).starts_with("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c-1\r\nFN:Name c-1\r\n"));

  // Imported ids carry the target account, so the cards do not collide with the rows of a1 they
  // came from. The second round updates those same rows, which keeps the count for a2 at 2.
  for (int round = 1; round <= 2; ++round) {
    answer(one(target));
    auto read_back = pick_and_import_vcf(desktop_, *db_, false, "a2");
    ASSERT_TRUE(read_back.ok());
    EXPECT_EQ(imported(read_back), std::optional<std::size_t>(2));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE account_id = 'a2'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE id IN ('vcf-a2-c-1', 'vcf-a2-c-2')"), 2);
}

TEST_F(FileExchangeTest, ExportsWriteWholeFilesOrLeaveTheOldOne) {
  const std::string target = file("cal.ics", "old calendar");
  answer(one(target));
  auto empty = pick_and_export_ics(desktop_, *db_, false, clock_);
  ASSERT_TRUE(empty.ok());
  // Zero means that a file was written with no events in it; a cancelled export has no value at
  // all.
  EXPECT_EQ(*empty, std::optional<std::size_t>(0));
  EXPECT_EQ(read(target),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Veldra GmbH//corvane Desktop//DE\r\n"
            "END:VCALENDAR\r\n");
  EXPECT_EQ(desktop_.dialogs()[0].suggested_name, "corvane-calendar.ics");
  answer(one((dir_ / "none.vcf").string()));
  auto no_contacts = pick_and_export_vcf(desktop_, *db_, false);
  ASSERT_TRUE(no_contacts.ok());
  // Without contacts the vCard file has no bytes, while an empty calendar still has its VCALENDAR
  // frame.
  EXPECT_EQ(read((dir_ / "none.vcf").string()), "");

  // A path that is not absolute is refused, since it would depend on the working directory of the
  // process.
  answer(one("relative.ics"));
  auto bad = pick_and_export_ics(desktop_, *db_, false, clock_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(false), "Selected save path is invalid.");
  EXPECT_FALSE(pick_and_export_ics(desktop_, *db_, false, clock_)->has_value());  // cancelled

  // A write that fails part-way (the file size limit here) leaves the old file whole.
  CalendarEvent e;
  e.id = "e";
  e.account_id = "a1";
  // The title alone is longer than the 1024 bytes allowed below, so the write is sure to break
  // off.
  e.title = std::string(4096, 'x');
  e.start_utc = e.end_utc = "2024-05-01T08:00:00+00:00";
  ASSERT_TRUE(upsert_calendar_event(*db_, e).ok());
  const std::string kept = file("kept.ics", "old calendar");
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with an error that the export can report, so this must come before the
  // limit is lowered.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // Only the soft limit changes; the hard limit stays, so the old value can be set again without
  // privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  answer(one(kept));
  auto failed = pick_and_export_ics(desktop_, *db_, false, clock_);
  // Limit and handler are put back before the next assertion, because a failing ASSERT returns at
  // once and would leave them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(read(kept), "old calendar");
  // The failed export must also remove its temporary file, which would lie in the same folder as
  // the target.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
        << "left behind: " << entry.path();
  }
}

// Exports into a shared (1777) folder or through a linked folder leave the folder's mode
// and the link as they were.
TEST_F(FileExchangeTest, ExportsLeaveTheChosenFolderAsItWas) {
  // A fixed mask makes the mode of new files predictable: 0666 without 022 is the 0644 expected
  // below.
  const mode_t old_umask = ::umask(022);
  const std::filesystem::path shared = dir_ / "shared";
  std::filesystem::create_directory(shared);
  // The mode is set separately because create_directory applies the umask, which would drop the
  // write bits for group and others.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::filesystem::path real = dir_ / "documents";
  std::filesystem::create_directory(real);
  // 0750 differs from the 0755 that a new folder gets under this mask, so a reset to the default
  // would show.
  ASSERT_EQ(::chmod(real.c_str(), 0750), 0);
  std::filesystem::create_directory_symlink(real, dir_ / "docs-link");
  // The path picked in the dialog and the place where the file must end up are kept apart, since
  // they differ when the chosen folder is a link.
  struct Row {
    const char* name;
    std::filesystem::path chosen;
    std::filesystem::path written;
    bool calendar;
  };
  const std::vector<Row> rows = {
      {"calendar into a shared folder", shared / "cal.ics", shared / "cal.ics", true},
      {"contacts through a linked folder", dir_ / "docs-link" / "c.vcf", real / "c.vcf", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    answer(one(row.chosen.string()));
    auto written = row.calendar ? pick_and_export_ics(desktop_, *db_, false, clock_)
                                : pick_and_export_vcf(desktop_, *db_, false);
    ASSERT_TRUE(written.ok()) << written.error().text();
    EXPECT_TRUE(std::filesystem::is_regular_file(row.written));
    struct stat st {};
    ASSERT_EQ(::stat(row.written.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the sticky bit. Both
    // folders are checked after each export, not just the one written to.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // is_symlink looks at the link itself, while stat above follows it, so a link replaced by a
    // real folder would be noticed.
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "docs-link"));
  }
  ::umask(old_umask);
}

}  // namespace
}  // namespace corvane::groupware

namespace corvane::groupware {
namespace {

// What the readers cannot take is counted, and the answer says so; the rest is stored in
// one go.
TEST_F(FileExchangeTest, UnreadableItemsAreCountedNotDropped) {
  // Builds a complete event whose title is its UID, so only the start value can make it
  // unreadable.
  auto event = [](const std::string& uid, const std::string& start) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:" + start + "\r\nSUMMARY:" + uid + "\r\nEND:VEVENT\r\n";
  };
  std::string many_categories = "CATEGORIES:a";
  // The string already holds one category, so the loop ends with kMaxEventCategories + 1, one over
  // the limit.
  for (std::size_t i = 0; i < kMaxEventCategories; ++i) many_categories += ",c";
  std::string overrides;
  // The <= makes one override more than allowed.
  for (std::size_t i = 0; i <= kMaxSeriesOverrides; ++i) {
    // Turns i into month and day: 0 gives 0101, 27 gives 0128, 28 gives 0201 and 335 gives 1228,
    // after which the dates repeat. Days stop at 28 so that the date exists in every month, and
    // the limit is the only reason for refusal.
    overrides += "BEGIN:VEVENT\r\nUID:crowded\r\nRECURRENCE-ID:2026" +
                 fmt::format("{:04}", 101 + i % 28 + (i / 28 % 12) * 100) + "T090000Z\r\n"
                 "DTSTART:20260101T100000Z\r\nEND:VEVENT\r\n";
  }
  struct Case {
    std::string name, text;
    std::size_t imported, skipped;
  };
  // In the second row four events are skipped: month 13, 30 February, a word as the start, and an
  // end on day 99. A file cut off inside an event counts that event once. The series with too many
  // overrides also counts as one skipped item, not one for each override.
  const std::vector<Case> cases = {
      {"all good", "BEGIN:VCALENDAR\r\n" + event("a", "20260301T090000Z") + event("b", "20260302") +
                       "END:VCALENDAR\r\n", 2, 0},
      {"impossible times and words",
       event("ok", "20260301T090000Z") + event("month13", "20261340T256199Z") +
           event("feb30", "20260230") + event("words", "tomorrow") +
           "BEGIN:VEVENT\r\nUID:end\r\nDTSTART:20260301T090000Z\r\nDTEND:20260399T100000Z\r\n"
           "SUMMARY:end\r\nEND:VEVENT\r\n",
       1, 4},
      {"cut off in the middle", event("ok", "20260301T090000Z") +
                                    "BEGIN:VEVENT\r\nUID:cut\r\nDTSTART:20260301T090000Z\r\nSUMM",
       1, 1},
      {"unfinished before the next one",
       "BEGIN:VEVENT\r\nUID:open\r\nDTSTART:20260301T090000Z\r\n" + event("next", "20260302T090000Z"), 1, 1},
      {"no title", "BEGIN:VEVENT\r\nUID:t\r\nDTSTART:20260301T090000Z\r\nEND:VEVENT\r\n", 0, 1},
      {"too many categories",
       "BEGIN:VEVENT\r\nUID:cats\r\nDTSTART:20260301T090000Z\r\nSUMMARY:c\r\n" + many_categories +
           "\r\nEND:VEVENT\r\n" + event("ok", "20260301T090000Z"),
       1, 1},
      {"too many changed occurrences",
       "BEGIN:VEVENT\r\nUID:crowded\r\nDTSTART:20260101T090000Z\r\nRRULE:FREQ=DAILY\r\n"
       "SUMMARY:voll\r\nEND:VEVENT\r\n" + overrides,
       0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so that the row count at the end of the loop can be compared with that
    // case's imported number.
    exec("DELETE FROM calendar_events");
    answer(one(file("in.ics", c.text)));
    auto r = pick_and_import_ics(desktop_, *db_, true, "a1", clock_);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->imported, c.imported);
    EXPECT_EQ((*r)->skipped, c.skipped);
    EXPECT_EQ(count("SELECT COUNT(*) FROM calendar_events"), static_cast<std::int64_t>(c.imported));
  }
  // With nothing skipped or left out, the answer is the bare number instead of an object.
  EXPECT_EQ(import_answer({3, 0, 0}, true), nlohmann::ordered_json(3));
  // The keys are compared in order, since the dump is text. The second raw string needs the x
  // delimiter because its content contains a closing parenthesis followed by a quote, which would
  // end a plain one.
  EXPECT_EQ(import_answer({3, 2, 0}, true).dump(),
            R"({"imported":3,"skipped":2,"photosLeftOut":0,)"
            R"x("text":"3 importiert, 2 übersprungen (ungültig oder unvollständig)"})x");
  // One photo left out is enough for the object form even with zero skipped. The part about photos
  // is added only when there are any; the answer above has none and ends after the skipped ones.
  EXPECT_EQ(import_answer({1, 0, 1}, false)["text"],
            "1 imported, 0 skipped (invalid or incomplete); 1 photo(s) over 4 MB left out");
}

// Cards: cut-off and nameless ones are counted; a photo over the picker's 4 MB leaves
// its card without it; groups are no people and stay out uncounted.
TEST_F(FileExchangeTest, CardsOverTheLimitsAreCounted) {
  // Base64 uses 4 characters for 3 bytes. The division can lose at most 2 bytes, and the 8 extra
  // characters add 6, so the decoded photo is over the limit whatever the remainder.
  const std::string big_photo(kMaxPhotoBytes / 3 * 4 + 8, 'A');
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:1\r\nFN:Ok\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:2\r\nFN:Foto\r\nPHOTO;ENCODING=b;TYPE=JPEG:" + big_photo +
      "\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:3\r\nNOTE:niemand\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:4\r\nKIND:group\r\nFN:Team\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:5\r\nFN:Abgeschnitten\r\n";
  answer(one(file("in.vcf", text)));
  auto r = pick_and_import_vcf(desktop_, *db_, false, "a1");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r->has_value());
  // Cards 1 and 2 are stored; 3 has no name and 5 has no END, which makes two skipped. Card 4 is a
  // group and appears in neither number.
  EXPECT_EQ((*r)->imported, 2u);
  EXPECT_EQ((*r)->skipped, 2u);
  EXPECT_EQ((*r)->photos_left_out, 1u);
  // The dash shows that the card was stored with its name while its photo stayed NULL.
  EXPECT_EQ(value("SELECT display_name || '/' || COALESCE(photo_data_url, '-') FROM contacts "
                  "WHERE id = 'vcf-a1-2'"),
            "Foto/-");
  // A photo at the limit is kept.
  const std::string fits(kMaxPhotoBytes / 3 * 4, 'A');
  // The same length without the 8 extra characters: it decodes to the limit rounded down to a
  // multiple of 3, the largest photo that fits without base64 padding.
  answer(one(file("fits.vcf", "BEGIN:VCARD\r\nUID:6\r\nFN:Passt\r\nPHOTO;ENCODING=b;TYPE=PNG:" +
                                  fits + "\r\nEND:VCARD\r\n")));
  auto kept = pick_and_import_vcf(desktop_, *db_, false, "a1");
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ((*kept)->photos_left_out, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts WHERE id = 'vcf-a1-6' AND photo_data_url IS NOT NULL"), 1);
}

}  // namespace
}  // namespace corvane::groupware
