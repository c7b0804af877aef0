// The readers of single JMAP Email properties and the conversion of an Email/get list
// into stored messages (no raw download: none of these e-mails needs one).
#include "sync/jmap_emails.h"

#include <gtest/gtest.h>

#include "mail/store.h"
#include "send/outbox_fixture.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

// The result pairs the first entry's name with the text of all addresses. A single entry gives its
// bare address; with several, each becomes "Name <address>", or just the address if there is no
// name or the name repeats it in another case.
TEST(JmapEmailReaders, Addresses) {
  struct Case {
    std::string name;
    json value;
    std::pair<std::string, std::string> want;
  };
  // In the case without an address, "Nobody" is still the name, and B is written with its name
  // although it is the only address left: the form depends on the number of entries, not of
  // addresses. Anything but an array gives two empty strings.
  const std::vector<Case> cases = {
      {"one named sender", json::parse(R"([{"name":" Ann ","email":" ann@x.test "}])"), {"Ann", "ann@x.test"}},
      {"named then bare", json::parse(R"([{"name":"Ann","email":"ann@x.test"},{"email":"bob@x.test"}])"),
       {"Ann", "Ann <ann@x.test>, bob@x.test"}},
      {"name equals address in another case",
       json::parse(R"([{"name":"ANN@x.test","email":"ann@x.test"},{"name":"B","email":"b@x.test"}])"),
       {"ANN@x.test", "ann@x.test, B <b@x.test>"}},
      {"entry without address adds nothing",
       json::parse(R"([{"name":"Nobody"},{"name":"B","email":"b@x.test"}])"), {"Nobody", "B <b@x.test>"}},
      {"empty array", json::array(), {"", ""}},
      {"not an array", json("ann@x.test"), {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_email_addresses(c.value), c.want);
  }
}

// Part 9 has no body value and the last entry no partId; both are passed over without leaving an
// extra line feed. A value that is not a string, like the 7 of part 3, counts as no text, and so
// does a missing bodyValues object.
TEST(JmapEmailReaders, BodyValuesJoinPartsWithALineFeed) {
  const json email = json::parse(R"({
    "textBody":[{"partId":"1"},{"partId":"2"},{"partId":"9"},{"nopart":true}],
    "htmlBody":[{"partId":"3"}],
    "bodyValues":{"1":{"value":"eins"},"2":{"value":"zwei"},"3":{"value":7}}})");
  EXPECT_EQ(body_value_text(email, "textBody"), "eins\nzwei");
  EXPECT_EQ(body_value_text(email, "htmlBody"), "");
  EXPECT_EQ(body_value_text(json::parse(R"({"textBody":[{"partId":"1"}]})"), "textBody"), "");
}

// Checks both flags and the label list together. A keyword counts only if its value is true, and
// the system keyword $answered does not turn into a label.
TEST(JmapEmailReaders, KeywordsToFlagsAndLabels) {
  struct Case {
    std::string name;
    json keywords;
    KeywordFlags want;
  };
  // Escapes are an underscore and two hex digits: "_C3_84" gives the two UTF-8 bytes of one
  // letter, "_20" a space and "_5f" the underscore itself. "a_bc" also looks escaped, but 0xBC
  // alone is not valid UTF-8, and the label is expected back unchanged. Labels come in the sorted
  // order of the JSON keys.
  const std::vector<Case> cases = {
      {"seen, not flagged, one label",
       {{"$seen", true}, {"$flagged", false}, {"Work", true}, {"$answered", true}},
       {true, false, {"Work"}}},
      // Our label write-back sends a label as "$label_<label>": it must come back as that
      // label, or the next server update would drop it.
      {"own label keywords come back as labels",
       {{"$label_Work", true}, {"$label_Zeit-2", true}, {"$label_Old", false}, {"$flagged", true}},
       {false, true, {"Work", "Zeit-2"}}},
      {"bare prefix is no label", {{"$label_", true}}, {false, false, {}}},
      // Other characters travel escaped and come back as they were, in either hex case;
      // an earlier version's keyword stays as it is.
      {"escaped labels", {{"$label__C3_84rger", true}, {"$label_a_20b", true}, {"$label_x_5fy", true}},
       {false, false, {"\xC3\x84rger", "a b", "x_y"}}},
      {"earlier keywords", {{"$label_Bro2024", true}, {"$label_a_bc", true}},
       {false, false, {"Bro2024", "a_bc"}}},
      {"empty keyword is a label", {{"", true}}, {false, false, {""}}},
      {"no keywords object", json::array({"$seen"}), {false, false, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keywords_to_flags(c.keywords), c.want);
  }
}

// A raw download costs a second request, so it is kept for e-mails whose listed properties do not
// suffice: signed or encrypted ones, and those with PDF or XML attachments within certain sizes.
TEST(JmapEmailReaders, WhatNeedsARawDownload) {
  // Builds an e-mail with a single attachment. The explicit json::array keeps the attachment
  // object inside a list, as JMAP sends it.
  auto with_attachment = [](const std::string& name, const std::string& type, std::int64_t size) {
    return json{{"attachments", json::array({{{"name", name}, {"type", type}, {"size", size}}})}};
  };
  struct Case {
    std::string name;
    json email;
    std::string text_body;
    bool want;
  };
  // The header match ignores case, leading space and parameters. A PDF is known by type or by
  // name: 1,500,000 bytes are fetched under any name, 2,000,000 only with a telling one like
  // "rechnung-42.pdf". XML is taken up to 5 * 1024 * 1024 = 5,242,880 bytes and no further. Size 0
  // rules out a PDF but not an XML file.
  const std::vector<Case> cases = {
      {"plain", json::object(), "hello", false},
      {"signed by content type", {{"header:Content-Type", " Multipart/Signed;\r\n protocol=x"}}, "", true},
      {"encrypted S/MIME", {{"header:Content-Type", " application/x-pkcs7-mime"}}, "", true},
      {"armored text", json::object(), "x\n-----BEGIN PGP MESSAGE-----\n", true},
      {"signature attachment", with_attachment("SMIME.P7S", "application/octet-stream", 10), "", true},
      {"pgp type", with_attachment("a", "application/pgp-keys", 10), "", true},
      {"scan.pdf of 2,000,000 bytes", with_attachment("scan.pdf", "application/pdf", 2'000'000), "", false},
      {"rechnung-42.pdf of 2,000,000 bytes", with_attachment("rechnung-42.pdf", "application/pdf", 2'000'000), "", true},
      {"small pdf", with_attachment("scan.pdf", "application/octet-stream", 1'500'000), "", true},
      {"empty pdf", with_attachment("rechnung.pdf", "application/pdf", 0), "", false},
      {"empty xml", with_attachment("x.xml", "application/octet-stream", 0), "", true},
      {"xml over 5 MiB", with_attachment("x.xml", "text/xml", 5'242'881), "", false},
      {"xml at 5 MiB", with_attachment("x", "text/xml", 5'242'880), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_raw_download(c.email, c.text_body), c.want);
  }
}

// Converts Email/get lists into rows without a server. The two folders, one inbox and one custom,
// make it visible which mailbox is chosen when an e-mail is in both.
class StoreJmapEmailsTest : public ::testing::Test {
 protected:
  StoreJmapEmailsTest() {
    account_.id = "acc";
    account_.kind = accounts::AccountKind::kJmap;
    account_.email = "a@example.test";
    account_.color = "#000";
    fx_.add_account(account_, std::nullopt, false);
    inbox_ = *mail::upsert_folder(fx_.db(), "acc", "mb-in", "Posteingang", "inbox", 1, std::nullopt);
    custom_ = *mail::upsert_folder(fx_.db(), "acc", "mb-c", "Projekte", "custom", 50, std::nullopt);
    folders_ = {{"mb-in", {inbox_, "inbox"}}, {"mb-c", {custom_, "custom"}}};
    // Nothing is scripted to answer at this address: the e-mails of these tests have to be stored
    // from their properties alone.
    session_.api_url = "https://localhost:1/jmap/";
    session_.mail_account_id = "A1";
  }

  // The context is built anew for each call from the fixture's current state. The number returned
  // counts new unread inbox messages, not stored rows.
  Result<std::uint64_t> store(const json& list) {
    JmapStoreContext ctx{fx_.sessions(), session_, fx_.db(), fx_.vault(), account_, folders_, "pw"};
    return store_jmap_emails(ctx, list);
  }

  send::testing::OutboxFixture fx_;
  accounts::Account account_;
  std::string inbox_, custom_;
  MailboxFolderMap folders_;
  net::jmap::JmapSession session_;
};

TEST_F(StoreJmapEmailsTest, FieldsComeFromTheJmapProperties) {
  // e1 fills nearly all properties, e2 almost none, to show the defaults. The last two entries, an
  // empty id and a plain string, are skipped without failing the list.
  const json list = json::parse(R"([{
    "id":"e1","blobId":"b1","mailboxIds":{"mb-c":true,"mb-in":true},
    "keywords":{"$flagged":true,"Work":true},"size":1234,"receivedAt":"2026-03-01T10:00:00Z",
    "messageId":["m1@x.test"],"inReplyTo":["p@x.test"],
    "from":[{"name":"Ann","email":"ann@x.test"}],"to":[{"name":"Bob","email":"bob@x.test"}],
    "subject":"","preview":"Vorschau","hasAttachment":true,
    "textBody":[{"partId":"1"}],"htmlBody":[{"partId":"2"}],
    "bodyValues":{"1":{"value":"Text"},"2":{"value":"<p>Text</p>"}},
    "attachments":[{"blobId":"ab1","name":"","type":"","size":5,"cid":"c1"},{"name":"no blob"}]},
    {"id":"e2","mailboxIds":{"unknown":true},"receivedAt":null,"keywords":{"$seen":true}},
    {"id":""}, "not an object"])");
  auto count = store(list);
  ASSERT_TRUE(count.ok()) << count.error().text();
  EXPECT_EQ(*count, 1u);  // e1 is new, unread and in the inbox; e2 is read
  // In SQLite a NULL would turn the whole joined text into NULL, so this also shows that the
  // missing fields of e2 are stored as empty text. Without a messageId the e-mail's own id "e2"
  // takes its place. The digits "011" are unread, flagged, with attachments. Both rows are in the
  // inbox: for e1 it wins over mb-c, for e2 it stands in for the unknown mailbox.
  EXPECT_EQ(fx_.column("SELECT folder_id || '|' || message_id_header || '|' || subject || '|' || "
                       "from_name || '|' || from_addr || '|' || to_addrs || '|' || in_reply_to || '|' || "
                       "snippet || '|' || received_at_utc || '|' || size_bytes || '|' || is_read || "
                       "is_flagged || has_attachments || '|' || labels_json FROM messages ORDER BY remote_uid"),
            (std::vector<std::string>{
                inbox_ + "|m1@x.test|(Kein Betreff)|Ann|ann@x.test|bob@x.test|p@x.test|Vorschau|"
                         "2026-03-01T10:00:00Z|1234|011|[\"Work\"]",
                inbox_ + "|e2|(Kein Betreff)|||||" + "|2026-01-01T00:00:00Z|0|100|[]"}));
  // An empty name and type get defaults, a cid marks the attachment as inline, and the entry
  // without a blobId leaves no row.
  EXPECT_EQ(fx_.column("SELECT file_name || '|' || content_type || '|' || size_bytes || '|' || is_inline "
                       "|| '|' || content_id || '|' || remote_blob_id FROM attachments"),
            std::vector<std::string>{"attachment.bin|application/octet-stream|5|1|c1|ab1"});

  // Stored again (an update): nothing new, and the stored attachments stay.
  auto again = store(list);
  ASSERT_TRUE(again.ok());
  // e1 is still unread and in the inbox, but it was stored before and so is not counted as new.
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM attachments"), "1");
}

TEST_F(StoreJmapEmailsTest, NoKnownMailboxAndNoInboxSkipsTheEmail) {
  // Takes the inbox role away in the database only; folders_ still calls mb-in the inbox. The
  // e-mail is skipped all the same, so the fallback inbox is looked up in the table and not in the
  // map.
  Status dropped = fx_.db().with_connection(
      [](storage::Connection& c) { return c.exec("UPDATE folders SET special_use = 'custom'"); });
  ASSERT_TRUE(dropped.ok());
  auto count = store(json::parse(R"([{"id":"e9","mailboxIds":{"elsewhere":true}}])"));
  ASSERT_TRUE(count.ok()) << count.error().text();
  // A skipped e-mail is not an error: the store succeeds with a count of 0.
  EXPECT_EQ(*count, 0u);
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages"), "0");
}

}  // namespace
}  // namespace corvane::sync
