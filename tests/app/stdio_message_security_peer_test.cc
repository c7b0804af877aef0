// Incoming message security end to end: keys imported through the key commands, mail made
// by gpg and the openssl CLI delivered to dovecot on 127.0.0.1, the account's first
// synchronisation through build/corvane-desktop --stdio, and what get_message_detail then
// shows: decrypted bodies with their verdicts, the receiving server's authentication
// results (and not a sender's forged ones), and an e-invoice.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "stdio_program.h"
#include "support/dovecot_peer.h"
#include "support/gpg_home.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "net/imap/session.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::Program;

// Checks one end-to-end run in which real tools make the input and the program only reads it. Keys
// and four messages are made in temporary directories, and append() puts the mail on the server
// before the program starts. Both kinds of key are imported before add_account, whose own
// synchronisation then fetches the mail. The test reads output lines until that synchronisation
// reports its end, lists the inbox and checks each message's detail, looked up by subject.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ASSERT macros leave only this helper, not the test that calls it, so after a failed delivery
// the test runs on and the count of four details fails as well.
void append(const testing::DovecotPeer& peer, const std::vector<std::string>& messages) {
  auto params = net::imap::imap_params({"x", "localhost", static_cast<std::uint16_t>(peer.tls_port()), "tls",
                                         peer.user(), "me@example.org"});
  ASSERT_TRUE(params.ok());
  auto s = net::imap::imap_connect(*params, {nullptr, peer.ca_file().string()});
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(net::imap::imap_login(*s, peer.user(), peer.password()).ok());
  for (const std::string& m : messages) {
    // The empty parentheses set no flags. IMAP's APPEND takes the message as a literal because it
    // holds line breaks, so it is a part of its own.
    auto r = net::imap::imap_command_parts(*s, {{"APPEND INBOX () ", false}, {m, true}});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
}

std::string crlf(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Adds a carriage return only before a bare newline, so "a\nb\r\n" becomes "a\r\nb\r\n" and
    // text that already has CRLF stays as it is. The i == 0 test keeps s[i - 1] from reading
    // before the start.
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// The ID R-1 and the total 42.00 come back as invoiceNumber and grossTotal in the last checks;
// change them together.
const std::string kInvoice =
    "<?xml version=\"1.0\"?><rsm:CrossIndustryInvoice xmlns:rsm=\"urn:cii\" xmlns:ram=\"urn:ram\">"
    "<rsm:ExchangedDocument><ram:ID>R-1</ram:ID></rsm:ExchangedDocument><rsm:SupplyChainTransaction>"
    "<ram:SpecifiedTradeSettlementHeaderMonetarySummation><ram:GrandTotalAmount>42.00</ram:GrandTotalAmount>"
    "</ram:SpecifiedTradeSettlementHeaderMonetarySummation></rsm:SupplyChainTransaction></rsm:CrossIndustryInvoice>";

TEST(StdioMessageSecurity, SyncedMailShowsItsVerdictsBodiesBadgesAndInvoice) {
  corvane::testing::GpgHome gpg;
  const std::string me = gpg.make_key("Me <me@example.org>");
  const std::string alice = gpg.make_key("Alice <alice@example.org>");
  corvane::testing::TempDir certs;
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto out = corvane::testing::run_program(args);
    ASSERT_EQ(out.exit_code, 0) << out.err;
  };
  const std::string c = certs.path().string();
  // One self-signed certificate serves both sides: the S/MIME mail is encrypted to c.pem, and its
  // key reaches the program inside me.p12. -nodes leaves the key file unencrypted, so openssl
  // never prompts.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c + "/k.pem", "-out", c + "/c.pem", "-days",
           "30", "-subj", "/CN=Me/emailAddress=me@example.org"});
  openssl({"pkcs12", "-export", "-inkey", c + "/k.pem", "-in", c + "/c.pem", "-passout", "pass:p", "-out",
           c + "/me.p12"});

  // The messages, as other programs make them.
  const std::string inner = "Content-Type: text/plain; charset=utf-8\r\n\r\nGeheimer Text aus PGP\r\n";
  // The encrypted content is a MIME part with its own header, which is why the expected textBody
  // holds only the text and its final CRLF.
  const std::string in = gpg.write_file("in", inner);
  // Alice signs and "me" is the recipient, so the program needs the secret key of one and the
  // public key of the other. Without the trust model setting gpg could refuse a key that has no
  // owner trust.
  auto pgp = gpg.gpg({"--trust-model", "always", "--armor", "--output", "-", "--local-user", alice, "--recipient",
                      me, "--sign", "--encrypt", in});
  ASSERT_EQ(pgp.exit_code, 0) << pgp.err;
  const std::string pgp_mail = crlf(
      "From: Alice <alice@example.org>\nTo: me@example.org\nSubject: pgp\nDate: Mon, 01 Jan 2024 10:00:00 +0000\n"
      "MIME-Version: 1.0\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\n\n"
      "--e\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n--e\nContent-Type: application/octet-stream\n\n" +
      pgp.out + "\n--e--\n");
  std::ofstream(c + "/plain.txt", std::ios::binary) << "Content-Type: text/plain\r\n\r\nGeheimer Text aus S/MIME\r\n";
  // Encrypted with AES-256 in CBC mode and not signed, the case for which the checks below expect
  // remote images to stay blocked.
  openssl({"cms", "-encrypt", "-aes256", "-in", c + "/plain.txt", "-out", c + "/smime.txt", c + "/c.pem"});
  // No blank line follows the Date field: smime.txt begins with MIME headers of its own, which
  // continue this header block.
  const std::string smime_mail = crlf("From: bob@example.org\nTo: me@example.org\nSubject: smime\n"
                                      "Date: Tue, 02 Jan 2024 10:00:00 +0000\n") + read_file(c + "/smime.txt");
  const std::string genuine =
      "Authentication-Results: 127.0.0.1; spf=pass smtp.mailfrom=shop.example; dkim=pass header.d=shop.example; "
      "dmarc=pass\r\nFrom: shop@shop.example\r\nTo: me@example.org\r\nSubject: invoice\r\n"
      "Date: Wed, 03 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=m\r\n\r\n"
      "--m\r\nContent-Type: text/plain\r\n\r\nAnbei die Rechnung.\r\n--m\r\nContent-Type: application/xml\r\n"
      "Content-Disposition: attachment; filename=\"factur-x.xml\"\r\n\r\n" + kInvoice + "\r\n--m--\r\n";
  const std::string forged =
      "Authentication-Results: relay.evil.example; spf=pass; dkim=pass header.d=bank.example; dmarc=pass\r\n"
      "From: bank@bank.example\r\nTo: me@example.org\r\nSubject: forged\r\nDate: Thu, 04 Jan 2024 10:00:00 +0000\r\n"
      "\r\nBitte Passwort senden.\r\n";

  testing::DovecotPeer dovecot;
  append(dovecot, {pgp_mail, smime_mail, genuine, forged});
  testing::TempDir home;
  // The program has to accept dovecot's certificate too, and gets the CA through its environment
  // where append() passes the file directly.
  Program program(home.path(), {"--stdio"},
                  {{"SSL_CERT_FILE", dovecot.ca_file().string()}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");
  ASSERT_TRUE(program.call(1, "main", "crypto_import_pgp", {{"armored", gpg.export_secret(me)}}).contains("ok"));
  ASSERT_TRUE(program.call(2, "main", "crypto_import_pgp", {{"armored", gpg.export_public(alice)}}).contains("ok"));
  // JSON strings cannot carry raw binary, hence the Base64. The passphrase must equal the one
  // given to the pkcs12 export.
  json p12 = program.call(3, "main", "crypto_import_smime_p12",
                          {{"p12Base64", base64_encode(read_file(c + "/me.p12"))}, {"passphrase", "p"}});
  ASSERT_TRUE(p12.contains("ok")) << p12.dump();

  json input = {{"kind", "imap_smtp"}, {"displayName", "Me"}, {"email", "me@example.org"},
                {"username", dovecot.user()}, {"password", dovecot.password()}, {"imapHost", "127.0.0.1"},
                {"imapPort", dovecot.tls_port()}};
  std::vector<json> seen;
  // The event may arrive before the answer to add_account. call() keeps such earlier lines in
  // seen; without them the loop below would wait for an event already consumed.
  json added = program.call(4, "main", "add_account", {{"input", input}}, &seen);
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  // The first synchronisation runs by itself and ends with "chat:updated".
  auto synced = [&] {
    for (const json& l : seen) {
      if (l.contains("event") && l["event"] == "chat:updated") return true;
    }
    return false;
  };
  while (!synced()) {
    json line = program.next_line();
    // next_line() gives null on its 20 second limit or at the end of output, so a synchronisation
    // that never reports fails here instead of looping.
    ASSERT_FALSE(line.is_null());
    seen.push_back(line);
  }
  json list = program.call(5, "main", "list_messages", {{"unifiedInbox", true}});
  ASSERT_TRUE(list.contains("ok")) << list.dump();
  std::map<std::string, json> detail;
  // Ids 1 to 5 are used above, and answers are matched by id.
  int id = 6;
  for (const json& m : list["ok"]) {
    json d = program.call(id++, "main", "get_message_detail", {{"messageId", m["id"]}});
    ASSERT_TRUE(d.contains("ok")) << d.dump();
    detail[m["subject"].get<std::string>()] = d["ok"];
  }
  // Two messages with one subject would overwrite each other, so this also proves the subjects
  // distinct. It must precede the lookups, since operator[] on the map would insert a null entry
  // for a missing subject.
  ASSERT_EQ(detail.size(), 4u);

  const json& p = detail["pgp"];
  // Compares the whole object, so an added or missing field fails too. The fingerprint is the
  // value make_key() returned for Alice.
  EXPECT_EQ(p["crypto"],
            json::parse(R"({"protocol":"openpgp","signed":true,"signatureStatus":"valid","encrypted":true,"decrypted":true,)"
            R"("signerEmail":"alice@example.org","signerName":"Alice","fingerprint":")" + alice +
                R"(","detail":"Lokal mit OpenPGP entschlüsselt und Signatur verifiziert","blockRemoteImages":false})"));
  EXPECT_EQ(p["textBody"], "Geheimer Text aus PGP\r\n");

  const json& s = detail["smime"];
  EXPECT_EQ(s["crypto"]["protocol"], "smime");
  EXPECT_EQ(s["crypto"]["decrypted"], true);
  EXPECT_EQ(s["crypto"]["blockRemoteImages"], true);
  EXPECT_EQ(s["crypto"]["detail"],
            "Lokal mit S/MIME entschlüsselt (EFAIL-Schutz: unsignierte AES-CBC-Nachricht, externe Bilder dauerhaft "
            "gesperrt).");
  EXPECT_NE(s["textBody"].get<std::string>().find("Geheimer Text aus S/MIME"), std::string::npos);

  const json& g = detail["invoice"];
  EXPECT_EQ(g["authBadges"], json::parse(R"({"spf":"pass","dkim":"pass","dmarc":"pass","dkimDomain":"shop.example"})"));
  EXPECT_TRUE(g["crypto"].is_null());
  // Must stop the test here: indexing a null value through a const reference throws.
  ASSERT_FALSE(g["zugferd"].is_null());
  EXPECT_EQ(g["zugferd"]["invoiceNumber"], "R-1");
  // The total is expected as text with both decimals, not as a number.
  EXPECT_EQ(g["zugferd"]["grossTotal"], "42.00");

  // A field the sender wrote itself does not count.
  EXPECT_EQ(detail["forged"]["authBadges"],
            json::parse(R"({"spf":"none","dkim":"none","dmarc":"none","dkimDomain":null})"));
}

}  // namespace
}  // namespace corvane::app
