// Protected mail imported from .eml files through the program's line transport: messages
// made by gpg and the openssl CLI (PGP/MIME encrypted, signed, signed-then-encrypted and
// clearsigned; S/MIME enveloped, signed and signed-then-encrypted; one for a key we do not
// hold), each picked at the import dialog. The store keeps each verdict and the inner
// bodies, and get_message_detail shows them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "stdio_program.h"
#include "storage/database.h"
#include "storage/sqlite.h"
#include "support/gpg_home.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::Program;

// Binary mode matters here: me.p12 is DER, and the openssl output must keep its line endings until
// crlf sees them. An unreadable file gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds a carriage return only where one is missing, so `a\nb\r\n` becomes `a\r\nb\r\n` and text
// already in CRLF form is unchanged. The `i == 0` test comes first because s[i - 1] would wrap the
// index at the start of the string.
std::string crlf(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// Callers open this file only after the block holding their Program has ended, so the test never
// works on the store beside a running program.
fs::path db_file(const corvane::testing::TempDir& home) {
  return home / ".local/share/de.corvane.corvane-desktop/corvane-desktop.db";
}

// openssl with its arguments; fails the test on a non-zero exit.
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto out = corvane::testing::run_program(args);
  // A fatal assertion leaves only this helper, not the calling test. The test therefore asks
  // HasFailure() once its fixtures are built, before it starts the program.
  ASSERT_EQ(out.exit_code, 0) << out.err;
}

// Sends the call, answers its dialog with `path`, and returns the answer.
json import_file(Program& program, int id, const fs::path& path) {
  // send is used instead of call because a dialog line comes before the answer.
  program.send({{"id", id}, {"window", "main"}, {"cmd", "pick_and_import_eml_or_mbox"},
                {"args", {{"accountId", "a1"}}}});
  json line = program.next_line();
  // Without a dialog the line, such as an error, goes back unchanged, so the caller's check on
  // `ok` fails and prints it.
  if (!line.contains("dialog")) return line;
  program.send({{"dialogAnswer", line["dialog"]}, {"paths", json::array({path.string()})}});
  return program.answer(id);
}

// A store made by a first start, with the IMAP account "a1" of me@example.org in it.
void make_store_with_account(const corvane::testing::TempDir& home) {
  {
    Program first(home.path(), {"--stdio"});
    ASSERT_EQ(first.next_line()["shell"], "window-opened");
    ASSERT_TRUE(first.call(1, "main", "get_settings", json::object()).contains("ok"));
  }
  auto conn = storage::open_plain_database(db_file(home));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  ASSERT_TRUE(conn->exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES "
                         "('a1', 'imap_smtp', 'Me', 'me@example.org', '#111111')")
                  .ok());
}

// gpg's ASCII-armoured output for `args` over `input`; fails the test when gpg does.
std::string armored(corvane::testing::GpgHome& gpg, std::vector<std::string> args, const std::string& input) {
  const std::string in = gpg.write_file("input", input);
  // Options precede the input file, as gpg expects. `--output -` sends the armour to standard
  // output, where out.out picks it up, and `--trust-model always` lets gpg encrypt to a key
  // without an ownertrust check.
  std::vector<std::string> a = {"--trust-model", "always", "--armor", "--output", "-"};
  a.insert(a.end(), args.begin(), args.end());
  a.push_back(in);
  auto out = gpg.gpg(a);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

// The subject is the key that follows a message from here through the import into the `detail` and
// `stored` maps and to its Want. The body starts with the message's own MIME headers, as it is
// written straight after the Date line.
struct Fixture {
  std::string subject;
  std::string from;
  std::string body;  // everything after From, To, Subject and Date
};

// `crypto` is a subset: fields left out, such as `signed` for "pgp encrypted", are not checked.
struct Want {
  std::string subject;
  json crypto;       // the fields of "crypto" that must match
  std::string text;  // a piece of the text body ("" when none is shown)
  // False skips the text search and the check for leftover armour, for the message that stays
  // closed. Searching for its empty text would succeed at position 0 and prove nothing.
  bool has_text = true;
};

TEST(StdioEmlSecurity, ImportedProtectedMailKeepsVerdictsAndInnerBodies) {
  corvane::testing::GpgHome gpg;
  // make_key returns the fingerprint, which serves as gpg's key selector and as the expected
  // `fingerprint` value of the verdict.
  const std::string me = gpg.make_key("Me <me@example.org>");
  const std::string alice = gpg.make_key("Alice <alice@example.org>");
  // This key is never imported into the program, so mail encrypted to it must stay closed.
  const std::string stranger = gpg.make_key("Stranger <stranger@example.org>");
  corvane::testing::TempDir files;
  const std::string d = files.path().string();
  const std::string eku = "extendedKeyUsage=emailProtection";
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/me.key", "-out", d + "/me.pem",
           "-days", "30", "-subj", "/CN=Me/emailAddress=me@example.org", "-addext", eku});
  openssl({"pkcs12", "-export", "-inkey", d + "/me.key", "-in", d + "/me.pem", "-passout", "pass:p", "-out",
           d + "/me.p12"});
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/alice.key", "-out",
           d + "/alice.pem", "-days", "30", "-subj", "/CN=Alice/emailAddress=alice@example.org", "-addext", eku,
           "-addext", "subjectAltName=email:alice@example.org"});

  auto gpg_armor = [&](std::vector<std::string> args, const std::string& input) {
    return armored(gpg, std::move(args), input);
  };
  // The PGP/MIME layout for encrypted mail has exactly two parts: a control part with `Version:
  // 1`, then the armoured message as an octet stream.
  auto pgp_mime = [](const std::string& armored) {
    return "MIME-Version: 1.0\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
           "boundary=\"e\"\r\n\r\n--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--e\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" + armored + "\r\n--e--\r\n";
  };
  // The certificate of an encryption goes last, after the files.
  auto cms = [&](const std::string& input, std::vector<std::string> args, const std::string& recipient = "") {
    // The temporary stream closes at the end of the statement, so in.txt is complete before
    // openssl reads it. Each call overwrites in.txt and out.txt; the result is therefore read back
    // at once.
    std::ofstream(d + "/in.txt", std::ios::binary) << input;
    args.insert(args.begin(), "cms");
    args.insert(args.end(), {"-in", d + "/in.txt", "-out", d + "/out.txt"});
    if (!recipient.empty()) args.push_back(recipient);
    openssl(args);
    return read_file(d + "/out.txt");
  };
  auto smime_sign = [&](const std::string& input) {
    return cms(input, {"-sign", "-signer", d + "/alice.pem", "-inkey", d + "/alice.key"});
  };
  // -aes256 selects CBC mode, which has no integrity protection of its own; the expected verdict
  // for unsigned mail of this kind names it and blocks remote images.
  auto smime_encrypt = [&](const std::string& input) {
    return cms(input, {"-encrypt", "-aes256"}, d + "/me.pem");
  };

  const std::string pgp_inner = "Content-Type: text/plain; charset=utf-8\r\n\r\nGeheimer Text aus PGP\r\n";
  const std::string signed_part = "Content-Type: text/plain; charset=utf-8\r\n\r\nSigniert aus PGP\r\n";
  // The signature covers signed_part to its last byte, including the final CRLF. The fixture adds
  // another CRLF before `--s`, which belongs to the boundary; without it the verifier would drop
  // the signed one and the signature would not match.
  const std::string detached = gpg_armor({"--local-user", alice, "--detach-sign"}, signed_part);
  // The line starting with a dash is there for clearsign's escaping: `- Punkt eins` is carried as
  // `- - Punkt eins`, the form the Want below expects.
  const std::string clear = gpg_armor({"--local-user", alice, "--clearsign"}, "Hallo,\n- Punkt eins\nGruß\n");
  const std::string smime_inner = "Content-Type: text/plain\r\n\r\nGeheimer Text aus S/MIME\r\n";
  const std::string smime_signed = "Content-Type: text/plain\r\n\r\nSigniert aus S/MIME\r\n";
  const std::string smime_both = "Content-Type: text/plain\r\n\r\nSigniert und verschlüsselt aus S/MIME\r\n";

  // The position in this list sets each file name and date: the first becomes 1.eml of 01 Jan, the
  // eighth 8.eml of 08 Jan.
  const std::vector<Fixture> fixtures = {
      {"pgp signed and encrypted", "Alice <alice@example.org>",
       pgp_mime(gpg_armor({"--recipient", me, "--local-user", alice, "--sign", "--encrypt"}, pgp_inner))},
      {"pgp encrypted", "Alice <alice@example.org>", pgp_mime(gpg_armor({"--recipient", me, "--encrypt"}, pgp_inner))},
      {"pgp signed", "alice@example.org",
       "MIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha256; "
       "protocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n--s\r\n" + signed_part +
           "\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\n" + detached + "\r\n--s--\r\n"},
      {"pgp clearsigned", "alice@example.org", "Content-Type: text/plain; charset=utf-8\r\n\r\n" + clear},
      {"pgp for another key", "alice@example.org",
       pgp_mime(gpg_armor({"--recipient", stranger, "--encrypt"}, pgp_inner))},
      {"smime encrypted", "bob@example.org", crlf(smime_encrypt(smime_inner))},
      {"smime signed", "alice@example.org", crlf(smime_sign(smime_signed))},
      {"smime signed and encrypted", "alice@example.org", crlf(smime_encrypt(smime_sign(smime_both)))},
  };
  // Remote images stay blocked for S/MIME mail that is only encrypted, and a signature inside the
  // encryption lifts the block: the value is true for "smime encrypted" and false for "smime
  // signed and encrypted".
  const std::vector<Want> wants = {
      {"pgp signed and encrypted",
       {{"protocol", "openpgp"}, {"signed", true}, {"signatureStatus", "valid"}, {"encrypted", true},
        {"decrypted", true}, {"signerEmail", "alice@example.org"}, {"fingerprint", alice},
        {"detail", "Lokal mit OpenPGP entschlüsselt und Signatur verifiziert"}, {"blockRemoteImages", false}},
       "Geheimer Text aus PGP\r\n"},
      {"pgp encrypted",
       {{"protocol", "openpgp"}, {"encrypted", true}, {"decrypted", true},
        {"detail", "Lokal mit OpenPGP (MDC-geschützt) entschlüsselt"}},
       "Geheimer Text aus PGP\r\n"},
      {"pgp signed",
       {{"protocol", "openpgp"}, {"signed", true}, {"signatureStatus", "valid"}, {"encrypted", false},
        {"signerEmail", "alice@example.org"}, {"detail", "Gültige OpenPGP-Signatur lokal verifiziert"}},
       "Signiert aus PGP\r\n"},
      {"pgp clearsigned",
       {{"protocol", "openpgp"}, {"signed", true}, {"signatureStatus", "valid"},
        {"detail", "Gültige Inline-OpenPGP-Signatur verifiziert"}},
       // The cleartext as carried, dash-escape kept, without the signature block.
       "Hallo,\n- - Punkt eins\nGruß"},
      {"pgp for another key",
       {{"protocol", "openpgp"}, {"encrypted", true}, {"decrypted", false},
        {"detail", "OpenPGP-verschlüsselt (passender privater Schlüssel fehlt im lokalen Tresor)."}},
       "", false},
      {"smime encrypted",
       {{"protocol", "smime"}, {"encrypted", true}, {"decrypted", true}, {"blockRemoteImages", true},
        {"detail",
         "Lokal mit S/MIME entschlüsselt (EFAIL-Schutz: unsignierte AES-CBC-Nachricht, externe Bilder dauerhaft "
         "gesperrt)."}},
       "Geheimer Text aus S/MIME"},
      {"smime signed",
       {{"protocol", "smime"}, {"signed", true}, {"signatureStatus", "valid"}, {"encrypted", false},
        {"signerEmail", "alice@example.org"},
        {"detail", "Gültige S/MIME-Signatur lokal verifiziert (vertrautes, gültiges Zertifikat)"}},
       "Signiert aus S/MIME"},
      {"smime signed and encrypted",
       {{"protocol", "smime"}, {"signed", true}, {"signatureStatus", "valid"}, {"encrypted", true},
        {"decrypted", true}, {"blockRemoteImages", false}, {"signerEmail", "alice@example.org"}},
       "Signiert und verschlüsselt aus S/MIME"},
  };
  ASSERT_EQ(fixtures.size(), wants.size());
  // Stops if a gpg or openssl helper failed while the fixtures were built. The leading `::`
  // selects GoogleTest, as plain `testing` would find a namespace of this project.
  ASSERT_FALSE(::testing::Test::HasFailure());

  corvane::testing::TempDir home;
  ASSERT_NO_FATAL_FAILURE(make_store_with_account(home));
  std::map<std::string, json> detail;
  {
    Program program(home.path(), {"--stdio"}, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    int id = 1;
    // Keys go in before mail because messages are analysed during import: the secret key of `me`
    // decrypts, Alice's public key verifies.
    json r = program.call(id++, "main", "crypto_import_pgp", {{"armored", gpg.export_secret(me)}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    r = program.call(id++, "main", "crypto_import_pgp", {{"armored", gpg.export_public(alice)}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    r = program.call(id++, "main", "crypto_import_smime_p12",
                     {{"p12Base64", base64_encode(read_file(d + "/me.p12"))}, {"passphrase", "p"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    r = program.call(id++, "main", "crypto_import_smime_cert", {{"pemOrBase64", read_file(d + "/alice.pem")}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();

    int day = 1;
    for (const Fixture& f : fixtures) {
      SCOPED_TRACE(f.subject);
      const fs::path path = files / (std::to_string(day) + ".eml");
      // The file is closed when this statement ends, before its path is offered at the dialog. The
      // zero is prepended for one-digit days, so day 3 gives `03 Jan 2024`.
      std::ofstream(path, std::ios::binary)
          << "From: " << f.from << "\r\nTo: me@example.org\r\nSubject: " << f.subject << "\r\nDate: "
          << (day < 10 ? "0" : "") << day << " Jan 2024 10:00:00 +0000\r\n" << f.body;
      ++day;
      json imported = import_file(program, id++, path);
      EXPECT_EQ(imported["ok"], 1) << imported.dump();
    }
    json list = program.call(id++, "main", "list_messages", {{"unifiedInbox", false}});
    ASSERT_TRUE(list.contains("ok")) << list.dump();
    for (const json& m : list["ok"]) {
      json got = program.call(id++, "main", "get_message_detail", {{"messageId", m["id"]}});
      ASSERT_TRUE(got.contains("ok")) << got.dump();
      detail[m["subject"].get<std::string>()] = got["ok"];
    }
  }
  ASSERT_EQ(detail.size(), fixtures.size());

  // What the store itself holds: the verdict as JSON beside the inner text body.
  std::map<std::string, std::pair<json, std::string>> stored;
  {
    auto conn = storage::open_plain_database(db_file(home));
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    // The body row's verdict takes precedence over the one on the message row. The LEFT JOIN keeps
    // a message without a body row, and a null text becomes '' to compare with the shown text.
    auto st = conn->prepare(
        "SELECT m.subject, COALESCE(b.crypto_info_json, m.crypto_info_json), COALESCE(b.text_body, '') "
        "FROM messages m LEFT JOIN message_bodies b ON b.message_id = m.id WHERE m.account_id = 'a1'");
    ASSERT_TRUE(st.ok()) << st.error().text();
    while (true) {
      auto row = st->step();
      ASSERT_TRUE(row.ok());
      if (!*row) break;
      // Copied out at once, since SQLite column text is valid only until the next step.
      const std::string info(st->column_text(1));
      // An empty column becomes a null JSON value; json::parse would throw on it, while null
      // simply fails the comparison with the shown verdict.
      stored[std::string(st->column_text(0))] = {info.empty() ? json() : json::parse(info),
                                                 std::string(st->column_text(2))};
    }
  }

  for (const Want& w : wants) {
    SCOPED_TRACE(w.subject);
    ASSERT_TRUE(detail.contains(w.subject));
    const json& shown = detail[w.subject];
    ASSERT_TRUE(shown["crypto"].is_object()) << shown.dump();
    for (const auto& [key, value] : w.crypto.items()) {
      EXPECT_EQ(shown["crypto"][key], value) << key;
    }
    ASSERT_TRUE(stored.contains(w.subject));
    const auto& [info, text] = stored[w.subject];
    // The stored record is what the detail shows.
    EXPECT_EQ(info, shown["crypto"]);
    const std::string shown_text = shown["textBody"].is_string() ? shown["textBody"].get<std::string>() : "";
    EXPECT_EQ(shown_text, text);
    if (w.has_text) {
      EXPECT_NE(shown_text.find(w.text), std::string::npos) << shown.dump();
      // No armour or CMS blob is shown as the body of an opened message.
      EXPECT_EQ(shown_text.find("-----BEGIN PGP"), std::string::npos);
      // Base64 of a DER structure with a two-byte length begins like this: the bytes 30 82 05, for
      // example, encode to text starting with `MII`.
      EXPECT_EQ(shown_text.find("MII"), std::string::npos);
    }
  }
}

// Incoming mail is analysed on the import's worker threads while the store and the blob
// writer open and close files on others. Each analysis makes and ends an OpenPGP session; a
// session that touched a descriptor after handing it over would close one of theirs, and
// the import would fail part-way with "Bad file descriptor". A few hundred protected
// messages in one MBOX must all be stored, each with its verdict.
TEST(StdioEmlSecurity, AFewHundredProtectedMessagesAreAllStored) {
  corvane::testing::GpgHome gpg;
  const std::string me = gpg.make_key("Me <me@example.org>");
  const std::string alice = gpg.make_key("Alice <alice@example.org>");
  auto gpg_armor = [&](std::vector<std::string> args, const std::string& input) {
    return armored(gpg, std::move(args), input);
  };
  const std::string inner = "Content-Type: text/plain; charset=utf-8\r\n\r\nGeheim\r\n";
  const std::string encrypted =
      "MIME-Version: 1.0\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
      "boundary=\"e\"\r\n\r\n--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--e\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      gpg_armor({"--recipient", me, "--local-user", alice, "--sign", "--encrypt"}, inner) + "\r\n--e--\r\n";
  const std::string signed_body =
      "MIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha256; "
      "protocol=\"application/pgp-signature\"; boundary=\"s\"\r\n\r\n--s\r\n" + inner +
      "\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\n" +
      gpg_armor({"--local-user", alice, "--detach-sign"}, inner) + "\r\n--s--\r\n";
  ASSERT_FALSE(::testing::Test::HasFailure());

  constexpr int kMessages = 300;
  corvane::testing::TempDir files;
  const fs::path mbox = files / "protected.mbox";
  {
    std::ofstream out(mbox, std::ios::binary);
    // Even numbers get the encrypted form and odd ones the signed form, 150 each. The encrypted
    // form is signed too, so all 300 should end with a valid signature.
    for (int i = 0; i < kMessages; ++i) {
      // In MBOX a line starting with `From ` opens each message. The bodies end in CRLF and the
      // loop adds one more, which leaves a blank line before the next such line. Subject and
      // Message-ID carry the index, so the 300 messages differ although there are two bodies.
      out << "From alice@example.org Mon Jan  1 10:00:00 2024\r\nFrom: alice@example.org\r\n"
          << "To: me@example.org\r\nSubject: m" << i << "\r\nMessage-ID: <m" << i
          << "@example.org>\r\nDate: 01 Jan 2024 10:00:00 +0000\r\n"
          << (i % 2 == 0 ? encrypted : signed_body) << "\r\n";
    }
  }

  corvane::testing::TempDir home;
  ASSERT_NO_FATAL_FAILURE(make_store_with_account(home));
  {
    Program program(home.path(), {"--stdio"}, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    json r = program.call(1, "main", "crypto_import_pgp", {{"armored", gpg.export_secret(me)}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    r = program.call(2, "main", "crypto_import_pgp", {{"armored", gpg.export_public(alice)}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    json imported = import_file(program, 3, mbox);
    ASSERT_EQ(imported["ok"], kMessages) << imported.dump();
  }

  auto conn = storage::open_plain_database(db_file(home));
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto st = conn->prepare(
      "SELECT COALESCE(b.crypto_info_json, m.crypto_info_json) FROM messages m "
      "LEFT JOIN message_bodies b ON b.message_id = m.id WHERE m.account_id = 'a1'");
  ASSERT_TRUE(st.ok()) << st.error().text();
  // Two counters tell a lost message from a lost verdict: 299 rows means one was not stored, 300
  // rows with 299 valid means one has no valid signature on record.
  int rows = 0;
  int valid = 0;
  while (true) {
    auto row = st->step();
    ASSERT_TRUE(row.ok()) << row.error().text();
    if (!*row) break;
    ++rows;
    const std::string info(st->column_text(0));
    // Messages without a verdict are skipped, as parsing an empty string would throw; a verdict
    // lacking signatureStatus reads as "" and is not counted.
    if (!info.empty() && json::parse(info).value("signatureStatus", "") == "valid") ++valid;
  }
  EXPECT_EQ(rows, kMessages);
  EXPECT_EQ(valid, kMessages) << "every message keeps its verified signature";
}

}  // namespace
}  // namespace corvane::app
