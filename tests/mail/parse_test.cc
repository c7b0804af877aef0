/*
 * Feeds the raw message parser with fixture files and messages built in place, and compares the
 * record it returns field by field. Golden fixtures go through to_json and are compared as text
 * with a stored .json file; the fault fixtures are checked against a table, with a fixed clock for
 * messages without a usable date. The remaining tests cover limits on depth and size, duplicated
 * fields, attachment names, and addresses that the outgoing reader must be able to read back.
 */
#include "mail/parse.h"

#include "core/time.h"
#include "mail/outgoing/addresses.h"
#include "runtime/clock.h"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvane::mail {
namespace {

// These cases read no received time: the real clock stands in for the one a caller hands.
Result<ParsedMessage> parse_raw_message(std::string_view raw) {
  // The qualification is needed: inside this unnamed namespace the plain name finds this
  // one-argument function and hides the one with the clock.
  return mail::parse_raw_message(raw, runtime::system_clock());
}

using Json = nlohmann::ordered_json;

std::string fixture_path(const std::string& name) {
  return std::string(CORVANE_TEST_DATA_DIR) + "/mail/parse/" + name;
}

// Binary mode matters because some tests compare attachments with byte slices of the fixture. A
// missing file gives an empty string, which the golden test checks for.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// JSON strings must be UTF-8, and dump() throws on other bytes. Valid text therefore stays
// readable in the golden file, and everything else, content with NUL bytes included, becomes an
// object with one "base64" member.
Json content_json(const std::string& bytes) {
  if (g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return bytes;
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  Json out = {{"base64", encoded}};
  // GLib allocated the buffer; the JSON value above holds its own copy by now.
  g_free(encoded);
  return out;
}

// The parsed record as JSON, with the two values that change on every parse (a generated
// Message-ID and the time of parsing) checked here and replaced by markers.
Json to_json(const ParsedMessage& m) {
  // The object keeps insertion order, so the order of the assignments below is the order in the
  // golden files. Moving one changes the dump of every fixture.
  Json out = Json::object();
  // The form of a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a
  // or b. An id of any other form stays as it is and shows in the comparison.
  static const std::regex kGenerated(
      "<[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@corvane\\.local>");
  out["messageIdHeader"] =
      std::regex_match(m.message_id_header, kGenerated) ? "<generated>" : m.message_id_header;
  out["subject"] = m.subject;
  out["fromName"] = m.from_name;
  out["fromAddr"] = m.from_addr;
  out["toAddrs"] = m.to_addrs;
  out["ccAddrs"] = m.cc_addrs;
  out["replyTo"] = m.reply_to;
  out["inReplyTo"] = m.in_reply_to;
  // Only times in May 2026 are kept, so a golden fixture whose date matters has to lie in that
  // month; any other time turns into "<now>".
  out["receivedAtUtc"] = m.received_at_utc.rfind("2026-05-", 0) == 0 ? m.received_at_utc : "<now>";
  out["textBody"] = m.text_body;
  out["htmlBody"] = m.html_body;
  out["snippet"] = m.snippet;
  out["rawHeaders"] = m.raw_headers;
  Json attachments = Json::array();
  for (const ParsedAttachment& a : m.attachments) {
    Json entry = Json::object();
    entry["fileName"] = a.file_name;
    entry["contentType"] = a.content_type;
    entry["content"] = content_json(a.content);
    entry["isInline"] = a.is_inline;
    // A part without an id gives null, which keeps it apart from one with an empty id.
    entry["contentId"] = a.content_id ? Json(*a.content_id) : Json(nullptr);
    attachments.push_back(entry);
  }
  out["attachments"] = attachments;
  // Only the presence of invoice data is recorded, not its content.
  out["hasInvoice"] = m.zugferd.has_value();
  return out;
}

TEST(ParseRawMessage, GoldenFixtures) {
  const std::vector<std::string> names = {
      "plain",          "html_only",        "alternative",     "related_cid",
      "mixed_inline_image", "rfc822_attachment", "iso8859_1",   "windows1252",
      "iso2022jp",      "rfc2047_subject",  "rfc2231_filename", "group_to",
      "missing_headers", "empty_subject",   "crlf",            "unknown_charset",
      "repeated_headers", "no_content_type_part", "invalid_date", "headers_only"};
  // Setting the variable is enough, even to an empty value.
  const bool update = std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string raw = read_file(fixture_path(name + ".eml"));
    ASSERT_FALSE(raw.empty());
    Result<ParsedMessage> parsed = parse_raw_message(raw);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    Json got = to_json(*parsed);
    std::string golden_path = fixture_path(name + ".json");
    // In update mode the result is written and not compared, so the test then only shows that the
    // fixtures parse. The changed .json files have to be read before they are kept.
    if (update) {
      std::ofstream(golden_path, std::ios::binary) << got.dump(2) << "\n";
      continue;
    }
    Json want = Json::parse(read_file(golden_path));
    // Comparing dumps gives a readable text difference. The stored file is parsed and dumped again
    // first, so its own white space has no influence, but the order of its members does.
    EXPECT_EQ(got.dump(2), want.dump(2));
  }
}

TEST(ParseRawMessage, AttachedMessageIsTheInnerSliceOfTheFixture) {
  std::string raw = read_file(fixture_path("rfc822_attachment.eml"));
  Result<ParsedMessage> parsed = parse_raw_message(raw);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  // The slice starts at the inner message's first header and ends before the newline in front of
  // the closing delimiter, because MIME counts that newline as part of the delimiter.
  size_t begin = raw.find("Message-ID: <inner-1@example.com>");
  size_t end = raw.find("\n--OUTER--");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(parsed->attachments[0].content, raw.substr(begin, end - begin));
  EXPECT_EQ(parsed->attachments[0].content_type, "message/rfc822");
}

TEST(ParseRawMessage, GeneratedMessageIdsDifferPerParse) {
  // The same input is parsed twice, so an id derived from the content would come out equal and
  // fail here.
  std::string raw = read_file(fixture_path("missing_headers.eml"));
  Result<ParsedMessage> a = parse_raw_message(raw);
  Result<ParsedMessage> b = parse_raw_message(raw);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->message_id_header, b->message_id_header);
}

TEST(ParseRawMessage, UnreadableInputFails) {
  // Empty input is an error, whereas a message that merely lacks headers still parses.
  Result<ParsedMessage> parsed = parse_raw_message("");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().text(), "Failed to parse RFC 5322 email");
}

// Each level adds a multipart header, a blank line and its opening delimiter, so the next level's
// header lands inside the part just opened. For two levels the delimiters run --b0, --b1, text,
// --b1--, --b0--.
std::string nested_multiparts(int levels) {
  std::string out = "From: a@example.org\nSubject: Tief\n";
  for (int i = 0; i < levels; ++i) {
    out += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
           std::to_string(i) + "\n";
  }
  out += "Content-Type: text/plain\n\nganz unten\n";
  // Counts down because the innermost multipart has to be closed first.
  for (int i = levels - 1; i >= 0; --i) out += "--b" + std::to_string(i) + "--\n";
  return out;
}

TEST(ParseRawMessage, NestingDepthIsCapped) {
  struct Case {
    const char* name;
    int levels;
    bool body_found;
  };
  // One level below the cap leaves room for the text part itself. The last row would need 100000
  // nested calls from a parser that descends without a limit.
  const std::vector<Case> cases = {
      {"within the cap", kMaxMimeDepth - 1, true},
      {"beyond the cap", kMaxMimeDepth + 6, false},
      {"bomb", 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ParsedMessage> parsed = parse_raw_message(nested_multiparts(c.levels));
    ASSERT_TRUE(parsed.ok());
    // There is no newline after the text, since the one before the delimiter belongs to the
    // delimiter.
    EXPECT_EQ(parsed->text_body == "ganz unten", c.body_found) << parsed->text_body;
    // The multipart that is not opened any more is not lost: it is kept whole as a single
    // attachment.
    if (!c.body_found) {
      ASSERT_EQ(parsed->attachments.size(), 1u);
      EXPECT_EQ(parsed->attachments[0].content_type, "multipart/mixed");
    }
  }
}

TEST(ParseRawMessage, AttachedMessageBombDoesNotCrash) {
  std::string raw = "From: a@example.org\nSubject: Tief\n";
  // Each round ends inside the header block of the message it opened, so the next Content-Type
  // becomes a header of that inner message and the nesting grows by one.
  for (int i = 0; i < 100000; ++i) raw += "Content-Type: message/rfc822\n\nFrom: a@example.org\n";
  raw += "\nText\n";
  Result<ParsedMessage> parsed = parse_raw_message(raw);
  ASSERT_TRUE(parsed.ok());
  // Just the outermost attached message is listed; those inside it remain part of its content.
  EXPECT_EQ(parsed->attachments.size(), 1u);
}

TEST(ParseRawMessage, LargeInputsParseWhole) {
  {
    SCOPED_TRACE("1 MB header line");
    const std::string subject(1 << 20, 'x');
    const std::string raw = "From: a@example.org\nSubject: " + subject + "\n\nText\n";
    Result<ParsedMessage> parsed = parse_raw_message(raw);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->subject, subject);
    // The stored headers end before the blank line, without the newline of the last header.
    EXPECT_EQ(parsed->raw_headers.size(), raw.find("\n\n"));
    // Outside a multipart no delimiter claims the final newline, so it stays in the body.
    EXPECT_EQ(parsed->text_body, "Text\n");
  }
  {
    SCOPED_TRACE("50 MB base64 part");
    // A line has 76 Base64 characters and a newline, so this gives 649350 lines. Each one decodes
    // to 19 times 3, or 57 bytes, about 37 MB in all.
    const size_t lines = 50 * 1000 * 1000 / 77;
    std::string line;
    for (int i = 0; i < 19; ++i) line += "YWJj";  // "abc"
    std::string raw =
        "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
        "Content-Type: application/octet-stream; name=big.bin\n"
        "Content-Transfer-Encoding: base64\n\n";
    // Space for the whole message is reserved once, so the loop does not copy a growing string
    // again and again; the 16 bytes cover the closing delimiter.
    raw.reserve(raw.size() + lines * 77 + 16);
    for (size_t i = 0; i < lines; ++i) raw += line + "\n";
    raw += "--b--\n";
    Result<ParsedMessage> parsed = parse_raw_message(raw);
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->attachments.size(), 1u);
    const std::string& content = parsed->attachments[0].content;
    // Has to be an ASSERT: with fewer than three bytes the subtraction in the last check would
    // wrap around.
    ASSERT_EQ(content.size(), lines * 57);
    EXPECT_EQ(content.substr(0, 6), "abcabc");
    EXPECT_EQ(content.substr(content.size() - 3), "abc");
  }
}

// The size counts decoded bytes, not those of the encoded part.
struct WantAttachment {
  std::string name;
  size_t size;
  std::string type;
  bool is_inline = false;
};

// One small message per fault that real mail showed: what a user sees of it.
struct FaultCase {
  // Name below faults/, without the .eml ending.
  std::string file;
  std::string subject;
  std::string from;  // format_address of the sender
  std::string to;
  std::string text_start;  // the text body begins with this
  // Cases without attachments can stop before this member, but one that sets its own received time
  // has to write {} here first.
  std::vector<WantAttachment> attachments = {};
  std::string received = "2026-05-04T10:00:00+00:00";  // "<now>": the time of parsing
};

TEST(ParseRawMessage, RealMailFaults) {
  const std::string a = "a@example.org";
  const std::string b = "b@example.com";
  // The expected sizes show that content is complete: the unpadded Base64 still gives all 5 bytes
  // of hello.bin. An unknown entity such as &zzz; stays in the text as written.
  const std::vector<FaultCase> cases = {
      {"encoded_words_padded", "Hello world\u00e4", "J\u00fcrgen M\u00fcller <jm@example.org>", b,
       "Anbei.", {{"Rechnung.pdf", 5, "application/pdf"}}},
      {"invalid_utf8_header_values", "Ids", a, b, "Text.",
       {{"Gr\u00fc\u00dfe.txt", 1, "application/octet-stream"}}},
      {"closing_delimiter_at_end", "Ende", a, b, "Text.",
       {{"data.bin", 3, "application/octet-stream"}}},
      {"date_comment_in_time", "Zeit", a, b, "Text.", {}, "2026-05-04T08:15:30+00:00"},
      {"date_before_1970", "Mond", a, b, "Text.", {}, "1969-07-20T20:17:40+00:00"},
      {"date_after_9999", "Fern", a, b, "Text.", {}, "<now>"},
      {"base64_unpadded", "Kurz", a, b, "Text.", {{"hello.bin", 5, "application/octet-stream"}}},
      {"sender_without_brackets", "Ohne Klammern", "Anna Beispiel <anna@example.org>",
       "Bert <bert@example.com>, carl@example.com", "Text."},
      {"two_content_types", "Zweimal", a, b, "--B\nContent-Type: application/octet-stream"},
      {"nul_in_header", "vor\ufffdnach", "Null <a@example.org>", b, "Text."},
      {"html_unclosed_head", "Kopf", a, b, "Hallo Welt"},
      {"utf8_one_invalid_byte", "Ein Byte", a, b, "Gr\u00fc\u00dfe aus K\u00f6ln \u00a7 1"},
      {"rfc822_inner_boundary_prefix", "Fwd", a, b, "Weitergeleitet.",
       {{"attachment.bin", 219, "message/rfc822"}}},
      {"multipart_without_boundary", "Ohne Grenze", a, b, "Erste Zeile\nzweite Zeile"},
      {"latin1_as_windows1252", "\u201eZitat\u201c \u20ac", a, b,
       "\u201eZitat\u201c kostet 5 \u20ac"},
      {"ascii_as_windows1252", "Preis 5 \u20ac", a, b, "Preis 5 \u20ac, \u201cok\u201d"},
      {"html_entities_blocks", "Zeichen", a, b,
       "eins\nzwei\na b\n\u00bd \u2233 \u00a9 2026 \u2013 &zzz; a < b > c\nnach\nTitel\nEnde"},
      {"text_bom", "BOM", a, b, "Erste Zeile"},
      {"html_meta_charset", "Meta", a, b, "\u0142\u00f3d\u017a"},
      {"html_meta_http_equiv", "Meta", a, b, "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"inline_upper_case", "Bild", a, b, "Bild", {{"p.png", 8, "image/png", true}}},
  };
  // A message without a usable Date is received at the clock's time: 2024-01-01 on this one.
  runtime::ManualClock clock;
  // A failed assertion ends only its own case.
  auto check = [&clock](const FaultCase& c) {
    // Calls the two-argument parser so that the clock is the fixed one, which lets the time of
    // parsing be compared exactly and not within a range.
    Result<ParsedMessage> parsed =
        mail::parse_raw_message(read_file(fixture_path("faults/" + c.file + ".eml")), clock);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->subject, c.subject);
    EXPECT_EQ(format_address(parsed->from_name, parsed->from_addr), c.from);
    EXPECT_EQ(parsed->to_addrs, c.to);
    // A body shorter than the expected start gives a shorter substring, so the check fails without
    // throwing.
    EXPECT_EQ(parsed->text_body.substr(0, c.text_start.size()), c.text_start)
        << parsed->text_body;
    EXPECT_EQ(parsed->received_at_utc,
              c.received == "<now>" ? "2024-01-01T00:00:00+00:00" : c.received);
    // Stops this case on a different count, because the loop indexes the parsed attachments by the
    // expected number.
    ASSERT_EQ(parsed->attachments.size(), c.attachments.size());
    for (size_t i = 0; i < c.attachments.size(); ++i) {
      EXPECT_EQ(parsed->attachments[i].file_name, c.attachments[i].name);
      EXPECT_EQ(parsed->attachments[i].content.size(), c.attachments[i].size);
      EXPECT_EQ(parsed->attachments[i].content_type, c.attachments[i].type);
      EXPECT_EQ(parsed->attachments[i].is_inline, c.attachments[i].is_inline);
    }
    // Covers texts the table has no column for as well, such as the Message-ID and the HTML body:
    // whatever bytes the mail held, they must come out as UTF-8.
    for (const std::string* text : {&parsed->subject, &parsed->from_name, &parsed->to_addrs,
                                    &parsed->message_id_header, &parsed->in_reply_to,
                                    &parsed->text_body, &parsed->html_body}) {
      EXPECT_TRUE(g_utf8_validate_len(text->data(), text->size(), nullptr)) << *text;
    }
    for (const ParsedAttachment& attachment : parsed->attachments) {
      EXPECT_TRUE(g_utf8_validate_len(attachment.file_name.data(), attachment.file_name.size(),
                                      nullptr));
      if (attachment.content_id) {
        EXPECT_TRUE(g_utf8_validate_len(attachment.content_id->data(),
                                        attachment.content_id->size(), nullptr));
      }
    }
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.file);
    check(c);
  }
}

// Stored address texts are RFC 5322 address lists: a name with specials is a quoted-string,
// so "Smith, Ann" stays one recipient for every reader of the text (the sending side's own
// reader included).
TEST(ParseRawMessage, AddressesWithSpecialsAreStoredQuoted) {
  struct Case {
    std::string header;  // the To value
    std::string stored;
    std::vector<Mailbox> read_back;
  };
  const std::vector<Case> cases = {
      {"\"Smith, Ann\" <ann@example.org>, bob@example.org",
       "\"Smith, Ann\" <ann@example.org>, bob@example.org",
       {{"Smith, Ann", "ann@example.org"}, {"", "bob@example.org"}}},
      {"=?utf-8?q?M=C3=BCller=2C_J=C3=BCrgen?= <jm@example.org>",
       "\"M\u00fcller, J\u00fcrgen\" <jm@example.org>", {{"M\u00fcller, J\u00fcrgen", "jm@example.org"}}},
      {"\"Ann \\\"Boss\\\" Smith\" <a@example.org>", "\"Ann \\\"Boss\\\" Smith\" <a@example.org>",
       {{"Ann \"Boss\" Smith", "a@example.org"}}},
      {"\"back\\\\slash; x\" <b@example.org>", "\"back\\\\slash; x\" <b@example.org>",
       {{"back\\slash; x", "b@example.org"}}},
      {"\"ann@example.org\" <c@example.org>", "\"ann@example.org\" <c@example.org>",
       {{"ann@example.org", "c@example.org"}}},
      {"Ann J. Smith <d@example.org>", "Ann J. Smith <d@example.org>",
       {{"Ann J. Smith", "d@example.org"}}},
      {"J\u00fcrgen <e@example.org>", "J\u00fcrgen <e@example.org>", {{"J\u00fcrgen", "e@example.org"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    Result<ParsedMessage> parsed = parse_raw_message(
        "From: a@example.org\r\nTo: " + c.header + "\r\nSubject: s\r\n\r\nText.\r\n");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->to_addrs, c.stored);
    // Reads the stored text as the sending side does, first split and then parsed piece by piece.
    // The names must come back without quotes and backslashes.
    std::vector<Mailbox> read_back;
    for (const std::string& piece : split_address_list(parsed->to_addrs)) {
      std::optional<Mailbox> mailbox = parse_mailbox(piece);
      ASSERT_TRUE(mailbox) << piece;
      read_back.push_back(*mailbox);
    }
    EXPECT_EQ(read_back, c.read_back);
  }
  // Control characters would end the header the text goes into.
  EXPECT_EQ(format_address("A\r\nBcc: x@y", "a@example.org"), "\"A  Bcc: x@y\" <a@example.org>");
  // Without a name there are no angle brackets either.
  EXPECT_EQ(format_address("", "a@example.org"), "a@example.org");
}

// Fields that may occur once but occur twice: the first counts, as with other readers.
TEST(ParseRawMessage, TheFirstOfADuplicatedFieldWins) {
  // The attachment part repeats its encoding and disposition too, so the rule is checked for part
  // headers as well as message headers.
  Result<ParsedMessage> parsed = parse_raw_message(
      "Subject: first subject\r\nFrom: First <first@example.org>\r\nTo: to1@example.org\r\n"
      "Cc: cc1@example.org\r\nReply-To: r1@example.org\r\nDate: Mon, 04 May 2026 10:00:00 +0000\r\n"
      "Message-ID: <one@example.org>\r\nIn-Reply-To: <p1@example.org>\r\n"
      "Subject: second subject\r\nFrom: Second <second@example.org>\r\nTo: to2@example.org\r\n"
      "Cc: cc2@example.org\r\nReply-To: r2@example.org\r\nDate: Tue, 05 May 2026 10:00:00 +0000\r\n"
      "Message-ID: <two@example.org>\r\nIn-Reply-To: <p2@example.org>\r\n"
      "Content-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: text/plain\r\n\r\nText.\r\n"
      "--B\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Transfer-Encoding: 7bit\r\nContent-Disposition: attachment; filename=one.bin\r\n"
      "Content-Disposition: attachment; filename=two.bin\r\n\r\naGVsbG8=\r\n--B--\r\n");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->subject, "first subject");
  EXPECT_EQ(format_address(parsed->from_name, parsed->from_addr), "First <first@example.org>");
  EXPECT_EQ(parsed->to_addrs, "to1@example.org");
  EXPECT_EQ(parsed->cc_addrs, "cc1@example.org");
  EXPECT_EQ(parsed->reply_to, "r1@example.org");
  EXPECT_EQ(parsed->received_at_utc, "2026-05-04T10:00:00+00:00");
  EXPECT_EQ(parsed->message_id_header, "<one@example.org>");
  // The reply id is stored without its angle brackets, while the message's own id above keeps
  // them.
  EXPECT_EQ(parsed->in_reply_to, "p1@example.org");
  ASSERT_EQ(parsed->attachments.size(), 1u);
  EXPECT_EQ(parsed->attachments[0].file_name, "one.bin");
  // Shows which encoding was used: Base64 turns aGVsbG8= into "hello", whereas 7bit would have
  // left the encoded text.
  EXPECT_EQ(parsed->attachments[0].content, "hello");
}

// Attachment names are offered as file names: no path, no control characters, at most
// 255 bytes with the extension kept.
TEST(ParseRawMessage, AttachmentNamesAreSafeFileNames) {
  const std::string long_stem(300, 'a');
  const std::string umlauts = std::string(200, 'x') + std::string(40, '\0') + ".pdf";
  struct Case {
    std::string given, stored;
  };
  // Both kinds of slash separate folders. A name with nothing usable left becomes attachment.bin,
  // but an empty name stays empty. In the last row the extension takes 4 of the 255 bytes and
  // leaves 251 for the stem, so both umlauts and two of the 253 x are cut.
  const std::vector<Case> cases = {
      {"../../etc/passwd", "passwd"},
      {"/etc/shadow", "shadow"},
      {"a/b/c.txt", "c.txt"},
      {"C:\\Users\\x\\report.doc", "report.doc"},
      {"tab\there\x7f.txt", "tabhere.txt"},
      {"c1\xc2\x85name.txt", "c1name.txt"},
      {"dir/", "attachment.bin"},
      {"..", "attachment.bin"},
      {"", ""},
      {"Rechnung M\u00e4rz.pdf", "Rechnung M\u00e4rz.pdf"},
      {long_stem + ".pdf", std::string(251, 'a') + ".pdf"},
      {std::string(253, 'x') + "\u00e4\u00e4.zip", std::string(251, 'x') + ".zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(safe_attachment_name(c.given), c.stored);
    EXPECT_LE(safe_attachment_name(c.given).size(), 255u);
  }
  // A UTF-8 sequence is never cut in half.
  const std::string cut = safe_attachment_name(std::string(254, 'x') + "\u00e4\u00e4");
  // The first umlaut fills bytes 255 and 256, so a cut at exactly 255 would keep half of it; the
  // name ends one byte earlier.
  EXPECT_EQ(cut, std::string(254, 'x'));

  // Repeats the first row through a whole message, to show that the parser applies the cleaning to
  // the names it returns.
  Result<ParsedMessage> parsed = parse_raw_message(
      "From: a@example.org\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
      "Content-Type: text/plain\r\n\r\nText.\r\n--B\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"../../etc/passwd\"\r\n\r\nx\r\n--B--\r\n");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  EXPECT_EQ(parsed->attachments[0].file_name, "passwd");
}

// Faults of real mail: mislabelled us-ascii text, a header "From  :" at the top.
TEST(ParseRawMessage, ParserFaultsOfRealMail) {
  Result<ParsedMessage> ascii = parse_raw_message(
      "From: a@example.org\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nEnvoy\xc3\xa9\r\n");
  ASSERT_TRUE(ascii.ok());
  // Seven bytes are five letters and the two of the accented one. Read as windows-1252, those two
  // would have become two characters.
  EXPECT_EQ(ascii->text_body.substr(0, 7), "Envoy\u00e9");

  Result<ParsedMessage> obsolete =
      parse_raw_message("From  : Ann <ann@example.org>\r\nSubject: alt\r\n\r\nText.\r\n");
  ASSERT_TRUE(obsolete.ok());
  EXPECT_EQ(obsolete->from_addr, "ann@example.org");
  EXPECT_EQ(obsolete->subject, "alt");
  // The mbox separator starts with "From " and has no colon after it, so it must not be taken for
  // the sender field.
  Result<ParsedMessage> mbox = parse_raw_message(
      "From ann@example.org Mon May  4 10:00:00 2026\r\nFrom: b@example.org\r\nSubject: m\r\n\r\nT\r\n");
  ASSERT_TRUE(mbox.ok());
  EXPECT_EQ(mbox->from_addr, "b@example.org");

  // Lines ended by a lone CR: every field keeps its own value.
  Result<ParsedMessage> cr = parse_raw_message(
      "From: Ann <ann@example.org>\rTo: bob@example.org\rDate: Mon, 4 May 2026 10:00:00 +0000\r"
      "Subject: cr\r\rLine one\rLine two\r");
  ASSERT_TRUE(cr.ok());
  // If a lone CR did not end a line, the whole message would be one From field and the other
  // fields would be missing.
  EXPECT_EQ(cr->from_addr, "ann@example.org");
  EXPECT_EQ(cr->subject, "cr");
  EXPECT_EQ(cr->to_addrs, "bob@example.org");
  EXPECT_EQ(cr->received_at_utc.substr(0, 10), "2026-05-04") << cr->received_at_utc;
  EXPECT_NE(cr->text_body.find("Line one"), std::string::npos);
  // A header name in the body would mean that the headers were cut off too early.
  EXPECT_EQ(cr->text_body.find("Date"), std::string::npos);

  // Obsolete spaces around the dots of the sender's domain.
  Result<ParsedMessage> obs_domain =
      parse_raw_message("From: jdoe@test . example\r\nSubject: o\r\n\r\nT\r\n");
  ASSERT_TRUE(obs_domain.ok());
  EXPECT_EQ(obs_domain->from_addr, "jdoe@test.example");

  // Nothing after the padded end of a Base64 body is decoded.
  Result<ParsedMessage> padded = parse_raw_message(
      "From: a@example.org\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
      "\r\nQUJDRA==\r\n=AAA==\r\n");
  ASSERT_TRUE(padded.ok());
  // QUJDRA== is "ABCD" and its padding ends the data, so the characters of the next line add
  // nothing.
  EXPECT_EQ(padded->text_body, "ABCD");
}

TEST(ParseRawMessage, EightBitTypeBytesAreText) {
  // Found by fuzzing: the content type is written as it stands, so it needs the same
  // UTF-8-else-windows-1252 reading as every other header text.
  Result<ParsedMessage> parsed = parse_raw_message(
      "From: a@example.org\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
      "Content-Type: applicati\x99n/pdf; name=a.pdf\n\nx\n--b--\n");
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  // Byte 0x99 alone is not valid UTF-8; in windows-1252 it is the trade mark sign, U+2122.
  EXPECT_EQ(parsed->attachments[0].content_type, "applicati\u2122n/pdf");
}

TEST(ParseRawMessage, RawEightBitIdsAreReadAsText) {
  Result<ParsedMessage> parsed =
      parse_raw_message(read_file(fixture_path("faults/invalid_utf8_header_values.eml")));
  ASSERT_TRUE(parsed.ok());
  // In these ids the accented letter is a raw byte in the fixture. Angle brackets stay on the
  // Message-ID but are removed from the other two ids.
  EXPECT_EQ(parsed->message_id_header, "<caf\u00e9@example.org>");
  EXPECT_EQ(parsed->in_reply_to, "r\u00e9ponse@example.org");
  ASSERT_EQ(parsed->attachments.size(), 1u);
  // A missing id becomes "" here, so it fails the comparison and is not dereferenced.
  EXPECT_EQ(parsed->attachments[0].content_id.value_or(""), "c\u00e9@example.org");
}

TEST(ParseRawMessage, ForwardedMessageKeepsItsWholeBytes) {
  std::string raw = read_file(fixture_path("faults/rfc822_inner_boundary_prefix.eml"));
  Result<ParsedMessage> parsed = parse_raw_message(raw);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  // The search looks for the delimiter with its closing dashes, so a line that merely begins with
  // --XX does not end the expected slice.
  size_t begin = raw.find("From: c@example.org");
  size_t end = raw.find("\n--XX--");
  EXPECT_EQ(parsed->attachments[0].content, raw.substr(begin, end - begin));
}

}  // namespace
}  // namespace corvane::mail
