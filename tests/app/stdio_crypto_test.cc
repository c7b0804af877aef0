// The key commands through the program's line transport: the key record as the frontend
// reads it, the window rules from a compose window, and that no private key or passphrase
// reaches an answer's error text or the log on standard error.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/encoding.h"
#include "stdio_program.h"
#include "support/gpg_home.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
using testing::Program;

// Runs the key commands through one program process and then searches its output for secrets.
// Throwaway gpg and openssl keys are made first and imported from the main window, while a compose
// window tries the same commands under tighter rules. Raw answer lines pile up in a list and
// standard error goes to a file. Both outlive the inner block, so the search for key material and
// passphrases starts only after the program has exited. The calls build on each other: later
// refusals and the final key count depend on which earlier imports succeeded.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StdioCrypto, KeyCommandsFromMainAndComposeKeepSecretsOutOfAnswersAndLogs) {
  corvane::testing::GpgHome gpg;
  const std::string fpr = gpg.make_key("Stdio Person <stdio@example.org>");
  const std::string secret = gpg.export_secret(fpr);
  const std::string locked_fpr = gpg.make_key("Locked <locked@example.org>", "0", "", "Gpg-Pass-4711");
  const std::string locked_secret = gpg.export_secret(locked_fpr, "Gpg-Pass-4711");
  corvane::testing::TempDir certs;
  // A failed ASSERT leaves only this lambda; the failure is recorded, but the test itself runs on.
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    ASSERT_EQ(corvane::testing::run_program(args).exit_code, 0);
  };
  // With -nodes the key file has no passphrase, so the export below can read it without a prompt.
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (certs / "k.pem").string(), "-out",
           (certs / "c.pem").string(), "-days", "30", "-subj", "/CN=Stdio/emailAddress=stdio@example.org"});
  openssl({"pkcs12", "-export", "-inkey", (certs / "k.pem").string(), "-in", (certs / "c.pem").string(),
           "-passout", "pass:P12-Pass-0815", "-out", (certs / "me.p12").string()});
  // The container is binary, and a JSON string can only carry it as text.
  const std::string p12 = base64_encode(read_file(certs / "me.p12"));

  corvane::testing::TempDir home;
  const std::filesystem::path log = home / "stderr.log";
  std::vector<std::string> answers;
  {
    Program program(home.path(), {"--stdio"}, {}, log);
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    json own = program.call(1, "main", "crypto_import_pgp", {{"armored", secret}});
    ASSERT_TRUE(own.contains("ok")) << own.dump();
    answers.push_back(program.last_raw());
    // Compares the raw line because parsing into nlohmann::json sorts the keys and would lose the
    // order they were sent in.
    EXPECT_TRUE(program.last_raw().starts_with(R"({"id":1,"ok":{"id":")")) << program.last_raw();
    // The second literal needs its own delimiter x: the text holds a bracket followed by a quote
    // after "importiert", which would end a plain raw string there.
    EXPECT_NE(program.last_raw().find(R"(","accountId":null,"protocol":"openpgp","isOwn":true,"email":"stdio@example.org","displayName":"Stdio Person","fingerprint":")" + fpr +
                                      R"x(","issuer":"OpenPGP (importiert)","notAfterUtc":null,"isDefault":true,"publicMaterial":"-----BEGIN PGP PUBLIC KEY BLOCK-----)x"),
              std::string::npos)
        << program.last_raw();

    json compose = program.call(2, "main", "open_compose_window", json::object());
    ASSERT_TRUE(compose.contains("ok")) << compose.dump();
    const std::string label = compose["ok"];
    // Refused because call 1 already stored this very key as an own key; a compose window may not
    // replace one.
    EXPECT_EQ(program.call(3, label, "crypto_import_pgp", {{"armored", secret}})["error"],
              "Bestehende eigene Schlüssel können nur über die Haupt-Einstellungen ersetzt werden.");
    EXPECT_EQ(program.call(4, label, "crypto_list_keys", json::object())["error"],
              "Unzulässiger Aufruf aus einem eingeschränkten Fenster.");
    // No recipients are needed here: ownPgp is answered from the sender address, which matches the
    // key of call 1.
    json check = program.call(5, label, "crypto_check_recipients",
                              {{"fromEmail", "stdio@example.org"}, {"recipients", json::array()}});
    EXPECT_EQ(check["ok"]["ownPgp"], true);
    EXPECT_EQ(program.call(6, "main", "crypto_import_pgp", {{"armored", 5}})["error"],
              "invalid args `armored` for command `crypto_import_pgp`: invalid type: integer, expected a string");

    json wrong = program.call(7, "main", "crypto_import_smime_p12", {{"p12Base64", p12}, {"passphrase", "Falsch-Pass-1"}});
    ASSERT_TRUE(wrong.contains("error"));
    // Failed answers are kept too, since an error text could repeat the passphrase it was given.
    answers.push_back(program.last_raw());
    json right = program.call(8, "main", "crypto_import_smime_p12", {{"p12Base64", p12}, {"passphrase", "P12-Pass-0815"}});
    ASSERT_TRUE(right.contains("ok")) << right.dump();
    answers.push_back(program.last_raw());
    // The command gets no passphrase along with this locked key, so the import has to fail.
    json protected_key = program.call(9, "main", "crypto_import_pgp", {{"armored", locked_secret}});
    ASSERT_TRUE(protected_key.contains("error"));
    answers.push_back(program.last_raw());
    json generated = program.call(10, "main", "crypto_generate_pgp", {{"displayName", "G"}, {"email", "g@example.org"}});
    ASSERT_TRUE(generated.contains("ok"));
    answers.push_back(program.last_raw());
    json listed = program.call(11, "main", "crypto_list_keys", json::object());
    // Three keys come from calls 1, 8 and 10; the refused or failed calls 3, 6, 7 and 9 must leave
    // nothing behind.
    ASSERT_EQ(listed["ok"].size(), 3u);
    answers.push_back(program.last_raw());
    program.close_input();
    int status = -1;
    // Waiting for the exit makes sure the log is complete before it is read below.
    ASSERT_TRUE(program.wait_exit(status));
  }
  // A line from the middle of each armored secret key, and every passphrase.
  auto middle_line = [](const std::string& armor) {
    std::istringstream lines(armor);
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);) all.push_back(l);
    // One line is searched for, not the whole block, because JSON escapes line breaks and a
    // multi-line needle would never match. With 41 lines this picks index 20, well away from the
    // header and footer.
    return all.at(all.size() / 2);
  };
  // The last entry catches the header of a private key block in any format; the public block in
  // the answers does not contain it.
  const std::vector<std::string> secrets = {middle_line(secret), middle_line(locked_secret), "Gpg-Pass-4711",
                                            "P12-Pass-0815", "Falsch-Pass-1", "PRIVATE KEY"};
  const std::string logged = read_file(log);
  for (const std::string& s : secrets) {
    SCOPED_TRACE(s);
    EXPECT_EQ(logged.find(s), std::string::npos);
    for (const std::string& a : answers) EXPECT_EQ(a.find(s), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::app
