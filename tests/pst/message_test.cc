/*
 * Checks how an item read from a PST archive becomes an EML message: first the text helpers on
 * their own (subjects, header words, party addresses, times), then whole messages. For a whole
 * message, a test fills a TestMessage with property tags and values, and convert() writes it to a
 * temporary archive, opens that archive and turns the item into a PstMessage. The result is
 * checked on two sides, the plain record fields and the EML bytes, which the helpers at the top
 * split into header lines and decoded parts. A manual clock supplies the current time, so even an
 * item without a date gives a fixed result.
 */
#include "pst/message.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "pst/archive.h"
#include "pst_archive_builder.h"
#include "pst_fixture.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::TempDir;

// Finds the marker, skips to the blank line that ends that part's header, and decodes the body
// below it. The texts in angle brackets make a failed comparison say which step went wrong.
std::string decoded_base64_after(const std::string& eml, const std::string& marker) {
  std::size_t at = eml.find(marker);
  if (at == std::string::npos) return "<missing>";
  at = eml.find("\r\n\r\n", at) + 4;
  std::string b64;
  // The body ends at a boundary line or at an empty line, whichever comes first. Lines must end
  // with CRLF, since the step to the next one skips two characters past the end found.
  while (at < eml.size() && eml.compare(at, 2, "--") != 0 && eml.compare(at, 2, "\r\n") != 0) {
    const std::size_t end = eml.find("\r\n", at);
    b64 += eml.substr(at, end - at);
    at = end + 2;
  }
  auto bytes = base64_decode(b64);
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}

// Every header line of the header block (continuations joined), and the longest line.
std::vector<std::string> header_lines(const std::string& eml, std::size_t* longest = nullptr) {
  std::vector<std::string> out;
  // The + 2 keeps the CRLF of the last header line, so the search for a line end in the loop
  // succeeds for that line too.
  const std::string block = eml.substr(0, eml.find("\r\n\r\n") + 2);
  std::size_t at = 0;
  if (longest) *longest = 0;
  while (at < block.size()) {
    const std::size_t end = block.find("\r\n", at);
    const std::string line = block.substr(at, end - at);
    // Measured before continuations are joined, because the folding limit applies to the lines as
    // written.
    if (longest) *longest = std::max(*longest, line.size());
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back() += line;
    } else {
      out.push_back(line);
    }
    at = end + 2;
  }
  return out;
}

std::string header(const std::string& eml, const std::string& name) {
  for (const std::string& line : header_lines(eml)) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "<none>";
}

TEST(PstMessageText, SubjectHeaderWordsAndCleaning) {
  struct Case {
    std::string name, in, want;
  };
  // The prefix is 0x01 plus one whole character, so the two bytes of "ü" go together and the
  // blanks left over are trimmed. A lone 0x01 has no character after it and stays as it is.
  const std::vector<Case> subjects = {
      {"prefix and one character", std::string("\x01\x05RE: Hello"), "RE: Hello"},
      {"prefix with a two-byte character", "\x01\xC3\xBC  x ", "x"},
      {"single 0x01 byte is not shortened", "\x01", "\x01"},
      {"trimmed", "  Hi  ", "Hi"},
  };
  for (const Case& c : subjects) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_pst_subject(c.in), c.want);
  }
  // A comma separates mailboxes in address headers, so a text with one is encoded even though it
  // is plain ASCII. In the third case the tab and the 0x7F both turn into blanks, and the one at
  // the end is trimmed away.
  const std::vector<Case> words = {
      {"plain ASCII stays", "Jane Doe", "Jane Doe"},
      {"comma is encoded", "Doe, Jane", "=?UTF-8?B?RG9lLCBKYW5l?="},
      {"controls become blanks", "a\tb\x7f", "a b"},
      {"umlaut", "Müller", "=?UTF-8?B?TcO8bGxlcg==?="},
  };
  for (const Case& c : words) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_header_word(c.in), c.want);
  }
  // Long texts become several words of at most 75 characters, never splitting a character.
  const std::string long_text(60, 'a');
  // 60 + 2 + 60 = 122 bytes, with the two bytes of "ü" in the middle, where a cut by byte count
  // could fall between them.
  const std::string encoded = encode_header_word(long_text + "ü" + long_text);
  std::size_t words_seen = 0;
  for (std::size_t at = 0; at < encoded.size();) {
    std::size_t end = encoded.find(' ', at);
    // The last word has no blank after it; taking the end of the text moves the position past the
    // size and ends the loop.
    if (end == std::string::npos) end = encoded.size();
    const std::string word = encoded.substr(at, end - at);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u);
    ++words_seen;
    at = end + 1;
  }
  // Pins the amount of text per word as well as the limit. Three words of 45 bytes (60 Base64
  // characters plus 12 for the frame) would hold the 122 bytes, yet four words are expected.
  EXPECT_EQ(words_seen, 4u);
}

TEST(PstMessageText, PartyAddresses) {
  struct Case {
    std::string name;
    std::optional<std::string> n, smtp, email, type;
    std::string want_name, want_address;
  };
  // The order of choice is the SMTP address, then the e-mail address, then the name, then a fixed
  // word. What is no complete address becomes a local part in kPstPartyDomain, stripped of
  // characters such as blanks, commas, "@" and umlauts: "Müller, Hans" gives "MllerHans". The
  // address type and the "smtp:" prefix are recognised in either case.
  const std::vector<Case> cases = {
      {"SMTP prefix dropped, case kept", "Jane", "SMTP:Jane.Doe@Example.org", std::nullopt, std::nullopt,
       "Jane", "Jane.Doe@Example.org"},
      {"exchange DN gives its last segment", "Jane", std::nullopt,
       "/o=Org/ou=Exchange/cn=Recipients/cn=jane.doe", "EX", "Jane",
       "jane.doe@" + std::string(kPstPartyDomain)},
      {"an EX address with @ is not used", "", std::nullopt, "x@y", "ex", "",
       "xy@" + std::string(kPstPartyDomain)},
      {"name only", "Müller, Hans", std::nullopt, std::nullopt, std::nullopt, "Müller, Hans",
       "MllerHans@" + std::string(kPstPartyDomain)},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "",
       "unbekannt@" + std::string(kPstPartyDomain)},
      {"e-mail address when SMTP is blank", " A ", " ", "smtp:a@b", "SMTP", "A", "a@b"},
      {"an address kept only as the name", "nobody@yahoo.com", std::nullopt, std::nullopt, std::nullopt,
       "nobody@yahoo.com", "nobody@yahoo.com"},
      {"a name with an at sign and blanks is no address", "Jane @ Home", std::nullopt, std::nullopt,
       std::nullopt, "Jane @ Home", "JaneHome@" + std::string(kPstPartyDomain)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PstParty p = format_pst_address(c.n, c.smtp, c.email, c.type);
    EXPECT_EQ(p.name, c.want_name);
    EXPECT_EQ(p.address, c.want_address);
  }
}

TEST(PstMessageText, TimesInRfc3339) {
  EXPECT_EQ(format_pst_time({0, 0}), "1970-01-01T00:00:00+00:00");
  // Seconds before 1970 must be rounded down to the day: -1 is the last second of the day before,
  // not a second of 1970-01-01.
  EXPECT_EQ(format_pst_time({-1, 0}), "1969-12-31T23:59:59+00:00");
  // A fraction of whole milliseconds is written with three digits, a finer one with nine, and a
  // zero fraction is left out.
  EXPECT_EQ(format_pst_time({1709626500, 250000000}), "2024-03-05T08:15:00.250+00:00");
  EXPECT_EQ(format_pst_time({1709626500, 100}), "2024-03-05T08:15:00.000000100+00:00");
  EXPECT_EQ(format_pst_time({79870665599LL, 0}), "4500-12-31T23:59:59+00:00");
  // The zero point of Windows file times, 11644473600 seconds before 1970.
  EXPECT_EQ(format_pst_date({-11644473600LL, 0}), "1601-01-01");
}

class PstEmlTest : public ::testing::Test {
 protected:
  PstEmlTest() { set_pst_test_time(clock_); }
  PstMessage convert(const std::vector<TestMessage>& messages, std::uint32_t nid) {
    write_test_archive(dir_ / "m.pst", messages);
    auto archive = open_pst_archive_file(dir_ / "m.pst");
    EXPECT_TRUE(archive.ok()) << error_text(archive);
    // Kept in the fixture so that a test can open the same item a second time after the
    // conversion.
    archive_ = *archive;
    auto item = open_pst_item(*archive_, nid);
    EXPECT_TRUE(item.ok()) << error_text(item);
    PstAttachmentBudget budget{kPstAttachmentByteBudget, 2000};
    return pst_message_to_eml(*item, 0, budget, clock_);
  }
  TempDir dir_;
  std::shared_ptr<PstArchive> archive_;
  runtime::ManualClock clock_;
};

TEST_F(PstEmlTest, HeadersQuoteEncodeAndFold) {
  TestMessage m;
  m.nid = 0x200024;
  // The asserts below show what the tags feed: 0x0037 the subject, 0x0042 and 0x5D02 the sender's
  // name and address, 0x0E06 the date. The value 1 in 0x0E07 makes the message read, and 2 in
  // 0x1090 makes it flagged.
  m.props = {{0x0037, kPtUnicode, text_value("Grüße aus Köln und ein sehr langer Betreff, der über "
                                             "die Zeilenlänge hinausgeht")},
             {0x0042, kPtUnicode, text_value("Doe, Jane")},
             {0x5D02, kPtUnicode, text_value("jane@example.org")},
             {0x0E06, kPtSysTime, time_value(filetime_of(1709626500))},
             {0x0E07, kPtLong, long_value(1)},
             {0x1090, kPtLong, long_value(2)},
             {0x1000, kPtUnicode, text_value("Hallo")}};
  // The leading number is the recipient kind: 1 goes to To, 2 to Cc, and 3 is a blind copy.
  m.recipients = {{1, "Müller, Hans", "a@b.example", "", ""},
                  {1, "Doe, John", "john@example.org", "", ""},
                  {2, "cc@example.org", "cc@example.org", "", ""},
                  {3, "Hidden", "bcc@example.org", "", ""}};
  const PstMessage msg = convert({m}, 0x200024);
  // The record keeps the plain texts.
  EXPECT_EQ(msg.to, "Müller, Hans <a@b.example>, Doe, John <john@example.org>");
  EXPECT_EQ(msg.cc, "cc@example.org");
  EXPECT_EQ(msg.date_utc, "2024-03-05T08:15:00+00:00");
  EXPECT_TRUE(msg.is_read);
  EXPECT_TRUE(msg.is_flagged);
  // The header keeps one address per mailbox.
  EXPECT_EQ(header(msg.eml, "From"), "\"Doe, Jane\" <jane@example.org>");
  // Unquoted, the comma in "Doe, John" would split one mailbox into two. ASCII names are quoted,
  // others become an encoded word.
  EXPECT_EQ(header(msg.eml, "To"),
            "=?UTF-8?B?TcO8bGxlciwgSGFucw==?= <a@b.example>, \"Doe, John\" <john@example.org>");
  EXPECT_EQ(header(msg.eml, "Cc"), "cc@example.org");
  // A blind recipient must not show up in the headers.
  EXPECT_EQ(header(msg.eml, "Bcc"), "<none>");
  EXPECT_EQ(header(msg.eml, "Date"), "Tue, 05 Mar 2024 08:15:00 +0000");
  EXPECT_EQ(header(msg.eml, "X-Corvane-Import"), "PST-Desktop");
  std::size_t longest = 0;
  header_lines(msg.eml, &longest);
  EXPECT_LE(longest, 78u) << msg.eml;
  EXPECT_EQ(decoded_base64_after(msg.eml, "Content-Type: text/plain"), "Hallo");
  // Deterministic: the same item gives the same bytes.
  PstAttachmentBudget budget{kPstAttachmentByteBudget, 2000};
  // Opened anew and given a fresh budget with the same limits as in convert(), so both runs start
  // from equal conditions.
  auto again = open_pst_item(*archive_, 0x200024);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(pst_message_to_eml(*again, 0, budget, clock_).eml, msg.eml);
}

TEST_F(PstEmlTest, TransportHeadersAndFallbacks) {
  TestMessage m;
  m.nid = 0x200024;
  // One block with the cases that matter: a folded line, a Content-Type that would contradict the
  // parts written here, a line without a colon, and text after the blank line.
  m.props = {{0x007D, kPtUnicode,
              text_value("Received: from a\r\n\tby b\r\nFrom: X <x@y>\r\nSubject: Old\r\n"
                         "Content-Type: text/html\r\nbad line\r\nX-Y: z\r\n\r\nBody: no")},
             {0x0E04, kPtUnicode, text_value("Jane; John")},
             {0x1035, kPtUnicode, text_value("<<id@host>>")}};
  const PstMessage msg = convert({m}, 0x200024);
  const std::string head = msg.eml.substr(0, msg.eml.find("MIME-Version"));
  // The stored headers come first, in their old order and with their folding intact; the generated
  // To follows them.
  EXPECT_EQ(head.substr(0, head.find("To:")),
            "Received: from a\r\n\tby b\r\nFrom: X <x@y>\r\nSubject: Old\r\nX-Y: z\r\n");
  // With no recipient rows and no To among the stored headers, the display text of 0x0E04 is used
  // unchanged.
  EXPECT_EQ(header(msg.eml, "To"), "Jane; John");
  // Doubled angle brackets are reduced to one pair.
  EXPECT_EQ(msg.message_id, "<id@host>");
  EXPECT_EQ(msg.eml.find("Content-Type: text/html"), std::string::npos);
  EXPECT_EQ(msg.eml.find("Body: no"), std::string::npos);
}

TEST_F(PstEmlTest, DateFollowsTheListingOrder) {
  // Modified after creation and never delivered: the listing and the detail show the last
  // modification, and so must the Date header.
  TestMessage m;
  m.nid = 0x200024;
  m.props = {{0x3007, kPtSysTime, time_value(filetime_of(1700000000))},
             {0x3008, kPtSysTime, time_value(filetime_of(1700003600))}};
  const PstMessage msg = convert({m}, 0x200024);
  // The two times lie an hour apart; taking the creation time would give 22:13:20 here.
  EXPECT_EQ(msg.date_utc, "2023-11-14T23:13:20+00:00");
  EXPECT_EQ(header(msg.eml, "Date"), "Tue, 14 Nov 2023 23:13:20 +0000");
}

TEST_F(PstEmlTest, EmptyItemStillGivesAValidMessage) {
  TestMessage m;
  m.nid = 0x200024;
  const PstMessage msg = convert({m}, 0x200024);
  EXPECT_EQ(header(msg.eml, "From"), "<unbekannt@" + std::string(kPstPartyDomain) + ">");
  EXPECT_EQ(header(msg.eml, "Subject"), "");
  // No time of its own: dated by the clock it was converted with.
  EXPECT_EQ(msg.date_utc, kPstClockTime);
  EXPECT_EQ(header(msg.eml, "Date"), "Tue, 06 May 2031 07:08:09 +0000");
  EXPECT_EQ(msg.message_id.rfind("<pst.", 0), 0u);
  EXPECT_NE(msg.message_id.find(std::string("@") + std::string(kPstInvalidDomain) + ">"), std::string::npos);
  EXPECT_NE(msg.eml.find("Content-Type: text/plain; charset=\"utf-8\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n"),
            std::string::npos);
}

TEST_F(PstEmlTest, MimeStructureWithRelatedAndMixedAttachments) {
  TestMessage m;
  m.nid = 0x200024;
  // The HTML says "CID:Pic1" and the attachment "<pic1>", so the match must ignore case and
  // brackets for the picture to count as related.
  m.props = {{0x1000, kPtUnicode, text_value("Text")},
             {0x1013, kPtUnicode, text_value("<img src=\"CID:Pic1\">")},
             {0x0E06, kPtSysTime, time_value(filetime_of(1700000000))}};
  const std::string pdf(77, 'P');
  // The second file name holds U+202E, which reverses the display of what follows. Its literal is
  // split in two because "f" is a hex digit and would otherwise be read as part of the \xAE
  // escape.
  m.attachments = {
      {{{0x3705, kPtLong, long_value(1)},
        {0x3707, kPtUnicode, text_value("pic.png")},
        {0x3712, kPtUnicode, text_value("<pic1>")},
        {0x3701, kPtBinary, Bytes{'P', 'N', 'G'}}}},
      {{{0x3705, kPtLong, long_value(1)},
        {0x3707, kPtUnicode, text_value("report\xE2\x80\xAE" "fdp.exe")},
        {0x370E, kPtUnicode, text_value("Application/PDF; name=x")},
        {0x3701, kPtBinary, Bytes(pdf.begin(), pdf.end())}}},
  };
  const PstMessage msg = convert({m}, 0x200024);
  ASSERT_EQ(msg.attachments.size(), 2u);
  EXPECT_EQ(msg.attachments[1].file_name, "reportfdp.exe");  // the override is gone
  // The type is lowered and its parameters are cut off.
  EXPECT_EQ(msg.attachments[1].mime_type, "application/pdf");
  const std::string& e = msg.eml;
  const std::size_t mixed = e.find("Content-Type: multipart/mixed");
  const std::size_t alt = e.find("Content-Type: multipart/alternative");
  const std::size_t rel = e.find("Content-Type: multipart/related");
  const std::size_t pic = e.find("Content-ID: <pic1>");
  const std::size_t pdf_part = e.find("Content-Type: application/pdf; name=\"reportfdp.exe\"");
  ASSERT_NE(mixed, std::string::npos);
  EXPECT_LT(mixed, alt);
  EXPECT_LT(alt, rel);
  EXPECT_LT(rel, pic);
  EXPECT_LT(pic, pdf_part);
  // 77 bytes give Base64 lines of 76 and 28 characters.
  const std::size_t body = e.find("\r\n\r\n", pdf_part) + 4;
  EXPECT_EQ(e.substr(body, 76 + 2 + 28 + 2).size(), 108u);
  EXPECT_EQ(e.substr(body + 76, 2), "\r\n");
  EXPECT_EQ(e.substr(body + 78 + 28, 4), "\r\n--");
  EXPECT_EQ(decoded_base64_after(e, "Content-Type: application/pdf"), pdf);
  // The boundary's fixed beginning is 16 characters long, and so is the tag after it.
  const std::string tag = e.substr(e.find("----=_CVPST_MIX_") + 16, 16);
  // The closing line is 2 + 16 + 16 + 2 characters plus CRLF, 38 in all, and nothing may follow
  // it.
  EXPECT_EQ(e.substr(e.size() - 38), "--" + std::string("----=_CVPST_MIX_") + tag + "--\r\n");
}

// An attached message goes into its part as it is (8bit), the nested message's own
// attachment Base64 inside it; the nested EML is the same bytes the attachment holds.
TEST_F(PstEmlTest, AttachedMessageIsWrittenAsItIs) {
  TestMessage inner{0, {{0x0037, kPtUnicode, text_value("Innen")}, {0x1000, kPtUnicode, text_value("Innerer Text")}}, {}, {}};
  inner.attachments.push_back({{{0x3705, kPtLong, long_value(1)},
                                {0x3707, kPtUnicode, text_value("a.bin")},
                                {0x3701, kPtBinary, Bytes{'x', 'y', 'z'}}},
                               {}});
  TestMessage m{0x200024, {{0x0037, kPtUnicode, text_value("Aussen")}, {0x1000, kPtUnicode, text_value("Text")}}, {}, {}};
  // Method 5 marks an embedded message, which is passed as the nested TestMessage; method 1 above
  // carries its bytes in 0x3701.
  m.attachments.push_back({{{0x3705, kPtLong, long_value(5)}, {0x3001, kPtUnicode, text_value("Innen")}}, {inner}});
  const PstMessage msg = convert({m}, 0x200024);
  ASSERT_EQ(msg.attachments.size(), 1u);
  const std::string& nested = msg.attachments[0].data;
  EXPECT_EQ(header(nested, "Subject"), "Innen");
  const std::string& e = msg.eml;
  const std::size_t part = e.find("Content-Type: message/rfc822");
  ASSERT_NE(part, std::string::npos) << e;
  const std::size_t body = e.find("\r\n\r\n", part) + 4;
  // Cut down to this part's own header, because the nested message does contain Base64 further
  // down.
  const std::string part_header = e.substr(part, body - part);
  EXPECT_NE(part_header.find("Content-Transfer-Encoding: 8bit\r\n"), std::string::npos) << part_header;
  EXPECT_EQ(part_header.find("base64"), std::string::npos) << part_header;
  EXPECT_EQ(e.substr(body, nested.size()), nested);
  // The nested text already ends with the CRLF of its own closing boundary, so the outer boundary
  // follows directly.
  EXPECT_EQ(e.substr(body + nested.size(), 2), "--");
  EXPECT_EQ(decoded_base64_after(nested, "name=\"a.bin\""), "xyz");
}

}  // namespace
}  // namespace corvane::pst
