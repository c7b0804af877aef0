/*
 * Drives the openssl program to make a CA and certificates in a temporary folder, and turns those
 * and gpg keys into stored keys for tests. The CA's constructor writes the configuration and CA
 * files that later certificate requests and signatures read. Issued identities carry both file
 * paths and loaded bytes, so they can be given to command lines or to library code. The store
 * functions save a key row and, for own keys, first put the secret in the vault. Failed openssl
 * commands and failed saves throw, which ends the test's setup with the reason.
 */
#include "support/smime_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/random.h"
#include "core/time.h"
#include "crypto/openpgp_keys.h"
#include "crypto/pkcs12_import.h"
#include "crypto/smime_certificate.h"

namespace corvane::testing {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Turns a failed Status into an exception, with `what` naming the step that failed.
void check(const Status& s, const char* what) {
  if (!s.ok()) throw std::runtime_error(std::string(what) + ": " + s.error().text());
}

}  // namespace

// A file that cannot be opened gives an empty string, not an exception.
std::string read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file_text(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so an openssl command run next sees
  // the whole text.
  std::ofstream(path, std::ios::binary) << text;
}

ProgramOutput SmimeCa::try_openssl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

// `args` must not be empty, because the error text takes the subcommand from its first element.
ProgramOutput SmimeCa::openssl(const std::vector<std::string>& args) const {
  ProgramOutput out = try_openssl(args);
  if (out.exit_code != 0) throw std::runtime_error("openssl " + args.front() + ": " + out.err);
  return out;
}

std::string SmimeCa::path(const std::string& name) const { return (dir_.path() / name).string(); }

SmimeCa::SmimeCa() {
  // The dn section is empty because the subject comes from -subj, but req still needs the section
  // to exist. Without CA:TRUE and keyCertSign, verifiers would not accept this certificate as an
  // issuer.
  write_file_text(path("openssl.cnf"),
                  "[req]\ndistinguished_name = dn\n[dn]\n"
                  "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                  "subjectKeyIdentifier = hash\n");
  ca_pem_ = path("ca.pem");
  ca_key_ = path("ca.key");
  // -nodes leaves the key unencrypted, so later signing needs no passphrase.
  openssl({"req", "-config", path("openssl.cnf"), "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key_,
           "-out", ca_pem_, "-days", "30", "-subj", "/CN=Corvane Test CA", "-extensions", "ca_ext"});
}

SmimeIdentity SmimeCa::issue(const std::string& name, const std::string& email, const std::string& key) {
  SmimeIdentity id;
  id.cert_path = path(name + ".pem");
  id.key_path = path(name + ".key");
  std::vector<std::string> req = {"req", "-config", path("openssl.cnf"), "-new", "-nodes", "-keyout", id.key_path,
                                  "-out", path(name + ".csr"), "-subj", "/CN=" + name + "/emailAddress=" + email};
  // "ec" alone names no curve, so P-256 is added here. Other values go to -newkey unchanged.
  if (key == "ec") {
    req.insert(req.end(), {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
  } else {
    req.insert(req.end(), {"-newkey", key});
  }
  openssl(req);
  // The extensions are given at signing time, since the request made above carries none of them.
  write_file_text(path(name + ".ext"),
                  "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage = emailProtection\nsubjectAltName = email:" + email + "\n");
  // The serial is raised before use, so the first certificate gets 101 and no two from this CA's
  // counter are equal.
  openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", ca_pem_, "-CAkey", ca_key_, "-set_serial",
           std::to_string(++serial_), "-days", "30", "-sha256", "-extfile", path(name + ".ext"), "-out", id.cert_path});
  id.cert_pem = read_file_text(id.cert_path);
  openssl({"x509", "-in", id.cert_path, "-outform", "DER", "-out", path(name + ".der")});
  id.cert_der = bytes_of(read_file_text(path(name + ".der")));
  openssl({"pkcs8", "-topk8", "-nocrypt", "-in", id.key_path, "-outform", "DER", "-out", path(name + ".p8")});
  id.key_pkcs8_der = bytes_of(read_file_text(path(name + ".p8")));
  // A prefix test: "rsa:2048" passes and gets the PKCS#1 form, while "ec" leaves that field empty.
  if (key.rfind("rsa", 0) == 0) {
    openssl({"rsa", "-in", id.key_path, "-traditional", "-outform", "DER", "-out", path(name + ".p1")});
    id.key_pkcs1_der = bytes_of(read_file_text(path(name + ".p1")));
  }
  return id;
}

// Edits the parsed certificate in memory, so the subject, serial, extensions and public key stay
// as they were. The result still points to the original key file, and `name` should differ from
// the original's so that its certificate is not overwritten.
SmimeIdentity SmimeCa::expire(const SmimeIdentity& identity, const std::string& name) {
  BIO* in = BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  const std::string ca_key_pem = read_file_text(ca_key_);
  BIO* kin = BIO_new_mem_buf(ca_key_pem.data(), static_cast<int>(ca_key_pem.size()));
  EVP_PKEY* ca_key = PEM_read_bio_PrivateKey(kin, nullptr, nullptr, nullptr);
  BIO_free(kin);
  if (!cert || !ca_key) throw std::runtime_error("expire: cannot read certificate or CA key");
  // The offsets are seconds from now: -864000 puts the start ten days back and -86400 puts the end
  // one day back, so the period is well ordered but over.
  X509_gmtime_adj(X509_getm_notBefore(cert), -10L * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), -1L * 86400);
  // Signing comes after the date changes because the signature covers them. X509_sign returns the
  // signature's size, or 0 on failure.
  if (X509_sign(cert, ca_key, EVP_sha256()) <= 0) throw std::runtime_error("expire: signing failed");
  SmimeIdentity out = identity;
  out.cert_path = path(name + ".pem");
  FILE* f = std::fopen(out.cert_path.c_str(), "wb");
  PEM_write_X509(f, cert);
  std::fclose(f);
  out.cert_pem = read_file_text(out.cert_path);
  out.cert_der = *crypto::certificate_der(cert);
  X509_free(cert);
  EVP_PKEY_free(ca_key);
  return out;
}

crypto::CryptoKey store_own_pgp_key(storage::DbState& db, storage::CredentialVault& vault, const GpgHome& gpg,
                                    const std::string& fpr, const std::string& email) {
  Result<crypto::ImportedPgpKey> imported = crypto::import_armored_key(gpg.export_secret(fpr), email, std::nullopt,
                                                                                   runtime::system_clock());
  if (!imported.ok()) throw std::runtime_error("import: " + imported.error().text());
  // The secret goes in first, under an entry name derived from the key's id, so a vault failure
  // leaves no row whose secret is missing.
  check(storage::vault_set_secret(vault, crypto::key_vault_entry(imported->key.id), imported->secret_armored->view()),
        "vault");
  check(crypto::save_crypto_key(db, imported->key), "save");
  return imported->key;
}

// Exports just the public half, so there is no secret and no vault is needed.
crypto::CryptoKey store_contact_pgp_key(storage::DbState& db, const GpgHome& gpg, const std::string& fpr,
                                        const std::string& email) {
  Result<crypto::ImportedPgpKey> imported = crypto::import_armored_key(gpg.export_public(fpr), email, std::nullopt,
                                                                                   runtime::system_clock());
  if (!imported.ok()) throw std::runtime_error("import: " + imported.error().text());
  check(crypto::save_crypto_key(db, imported->key), "save");
  return imported->key;
}

crypto::CryptoKey store_own_smime_key(storage::DbState& db, storage::CredentialVault& vault, const SmimeCa& ca,
                                      const SmimeIdentity& identity, const std::string& email) {
  const std::string p12 = identity.cert_path + ".p12";
  // The password here must match the one given to the import below. The file lands beside the
  // certificate, for example "bob.pem.p12" for "bob.pem".
  ca.openssl({"pkcs12", "-export", "-inkey", identity.key_path, "-in", identity.cert_path, "-passout", "pass:pw",
              "-out", p12});
  const std::vector<std::uint8_t> file = bytes_of(read_file_text(p12));
  Result<crypto::ImportedSmimeKey> imported = crypto::import_smime_pkcs12(file, SecretString("pw"), std::nullopt, runtime::system_clock());
  if (!imported.ok()) throw std::runtime_error("p12 import: " + imported.error().text());
  // The row takes the caller's address whatever the certificate says, so a test can store a key
  // under a different one.
  imported->key.email = email;
  check(storage::vault_set_secret(vault, crypto::key_vault_entry(imported->key.id), imported->vault_value.view()),
        "vault");
  check(crypto::save_crypto_key(db, imported->key), "save");
  return imported->key;
}

// Fills the row by hand without parsing the certificate, so nothing checks that `email` matches
// it.
crypto::CryptoKey store_contact_smime_key(storage::DbState& db, const SmimeIdentity& identity,
                                          const std::string& email) {
  crypto::CryptoKey key;
  key.id = new_uuid_v4();
  key.protocol = crypto::kSmime;
  key.email = email;
  key.display_name = email;
  // Built from the new random id, so it differs between calls even for the same certificate. It is
  // not a digest of the certificate and cannot be compared with one.
  key.fingerprint = "F" + key.id;
  // The same text as the common name given to the CA in its constructor; change both together.
  key.issuer = "Corvane Test CA";
  key.public_material = identity.cert_pem;
  key.created_at_utc = format_rfc3339_utc(unix_time_now());
  check(crypto::save_crypto_key(db, key), "save");
  return key;
}

}  // namespace corvane::testing
