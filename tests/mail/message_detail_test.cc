/*
 * Checks how a single message is read from the store in full, both as a struct from
 * load_message_detail and as the JSON that get_message_detail_command makes of it. The fixture
 * sets up two accounts with their folders; a test then writes message, body or attachment rows and
 * compares what comes back. Where a result is compared through dump(), key order and spelling
 * count as well as the values. Several tests send from the account's own address, which keeps the
 * first-contact lookups out of the way. The last tests turn to window access and to a locked
 * store.
 */
#include "mail/message_detail.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/window_policy.h"
#include "query_fixture.h"
#include "storage/db_state.h"

namespace corvane::mail {
namespace {

using testing::BodyRow;
using testing::MessageRow;
using testing::QueryFixture;

// The delimiter J is needed because the value holds a closing parenthesis followed by a quote
// after UBL, which would end a plain raw string right there.
constexpr const char* kInvoice =
    R"J({"format":"XRechnung (UBL)","invoiceNumber":"R-1","issueDate":"2024-01-02",)J"
    R"("dueDate":null,"sellerName":"S","buyerName":"B","currency":"EUR","netTotal":"10.00",)"
    R"("taxTotal":"1.90","grossTotal":"11.90","iban":null,"lines":[]})";
// Differs from kInvoice in format, number, dates and totals, so a result shows which table it was
// read from. It also fills dueDate, iban and one line, which kInvoice leaves null or empty.
constexpr const char* kOtherInvoice =
    R"({"format":"ZUGFeRD 2.2 / Factur-X","invoiceNumber":"Z-9","issueDate":"2024-03-04",)"
    R"("dueDate":"2024-04-04","sellerName":"S","buyerName":"B","currency":"EUR",)"
    R"("netTotal":"1","taxTotal":"0","grossTotal":"1","iban":"DE00",)"
    R"("lines":[{"name":"Teil","quantity":"2","netTotal":"1"}]})";
// Members stand in output order and without spaces, so the dump of a record that was read and
// written back can be compared with this text directly. blockRemoteImages is true here, the
// opposite of what a missing member reads as.
constexpr const char* kCrypto =
    R"({"protocol":"openpgp","signed":true,"signatureStatus":"valid","encrypted":false,)"
    R"("decrypted":false,"signerEmail":"a@b","signerName":null,"fingerprint":null,)"
    R"("detail":null,"blockRemoteImages":true})";
constexpr const char* kBadges = R"({"spf":"pass","dkim":"pass","dmarc":"fail","dkimDomain":"b.de"})";
// Expected when no usable badges are stored: the object is still there, with none for each check,
// whereas an absent invoice or crypto record becomes null.
constexpr const char* kDefaultBadges =
    R"({"spf":"none","dkim":"none","dmarc":"none","dkimDomain":null})";

// Two accounts are needed because first contact is judged per account for mail but across accounts
// for contacts.
class MessageDetailTest : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    account("acc", "Me@Example.org");
    account("acc2", "second@example.net");
    folder("inbox", "acc", "INBOX", "inbox");
    folder("sent", "acc", "Gesendet", "sent");
    folder("drafts", "acc", "Entwürfe", "drafts");
    folder("junk", "acc", "Spam", "junk");
    folder("trash", "acc", "Papierkorb", "trash");
    folder("archive", "acc", "Archiv", "archive");
    folder("inbox2", "acc2", "INBOX", "inbox");
    folder("sent2", "acc2", "Sent", "sent");
  }

  // Unwraps the result and then the optional inside it. Failures are reported without ending the
  // test, and a default MessageDetail is returned so that a caller can go on reading fields
  // without dereferencing an empty result.
  MessageDetail load(const std::string& id) {
    auto r = load_message_detail(db(), id);
    EXPECT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r.ok() && r->has_value()) << "no detail for " << id;
    return r.ok() && r->has_value() ? **r : MessageDetail{};
  }
};

// An unknown id is no error. The loader answers ok with an empty optional, and the command turns
// that into JSON null, so callers must tell null from a failure.
TEST_F(MessageDetailTest, UnknownIdAnswersNothingAndTheCommandNull) {
  auto r = load_message_detail(db(), "nope");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->has_value());
  auto cmd = get_message_detail_command(db(), "nope");
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  EXPECT_TRUE(cmd->is_null());
}

// A message whose folder row is gone is treated like an unknown id: ok with nothing inside, not an
// error and not a detail with blank folder fields.
TEST_F(MessageDetailTest, MessageWithoutFolderRowAnswersNothing) {
  MessageRow m;
  m.id = "orphan";
  m.folder = "archive";
  message(m);
  exec("PRAGMA foreign_keys = OFF; DELETE FROM folders WHERE id = 'archive'; "
       "PRAGMA foreign_keys = ON;");
  auto r = load_message_detail(db(), "orphan");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(r->has_value());
}

TEST_F(MessageDetailTest, JsonHasEveryKeyInOrder) {
  MessageRow m;
  m.id = "m1";
  m.from_addr = "me@example.org";  // own address: no first-contact queries
  m.labels_json = R"(["Work"])";
  message(m);
  exec("UPDATE messages SET cc_addrs = 'cc@x', reply_to = 'r@x', in_reply_to = '<p@x>' "
       "WHERE id = 'm1'");
  BodyRow b;
  b.text_body = "Hallo Jörg";
  b.html_body = "<p>Hallo</p>";
  b.raw_headers = "Subject: Betreff\r\n";
  b.auth_badges_json = kBadges;
  b.crypto_json = kCrypto;
  body("m1", b);
  // The two rows are opposites: att1 is inline with a content id, att2 is neither and has NULL
  // there. The content stays empty because the detail lists attachments without their bytes.
  exec("INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, is_inline, "
       "content_id, content) VALUES ('att1', 'm1', 'bild.png', 'image/png', 2048, 1, "
       "'<cid1>', x''), ('att2', 'm1', 'beleg.pdf', 'application/pdf', 10, 0, NULL, x'')");

  auto cmd = get_message_detail_command(db(), "m1");
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  // An ordered_json keeps members in insertion order; the default json type would sort them by
  // name, and the key comparison below would say nothing about the order sent.
  nlohmann::ordered_json j = *cmd;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // This check also carries the null checks further down: operator[] on a missing key of a
  // non-const object inserts null, so zugferd would pass is_null() even if the command had left it
  // out.
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "ccAddrs", "replyTo", "inReplyTo",
                                            "textBody", "htmlBody", "authBadges", "zugferd",
                                            "crypto", "attachments", "rawHeaders",
                                            "isFirstContact"}));
  EXPECT_EQ(j["summary"]["id"], "m1");
  EXPECT_EQ(j["summary"]["labels"].dump(), R"(["Work"])");
  EXPECT_EQ(j["ccAddrs"], "cc@x");
  EXPECT_EQ(j["replyTo"], "r@x");
  EXPECT_EQ(j["inReplyTo"], "<p@x>");
  EXPECT_EQ(j["textBody"], "Hallo Jörg");
  EXPECT_EQ(j["authBadges"].dump(), kBadges);
  EXPECT_TRUE(j["zugferd"].is_null());
  EXPECT_EQ(j["crypto"].dump(), kCrypto);
  EXPECT_EQ(j["rawHeaders"], "Subject: Betreff\r\n");
  EXPECT_EQ(j["isFirstContact"], false);
  ASSERT_EQ(j["attachments"].size(), 2u);
  // The order of the attachments is not fixed by this test, so the two are told apart by id before
  // their texts are compared.
  nlohmann::ordered_json first = j["attachments"][0]["id"] == "att1" ? j["attachments"][0]
                                                                     : j["attachments"][1];
  nlohmann::ordered_json second = j["attachments"][0]["id"] == "att1" ? j["attachments"][1]
                                                                      : j["attachments"][0];
  EXPECT_EQ(first.dump(),
            R"({"id":"att1","messageId":"m1","fileName":"bild.png","contentType":"image/png",)"
            R"("sizeBytes":2048,"isInline":true,"contentId":"<cid1>"})");
  EXPECT_EQ(second.dump(),
            R"({"id":"att2","messageId":"m1","fileName":"beleg.pdf",)"
            R"("contentType":"application/pdf","sizeBytes":10,"isInline":false,"contentId":null})");
}

// The choice between the bodies row and the older columns of messages is made for each field
// separately, so one detail can mix both sources. A filled row with NULL crypto, for example,
// gives the new texts together with the older crypto record.
TEST_F(MessageDetailTest, BodiesRowIsPreferredFieldByField) {
  // An empty bodies optional means that no bodies row is written at all, which differs from a row
  // whose fields are empty. An empty want_zugferd or want_crypto stands for JSON null.
  struct Case {
    std::string name;
    MessageRow legacy;
    std::optional<BodyRow> bodies;
    std::string want_text, want_html, want_headers, want_badges;
    std::optional<std::string> want_zugferd, want_crypto;
  };
  MessageRow legacy;
  legacy.text_body = "alt text";
  legacy.html_body = "<p>alt</p>";
  legacy.raw_headers = "X-Alt: 1";
  legacy.auth_badges_json = kBadges;
  legacy.zugferd_json = kInvoice;
  legacy.crypto_json = kCrypto;

  BodyRow full;
  full.text_body = "neu";
  full.html_body = "<p>neu</p>";
  full.raw_headers = "X-Neu: 1";
  full.auth_badges_json = R"({"spf":"fail","dkim":"none","dmarc":"none","dkimDomain":null})";
  full.zugferd_json = kOtherInvoice;
  full.crypto_json = std::nullopt;

  BodyRow empty;  // '' bodies, "{}" badges, NULL invoice and crypto
  // For the invoice only NULL falls back. An empty text counts as present, cannot be read as an
  // invoice and gives null, although the older column holds kInvoice. Body texts behave
  // differently: there an empty value does fall back.
  BodyRow empty_invoice;
  empty_invoice.zugferd_json = "";

  MessageRow bare;  // legacy columns at their defaults
  std::vector<Case> cases = {
      {"no bodies row: older columns", legacy, std::nullopt, "alt text", "<p>alt</p>",
       "X-Alt: 1", kBadges, kInvoice, kCrypto},
      {"filled bodies row wins; NULL crypto falls back", legacy, full, "neu", "<p>neu</p>",
       "X-Neu: 1", R"({"spf":"fail","dkim":"none","dmarc":"none","dkimDomain":null})",
       kOtherInvoice, kCrypto},
      {"empty texts and {} fall back", legacy, empty, "alt text", "<p>alt</p>", "X-Alt: 1",
       kBadges, kInvoice, kCrypto},
      {"empty invoice text is a value, read as none", legacy, empty_invoice, "alt text",
       "<p>alt</p>", "X-Alt: 1", kBadges, std::nullopt, kCrypto},
      {"{} in both tables gives the default badges", bare, empty, "", "", "", kDefaultBadges,
       std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRow m = c.legacy;
    // Rows of earlier cases stay in the store, so each case needs its own id: p0, p1 and so on.
    m.id = "p" + std::to_string(n++);
    m.from_addr = "me@example.org";
    message(m);
    if (c.bodies) body(m.id, *c.bodies);
    auto cmd = get_message_detail_command(db(), m.id);
    ASSERT_TRUE(cmd.ok()) << cmd.error().text();
    EXPECT_EQ((*cmd)["textBody"], c.want_text);
    EXPECT_EQ((*cmd)["htmlBody"], c.want_html);
    EXPECT_EQ((*cmd)["rawHeaders"], c.want_headers);
    EXPECT_EQ((*cmd)["authBadges"].dump(), c.want_badges);
    EXPECT_EQ((*cmd)["zugferd"].dump(), c.want_zugferd.value_or("null"));
    EXPECT_EQ((*cmd)["crypto"].dump(), c.want_crypto.value_or("null"));
  }
}

// Each side record is parsed on its own, and one that cannot be read does not fail the load:
// badges turn into the defaults, crypto and invoice into null. The older columns are left at their
// defaults here, so no fallback can hide a rejected record.
TEST_F(MessageDetailTest, SideRecordsReadStrictly) {
  struct Case {
    std::string name, badges;
    std::optional<std::string> crypto, zugferd;
    std::string want_badges, want_crypto, want_zugferd;
  };
  // Leaves out the three signer fields, detail and blockRemoteImages. They are optional and read
  // back as null or false, as crypto_read_back spells out.
  const std::string crypto_without_flag =
      R"({"protocol":"smime","signed":false,"signatureStatus":"unknown_key","encrypted":true,)"
      R"("decrypted":true})";
  const std::string crypto_read_back =
      R"({"protocol":"smime","signed":false,"signatureStatus":"unknown_key","encrypted":true,)"
      R"("decrypted":true,"signerEmail":null,"signerName":null,"fingerprint":null,)"
      R"("detail":null,"blockRemoteImages":false})";
  // Unknown members and surrounding white space are tolerated; a duplicate member, text after the
  // closing brace, a value of the wrong type or a missing required member rejects the whole
  // record. In the duplicate case spf is given as pass and fail, and neither is used: the result
  // is none.
  std::vector<Case> cases = {
      {"missing blockRemoteImages reads false", kBadges, crypto_without_flag, std::nullopt,
       kBadges, crypto_read_back, "null"},
      {"unknown member ignored", R"({"spf":"pass","dkim":"pass","dmarc":"fail","x":1})",
       std::nullopt, std::nullopt,
       R"({"spf":"pass","dkim":"pass","dmarc":"fail","dkimDomain":null})", "null", "null"},
      {"duplicate member", R"({"spf":"pass","spf":"fail","dkim":"none","dmarc":"none"})",
       R"({"protocol":"smime","protocol":"openpgp","signed":false,"signatureStatus":"x",)"
       R"("encrypted":false,"decrypted":false})",
       std::nullopt, kDefaultBadges, "null", "null"},
      {"trailing text", std::string(kBadges) + " x", std::string(kCrypto) + "{}",
       std::string(kInvoice) + ",", kDefaultBadges, "null", "null"},
      {"wrong types", R"({"spf":1,"dkim":"pass","dmarc":"pass"})",
       R"({"protocol":"openpgp","signed":"yes","signatureStatus":"valid","encrypted":false,)"
       R"("decrypted":false})",
       R"({"format":"x"})", kDefaultBadges, "null", "null"},
      {"white space around", std::string(" \n") + kBadges + "\t", std::nullopt,
       std::string("  ") + kInvoice + "\n", kBadges, "null", kInvoice},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageRow m;
    m.id = "s" + std::to_string(n++);
    m.from_addr = "me@example.org";
    message(m);
    BodyRow b;
    b.auth_badges_json = c.badges;
    b.crypto_json = c.crypto;
    b.zugferd_json = c.zugferd;
    body(m.id, b);
    auto cmd = get_message_detail_command(db(), m.id);
    ASSERT_TRUE(cmd.ok()) << cmd.error().text();
    EXPECT_EQ((*cmd)["authBadges"].dump(), c.want_badges);
    EXPECT_EQ((*cmd)["crypto"].dump(), c.want_crypto);
    EXPECT_EQ((*cmd)["zugferd"].dump(), c.want_zugferd);
  }
}

// A sender is a first contact when nothing speaks against it: the message is not in sent or
// drafts, the address is neither blank nor the account's own, no contact has it, and the same
// account holds no other mail from or to it that counts.
TEST_F(MessageDetailTest, FirstContact) {
  struct Other {
    std::string account, folder, from, to, cc;
  };
  // The contacts go under acc2 while the message lies in a folder of acc, so a match shows that
  // contacts are looked up across accounts.
  struct Case {
    std::string name;
    std::string folder = "inbox";
    std::string from;
    std::vector<Other> others;
    std::vector<std::string> contacts;  // emails, stored under acc2
    bool want;
  };
  std::vector<Case> cases = {
      {"no trace of the sender", "inbox", "new@example.org", {}, {}, true},
      {"blank sender", "inbox", " \t\u00a0", {}, {}, false},
      {"in drafts", "drafts", "new@example.org", {}, {}, false},
      {"in sent", "sent", "new@example.org", {}, {}, false},
      {"own address, other case and spaces", "inbox", "  me@EXAMPLE.ORG ", {}, {}, false},
      {"contact of another account, other case", "inbox", "Known@Example.org", {},
       {"known@example.ORG"}, false},
      {"older mail from the sender", "inbox", "anna@example.org",
       {{"acc", "archive", "ANNA@example.org", "me@example.org", ""}}, {}, false},
      {"only other mail lies in junk and trash", "inbox", "anna@example.org",
       {{"acc", "junk", "anna@example.org", "", ""}, {"acc", "trash", "anna@example.org", "", ""}},
       {}, true},
      {"mail from the sender in another account", "inbox", "anna@example.org",
       {{"acc2", "inbox2", "anna@example.org", "", ""}}, {}, true},
      {"written to in cc", "inbox", "bert@example.org",
       {{"acc", "sent", "me@example.org", "x@example.org", "Bert <BERT@example.org>"}}, {}, false},
      {"contained in a longer address", "inbox", "bert@example.org",
       {{"acc", "sent", "me@example.org", "robert@example.org.uk", ""}}, {}, false},
      {"written to from another account only", "inbox", "bert@example.org",
       {{"acc2", "sent2", "second@example.net", "bert@example.org", ""}}, {}, true},
      {"percent matches only itself", "inbox", "a%b@example.org",
       {{"acc", "sent", "me@example.org", "axyb@example.org", ""}}, {}, true},
      {"percent matched literally", "inbox", "a%b@example.org",
       {{"acc", "sent", "me@example.org", "A%B@example.org", ""}}, {}, false},
      {"underscore matches only itself", "inbox", "a_b@example.org",
       {{"acc", "sent", "me@example.org", "axb@example.org", ""}}, {}, true},
      {"backslash matched literally", "inbox", "a\\b@example.org",
       {{"acc", "sent", "me@example.org", "a\\b@example.org", ""}}, {}, false},
      {"non-ASCII capitals fold alike on both sides", "inbox", "JÖRG@Example.org",
       {{"acc", "sent", "me@example.org", "Jörg <JÖRG@EXAMPLE.ORG>", ""}}, {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message under test has the same id in each case, and leftover mail or contacts would
    // make a later sender look known.
    exec("DELETE FROM messages; DELETE FROM contacts;");
    for (const std::string& email : c.contacts) {
      exec("INSERT INTO contacts (id, account_id, display_name, email) VALUES ('c" +
           std::to_string(n++) + "', 'acc2', 'K', " + q(email) + ")");
    }
    int k = 0;
    for (const Other& o : c.others) {
      MessageRow m;
      m.id = "o" + std::to_string(k++);
      m.account = o.account;
      m.folder = o.folder;
      m.from_addr = o.from;
      m.to_addrs = o.to;
      m.cc_addrs = o.cc;
      m.received = "2030-01-01T00:00:00+00:00";  // newer counts like older
      message(m);
    }
    // Stored next to the others before loading, so the query has to leave out the message itself;
    // otherwise the first case would find its own sender and expect true in vain.
    MessageRow m;
    m.id = "subject-message";
    m.folder = c.folder;
    m.from_addr = c.from;
    message(m);
    EXPECT_EQ(load("subject-message").is_first_contact, c.want);
  }
}

// The lookup only feeds a hint, so an SQL error in it does not fail the load. It counts as no
// match, and an unknown sender stays a first contact.
TEST_F(MessageDetailTest, FailingFirstContactQueryCountsAsNoMatch) {
  MessageRow m;
  m.id = "m";
  m.from_addr = "new@example.org";
  message(m);
  exec("DROP TABLE contacts");
  EXPECT_TRUE(load("m").is_first_contact);
}

// Loading has no side effect on the read flag; both the returned summary and the stored row are
// checked.
TEST_F(MessageDetailTest, ReadingLeavesTheMessageUnread) {
  MessageRow m;
  m.id = "m";
  m.is_read = 0;
  message(m);
  EXPECT_FALSE(load("m").summary.is_read);
  EXPECT_EQ(one("SELECT is_read FROM messages WHERE id = 'm'"), "0");
}

// Unlike a failing first-contact lookup, an unreadable attachment row fails the whole load instead
// of yielding a detail with the attachment left out.
TEST_F(MessageDetailTest, DamagedAttachmentRowFailsTheLoad) {
  MessageRow m;
  m.id = "m";
  message(m);
  // SQLite keeps text that is no number as text even in an integer column, so the insert succeeds
  // and the mismatch only shows when size_bytes is read.
  exec("INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content) "
       "VALUES ('a', 'm', 'x', 'y', 'viel', x'')");
  auto r = load_message_detail(db(), "m");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("size_bytes"), std::string::npos) << r.error().text();
}

// The command layer runs these guards before the body, in this order: the window kind, the
// lock, then the window's access to this very message.
TEST_F(MessageDetailTest, WindowsOtherThanMainOpenOnlyTheirOwnMessage) {
  const app::CommandSpec* spec = app::find_command("get_message_detail");
  ASSERT_NE(spec, nullptr);
  EXPECT_EQ(spec->guards, (std::vector<app::GuardMark>{app::GuardMark::kA, app::GuardMark::kU,
                                                        app::GuardMark::kW}));
  EXPECT_EQ(spec->message_key, "messageId");

  app::WindowContexts contexts;
  const std::string compose = "compose-" + std::string(32, 'a');
  const std::string reader = "reader-" + std::string(32, 'b');
  // Both windows are tied to m1 under their full label. The main window has no entry, yet the
  // check lets it through.
  contexts.insert(compose, app::ComposeContext{std::string("m1")});
  contexts.insert(reader, app::ReaderContext{"m1"});
  struct Case {
    std::string name, label, message;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"main, any message", "main", "m2", true},
      {"compose, the message it answers", compose, "m1", true},
      {"compose, another message", compose, "m2", false},
      {"reader, its message", reader, "m1", true},
      {"reader, another message", reader, "m2", false},
  };
  const Error refused = app::message_access_error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither m1 nor m2 is stored in this test, so the answers rest on the label and its context,
    // not on a message row.
    Status s = app::check_window_message_access(c.label, db(), contexts, c.message);
    EXPECT_EQ(s.ok(), c.allowed);
    // The refusal has two wordings, chosen by the flag of text(); either is accepted because the
    // test does not set the language.
    if (!s.ok()) {
      EXPECT_TRUE(s.error().text() == refused.text(true) || s.error().text() == refused.text(false))
          << s.error().text();
    }
  }
  // This guard takes the label alone: a meeting window is turned away whatever message it asks
  // for.
  Status meeting = app::require_app_window("meeting-1");
  ASSERT_FALSE(meeting.ok());
  EXPECT_TRUE(meeting.error().text() == app::external_window_error().text(true) ||
              meeting.error().text() == app::external_window_error().text(false));
}

// A locked store must give an error and not an empty answer, or it would look the same as an
// unknown id. It needs no fixture because no rows are written.
TEST(MessageDetailLockedTest, LockedStoreFails) {
  corvane::testing::TempDir dir;
  auto db = storage::DbState::create_locked(storage::DbPaths::in(dir.path()));
  auto r = load_message_detail(*db, "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), storage::kDbLockedText);
}

}  // namespace
}  // namespace corvane::mail
