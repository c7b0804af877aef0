/*
 * Builds outgoing messages from an account and an outbox item, then checks both the SMTP envelope
 * and the message bytes. The bytes are read back with Python's email package, so the checks rest
 * on a second, independent parser and not on the library that wrote them. Small helpers supply a
 * valid sender and item, and a test changes just the fields it is about. Tests that expect success
 * go through build_ok; those that expect an error call build_mime_message themselves, because
 * build_ok reports an error as a test failure.
 */
#include "mail/outgoing/build_message.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/smtp_peer.h"

namespace corvane::mail {
namespace {

using nlohmann::json;
using testing::inspect_with_python_email;

// The defaults are valid, and example.org is the domain that generated message ids are expected to
// carry.
accounts::Account sender(std::string name = "Erika Muster", std::string email = "erika@example.org") {
  accounts::Account a;
  a.id = "4b8f2a1e-0000-4000-8000-000000000001";
  a.display_name = std::move(name);
  a.email = std::move(email);
  return a;
}

// The recipient string is stored unparsed, so callers can pass lists, quoted names or broken
// addresses. HTML, attachments and the other recipient fields keep their defaults.
OutboxItem item_to(std::string to) {
  OutboxItem item;
  item.to_addrs = std::move(to);
  item.subject = "Hallo";
  item.text_body = "Text";
  return item;
}

// Values of the named top-level header, as Python's parser reads them.
std::vector<std::string> header_values(const json& parsed, const std::string& name) {
  std::vector<std::string> out;
  // Each entry is a pair of name and value. Names are compared without regard to case, since GMime
  // writes Message-Id where the tests ask for Message-ID. Returning a list lets a test tell a
  // missing header from a repeated one.
  for (const auto& h : parsed["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) {
      out.push_back(h[1].get<std::string>());
    }
  }
  return out;
}

// Returns an empty message after an error, because gtest's ASSERT macros cannot be used in a
// function that returns a value. The calling test then goes on and may report follow-up failures;
// the first one carries the builder's error text.
BuiltMessage build_ok(const accounts::Account& account, const OutboxItem& item,
                      const BuildOverrides& overrides = {}) {
  Result<BuiltMessage> built = build_mime_message(account, item, runtime::system_clock(), overrides);
  if (!built.ok()) ADD_FAILURE() << built.error().text();
  return built.ok() ? *built : BuiltMessage{};
}

// A Bcc address has to reach the envelope, or it would get no mail, and must stay out of the
// bytes, which each recipient can read.
TEST(BuildMimeMessage, BccOnlyWithHtmlAndAttachment) {
  OutboxItem item;
  item.bcc_addrs = "Geheim <hidden@example.net>";
  item.subject = "Bericht f\u00fcr M\u00e4rz";
  item.text_body = "Gr\u00fc\u00dfe\nZeile zwei";
  item.html_body = "<p>Gr\u00fc\u00dfe</p>";
  item.attachments_json =
      R"([{"fileName":"b\u00fcro.pdf","contentType":"application/pdf","contentBase64":"JVBERi0xLjQK"}])";
  const BuiltMessage built = build_ok(sender(), item);

  EXPECT_EQ(built.envelope.from, "erika@example.org");
  EXPECT_EQ(built.envelope.to, std::vector<std::string>{"hidden@example.net"});
  EXPECT_EQ(built.bytes.find("hidden@example.net"), std::string::npos);

  const json parsed = inspect_with_python_email(built.bytes);
  // The Python parser records malformed structure here instead of throwing, so an empty list means
  // it found nothing to complain about.
  EXPECT_EQ(parsed["defects"], json::array());
  EXPECT_TRUE(header_values(parsed, "Bcc").empty());
  EXPECT_TRUE(header_values(parsed, "To").empty());
  EXPECT_EQ(header_values(parsed, "From"), std::vector<std::string>{"Erika Muster <erika@example.org>"});
  EXPECT_EQ(header_values(parsed, "Subject"), std::vector<std::string>{"Bericht f\u00fcr M\u00e4rz"});

  const json& body = parsed["body"];
  // The expected tree is mixed(alternative(plain, html), attachment). Type and part count are
  // asserted before the parts are indexed. Plain text comes before HTML because mail clients
  // prefer the last alternative they can show.
  ASSERT_EQ(body["content_type"], "multipart/mixed");
  ASSERT_EQ(body["parts"].size(), 2u);
  const json& alternative = body["parts"][0];
  ASSERT_EQ(alternative["content_type"], "multipart/alternative");
  ASSERT_EQ(alternative["parts"].size(), 2u);
  EXPECT_EQ(alternative["parts"][0]["content_type"], "text/plain");
  EXPECT_EQ(alternative["parts"][0]["charset"], "utf-8");
  EXPECT_EQ(alternative["parts"][0]["content"], "Gr\u00fc\u00dfe\nZeile zwei");
  EXPECT_EQ(alternative["parts"][1]["content_type"], "text/html");
  EXPECT_EQ(alternative["parts"][1]["content"], "<p>Gr\u00fc\u00dfe</p>");
  const json& attachment = body["parts"][1];
  EXPECT_EQ(attachment["content_type"], "application/pdf");
  EXPECT_EQ(attachment["disposition"], "attachment");
  EXPECT_EQ(attachment["filename"], "b\u00fcro.pdf");
  // Content that is not text is reported as two hex digits per byte: the 12 Base64 characters hold
  // 9 bytes, hence 18 digits.
  EXPECT_EQ(attachment["content"], "255044462d312e340a");  // "%PDF-1.4\n"
}

TEST(BuildMimeMessage, HeadersInFixedOrderAndOnlyCrlfLineEnds) {
  // The comma inside the quoted name must not split the list: To holds two addresses, and with Cc
  // the envelope has three, in that order.
  OutboxItem item = item_to("a@example.net, \"B, Bee\" <b@example.net>");
  item.cc_addrs = "c@example.net";
  item.in_reply_to = "orig@example.net";
  // The text is given with bare line feeds, so the check at the end shows that the builder turned
  // them into CRLF.
  item.text_body = "eins\nzwei\n.\ndrei";
  const BuiltMessage built = build_ok(sender(), item);
  const json parsed = inspect_with_python_email(built.bytes);
  // References is expected although the item sets just in_reply_to; the builder derives it from
  // the same id.
  const std::vector<std::string> want = {"From", "Message-Id", "Subject", "To", "Cc",
                                         "In-Reply-To", "References", "Date", "MIME-Version"};
  std::vector<std::string> names;
  for (const auto& n : parsed["raw_header_names"]) {
    std::string name = n.get<std::string>();
    // Content headers depend on the shape of the body and are not part of the fixed order.
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (name.rfind("Content-", 0) != 0) names.push_back(name);
  }
  // GMime spells the header "Message-Id"; compare case-insensitively.
  ASSERT_EQ(names.size(), want.size());
  // The size check above keeps both indexes in range.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(strcasecmp(names[i].c_str(), want[i].c_str()) == 0) << built.bytes;
  }
  EXPECT_EQ(built.envelope.to,
            (std::vector<std::string>{"a@example.net", "b@example.net", "c@example.net"}));
  for (std::size_t i = 0; i < built.bytes.size(); ++i) {
    if (built.bytes[i] == '\n') {
      // The test for i > 0 comes first, since i - 1 would wrap around if the message began with a
      // line feed.
      ASSERT_TRUE(i > 0 && built.bytes[i - 1] == '\r') << i;
    }
  }
}

TEST(BuildMimeMessage, SubjectLineBreaksCannotAddHeaders) {
  OutboxItem item = item_to("a@example.net");
  item.subject = "Hallo\r\nBcc: victim@example.com\nX-Injected: 1";
  // The length is passed because the string starts with a NUL, at which a plain literal would end.
  item.subject.append(std::string("\0tail", 5));
  const BuiltMessage built = build_ok(sender(), item);
  const json parsed = inspect_with_python_email(built.bytes);
  EXPECT_TRUE(header_values(parsed, "Bcc").empty());
  EXPECT_TRUE(header_values(parsed, "X-Injected").empty());
  const auto subjects = header_values(parsed, "Subject");
  ASSERT_EQ(subjects.size(), 1u);
  // Each CR, LF and NUL becomes one space: CRLF leaves two, the lone line feed and the NUL one
  // each. The Bcc text survives as harmless words in the subject.
  EXPECT_EQ(subjects[0], "Hallo  Bcc: victim@example.com X-Injected: 1 tail");
  EXPECT_EQ(built.envelope.to, std::vector<std::string>{"a@example.net"});
}

TEST(BuildMimeMessage, FromHeaderForms) {
  struct Case {
    const char* name;
    std::string display_name;
    std::string email;
    std::string want_from;   // empty: the build fails with want_error
    std::string want_error;
  };
  // Quotes, backslashes and line breaks are deleted from the name, not replaced by spaces, so the
  // pieces of the first row join up to Erika Muster. A comma makes quoting necessary, as it would
  // otherwise separate two addresses. Which error text appears depends on whether a name was
  // given.
  const std::vector<Case> cases = {
      {"quotes backslash and line break removed", " Er\"ika \\M\r\nuster ", " erika@example.org ",
       "Erika Muster <erika@example.org>", ""},
      {"blank name gives bare address", "  ", "erika@example.org", "erika@example.org", ""},
      {"name with comma", "Muster, Erika", "erika@example.org",
       "\"Muster, Erika\" <erika@example.org>", ""},
      {"invalid address with name", "Erika", "not an address", "", "Ungültige Absender-Mailbox"},
      {"invalid address without name", "", "erika@", "", "Ungültige Absenderadresse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<BuiltMessage> built = build_mime_message(sender(c.display_name, c.email), item_to("a@example.net"),
                                                     runtime::system_clock());
    // An empty want_from marks a row that must fail; continue then skips the checks that need a
    // built message.
    if (c.want_from.empty()) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.error().text();
    const json parsed = inspect_with_python_email(built->bytes);
    EXPECT_EQ(header_values(parsed, "From"), std::vector<std::string>{c.want_from});
    // The envelope takes the bare, trimmed address whatever form the header has.
    EXPECT_EQ(built->envelope.from, "erika@example.org");
  }
}

TEST(MessageIdDomain, AddressDomainOnlyWhenValid) {
  struct Case {
    const char* name;
    std::string email;
    std::string want;
  };
  // The domain runs from the first at sign to the next one or the end. It is written into a
  // header, so a space, a line break or an angle bracket in it rejects it as a whole and the fixed
  // local domain is used. In the fifth row the candidate is x.org followed by the bracket, the
  // break and more, so not even x.org is kept.
  const std::vector<Case> cases = {
      {"address domain", "erika@example.org", "example.org"},
      {"second at ends the domain", "erika@example.org@other", "example.org"},
      {"no at", "erika", kOutgoingLocalDomain},
      {"empty domain", "erika@", kOutgoingLocalDomain},
      {"header text in domain", "erika@x.org>\r\nBcc: a@b.org", kOutgoingLocalDomain},
      {"space in domain", "erika@exa mple.org", kOutgoingLocalDomain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_id_domain(c.email), c.want);
  }
}

TEST(BuildMimeMessage, NewMessageIdIsUuidAtAccountDomain) {
  const BuiltMessage one = build_ok(sender(), item_to("a@example.net"));
  const BuiltMessage two = build_ok(sender(), item_to("a@example.net"));
  // The pattern demands a version 4 UUID: the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  const std::regex uuid_id(
      "<[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@example\\.org>");
  EXPECT_TRUE(std::regex_match(one.message_id, uuid_id)) << one.message_id;
  // The two builds have equal input, so the difference has to come from the random id.
  EXPECT_NE(one.message_id, two.message_id);
  const json parsed = inspect_with_python_email(one.bytes);
  // The id handed back to the caller, brackets included, is the very one in the header.
  EXPECT_EQ(header_values(parsed, "Message-ID"), std::vector<std::string>{one.message_id});
}

TEST(BuildMimeMessage, InReplyToNormalisedOrOmitted) {
  struct Case {
    const char* name;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> want;
  };
  // White space around the id and missing or doubled brackets are repaired. Anything that is not
  // then a single clean id drops both headers and does not fail the build: a line break, an inner
  // space or a second id. The message still goes out, just without its link to the thread.
  const std::vector<Case> cases = {
      {"already bracketed", " <a.1@example.net> ", "<a.1@example.net>"},
      {"bare", "a.1@example.net", "<a.1@example.net>"},
      {"doubled opening bracket", "<<a.1@example.net>", "<a.1@example.net>"},
      {"blank", "   ", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
      {"line break", "a@example.net>\r\nBcc: victim@example.com", std::nullopt},
      {"space inside", "<a b@example.net>", std::nullopt},
      {"two ids", "<a@example.net> <b@example.net>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxItem item = item_to("a@example.net");
    item.in_reply_to = c.in_reply_to;
    const json parsed = inspect_with_python_email(build_ok(sender(), item).bytes);
    const auto in_reply_to = header_values(parsed, "In-Reply-To");
    const auto references = header_values(parsed, "References");
    // Matters for the row with the line break, where a careless copy of the id would add a Bcc
    // header; it holds for the others as well.
    EXPECT_TRUE(header_values(parsed, "Bcc").empty());
    if (!c.want) {
      EXPECT_TRUE(in_reply_to.empty());
      EXPECT_TRUE(references.empty());
    } else {
      EXPECT_EQ(in_reply_to, std::vector<std::string>{*c.want});
      // With one known id, References repeats it and nothing else.
      EXPECT_EQ(references, std::vector<std::string>{*c.want});
    }
  }
}

TEST(BuildMimeMessage, RecipientFailures) {
  struct Case {
    const char* name;
    std::string to, cc, bcc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bad to", "ok@example.net, kaputt", "", "", "Ungültige An-Adresse: kaputt"},
      {"bad cc", "ok@example.net", "x@", "", "Ungültige CC-Adresse: x@"},
      {"bad bcc", "", "", "a b@example.net", "Ungültige BCC-Adresse: a b@example.net"},
      {"none", " , ", ";", "", "Mindestens eine Empfängeradresse (An, CC oder BCC) ist erforderlich."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxItem item = item_to(c.to);
    item.cc_addrs = c.cc;
    item.bcc_addrs = c.bcc;
    Result<BuiltMessage> built = build_mime_message(sender(), item, runtime::system_clock());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().text(), c.want);
  }
}

TEST(BuildMimeMessage, BodyShapes) {
  struct Case {
    const char* name;
    std::string html;
    std::string attachments_json;
    std::string want_top;        // content type of the body
    std::string want_last_type;  // content type of the last leaf
  };
  // Attachment data that is not JSON, or has a duplicate key, yields a message without attachments
  // and no error. An element may also be an array of name, type and Base64. A content type that
  // cannot be parsed falls back to application/octet-stream. HTML of white space alone adds no
  // alternative part.
  const std::vector<Case> cases = {
      {"white-space html gives plain text", " \n\t", "[]", "text/plain", "text/plain"},
      {"attachments json not json", "", "not json", "text/plain", "text/plain"},
      {"attachment with surrounding white space", "",
       R"([{"fileName":"a.txt","contentType":"text/plain","contentBase64":"  SGk=\n"}])",
       "multipart/mixed", "text/plain"},
      {"unparsable content type", "",
       R"([{"fileName":"a.bin","contentType":"kaputt","contentBase64":"SGk="}])",
       "multipart/mixed", "application/octet-stream"},
      {"array form element", "", R"([["a.csv","text/csv; charset=utf-8","SGk="]])",
       "multipart/mixed", "text/csv"},
      {"duplicate key drops all attachments", "",
       R"([{"fileName":"a","fileName":"b","contentType":"text/plain","contentBase64":"SGk="}])",
       "text/plain", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxItem item = item_to("a@example.net");
    item.html_body = c.html;
    item.attachments_json = c.attachments_json;
    const json parsed = inspect_with_python_email(build_ok(sender(), item).bytes);
    const json& body = parsed["body"];
    EXPECT_EQ(body["content_type"], c.want_top);
    // A body without parts is its own last leaf. No row has real HTML, so the last part is the
    // attachment itself and not another container.
    const json& last = body.contains("parts") ? body["parts"].back() : body;
    EXPECT_EQ(last["content_type"], c.want_last_type);
  }
}

// Broken data must stop the message, since sending it would deliver a damaged file. Compare the
// table above, where white space around the data is accepted.
TEST(BuildMimeMessage, InvalidBase64FailsWithTheAttachmentName) {
  // The three values have a line break inside, a missing padding character and a character outside
  // the alphabet; SGk= would be valid.
  for (const std::string b64 : {"SG\nk=", "SGk", "S@k="}) {
    SCOPED_TRACE(b64);
    OutboxItem item = item_to("a@example.net");
    // Building the array through the library escapes the line break of the first value, so the
    // JSON stays valid and the Base64 check is what fails.
    item.attachments_json =
        json::array({{{"fileName", "bild.png"}, {"contentType", "image/png"}, {"contentBase64", b64}}})
            .dump();
    Result<BuiltMessage> built = build_mime_message(sender(), item, runtime::system_clock());
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().text(), "Anhang 'bild.png' enthält ungültige Base64-Daten");
  }
}

TEST(BuildMimeMessage, OverridesKeepIdAndDate) {
  BuildOverrides overrides;
  overrides.message_id = "<stored-1@example.org>";
  overrides.date_unix = 1700000000;  // 2023-11-14T22:13:20Z
  const BuiltMessage built = build_ok(sender(), item_to("a@example.net"), overrides);
  EXPECT_EQ(built.message_id, "<stored-1@example.org>");
  const json parsed = inspect_with_python_email(built.bytes);
  EXPECT_EQ(header_values(parsed, "Message-ID"), std::vector<std::string>{"<stored-1@example.org>"});
  // The time is written in UTC with a zero offset, so the expected text does not depend on the
  // machine's time zone.
  EXPECT_EQ(header_values(parsed, "Date"),
            std::vector<std::string>{"Tue, 14 Nov 2023 22:13:20 +0000"});

  // An override that is not a valid id is ignored and a new id is made at the sender's domain; its
  // line break therefore never reaches the headers.
  overrides.message_id = "bad id\r\nBcc: x@y.org";
  const BuiltMessage fresh = build_ok(sender(), item_to("a@example.net"), overrides);
  EXPECT_NE(fresh.message_id.find("@example.org>"), std::string::npos);
  EXPECT_EQ(fresh.bytes.find("Bcc"), std::string::npos);
}

TEST(BuildMimeMessage, FileNameLineBreakStaysInsideItsHeader) {
  OutboxItem item = item_to("a@example.net");
  // The \r\n here are JSON escapes, so the file name holds real line breaks once parsed.
  item.attachments_json =
      R"([{"fileName":"a\r\nBcc: victim@example.com\r\n.txt","contentType":"text/plain","contentBase64":"SGk="}])";
  const BuiltMessage built = build_ok(sender(), item);
  const json parsed = inspect_with_python_email(built.bytes);
  // Each CR and each LF turns into a space, hence the double spaces; the rest of the name is kept.
  // Part 0 is the text.
  EXPECT_EQ(parsed["body"]["parts"][1]["filename"], "a  Bcc: victim@example.com  .txt");
  EXPECT_TRUE(header_values(parsed, "Bcc").empty());
}

}  // namespace
}  // namespace corvane::mail
