// Signed and encrypted mail through the outbox to aiosmtpd, read back by gpg and openssl:
// with encryption every Bcc recipient gets a copy of its own, encrypted only to that
// recipient and the sender; a missing key sends nothing and leaves the item queued with
// its error.
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/gpg_home.h"
#include "support/smime_ca.h"
#include "support/smtp_peer.h"
#include "send/outbox_sender.h"
#include "send/outbox_fixture.h"

namespace corvane::send {
namespace {

using ::corvane::testing::GpgHome;
using ::corvane::testing::read_file_text;
using ::corvane::testing::SmimeCa;
using ::corvane::testing::SmimeIdentity;
using ::corvane::testing::SmtpPeer;
using ::corvane::testing::SmtpPeerMode;
using ::corvane::testing::write_file_text;
using testing::OutboxFixture;
using testing::simple_request;

// Sends signed and encrypted outbox items to a STARTTLS mail sink and opens what arrives with gpg
// and openssl, so the result is judged by programs other than the sender. The fixture class holds
// the sink, the store and a GnuPG home. A test makes keys there or with an S/MIME CA, copies them
// into the store, queues a request with crypto options and flushes. The free functions before the
// fixture mostly pick key ids, boundaries and armored blocks out of text. Keys have to be stored
// before the flush, because one missing recipient key stops the whole item.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Gives an empty string when either marker is missing, which the caller checks before it runs gpg.
std::string armored_message(const std::string& message) {
  const std::size_t begin = message.find("-----BEGIN PGP MESSAGE-----");
  const std::size_t end = message.find("-----END PGP MESSAGE-----");
  if (begin == std::string::npos || end == std::string::npos) return {};
  // 25 is the length of the end marker, so the cut includes it: with begin at 100 and end at 500,
  // 425 characters are taken. The newline closes the marker's line.
  return message.substr(begin, end + 25 - begin) + "\n";
}

// The key ids of the public-key packets gpg lists, as a set.
std::set<std::string> recipient_key_ids(const std::string& packets) {
  std::set<std::string> out;
  const std::string key = ":pubkey enc packet:";
  for (std::size_t at = packets.find(key); at != std::string::npos; at = packets.find(key, at + 1)) {
    const std::size_t id = packets.find("keyid ", at);
    // "keyid " is 6 characters long and a key id is 16 hexadecimal digits, so the cut takes just
    // the id from the packet's line. A set fits because the order of the packets does not matter.
    out.insert(packets.substr(id + 6, 16));
  }
  return out;
}

// An encrypted message names the subkey it was encrypted to and not the primary key, so the id has
// to come from a "sub" record. The first one is taken, and a key without a subkey gives an empty
// string.
std::string encryption_subkey_id(const GpgHome& gpg, const std::string& fpr) {
  std::istringstream lines(gpg.gpg({"--with-colons", "--list-keys", fpr}).out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("sub:", 0) != 0) continue;
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string f;
    while (std::getline(s, f, ':')) fields.push_back(f);
    // gpg counts the fields of a record from 1 and puts the key id in field 5, hence index 4. at()
    // throws on a shorter line instead of reading past its end.
    return fields.at(4);
  }
  return {};
}

// Needs an entity with a quoted boundary, since a miss is not checked. The first one found is
// used, which in nested multiparts is the outer one: boundary="abc" gives abc.
std::string boundary_of(const std::string& entity) {
  const std::string key = "boundary=\"";
  const std::size_t start = entity.find(key) + key.size();
  return entity.substr(start, entity.find('"', start) - start);
}

accounts::Account smtp_account(const SmtpPeer& peer) {
  accounts::Account a;
  a.id = "acc-smtp";
  a.kind = accounts::AccountKind::kImapSmtp;
  a.display_name = "Erika Muster";
  a.email = "erika@example.org";
  a.smtp_host = "localhost";
  a.smtp_port = static_cast<std::uint16_t>(peer.port());
  a.smtp_tls = "starttls";
  a.username = peer.user();
  a.color = "#000";
  return a;
}

// When a certificate's validity begins, as openssl prints it.
runtime::Clock::WallTime valid_from(const SmimeCa& ca, const SmimeIdentity& id) {
  const std::string out =
      ca.openssl({"x509", "-in", id.cert_path, "-noout", "-startdate", "-dateopt", "iso_8601"}).out;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // All six numbers have to be read: notBefore=2024-05-06 07:08:09Z gives 2024, 5, 6, 7, 8 and 9,
  // and the trailing Z is left unread.
  EXPECT_EQ(std::sscanf(out.c_str(), "notBefore=%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &sec), 6) << out;
  using namespace std::chrono;
  // sys_days counts in UTC, the zone openssl prints, so the result does not depend on the
  // machine's time zone.
  return sys_days(year(y) / month(static_cast<unsigned>(mo)) / day(static_cast<unsigned>(d))) + hours(h) +
         minutes(mi) + seconds(sec);
}

class OutboxCryptoPeer : public ::testing::Test {
 protected:
  // peer_ is declared first, so its CA file exists when the fixture is built to trust it. The
  // account is added with the fixture's default Sent folder, where the copy of a sent message
  // goes.
  OutboxCryptoPeer() : peer_(SmtpPeerMode::kStartTls), fx_(peer_.ca_file().string()) {
    fx_.add_account(smtp_account(peer_), peer_.password());
  }
  // The key pair stays in the GnuPG home, where the test can decrypt with it, and the store gets
  // the contact's key under the address. The fingerprint is returned to look up the subkey later.
  std::string pgp_contact(const std::string& name, const std::string& email) {
    const std::string fpr = gpg_.make_key(name + " <" + email + ">");
    corvane::testing::store_contact_pgp_key(fx_.db(), gpg_, fpr, email);
    return fpr;
  }
  SmtpPeer peer_;
  OutboxFixture fx_;
  GpgHome gpg_;
};

TEST_F(OutboxCryptoPeer, OpenPgpSignAndEncryptSendsOneCopyPerBccRecipient) {
  // Made before the app's clock (2024-01-01), which dates the signature.
  const std::string erika = gpg_.make_key("Erika <erika@example.org>", "0", "20230101T000000");
  corvane::testing::store_own_pgp_key(fx_.db(), fx_.vault(), gpg_, erika, "erika@example.org");
  const std::string bob = pgp_contact("Bob", "bob@example.net");
  const std::string carol = pgp_contact("Carol", "carol@example.net");
  const std::string h1 = pgp_contact("Hidden One", "h1@example.net");
  const std::string h2 = pgp_contact("Hidden Two", "h2@example.net");

  send::ComposeRequest r = simple_request("acc-smtp");
  r.cc = {"Carol <carol@example.net>"};
  // One Bcc entry has a display name and one has none; both must end up as bare addresses in the
  // envelope.
  r.bcc = {"h1@example.net", "Zwei <h2@example.net>"};
  r.subject = "Vertraulich";
  r.crypto = send::MailCryptoSendOptions{true, true, "openpgp"};
  const mail::OutboxItem item = fx_.queue(r);
  Result<FlushCounts> counts = fx_.flush();
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  ASSERT_EQ(*counts, (FlushCounts{1, 0})) << fx_.one("SELECT last_error FROM outbox");

  const auto received = peer_.received();
  // Four recipients make three messages: one shared by To and Cc, and one for each of the two Bcc
  // recipients.
  ASSERT_EQ(received.size(), 3u);
  struct Want {
    nlohmann::json rcpt;
    std::set<std::string> keys;
  };
  const std::string sender_key = encryption_subkey_id(gpg_, erika);
  // Compared by index, so the order is part of the test: the shared copy first, then the Bcc
  // copies as listed in the request. The key sets are exact, because the key id of a hidden
  // recipient in another copy would give that recipient away.
  const std::vector<Want> wants = {
      {{"bob@example.net", "carol@example.net"},
       {encryption_subkey_id(gpg_, bob), encryption_subkey_id(gpg_, carol), sender_key}},
      {{"h1@example.net"}, {encryption_subkey_id(gpg_, h1), sender_key}},
      {{"h2@example.net"}, {encryption_subkey_id(gpg_, h2), sender_key}},
  };
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i]["mail_from"], "erika@example.org");
    EXPECT_EQ(received[i]["rcpt_tos"], wants[i].rcpt);
    const std::string data = received[i]["data"];
    EXPECT_NE(data.find("Subject: Vertraulich\r\n"), std::string::npos);
    // The copies share one Message-ID, taken from the outbox item.
    EXPECT_NE(data.find("<" + item.id + "@corvane.local>"), std::string::npos);
    // Checked on all three copies, so a Bcc address may not even stand in the copy made for that
    // recipient.
    EXPECT_EQ(data.find("h1@example.net"), std::string::npos);
    EXPECT_EQ(data.find("h2@example.net"), std::string::npos);
    EXPECT_EQ(data.find("Text"), std::string::npos) << "the body travels encrypted";

    const std::string armored = armored_message(data);
    ASSERT_FALSE(armored.empty()) << data;
    // The GnuPG home holds the secret keys of all the people here, so a successful decryption does
    // not show whom a copy was made for. The key ids in its packets do.
    EXPECT_EQ(recipient_key_ids(gpg_.list_packets(armored)), wants[i].keys);
    auto decrypted = gpg_.gpg({"--decrypt", gpg_.write_file("m.asc", armored)});
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;

    // Inside: the signed entity; its signature verifies over part 1.
    const std::string& inner = decrypted.out;
    const std::string b = boundary_of(inner);
    const std::string open = "--" + b + "\r\n";
    const std::size_t first = inner.find(open) + open.size();
    // The line break before a delimiter belongs to the delimiter and not to the part. The
    // signature covers the exact bytes of part 1, so one byte more or less would make the check
    // fail.
    const std::size_t second = inner.find("\r\n" + open, first);
    const std::string signature = inner.substr(inner.find("-----BEGIN PGP SIGNATURE-----"));
    // The signature is the last part and ends where the closing delimiter, the boundary with two
    // more dashes, begins.
    auto verified = gpg_.gpg({"--verify", gpg_.write_file("s.asc", signature.substr(0, signature.find("\r\n--" + b + "--"))),
                              gpg_.write_file("c.txt", inner.substr(first, second - first))});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
  }
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM outbox"), "0");
}

// The To copy is accepted, the first Bcc copy refused: the item records the accepted copy
// with its failure, and the retry sends only the two Bcc copies, so everyone gets one.
TEST_F(OutboxCryptoPeer, ARetryAfterARefusedCopySendsOnlyTheCopiesNotYetAccepted) {
  const std::string erika = gpg_.make_key("Erika <erika@example.org>");
  corvane::testing::store_own_pgp_key(fx_.db(), fx_.vault(), gpg_, erika, "erika@example.org");
  pgp_contact("Bob", "bob@example.net");
  pgp_contact("Hidden One", "h1@example.net");
  pgp_contact("Hidden Two", "h2@example.net");
  send::ComposeRequest r = simple_request("acc-smtp");
  r.bcc = {"H1@example.net", "h2@example.net"};
  r.crypto = send::MailCryptoSendOptions{false, true, "openpgp"};
  const mail::OutboxItem item = fx_.queue(r);

  // 2 stands for the second message handed to the sink, here the copy for H1; the copy for Bob
  // goes before it.
  peer_.refuse_data({2});
  ASSERT_EQ(*fx_.flush(), (FlushCounts{0, 1}));
  // One inner list per accepted copy, holding its recipients. The next pass skips these; without
  // the record Bob would get the message again.
  EXPECT_EQ(fx_.one("SELECT accepted_copies FROM outbox"), R"([["bob@example.net"]])");
  EXPECT_EQ(fx_.one("SELECT attempts FROM outbox"), "1");
  EXPECT_EQ(fx_.one("SELECT last_error FROM outbox"),
            "SMTP-Versand fehlgeschlagen über localhost:" + std::to_string(peer_.port()) +
                ": 451 4.3.0 Try again later");

  fx_.clock().advance(std::chrono::seconds(31));
  ASSERT_EQ(*fx_.flush(), (FlushCounts{1, 0})) << fx_.one("SELECT last_error FROM outbox");
  std::vector<nlohmann::json> rcpts;
  for (const auto& m : peer_.received()) rcpts.push_back(m["rcpt_tos"]);
  // H1 appears once because the sink's list leaves out the refused attempt, and Bob appears once
  // because the retry skipped his copy.
  EXPECT_EQ(rcpts, (std::vector<nlohmann::json>{{"bob@example.net"}, {"H1@example.net"}, {"h2@example.net"}}));
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM outbox"), "0");
  // One Sent copy for the item, although it took two passes and three messages.
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages WHERE remote_uid = 'local-sent-" + item.id + "'"), "1");
}

TEST_F(OutboxCryptoPeer, SmimeSignAndEncryptOpensWithOpenssl) {
  SmimeCa ca;
  const SmimeIdentity erika = ca.issue("erika", "erika@example.org");
  const SmimeIdentity bob = ca.issue("bob", "bob@example.net");
  corvane::testing::store_own_smime_key(fx_.db(), fx_.vault(), ca, erika, "erika@example.org");
  corvane::testing::store_contact_smime_key(fx_.db(), bob, "bob@example.net");
  // The certificates are valid from the moment they were made; the app's clock, by which
  // the recipient's certificate is checked, stands inside that time.
  fx_.clock().set_wall(valid_from(ca, bob) + std::chrono::minutes(1));

  send::ComposeRequest r = simple_request("acc-smtp");
  r.crypto = send::MailCryptoSendOptions{true, true, "smime"};
  fx_.queue(r);
  Result<FlushCounts> counts = fx_.flush();
  ASSERT_TRUE(counts.ok()) << counts.error().text();
  ASSERT_EQ(*counts, (FlushCounts{1, 0})) << fx_.one("SELECT last_error FROM outbox");
  const auto received = peer_.received();
  ASSERT_EQ(received.size(), 1u);
  write_file_text(ca.path("in.eml"), received[0]["data"].get<std::string>());

  auto decrypted = ca.try_openssl({"cms", "-decrypt", "-in", ca.path("in.eml"), "-recip", bob.cert_path, "-inkey",
                                   bob.key_path, "-out", ca.path("signed.eml")});
  // Only Bob's certificate and key are given to openssl, so this shows that the recipient can open
  // the message.
  ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
  auto verified = ca.try_openssl({"cms", "-verify", "-in", ca.path("signed.eml"), "-CAfile", ca.ca_path(), "-out",
                                  ca.path("content.eml")});
  EXPECT_EQ(verified.exit_code, 0) << verified.err;
  // The signed content has to begin with its own MIME header, with nothing before it. It is
  // multipart/alternative because the request has both a text and an HTML body.
  EXPECT_EQ(read_file_text(ca.path("content.eml")).rfind("Content-Type: multipart/alternative;", 0), 0u);
  const std::string printed = ca.openssl({"cms", "-cmsout", "-print", "-in", ca.path("signed.eml")}).out;
  const std::size_t attrs_at = printed.find("signedAttrs:");
  ASSERT_NE(attrs_at, std::string::npos) << printed;
  // Cuts out the signed attributes, which end where the signature algorithm is printed. The search
  // for that end starts at attrs_at so that an earlier match cannot spoil the cut.
  const std::string attrs = printed.substr(attrs_at, printed.find("signatureAlgorithm:", attrs_at) - attrs_at);
  EXPECT_EQ(count(attrs, "object: messageDigest"), 1u) << attrs;
  EXPECT_EQ(count(attrs, "object: contentType"), 1u) << attrs;
  // With one message digest and one content type counted above, a total of two leaves no room for
  // a third attribute.
  EXPECT_EQ(count(attrs, "object:"), 2u) << "content type and message digest only\n" << attrs;
  EXPECT_EQ(count(printed, "signingTime"), 0u) << printed;
  // The signature carries a single certificate. It has to be the signer's, as the check above was
  // given only the CA's from outside.
  EXPECT_EQ(count(printed, "d.certificate:"), 1u) << printed;
}

TEST_F(OutboxCryptoPeer, MissingKeysSendNothingAndKeepTheItemWithItsError) {
  const std::string erika = gpg_.make_key("Erika <erika@example.org>");
  corvane::testing::store_own_pgp_key(fx_.db(), fx_.vault(), gpg_, erika, "erika@example.org");
  struct Case {
    std::string name;
    std::vector<std::string> to, cc, bcc;
    std::string want;
  };
  // Dora has a key, so in the second case only the Bcc recipient's is missing.
  pgp_contact("Dora", "dora@example.net");
  const std::vector<Case> cases = {
      {"two recipients without keys", {"Bob <bob@example.net>"}, {"carol@example.net"}, {},
       "OpenPGP-Public-Key fehlt für Empfänger: bob@example.net, carol@example.net. Bitte in den "
       "Einstellungen importieren oder per WKD suchen."},
      {"a Bcc recipient without key stops the other copies too", {"dora@example.net"}, {}, {"h@example.net"},
       "OpenPGP-Public-Key fehlt für Empfänger: h@example.net. Bitte in den Einstellungen importieren "
       "oder per WKD suchen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failed item of the case before is still queued. Removing it makes the counts and one()
    // speak of the present case; in the first round there is nothing to delete.
    for (const std::string& id : fx_.column("SELECT id FROM outbox")) {
      ASSERT_TRUE(send::delete_outbox_row(fx_.db(), id).ok());
    }
    send::ComposeRequest r = simple_request("acc-smtp");
    r.to = c.to;
    r.cc = c.cc;
    r.bcc = c.bcc;
    // No crypto standard is named here. The expected errors show that OpenPGP is used for this
    // sender, whose only stored key is an OpenPGP key.
    r.crypto = send::MailCryptoSendOptions{true, true, std::nullopt};
    fx_.queue(r);
    Result<FlushCounts> counts = fx_.flush();
    ASSERT_TRUE(counts.ok()) << counts.error().text();
    EXPECT_EQ(*counts, (FlushCounts{0, 1}));
    // In the second case Dora's copy could have been encrypted, yet nothing arrives: the keys for
    // all copies are needed before the first one leaves.
    EXPECT_TRUE(peer_.received().empty());
    EXPECT_EQ(fx_.one("SELECT last_error FROM outbox"), c.want);
    EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM outbox"), "1");
    // An attempt is counted even though the item failed before any message reached the sink.
    EXPECT_EQ(fx_.one("SELECT attempts FROM outbox"), "1");
  }
}

}  // namespace
}  // namespace corvane::send
