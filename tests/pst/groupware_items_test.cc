/*
 * Turns Outlook data into the program's own forms and checks the exact text: recurrence patterns
 * into RRULE strings, attachment names and types into usable ones, and PST items into tasks,
 * notes, events and contacts. The item tests register named properties first, then have the
 * fixture write and open an archive, and last extract an item by its node id. A manual clock
 * supplies times that an item lacks, so the results do not depend on when the tests run.
 */
#include "pst/groupware_items.h"

#include <gtest/gtest.h>

#include "pst/archive.h"
#include "pst/extract.h"
#include "pst_archive_builder.h"
#include "pst_fixture.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::TempDir;

// Counts minutes from 1601-01-01, as recurrence data does; 11644473600 is the number of seconds
// from there to 1970. For 1709251200 the sum is 13353724800, which gives 222562080 minutes.
std::uint32_t minutes_of(std::int64_t unix_seconds) {
  return static_cast<std::uint32_t>((unix_seconds + 11644473600LL) / 60);
}

// The values of one recurrence pattern, in the order pattern_bytes writes them. The defaults
// describe a daily pattern without an end, so a case gives values up to the last one it changes.
struct Pattern {
  Pattern(std::uint16_t frequency_ = 0x200A, std::uint16_t type_ = 0, std::uint32_t period_ = 1440,
          std::vector<std::uint32_t> specific_ = {}, std::uint32_t end_type_ = 0x2023,
          std::uint32_t count_ = 0, std::uint32_t first_dow_ = 0,
          std::uint32_t start_ = minutes_of(1709251200),  // 2024-03-01
          std::uint32_t end_ = 0, std::size_t cut_ = 0)   // cut: bytes dropped at the end
      : frequency(frequency_), type(type_), period(period_), specific(std::move(specific_)),
        end_type(end_type_), count(count_), first_dow(first_dow_), start(start_), end(end_), cut(cut_) {}
  std::uint16_t frequency, type;
  std::uint32_t period;
  // Depends on the pattern: nothing for a daily one, a weekday mask for a weekly one, and for a
  // monthly one a day or a mask with a week number.
  std::vector<std::uint32_t> specific;
  std::uint32_t end_type, count, first_dow;
  std::uint32_t start, end;
  std::size_t cut;
};

Bytes pattern_bytes(const Pattern& p) {
  Bytes b(22, 0);
  put16(b, 0, 0x3004);
  put16(b, 2, 0x3004);
  put16(b, 4, p.frequency);
  put16(b, 6, p.type);
  put32(b, 14, p.period);
  // Writing at b.size() appends, since put32 lengthens the buffer when needed. The number of these
  // values varies, so the fields after them have no fixed offset.
  for (std::uint32_t v : p.specific) put32(b, b.size(), v);
  // The two zeros are the counts of deleted and changed occurrences, so no dates follow them.
  for (std::uint32_t v : {p.end_type, p.count, p.first_dow, 0u, 0u, p.start, p.end}) put32(b, b.size(), v);
  // A weekly pattern has 22 + 4 + 28 = 54 bytes. A cut of 8 leaves 46: the start and end dates are
  // gone, and the padding to 40 does not bring them back.
  b.resize(b.size() - p.cut);
  if (b.size() < 40) b.resize(40, 0);
  return b;
}

TEST(PstRecurrence, PatternsAndEndTypes) {
  const std::uint32_t until = minutes_of(1751241600);  // 2025-06-30
  struct Case {
    std::string name;
    Pattern p;
    std::optional<std::string> want;
  };
  // A period of 4320 minutes is three days of 1440. Sunday is bit 0 of the weekday mask, so 0x0A
  // is Monday and Wednesday and 0x20 is Friday. Week 5 and day 31 mean the last one and become -1,
  // while a week or day of 0 is raised to 1. An interval of 1 is left out.
  const std::vector<Case> cases = {
      {"daily every day", {0x200A, 0, 1440}, "FREQ=DAILY"},
      {"daily every third day", {0x200A, 0, 4320}, "FREQ=DAILY;INTERVAL=3"},
      {"weekly MO WE every 2 weeks, 10 times",
       {0x200B, 1, 2, {0x0A}, 0x2022, 10, 1}, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=MO;COUNT=10"},
      {"monthly on day 31", {0x200C, 2, 1, {31}}, "FREQ=MONTHLY;BYMONTHDAY=-1"},
      {"monthly on day 0", {0x200C, 2, 3, {0}}, "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=1"},
      {"monthly last Friday", {0x200C, 3, 1, {0x20, 5}}, "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1"},
      {"monthly first week 0", {0x200C, 3, 1, {0x02, 0}}, "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=1"},
      {"month end", {0x200C, 4, 1, {15}}, "FREQ=MONTHLY;BYMONTHDAY=-1"},
      {"yearly 15 March", {0x200D, 2, 12, {15}, 0x2023, 0, 0, minutes_of(1710460800)},
       "FREQ=YEARLY;BYMONTH=03;BYMONTHDAY=15"},
      {"hijri monthly treated as monthly", {0x200C, 12, 1, {1}}, "FREQ=MONTHLY;BYMONTHDAY=-1"},
      {"end by date", {0x200A, 0, 1440, {}, 0x2021, 0, 0, minutes_of(1709251200), until},
       "FREQ=DAILY;UNTIL=20250630T235959Z"},
      {"count capped", {0x200A, 0, 1440, {}, 0x2022, 500000}, "FREQ=DAILY;COUNT=100000"},
      {"count 0 adds nothing", {0x200A, 0, 1440, {}, 0x2022, 0}, "FREQ=DAILY"},
      {"never ends", {0x200A, 0, 1440, {}, 0xFFFFFFFF, 7}, "FREQ=DAILY"},
      {"unknown pattern type", {0x200A, 5, 1}, std::nullopt},
      {"end date beyond the bytes", {0x200B, 1, 1, {0x02}, 0x2023, 0, 0, 0, 0, 8}, std::nullopt},
  };
  // End type 0x2021 writes UNTIL as the last second of the end day, and 0x2022 writes COUNT, held
  // to 100000. 0xFFFFFFFF ignores the count of 7. The yearly case takes its month from the start
  // date.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pst_recurrence_to_rrule(pattern_bytes(c.p)), c.want);
  }
  // The default pattern would give FREQ=DAILY, so the changed version number is what gets it
  // refused.
  Bytes wrong_version = pattern_bytes({});
  put16(wrong_version, 0, 0x3005);
  EXPECT_FALSE(pst_recurrence_to_rrule(wrong_version).has_value());
  EXPECT_FALSE(pst_recurrence_to_rrule(Bytes(39, 0)).has_value());
}

TEST(PstAttachmentNames, SanitizingTypesAndContentIds) {
  struct Case {
    std::string in, want;
  };
  // The characters : ? and / become underscores, and dots at both ends go; when nothing is left,
  // the name is anhang.bin. The bytes E2 80 AE are U+202E, which shows the text after it reversed,
  // so the name would look like aexe.txt. It is removed, as are the direction marks U+2066 and
  // U+2069.
  for (const Case& c : std::vector<Case>{{"report.PDF", "report.PDF"},
                                         {"con:fig?.txt", "con_fig_.txt"},
                                         {"...hidden...", "hidden"},
                                         {"folder/report.pdf", "folder_report.pdf"},
                                         {"....", "anhang.bin"},
                                         {"a\xE2\x80\xAEtxt.exe", "atxt.exe"},
                                         {"\xE2\x81\xA6x.pdf\xE2\x81\xA9", "x.pdf"},
                                         {std::string(300, 'n'), std::string(180, 'n')}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_attachment_file_name(c.in), c.want);
  }
  // The type is lowered and loses its parameters. Without a slash, or with a blank inside, it is
  // not used, and the type comes from the file name x.pdf.
  for (const Case& c : std::vector<Case>{{"Image/JPEG; name=x", "image/jpeg"},
                                         {"image", "application/pdf"},
                                         {"image/sv g", "application/pdf"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_attachment_mime_type(c.in, "x.pdf"), c.want);
  }
  // The text after the last dot decides, whatever its case. A name without a dot is taken as the
  // extension itself, which is why pdf gives a type of its own.
  for (const Case& c : std::vector<Case>{{"archive.tar.gz", "application/octet-stream"},
                                         {"README", "application/octet-stream"},
                                         {"Data.CSV", "text/plain"},
                                         {"pdf", "application/pdf"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pst_mime_type_for_extension(c.in), c.want);
  }
  // Brackets around the id go, even doubled, and so do blanks, even inside it. If nothing is left
  // there is no id.
  EXPECT_EQ(normalize_content_id("<<img001>>"), "img001");
  EXPECT_EQ(normalize_content_id("  <a b>  "), "ab");
  EXPECT_EQ(normalize_content_id("<>"), std::nullopt);
  EXPECT_EQ(image_mime_type_by_signature(std::string("\x89PNG\r\n\x1a\n....", 12)), "image/png");
  EXPECT_EQ(image_mime_type_by_signature("GIF89a...."), "image/gif");
  EXPECT_EQ(image_mime_type_by_signature("\xFF\xD8\xFF\xE0"), "image/jpeg");
}

// Gives each test a temporary directory and a clock set to a known time. Named properties must be
// registered in named_ before archive() is called, because that call hands them to the writer.
class PstGroupwareTest : public ::testing::Test {
 protected:
  PstGroupwareTest() { set_pst_test_time(clock_); }
  // Writes g.pst anew, opens it and keeps it in archive_. The reference is good until the next
  // call, which replaces that archive.
  const PstArchive& archive(const std::vector<TestMessage>& messages, const std::string& folder_class = "IPF.Note") {
    write_test_archive(dir_ / "g.pst", messages, named_, nullptr, "Ordner", folder_class);
    auto opened = open_pst_archive_file(dir_ / "g.pst");
    EXPECT_TRUE(opened.ok()) << error_text(opened);
    archive_ = *opened;
    return *archive_;
  }
  TempDir dir_;
  TestNamedProps named_;
  std::shared_ptr<PstArchive> archive_;
  runtime::ManualClock clock_;
};

TEST_F(PstGroupwareTest, TasksNotesAndRecordIds) {
  // Named properties have no fixed id: a set and a number are registered, and the id that comes
  // back is used in the message.
  const std::uint16_t status = named_.add(kPsetidTask, 0x8101);
  const std::uint16_t due = named_.add(kPsetidTask, 0x8105);
  const std::uint16_t colour = named_.add(kPsetidNote, 0x8B00);
  // Status 2 means completed, and importance 0 means low. The subject and the creation time are
  // absent, so defaults must fill them.
  TestMessage task{0x21A4, {{0x001A, kPtUnicode, text_value("IPM.Task")},
                            {status, kPtLong, long_value(2)},
                            {due, kPtSysTime, time_value(filetime_of(1709593200))},  // 2024-03-04T23:00Z
                            {0x0017, kPtLong, long_value(0)}},
                 {},
                 {}};
  TestMessage note{0x21C4, {{0x001A, kPtUnicode, text_value("IPM.StickyNote")},
                            {colour, kPtLong, long_value(3)},
                            {0x1000, kPtUnicode, text_value(std::string(100, 'w') + "\r\nzweite")}},
                 {},
                 {}};
  const PstArchive& a = archive({task, note});
  // The kind passed in is mail, yet a task comes out, because the message class IPM.Task decides.
  auto t = extract_pst_item(a, 0x21A4, "mail", "acc", "#fff", clock_);
  ASSERT_TRUE(t.ok()) << error_text(t);
  const auto& task_item = std::get<groupware::TaskItem>(*t);
  // Joins a prefix for the kind, the account and the node id in lower-case hex.
  EXPECT_EQ(task_item.id, "pst-tk-acc-21a4");
  EXPECT_EQ(task_item.title, "Aufgabe");
  EXPECT_TRUE(task_item.completed);
  EXPECT_EQ(task_item.due_date, "2024-03-04");
  EXPECT_EQ(task_item.priority, "low");
  EXPECT_EQ(task_item.created_at_utc, kPstClockTime);  // the item has no creation time
  auto item = open_pst_item(a, 0x21A4);
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(render_pst_item_text(*item, "task", clock_).subtitle, "Erledigt");

  auto n = extract_pst_item(a, 0x21C4, "mail", "acc", "", clock_);
  ASSERT_TRUE(n.ok());
  const auto& note_item = std::get<groupware::NoteItem>(*n);
  EXPECT_EQ(note_item.id, "pst-nt-acc-21c4");
  // The first line of the body becomes the title, cut from 100 to 80 characters. The body keeps
  // the whole line, with CRLF turned into LF.
  EXPECT_EQ(note_item.title, std::string(80, 'w'));
  EXPECT_EQ(note_item.category, "Gelb");
  EXPECT_EQ(note_item.body, std::string(100, 'w') + "\nzweite");
  EXPECT_EQ(note_item.updated_at_utc, kPstClockTime);
  EXPECT_EQ(error_text(extract_pst_item(a, 0xABCD, "mail", "acc", "", clock_)), "PST-Element 0xABCD nicht gefunden.");
}

TEST_F(PstGroupwareTest, AppointmentWithAttendeesAndRecurrence) {
  const std::uint16_t start = named_.add(kPsetidAppointment, 0x820D);
  const std::uint16_t recurring = named_.add(kPsetidAppointment, 0x8223);
  const std::uint16_t recur = named_.add(kPsetidAppointment, 0x8216);
  const std::uint16_t location = named_.add(kPsetidAppointment, 0x8208);
  const std::uint16_t all_day = named_.add(kPsetidAppointment, 0x8215);
  const std::uint16_t keywords = named_.add_name(kPsPublicStrings, "Keywords");
  // A multi-valued text starts with the number of values and an offset for each, counted from the
  // beginning. Here one value is at offset 8; the second put32 lengthens the buffer from 4 to 8
  // bytes, so the text lands there.
  Bytes categories(4, 0);
  put32(categories, 0, 1);
  put32(categories, 4, 8);
  const Bytes work = utf16le("Arbeit");
  categories.insert(categories.end(), work.begin(), work.end());
  TestMessage ev{0x200024,
                 {{0x001A, kPtUnicode, text_value("IPM.Schedule.Meeting.Request")},
                  {start, kPtSysTime, time_value(filetime_of(1714521600))},  // 2024-05-01
                  {recurring, kPtBoolean, Bytes{1}},
                  {recur, kPtBinary, pattern_bytes({0x200B, 1, 1, {0x02}, 0x2022, 3, 1})},
                  {location, kPtUnicode, text_value("Raum 1")},
                  {all_day, kPtBoolean, Bytes{1}},
                  {keywords, kPtMvUnicode, categories}},
                 {{1, "Anna", "anna@example.org", "", ""}, {2, "", "", "/o=x/cn=bob", "EX"}},
                 {}};
  const PstArchive& a = archive({ev});
  auto e = extract_pst_item(a, 0x200024, "mail", "acc", "#123456", clock_);
  ASSERT_TRUE(e.ok()) << error_text(e);
  const auto& event = std::get<groupware::CalendarEvent>(*e);
  EXPECT_EQ(event.id, "pst-ev-acc-200024");
  EXPECT_EQ(event.title, "Termin");
  EXPECT_EQ(event.start_utc, "2024-05-01T00:00:00+00:00");
  // Without an end the event lasts 30 minutes, even with the all-day flag set.
  EXPECT_EQ(event.end_utc, "2024-05-01T00:30:00+00:00");
  EXPECT_EQ(event.rrule, "FREQ=WEEKLY;BYDAY=MO;WKST=MO;COUNT=3");
  EXPECT_EQ(event.color, "#123456");
  // The second recipient has an Exchange path and no mail address, so one is made from the path's
  // last part: cn=bob becomes bob@pst-import.local.
  EXPECT_EQ(event.attendees_json,
            "[{\"email\":\"Anna <anna@example.org>\",\"name\":\"Anna <anna@example.org>\",\"partStat\":"
            "\"NEEDS-ACTION\",\"role\":\"required\"},{\"email\":\"bob@pst-import.local\",\"name\":"
            "\"bob@pst-import.local\",\"partStat\":\"NEEDS-ACTION\",\"role\":\"required\"}]");
  EXPECT_EQ(event.categories_json, "[\"Arbeit\"]");
  auto item = open_pst_item(a, 0x200024);
  ASSERT_TRUE(item.ok());
  const PstItemText text = render_pst_item_text(*item, "calendar", clock_);
  EXPECT_EQ(text.subtitle, "Ganztägig · 2024-05-01");
  EXPECT_EQ(text.snippet, "Raum 1");
}

TEST_F(PstGroupwareTest, ContactFieldsAndPhotoLabel) {
  const std::uint16_t email1 = named_.add(kPsetidAddress, 0x8083);
  const std::uint16_t type1 = named_.add(kPsetidAddress, 0x8082);
  const std::uint16_t email2 = named_.add(kPsetidAddress, 0x8093);
  const std::string png("\x89PNG\r\n\x1a\nDATA", 12);
  // The first address is of type EX and is passed over, so the second, without its SMTP: prefix,
  // becomes the contact's address. Value 1 in 0x3705 says that the attachment's bytes are stored
  // in 0x3701.
  TestMessage c{0x200024,
                {{0x001A, kPtUnicode, text_value("IPM.Contact")},
                 {0x3A06, kPtUnicode, text_value("Anna")},
                 {email1, kPtUnicode, text_value("/o=x/cn=anna")},
                 {type1, kPtUnicode, text_value("EX")},
                 {email2, kPtUnicode, text_value("SMTP:anna@example.org")},
                 {0x3A1C, kPtUnicode, text_value("0171 555")},
                 {0x3A08, kPtUnicode, text_value("555")},
                 {0x3A24, kPtUnicode, text_value("030 2")},
                 {0x3A42, kPtSysTime, time_value(filetime_of(1709593200))}},
                {},
                {{{{0x3705, kPtLong, long_value(1)},
                   {0x3707, kPtUnicode, text_value("ContactPicture.jpg")},
                   {0x3701, kPtBinary, Bytes(png.begin(), png.end())}}}}};
  const PstArchive& a = archive({c});
  auto r = extract_pst_item(a, 0x200024, "contact", "acc", "", clock_);
  ASSERT_TRUE(r.ok()) << error_text(r);
  const auto& contact = std::get<groupware::Contact>(*r);
  EXPECT_EQ(contact.display_name, "Anna");
  EXPECT_EQ(contact.email, "anna@example.org");
  EXPECT_EQ(contact.emails_json, "[{\"type\":\"work\",\"value\":\"anna@example.org\"}]");
  // A fax number is listed as a work number with a note behind it; the 555 of 0x3A08 does not
  // appear.
  EXPECT_EQ(contact.phones_json,
            "[{\"type\":\"cell\",\"value\":\"0171 555\"},{\"type\":\"work\",\"value\":\"030 2 (Fax)\"}]");
  // 23:00 UTC on the 4th is given as the 5th, whereas a task's due date keeps the UTC day. Local
  // midnight east of Greenwich falls on the evening before in UTC.
  EXPECT_EQ(contact.birthday, "2024-03-05");
  // The picture is a PNG whatever its name says.
  ASSERT_TRUE(contact.photo_data_url.has_value());
  EXPECT_EQ(contact.photo_data_url->rfind("data:image/png;base64,", 0), 0u);
}

}  // namespace
}  // namespace corvane::pst

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;

// Addresses held as parts, as one text of several lines (work, home, other) or only as
// the mailing address, whose PidLidPostalAddressId says which it is.
TEST_F(PstGroupwareTest, ContactAddressesFromPartsOrFromOneText) {
  // Registered once before the loop: each round writes a new file with the same ids.
  const std::uint16_t work_text = named_.add(kPsetidAddress, 0x801B);
  const std::uint16_t home_text = named_.add(kPsetidAddress, 0x801A);
  const std::uint16_t other_text = named_.add(kPsetidAddress, 0x801C);
  const std::uint16_t postal_id = named_.add(kPsetidAddress, 0x8022);
  const std::uint16_t work_city = named_.add(kPsetidAddress, 0x8046);
  struct Case {
    std::string name;
    std::vector<TestProp> props;
    std::optional<std::string> want;  // addressesJson
  };
  auto text = [](std::uint16_t id, const std::string& v) { return TestProp{id, kPtUnicode, text_value(v)}; };
  // Line ends become commas, and blank lines and trailing blanks go. One filled part, such as the
  // city, is enough to set that address's text aside. The label in front tells the kind, since
  // type is work in each result. 0x3A15 is the mailing address, used when there is no other: as
  // home for an id of 1, as work without an id.
  const std::vector<Case> cases = {
      {"work address as one text",
       {text(work_text, "Hauptstr. 1\r\n10115 Berlin\r\n\r\nDeutschland  ")},
       R"([{"street":"Geschäftlich: Hauptstr. 1, 10115 Berlin, Deutschland","type":"work"}])"},
      {"home and other address as one text each",
       {text(home_text, "Weg 2\n20095 Hamburg"), text(other_text, "Postfach 3")},
       R"([{"street":"Privat: Weg 2, 20095 Hamburg","type":"work"},{"street":"Weitere: Postfach 3","type":"work"}])"},
      {"parts win over the text",
       {text(work_city, "Köln"), text(work_text, "Ring 4\r\n50667 Köln")},
       R"([{"street":"Geschäftlich: Köln","type":"work"}])"},
      {"only the mailing address, marked as home",
       {text(0x3A15, "Gasse 5\r\n80331 München"), {postal_id, kPtLong, long_value(1)}},
       R"([{"street":"Privat: Gasse 5, 80331 München","type":"work"}])"},
      {"only the mailing address, unmarked",
       {text(0x3A15, "Allee 6")}, R"([{"street":"Geschäftlich: Allee 6","type":"work"}])"},
      {"the mailing address beside another address adds nothing",
       {text(home_text, "Weg 2"), text(0x3A15, "Weg 2")}, R"([{"street":"Privat: Weg 2","type":"work"}])"},
      {"blank texts give no address", {text(work_text, " \r\n "), text(0x3A15, "  ")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMessage m{0x200024, {{0x001A, kPtUnicode, text_value("IPM.Contact")}, text(0x3001, "Anna")}, {}, {}};
    m.props.insert(m.props.end(), c.props.begin(), c.props.end());
    const PstArchive& a = archive({m});
    auto r = extract_pst_item(a, 0x200024, "contact", "acc", "", clock_);
    ASSERT_TRUE(r.ok()) << error_text(r);
    // Both sides may be empty, so a contact without an address must have no value here, not an
    // empty list.
    EXPECT_EQ(std::get<groupware::Contact>(*r).addresses_json, c.want);
  }
}

}  // namespace
}  // namespace corvane::pst
