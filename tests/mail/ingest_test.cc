// The one ingest road over its three sources: the same raw messages (plain, encrypted to
// an own key, encrypted with empty content, no message at all) go in as IMAP, JMAP and
// import, and the records show where the sources' rules differ and where they agree.
#include "mail/ingest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto_fixture.h"
#include "crypto/key_caches.h"
#include "support/gpg_home.h"

namespace corvane::mail {
namespace {

using corvane::testing::GpgHome;

// The GPG home and Bob's key are shared by the whole suite, while the store is set up again for
// each test. db_ and vault_, used further down, come from the base class.
class IngestTest : public crypto::testing::KeyStoreTest {
 protected:
  static void SetUpTestSuite() {
    gpg_ = new GpgHome();
    // bob_ keeps the text that make_key returns. It later names the key both as the gpg recipient
    // and for the two exports.
    bob_ = new std::string(gpg_->make_key("Bob <bob@example.org>"));
  }
  static void TearDownTestSuite() {
    delete bob_;
    delete gpg_;
    bob_ = nullptr;
    gpg_ = nullptr;
  }
  void SetUp() override {
    KeyStoreTest::SetUp();
    // The clearing call takes no store, so the caches are not tied to one fixture object. Emptying
    // them first keeps a key remembered from an earlier test from answering for this one.
    crypto::clear_crypto_key_caches();
    // The secret half must be saved too: without it the encrypted cases could not be opened, and
    // their expected text, attachment and decrypted flag would all fail.
    save_pgp_key("bob-own", gpg_->export_public(*bob_), gpg_->export_secret(*bob_));
  }

  // A PGP/MIME message to Bob whose protected content is `inner` (a MIME entity).
  static std::string encrypted_to_bob(const std::string& headers, const std::string& inner) {
    const std::string in = gpg_->write_file("inner", inner);
    // The trust model lets gpg encrypt without checking how far the key is trusted, and armored
    // output on stdout can be pasted into the MIME text as it is.
    auto out = gpg_->gpg({"--trust-model", "always", "--armor", "--output", "-", "--recipient",
                          *bob_, "--encrypt", in});
    // This is an EXPECT because the fatal ASSERT macros only work in functions that return void.
    // After a failure the message is still built, from whatever gpg printed.
    EXPECT_EQ(out.exit_code, 0) << out.err;
    // `headers` must end with CR LF but without an empty line, since the Content-Type field is
    // appended straight to it. An empty line there would turn the MIME fields into body text.
    return headers +
           "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
           "boundary=\"e\"\r\n\r\n--e\r\nContent-Type: application/pgp-encrypted\r\n\r\n"
           "Version: 1\r\n\r\n--e\r\nContent-Type: application/octet-stream\r\n\r\n" +
           out.out + "\r\n--e--\r\n";
  }

  static GpgHome* gpg_;
  static std::string* bob_;
};
GpgHome* IngestTest::gpg_ = nullptr;
std::string* IngestTest::bob_ = nullptr;

// What a JMAP record holds before its raw message is merged in.
StoredMessage jmap_record() {
  StoredMessage m;
  // Subject, preview and size all differ from what the raw messages would give, so each check
  // shows whether the record's value or the parsed one won.
  m.subject = "aus JMAP";
  m.snippet = "JMAP-Vorschau";
  m.size_bytes = 77;
  return m;
}

TEST_F(IngestTest, EverySourceTakesTheProtectedContentByItsOwnRule) {
  // The Authentication-Results field was written by a server that is not the account's.
  const std::string headers =
      "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: Angebot\r\n"
      "Message-ID: <m1@example.org>\r\nDate: Tue, 03 Feb 2026 10:00:00 +0000\r\n"
      "Authentication-Results: mx.other.example; spf=pass smtp.mailfrom=example.org\r\n";
  // The body has a line break after the comma. The expected snippet shows it folded into one
  // space: "Hallo Bob, das Angebot steht."
  const std::string plain =
      headers + "Content-Type: text/plain; charset=utf-8\r\n\r\nHallo Bob,\r\ndas Angebot steht.\r\n";
  // The subject stands only in the outer headers and the protected part has none, so "Angebot" in
  // the encrypted cases comes from outside the encryption.
  const std::string encrypted = encrypted_to_bob(
      headers,
      "Content-Type: multipart/mixed; boundary=\"i\"\r\n\r\n--i\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nGeheimes Angebot\r\n--i\r\n"
      "Content-Type: text/plain; name=\"preis.txt\"\r\nContent-Disposition: attachment; "
      "filename=\"preis.txt\"\r\n\r\n42 Euro\r\n--i--\r\n");
  // The inner entity has a header and no body. Decryption therefore succeeds with nothing to show,
  // which separates "decrypted" from "has text".
  const std::string empty_inner =
      encrypted_to_bob(headers, "Content-Type: text/plain; charset=utf-8\r\n\r\n");

  struct Case {
    const char* name;
    IngestSource source;
    // The cases point at the three strings above, so those must outlive the table.
    const std::string* raw;  // nullptr: no bytes at all
    bool ok;
    std::string subject;
    std::string snippet;
    std::string text_has;  // a piece of the text body
    std::size_t attachments;
    bool decrypted;
    std::string spf;
    bool size_of_raw;  // else the JMAP record's 77
  };
  // For JMAP the subject stays in every row, and the preview gives way only to decrypted text that
  // is not empty. Only import takes "pass" from the message's own field; the other sources end
  // with "none".
  const std::vector<Case> cases = {
      {"plain, IMAP", IngestSource::kImap, &plain, true, "Angebot", "Hallo Bob, das Angebot steht.",
       "das Angebot", 0, false, "none", true},
      {"plain, import: the file's own field counts", IngestSource::kImport, &plain, true, "Angebot",
       "Hallo Bob, das Angebot steht.", "das Angebot", 0, false, "pass", true},
      {"plain, JMAP: its fields stay, the empty body is filled", IngestSource::kJmap, &plain, true,
       "aus JMAP", "JMAP-Vorschau", "das Angebot", 0, false, "none", false},
      {"encrypted, IMAP", IngestSource::kImap, &encrypted, true, "Angebot", "Geheimes Angebot",
       "Geheimes", 1, true, "none", true},
      {"encrypted, import", IngestSource::kImport, &encrypted, true, "Angebot", "Geheimes Angebot",
       "Geheimes", 1, true, "pass", true},
      {"encrypted, JMAP", IngestSource::kJmap, &encrypted, true, "aus JMAP", "Geheimes Angebot",
       "Geheimes", 1, true, "none", false},
      {"empty protected content, IMAP", IngestSource::kImap, &empty_inner, true, "Angebot", "", "",
       0, true, "none", true},
      {"empty protected content, import", IngestSource::kImport, &empty_inner, true, "Angebot", "",
       "", 0, true, "pass", true},
      {"empty protected content, JMAP keeps the server's preview", IngestSource::kJmap,
       &empty_inner, true, "aus JMAP", "JMAP-Vorschau", "", 0, true, "none", false},
      {"no bytes, IMAP", IngestSource::kImap, nullptr, false, "", "", "", 0, false, "none", false},
      {"no bytes, import", IngestSource::kImport, nullptr, false, "", "", "", 0, false, "none",
       false},
      {"no bytes, JMAP: the record stays", IngestSource::kJmap, nullptr, false, "aus JMAP",
       "JMAP-Vorschau", "", 0, false, "none", false},
  };
  // The name given here differs from the mx.other.example in the test messages, which is why an
  // IMAP message with spf=pass is still expected to end with "none".
  const IngestServices services{*db_, *vault_, std::string("mx.example.org")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = c.raw == nullptr ? std::string() : *c.raw;
    StoredMessage m = c.source == IngestSource::kJmap ? jmap_record() : StoredMessage{};
    const Status status = ingest_raw_message(raw, c.source, services, m);
    // A wrong status ends the whole test, so later cases do not run. The EXPECT checks below let
    // the loop go on.
    ASSERT_EQ(status.ok(), c.ok);
    EXPECT_EQ(m.subject, c.subject);
    EXPECT_EQ(m.snippet, c.snippet);
    EXPECT_NE(m.text_body.find(c.text_has), std::string::npos) << m.text_body;
    // find("") returns 0 on any text, so the check above proves nothing when no piece is given.
    // For IMAP and import the body is therefore compared with the empty string as well.
    if (c.text_has.empty() && c.ok && c.source != IngestSource::kJmap) {
      EXPECT_EQ(m.text_body, "");
    }
    // This must stay an ASSERT: the block below reads element 0, which does not exist if the count
    // is wrong.
    ASSERT_EQ(m.attachments.size(), c.attachments);
    if (c.attachments > 0) {
      EXPECT_EQ(m.attachments[0].file_name, "preis.txt");
      EXPECT_EQ(m.attachments[0].content, "42 Euro");
      // For JMAP the flag is not required to follow the attachments found in the raw message, so
      // either value passes there.
      EXPECT_TRUE(m.has_attachments || c.source == IngestSource::kJmap);
    }
    // A record without crypto_info counts as not decrypted. The && also keeps the optional from
    // being read while it is empty.
    EXPECT_EQ(m.crypto_info.has_value() && m.crypto_info->decrypted, c.decrypted);
    EXPECT_EQ(m.auth_badges.spf, c.spf);
    // There are three outcomes: the raw length for IMAP and import with bytes, 77 for every JMAP
    // case, and 0 for IMAP and import without bytes.
    EXPECT_EQ(m.size_bytes, c.size_of_raw ? static_cast<std::int64_t>(raw.size())
                                          : (c.source == IngestSource::kJmap ? 77 : 0));
    // The raw headers are filled for JMAP too, although its other fields stay. After a failed
    // ingest they must remain empty.
    if (c.ok) {
      EXPECT_NE(m.raw_headers.find("Subject: Angebot"), std::string::npos);
    } else {
      EXPECT_EQ(m.raw_headers, "");
    }
  }
}

}  // namespace
}  // namespace corvane::mail
