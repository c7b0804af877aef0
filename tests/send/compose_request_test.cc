// The strict readers of the compose records and the stored form of the protection wish.
#include "send/compose_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace corvane::send {
namespace {

using nlohmann::json;

// Base record with nine keys that each test copies and alters. The other five of the request's
// fourteen fields are left out, so a test adds just the optional ones it is about.
json full_request() {
  return json::parse(R"({"accountId":"a","to":["x@example.net"],"cc":[],"bcc":[],
    "subject":"s","htmlBody":"<p>h</p>","textBody":"t","attachments":[],"saveAsDraft":false})");
}

TEST(ComposeRequestReader, ObjectFormReadsRequiredAndOptionalFields) {
  json v = full_request();
  // A key the reader does not know is skipped whatever its value, so a sender with extra fields is
  // still understood.
  v["unknownKey"] = {1, 2};
  // An explicit null reads the same as a missing key: the optional stays empty.
  v["crypto"] = nullptr;
  v["fromAlias"] = "   ";
  Result<ComposeRequest> r = compose_request_from_json(v);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->account_id, "a");
  EXPECT_EQ(r->to, std::vector<std::string>{"x@example.net"});
  EXPECT_FALSE(r->crypto.has_value());
  EXPECT_FALSE(r->in_reply_to.has_value());
  EXPECT_FALSE(r->draft_message_id.has_value());
  EXPECT_FALSE(r->scheduled_send_utc.has_value());
  EXPECT_EQ(r->from_alias, "   ");  // blank is kept; the command decides
}

TEST(ComposeRequestReader, Refusals) {
  struct Case {
    std::string name;
    // Makes one change to a record that is otherwise valid, so the expected text can come from
    // that change alone.
    std::function<void(json&)> change;
    std::string want;
  };
  // The texts name the innermost field at fault: a number in crypto's sign is reported as `sign`,
  // not `crypto`. Attachments may be arrays or objects. Array lengths are reported in two ways:
  // too short says how many elements are expected, too long asks for fewer.
  const std::vector<Case> cases = {
      {"missing saveAsDraft", [](json& v) { v.erase("saveAsDraft"); }, "missing field `saveAsDraft`"},
      {"missing accountId", [](json& v) { v.erase("accountId"); }, "missing field `accountId`"},
      {"to as a text", [](json& v) { v["to"] = "x@example.net"; },
       "invalid type for `to`: expected a list of strings"},
      {"cc with a number", [](json& v) { v["cc"] = {1}; },
       "invalid type for `cc`: expected a list of strings"},
      {"subject null", [](json& v) { v["subject"] = nullptr; },
       "invalid type for `subject`: expected a string"},
      {"saveAsDraft as text", [](json& v) { v["saveAsDraft"] = "true"; },
       "invalid type for `saveAsDraft`: expected a boolean"},
      {"attachment of two", [](json& v) { v["attachments"] = json::array({json::array({"a", "b"})}); },
       "invalid length 2, expected struct ComposeAttachment with 3 elements"},
      {"attachment of four", [](json& v) { v["attachments"] = json::array({json::array({"a", "b", "c", "d"})}); },
       "invalid length 4, expected fewer elements in array"},
      {"attachment missing content",
       [](json& v) { v["attachments"] = json::array({{{"fileName", "a"}, {"contentType", "b"}}}); },
       "missing field `contentBase64`"},
      {"attachments as object", [](json& v) { v["attachments"] = json::object(); },
       "invalid type for `attachments`: expected a list of attachments"},
      {"crypto sign as number", [](json& v) { v["crypto"] = {{"sign", 1}}; },
       "invalid type for `sign`: expected a boolean"},
      {"fromAlias number", [](json& v) { v["fromAlias"] = 5; },
       "invalid type for `fromAlias`: expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because change() edits the record in place.
    json v = full_request();
    c.change(v);
    Result<ComposeRequest> r = compose_request_from_json(v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(ComposeRequestReader, ArrayFormNeedsExactlyFourteenValues) {
  // Values are matched by position: the tenth, true, is save_as_draft, the eleventh is the crypto
  // array, and the fourteenth is the draft id. Optional fields keep their place as null.
  json array = json::array({"a", json::array({"x@example.net"}), json::array(), json::array(), "s",
                            "h", "t", nullptr, json::array({json::array({"f", "text/plain", "QQ=="})}),
                            true, json::array({true}), nullptr, nullptr, "draft-1"});
  Result<ComposeRequest> r = compose_request_from_json(array);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->save_as_draft);
  EXPECT_EQ(r->attachments, (std::vector<mail::ComposeAttachment>{{"f", "text/plain", "QQ=="}}));
  // The nested array [true] sets the first field, sign; encrypt falls back to false and method
  // stays empty.
  EXPECT_EQ(r->crypto, (MailCryptoSendOptions{true, false, std::nullopt}));
  EXPECT_EQ(r->draft_message_id, "draft-1");

  json shorter = array;
  // Removes the last element, index 13, and leaves 13 values. Although the draft id is optional in
  // the object form, its position may not be dropped here.
  shorter.erase(13);
  EXPECT_EQ(compose_request_from_json(shorter).error().text(),
            "invalid length 13, expected struct ComposeRequest with 14 elements");
  json longer = array;
  // Even a null counts as a fifteenth value and is refused.
  longer.push_back(nullptr);
  EXPECT_EQ(compose_request_from_json(longer).error().text(),
            "invalid length 15, expected fewer elements in array");
}

TEST(MailCryptoSendOptionsText, ReadsBothFormsStrictly) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<MailCryptoSendOptions> want;  // none: invalid
  };
  // Unlike the full request, this array may be short: [true] leaves encrypt false and method
  // empty, though a fourth element is refused. A repeated key is an error, which can be noticed
  // only while reading the text, since a parsed json object holds each key once. Blanks around the
  // value are accepted; other text after it is not.
  const std::vector<Case> cases = {
      {"empty object", "{}", MailCryptoSendOptions{}},
      {"array with sign only", "[true]", MailCryptoSendOptions{true, false, std::nullopt}},
      {"unknown nested key, blanks around", " \t{\"x\":[[1],{\"y\":2}],\"encrypt\":true}\r\n ",
       MailCryptoSendOptions{false, true, std::nullopt}},
      {"method null", R"({"sign":true,"method":null})", MailCryptoSendOptions{true, false, std::nullopt}},
      {"method text", R"(["false" ])", std::nullopt},
      {"full array", R"([false,true,"smime"])", MailCryptoSendOptions{false, true, "smime"}},
      {"sign twice", R"({"sign":true,"sign":false})", std::nullopt},
      {"four elements", "[true,false,null,1]", std::nullopt},
      {"sign as number", R"({"sign":1})", std::nullopt},
      {"trailing text", "{} x", std::nullopt},
      {"no value", "   ", std::nullopt},
      {"a bare value", "true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<MailCryptoSendOptions> r = parse_mail_crypto_send_options(c.text);
    // An assertion rather than an expectation: on a mismatch the test ends here, before a failed
    // result could be dereferenced below.
    ASSERT_EQ(r.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*r, *c.want);
    }
  }
}

TEST(MailCryptoSendOptionsText, StoredFormIsCompactInFieldOrder) {
  // The comparison is on exact text. An empty method is written as null instead of being left out,
  // and the order is sign, encrypt, method; a default nlohmann object would dump its keys sorted,
  // with encrypt first.
  EXPECT_EQ(mail_crypto_send_options_to_text({true, false, std::nullopt}),
            R"({"sign":true,"encrypt":false,"method":null})");
  EXPECT_EQ(mail_crypto_send_options_to_text({false, true, "openpgp"}),
            R"({"sign":false,"encrypt":true,"method":"openpgp"})");
}

}  // namespace
}  // namespace corvane::send
