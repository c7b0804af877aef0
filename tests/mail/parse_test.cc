#include "mail/parse.h"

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

using Json = nlohmann::ordered_json;

std::string fixture_path(const std::string& name) {
  return std::string(CORVANE_TEST_DATA_DIR) + "/mail/parse/" + name;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Json content_json(const std::string& bytes) {
  if (g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return bytes;
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  Json out = {{"base64", encoded}};
  g_free(encoded);
  return out;
}

// The parsed record as JSON, with the two values that change on every parse (a generated
// Message-ID and the time of parsing) checked here and replaced by markers.
Json to_json(const ParsedMessage& m) {
  Json out = Json::object();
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
    entry["contentId"] = a.content_id ? Json(*a.content_id) : Json(nullptr);
    attachments.push_back(entry);
  }
  out["attachments"] = attachments;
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
  const bool update = std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string raw = read_file(fixture_path(name + ".eml"));
    ASSERT_FALSE(raw.empty());
    Result<ParsedMessage> parsed = parse_raw_message(raw);
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    Json got = to_json(*parsed);
    std::string golden_path = fixture_path(name + ".json");
    if (update) {
      std::ofstream(golden_path, std::ios::binary) << got.dump(2) << "\n";
      continue;
    }
    Json want = Json::parse(read_file(golden_path));
    EXPECT_EQ(got.dump(2), want.dump(2));
  }
}

TEST(ParseRawMessage, AttachedMessageIsTheInnerSliceOfTheFixture) {
  std::string raw = read_file(fixture_path("rfc822_attachment.eml"));
  Result<ParsedMessage> parsed = parse_raw_message(raw);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  size_t begin = raw.find("Message-ID: <inner-1@example.com>");
  size_t end = raw.find("\n--OUTER--");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_EQ(parsed->attachments[0].content, raw.substr(begin, end - begin));
  EXPECT_EQ(parsed->attachments[0].content_type, "message/rfc822");
}

TEST(ParseRawMessage, GeneratedMessageIdsDifferPerParse) {
  std::string raw = read_file(fixture_path("missing_headers.eml"));
  Result<ParsedMessage> a = parse_raw_message(raw);
  Result<ParsedMessage> b = parse_raw_message(raw);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->message_id_header, b->message_id_header);
}

TEST(ParseRawMessage, UnreadableInputFails) {
  Result<ParsedMessage> parsed = parse_raw_message("");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().text(), "Failed to parse RFC 5322 email");
}

std::string nested_multiparts(int levels) {
  std::string out = "From: a@example.org\nSubject: Tief\n";
  for (int i = 0; i < levels; ++i) {
    out += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
           std::to_string(i) + "\n";
  }
  out += "Content-Type: text/plain\n\nganz unten\n";
  for (int i = levels - 1; i >= 0; --i) out += "--b" + std::to_string(i) + "--\n";
  return out;
}

TEST(ParseRawMessage, NestingDepthIsCapped) {
  struct Case {
    const char* name;
    int levels;
    bool body_found;
  };
  const std::vector<Case> cases = {
      {"within the cap", kMaxMimeDepth - 1, true},
      {"beyond the cap", kMaxMimeDepth + 6, false},
      {"bomb", 100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ParsedMessage> parsed = parse_raw_message(nested_multiparts(c.levels));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->text_body == "ganz unten", c.body_found) << parsed->text_body;
    if (!c.body_found) {
      ASSERT_EQ(parsed->attachments.size(), 1u);
      EXPECT_EQ(parsed->attachments[0].content_type, "multipart/mixed");
    }
  }
}

TEST(ParseRawMessage, AttachedMessageBombDoesNotCrash) {
  std::string raw = "From: a@example.org\nSubject: Tief\n";
  for (int i = 0; i < 100000; ++i) raw += "Content-Type: message/rfc822\n\nFrom: a@example.org\n";
  raw += "\nText\n";
  Result<ParsedMessage> parsed = parse_raw_message(raw);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->attachments.size(), 1u);
}

}  // namespace
}  // namespace corvane::mail
