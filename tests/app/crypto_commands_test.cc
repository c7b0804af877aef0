// The key commands through the dispatcher: JSON key order, "crypto:updated", the window
// rules (compose windows never replace an own key), vault entries of own keys, and the
// PKCS#12 size limit. Keys come from gpg and openssl.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/commands.h"
#include "app_fixture.h"
#include "core/encoding.h"
#include "core/json.h"
#include "crypto/key_store.h"
#include "event_log.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "support/gpg_home.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::AppFixture;
using testing::GpgHome;

// Labels passed as the calling window. In these tests the compose label may import PGP keys,
// generate a key and check recipients, but is refused for certificates and for the default key;
// the reader label is refused even the file import.
const std::string kCompose = "compose-0123456789abcdef0123456789abcdef";
const std::string kReader = "reader-0123456789abcdef0123456789abcdef";

// Binary mode keeps the bytes as they are on disk, which the exact PEM comparison and the PKCS#12
// data need. A file that cannot be opened gives an empty string.
std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Stands in for the file dialog: it answers with the one configured path, or as cancelled while no
// path is set, which is the state each test starts in.
class OneFileDialog : public shell::DialogProvider {
 public:
  std::optional<std::string> path;
  std::vector<runtime::DialogRequest> asked;
  runtime::DialogAnswer answer(const runtime::DialogRequest& request) override {
    // Recorded before the answer is chosen, so a cancelled dialog is counted as well.
    asked.push_back(request);
    if (!path) return std::nullopt;
    return std::vector<std::string>{*path};
  }
};

// The gpg home and the openssl files are created once and shared by the tests, while app, event
// log and dialog are new for each test. Stored keys and event counts therefore start from zero
// every time.
class CryptoCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gpg_ = new GpgHome();
    own_fpr_ = new std::string(gpg_->make_key("Own Person <Own@Example.org>"));
    contact_fpr_ = new std::string(gpg_->make_key("Contact <contact@example.org>"));
    p12_dir_ = new corvane::testing::TempDir();
    // The lambda returns void because ASSERT_EQ needs that; a failed assertion leaves the lambda
    // only, not the setup.
    auto run = [](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      auto out = corvane::testing::run_program(args);
      ASSERT_EQ(out.exit_code, 0) << out.err;
    };
    // -nodes leaves the private key unencrypted, so the export below can read it without a prompt.
    // This step must come first, as the export takes both of its files.
    run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p12("me.key"), "-out", p12("me.pem"),
         "-days", "30", "-subj", "/CN=Me/emailAddress=me@example.org"});
    run({"pkcs12", "-export", "-inkey", p12("me.key"), "-in", p12("me.pem"), "-passout", "pass:p12-Geheim",
         "-out", p12("me.p12")});
  }
  static void TearDownTestSuite() {
    delete gpg_;
    delete own_fpr_;
    delete contact_fpr_;
    delete p12_dir_;
  }
  // Dereferences the shared directory, so it can be called only between suite setup and teardown.
  static std::string p12(const std::string& name) { return (*p12_dir_ / name).string(); }

  // The app starts unlocked. The language is fixed to English because the tests compare whole
  // error texts and dialog titles.
  CryptoCommands() : fx_(false) {
    storage::cache_ui_language("en");
    fx_.shell().set_observer(&events_);
    fx_.shell().set_dialog_provider(&dialog_);
  }
  // The shell holds plain pointers to events_ and dialog_. Those members are declared after fx_
  // and so are destroyed before it; detaching them here keeps the shell from calling into dead
  // objects during its own shutdown.
  ~CryptoCommands() override {
    fx_.shell().set_observer(nullptr);
    fx_.shell().set_dialog_provider(nullptr);
    storage::reset_ui_language_cache_for_testing();
  }

  CommandAnswer call(const std::string& label, const std::string& cmd, const json& args) {
    return fx_.call(label, cmd, args);
  }
  // Counts from the start of the test and does not wait, so an event must have been logged by the
  // time its command has answered. The expected numbers are running totals.
  std::size_t updates() {
    std::size_t n = 0;
    for (const std::string& e : events_.events()) n += e == "crypto:updated" ? 1 : 0;
    return n;
  }
  // Reads the vault directly instead of through a command, since key answers do not show the
  // private part. A read error and an absent entry both give nullopt.
  std::optional<std::string> vault_entry(const std::string& id) {
    auto s = storage::vault_get_secret(*fx_.state().vault, crypto::key_vault_entry(id));
    if (!s.ok() || !s->has_value()) return std::nullopt;
    return std::string((*s)->view());
  }
  // Counts the stored rows of own and contact keys alike, as the listing command returns them.
  std::size_t key_count() {
    CommandAnswer list = call("main", "crypto_list_keys", json::object());
    EXPECT_TRUE(list.ok) << list.error;
    return list.value.size();
  }

  static GpgHome* gpg_;
  static std::string* own_fpr_;
  static std::string* contact_fpr_;
  static corvane::testing::TempDir* p12_dir_;
  AppFixture fx_;
  testing::EventLog events_;
  OneFileDialog dialog_;
};
GpgHome* CryptoCommands::gpg_ = nullptr;
std::string* CryptoCommands::own_fpr_ = nullptr;
std::string* CryptoCommands::contact_fpr_ = nullptr;
corvane::testing::TempDir* CryptoCommands::p12_dir_ = nullptr;

TEST_F(CryptoCommands, ImportsWriteRowsVaultEntriesAndEvents) {
  // An empty store must be listed as an empty array, not as null.
  EXPECT_EQ(json::parse(corvane::json::write_compact(call("main", "crypto_list_keys", json::object()).value)),
            json::array());
  CommandAnswer contact = call("main", "crypto_import_pgp",
                               {{"accountId", nullptr}, {"armored", gpg_->export_public(*contact_fpr_)}});
  ASSERT_TRUE(contact.ok) << contact.error;
  // Collecting the names while iterating checks their order too, which looking up single fields
  // would not.
  std::vector<std::string> keys;
  for (auto it = contact.value.begin(); it != contact.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "accountId", "protocol", "isOwn", "email", "displayName",
                                            "fingerprint", "issuer", "notAfterUtc", "isDefault",
                                            "publicMaterial", "createdAtUtc"}));
  EXPECT_EQ(contact.value["fingerprint"], *contact_fpr_);
  EXPECT_TRUE(contact.value["accountId"].is_null());
  // A contact's public key has nothing secret in it, so no vault entry is made.
  EXPECT_FALSE(vault_entry(contact.value["id"]).has_value());
  EXPECT_EQ(updates(), 1u);

  const std::string secret = gpg_->export_secret(*own_fpr_);
  CommandAnswer own = call("main", "crypto_import_pgp", {{"accountId", "acc-1"}, {"armored", secret}});
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_TRUE(own.value["isOwn"]);
  EXPECT_TRUE(own.value["isDefault"]);
  EXPECT_EQ(own.value["email"], "own@example.org");
  // The answer goes to a window and must not carry the private block; the vault lookup that
  // follows shows where the block went instead.
  EXPECT_EQ(own.value.dump().find("PRIVATE"), std::string::npos);
  std::optional<std::string> stored = vault_entry(own.value["id"]);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find("BEGIN PGP PRIVATE KEY BLOCK"), std::string::npos);
  EXPECT_EQ(updates(), 2u);

  // The recipient check sees both.
  CommandAnswer check = call(kCompose, "crypto_check_recipients",
                             {{"fromEmail", " OWN@example.org "},
                              {"recipients", {"Contact <Contact@Example.org>; other@example.org", "contact@example.org"}}});
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(corvane::json::write_compact(check.value),
            R"({"allPgp":false,"allSmime":false,"ownPgp":true,"ownSmime":false,"recipients":[)"
            R"({"email":"contact@example.org","hasPgp":true,"hasSmime":false,"pgpProblem":null,"smimeProblem":null},)"
            R"({"email":"other@example.org","hasPgp":false,"hasSmime":false,"pgpProblem":null,"smimeProblem":null}]})");
  CommandAnswer none = call("main", "crypto_check_recipients", {{"fromEmail", ""}, {"recipients", json::array()}});
  ASSERT_TRUE(none.ok);
  // With no recipients the "all" flags are false, not true for want of a counterexample.
  EXPECT_EQ(corvane::json::write_compact(none.value),
            R"({"allPgp":false,"allSmime":false,"ownPgp":false,"ownSmime":false,"recipients":[]})");

  // Deleting the own key takes its vault entry; deleting an unknown id succeeds.
  ASSERT_TRUE(call("main", "crypto_delete_key", {{"id", own.value["id"]}}).ok);
  EXPECT_FALSE(vault_entry(own.value["id"]).has_value());
  ASSERT_TRUE(call("main", "crypto_delete_key", {{"id", "no-such-key"}}).ok);
  // Two imports plus two deletions: deleting the unknown id sends the event as well. The contact
  // key is the one row left.
  EXPECT_EQ(updates(), 4u);
  EXPECT_EQ(key_count(), 1u);
}

// Follows one own address through refused, permitted and replacing calls. The steps build on each
// other: later counts and list positions depend on the keys stored earlier.
TEST_F(CryptoCommands, ComposeWindowsNeverReplaceAnOwnKey) {
  const std::string secret = gpg_->export_secret(*own_fpr_);
  ASSERT_TRUE(call("main", "crypto_import_pgp", {{"armored", secret}}).ok);
  // The same key again, and a key given the own address by override: refused.
  CommandAnswer again = call(kCompose, "crypto_import_pgp", {{"armored", secret}});
  EXPECT_EQ(again.error, "Existing personal keys can only be replaced from main settings.");
  // A different key with a different fingerprint, yet refused like the first: the override gives
  // it the address of an existing own key, and letter case does not get round the match.
  const std::string other_secret = gpg_->export_secret(*contact_fpr_);
  CommandAnswer overridden = call(kCompose, "crypto_import_pgp",
                                  {{"armored", other_secret}, {"emailOverride", "OWN@example.org"}});
  EXPECT_EQ(overridden.error, "Existing personal keys can only be replaced from main settings.");
  // A public key is welcome; from the main window the secret key is too.
  EXPECT_TRUE(call(kCompose, "crypto_import_pgp", {{"armored", gpg_->export_public(*own_fpr_)}}).ok);
  CommandAnswer replaced = call("main", "crypto_import_pgp", {{"armored", secret}});
  ASSERT_TRUE(replaced.ok);
  // The first secret import, the public key and the repeated secret import make three rows.
  // Replacing adds a row instead of overwriting one, and the two refused calls added nothing.
  EXPECT_EQ(key_count(), 3u);
  // Generation from a compose window makes a new default.
  CommandAnswer generated = call(kCompose, "crypto_generate_pgp",
                                 {{"displayName", " "}, {"email", " Own@Example.org "}});
  ASSERT_TRUE(generated.ok) << generated.error;
  // A blank display name falls back to the address, after that has been trimmed and lower-cased.
  EXPECT_EQ(generated.value["displayName"], "own@example.org");
  EXPECT_TRUE(vault_entry(generated.value["id"]).has_value());
  CommandAnswer list = call("main", "crypto_list_keys", json::object());
  ASSERT_TRUE(list.ok);
  // The default key leads the list. The generated key takes both the first place and the flag, and
  // the key behind it must have lost its own.
  EXPECT_EQ(list.value[0]["id"], generated.value["id"]);
  EXPECT_TRUE(list.value[0]["isDefault"]);
  EXPECT_FALSE(list.value[1]["isDefault"]);
  // Making the older own key the default again, from main only.
  EXPECT_EQ(call(kCompose, "crypto_set_default_key", {{"id", replaced.value["id"]}}).error,
            "Disallowed call from a restricted window.");
  ASSERT_TRUE(call("main", "crypto_set_default_key", {{"id", replaced.value["id"]}}).ok);
  CommandAnswer after = call("main", "crypto_list_keys", json::object());
  // Moving the default back also moves the older key to the front.
  EXPECT_EQ(after.value[0]["id"], replaced.value["id"]);
  // A protected key is refused and nothing is stored.
  const std::size_t before = key_count();
  // This key is made with a passphrase, and the export is given the same one, so the refusal below
  // comes from the import command and not from gpg.
  const std::string locked_fpr = gpg_->make_key("Locked <locked@example.org>", "0", "", "pw-123456");
  CommandAnswer locked = call("main", "crypto_import_pgp", {{"armored", gpg_->export_secret(locked_fpr, "pw-123456")}});
  // Only the fixed beginning is compared, because the reason after the colon is detail. This text
  // is German even with the language set to English.
  EXPECT_TRUE(locked.error.starts_with("OpenPGP Private Key ungültig: ")) << locked.error;
  EXPECT_EQ(key_count(), before);
}

TEST_F(CryptoCommands, SmimeCertificateAndPkcs12Imports) {
  const std::string pem = read_file(p12("me.pem"));
  // Rebuilds the PEM with CRLF line ends. Together with the blank lines put around it, this must
  // be normalised away, as publicMaterial is compared with the original LF text.
  std::string crlf;
  for (char c : pem) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  CommandAnswer cert = call("main", "crypto_import_smime_cert", {{"pemOrBase64", "\r\n" + crlf + "\r\n"}});
  ASSERT_TRUE(cert.ok) << cert.error;
  EXPECT_EQ(cert.value["publicMaterial"], pem);
  // A certificate alone brings no private key, so it counts as a contact's.
  EXPECT_FALSE(cert.value["isOwn"]);
  EXPECT_TRUE(cert.value["notAfterUtc"].is_string());
  // Unlike a public PGP key, a certificate may not be imported from a compose window.
  EXPECT_EQ(call(kCompose, "crypto_import_smime_cert", {{"pemOrBase64", pem}}).error,
            "Disallowed call from a restricted window.");
  // Base64 of the DER (and of the PEM) pasted as mail programs wrap it: CRLF every 64 columns.
  {
    // Joining the lines between the BEGIN and END markers gives the Base64 of the DER form.
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("-----", 0) != 0) body += line;
    }
    Result<std::vector<std::uint8_t>> der = base64_decode(body);
    ASSERT_TRUE(der.ok());
    // Both encodings must lead to the same stored PEM, so the command has to recognise whether the
    // decoded bytes are DER or PEM text.
    for (const std::string& b64 : {base64_encode(*der), base64_encode(pem)}) {
      std::string wrapped;
      // The last slice may be shorter: 100 characters become lines of 64 and 36, each ended by
      // CRLF.
      for (std::size_t i = 0; i < b64.size(); i += 64) wrapped += b64.substr(i, 64) + "\r\n";
      CommandAnswer pasted = call("main", "crypto_import_smime_cert", {{"pemOrBase64", wrapped}});
      ASSERT_TRUE(pasted.ok) << pasted.error;
      EXPECT_EQ(pasted.value["publicMaterial"], pem);
    }
  }

  const std::string file = read_file(p12("me.p12"));
  // The newline after the Base64 is accepted here, whereas the space inside "AA AA" further down
  // is an error.
  CommandAnswer own = call("main", "crypto_import_smime_p12",
                           {{"p12Base64", base64_encode(file) + "\n"}, {"passphrase", "p12-Geheim"}});
  ASSERT_TRUE(own.ok) << own.error;
  EXPECT_TRUE(own.value["isOwn"]);
  std::optional<std::string> entry = vault_entry(own.value["id"]);
  ASSERT_TRUE(entry.has_value());
  // The vault entry of an S/MIME identity is a JSON object that begins with the certificate, not
  // an armored block as for PGP.
  EXPECT_TRUE(entry->starts_with("{\"certDerB64\":\""));
  CommandAnswer wrong = call("main", "crypto_import_smime_p12",
                             {{"p12Base64", base64_encode(file)}, {"passphrase", "falsch"}});
  EXPECT_TRUE(wrong.error.starts_with("PKCS#12 (.p12/.pfx) konnte nicht geöffnet werden (Passwort prüfen): "));
  EXPECT_EQ(call("main", "crypto_import_smime_p12", {{"p12Base64", "AA AA"}, {"passphrase", ""}}).error,
            "Invalid Base64 data for PKCS#12 (.p12/.pfx).");
  // 5,242,880 decoded bytes pass the size check (and then do not open); one more does not.
  std::string big(5 * 1024 * 1024, 'x');
  CommandAnswer at_limit = call("main", "crypto_import_smime_p12", {{"p12Base64", base64_encode(big)}, {"passphrase", ""}});
  EXPECT_TRUE(at_limit.error.starts_with("PKCS#12 (.p12/.pfx) konnte nicht")) << at_limit.error;
  // Both sizes encode to 6,990,508 characters, since 5,242,880 bytes need one padding sign and
  // 5,242,881 need none. The length of the text alone cannot tell them apart; the limit applies to
  // the decoded bytes.
  big.push_back('x');
  EXPECT_EQ(call("main", "crypto_import_smime_p12", {{"p12Base64", base64_encode(big)}, {"passphrase", ""}}).error,
            "PKCS#12 file exceeds the 5 MB limit.");

  // The file dialog: cancelled gives null and no event; from a compose window the own
  // identity that exists is not replaced; from main a second import becomes the default.
  const std::size_t events_before = updates();
  // No path has been set yet, so the dialog answers as cancelled. That is a success with a null
  // value, not an error.
  CommandAnswer cancelled = call(kCompose, "pick_and_import_smime_p12", {{"passphrase", "p12-Geheim"}});
  ASSERT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(updates(), events_before);
  // Must be an ASSERT, because the next lines index into the list.
  ASSERT_EQ(dialog_.asked.size(), 1u);
  EXPECT_EQ(dialog_.asked[0].title, "Select S/MIME PKCS#12 Certificate (.p12 / .pfx)");
  EXPECT_EQ(dialog_.asked[0].filters[0].name, "PKCS#12 Certificate");
  EXPECT_EQ(dialog_.asked[0].filters[0].extensions, (std::vector<std::string>{"p12", "pfx"}));
  // From here the dialog returns the identity already imported above, which is what the compose
  // window's refusal depends on.
  dialog_.path = p12("me.p12");
  EXPECT_EQ(call(kCompose, "pick_and_import_smime_p12", {{"passphrase", "p12-Geheim"}}).error,
            "Existing personal keys can only be replaced from main settings.");
  // The same file gives a different error here: the window rule refuses the reader before existing
  // keys matter.
  EXPECT_EQ(call(kReader, "pick_and_import_smime_p12", {{"passphrase", "p12-Geheim"}}).error,
            "Disallowed call from a restricted window.");
  CommandAnswer second = call("main", "pick_and_import_smime_p12", {{"passphrase", "p12-Geheim"}});
  ASSERT_TRUE(second.ok) << second.error;
  CommandAnswer list = call("main", "crypto_list_keys", json::object());
  EXPECT_EQ(list.value[0]["id"], second.value["id"]);
  EXPECT_FALSE(list.value[1]["isDefault"]);
  // A file above 5 MiB is refused before it is read.
  corvane::testing::TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the command looks at the file.
  std::ofstream(dir / "big.p12", std::ios::binary) << std::string(5 * 1024 * 1024 + 1, 'x');
  dialog_.path = (dir / "big.p12").string();
  // The content is no PKCS#12 either; getting the size text and not the "cannot open" text shows
  // which check comes first.
  EXPECT_EQ(call("main", "pick_and_import_smime_p12", {{"passphrase", ""}}).error,
            "PKCS#12 file exceeds the 5 MB limit.");
}

}  // namespace
}  // namespace corvane::app
