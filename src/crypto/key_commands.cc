/*
 * Carries out the key commands: checking which recipients have usable keys, generating an OpenPGP
 * key, and importing OpenPGP keys, S/MIME certificates and PKCS#12 files. Each command that stores
 * something parses or generates first, then saves, then clears the parsed-key caches, so a failure
 * before the save leaves the store as it was. Secrets go to the vault and the rest to a database
 * row, with store_own_key keeping the two in step. Both PKCS#12 commands end in store_p12.
 */
#include "crypto/key_commands.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/time.h"
#include "core/unicode.h"
#include "crypto/cms_verify.h"
#include "crypto/key_caches.h"
#include "crypto/openpgp_generate.h"
#include "crypto/openpgp_keys.h"
#include "crypto/pkcs12_import.h"
#include "crypto/recipient_keys.h"
#include "crypto/smime_certificate.h"
#include "platform/file_system.h"

namespace corvane::crypto {
namespace {

using ojson = nlohmann::ordered_json;

// An own key of the protocol whose address equals `email` ignoring ASCII case exists; a
// failing read counts as none.
bool own_key_exists(storage::DbState& db, std::string_view protocol, std::string_view email) {
  Result<std::vector<CryptoKey>> keys = list_crypto_keys(db);
  if (!keys.ok()) return false;
  for (const CryptoKey& k : *keys) {
    if (k.protocol == protocol && k.is_own && ascii::iequals(k.email, email)) return true;
  }
  return false;
}

// Vault entry first, then the row; a row that cannot be saved takes its entry with it.
Status store_own_key(storage::DbState& db, storage::CredentialVault& vault, const CryptoKey& key,
                     const SecretString& secret) {
  // A failed vault write returns before any row exists, so no own key is listed without its
  // secret.
  CV_RETURN_IF_ERROR(storage::vault_set_secret(vault, key_vault_entry(key.id), secret.view()));
  Status saved = save_crypto_key(db, key);
  // The result of the removal is dropped on purpose: the caller needs the error of the failed
  // save.
  if (!saved.ok()) (void)storage::vault_remove_secret(vault, key_vault_entry(key.id));
  return saved;
}

Error too_large_error() {
  return Error::localized("PKCS#12-Datei überschreitet das Limit von 5 MB.",
                          "PKCS#12 file exceeds the 5 MB limit.", ErrorKind::kMalformed);
}

// Takes the oldest queued error, then empties the thread's queue so that leftovers do not turn up
// in a later message.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::string now_text(const runtime::Clock& clock) {
  return format_rfc3339_utc(runtime::wall_nanos(clock));
}

// The end-entity certificate of a certificates-only CMS SignedData (an S/MIME .p7c, as a
// certs-only message carries them): the first that is not a CA, else the first.
X509* certificate_of_certs_only(std::string_view der_bytes) {
  Result<CmsContentInfo> ci = parse_cms_content_info(der::as_bytes(der_bytes));
  if (!ci.ok() || ci->content_type != kOidSignedData) return nullptr;
  Result<CmsSignedData> sd = decode_signed_data(ci->content);
  if (!sd.ok()) return nullptr;
  X509* first = nullptr;
  for (const der::Element& e : sd->certificates) {
    // d2i_X509 advances the pointer it is given, hence a local copy.
    const unsigned char* p = e.encoding.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(e.encoding.size()));
    // The set may hold entries that are not X.509 certificates; these are passed over rather than
    // failing the import.
    if (!x) continue;
    if (X509_check_ca(x) == 0) {
      // `first` may still be null here, which X509_free accepts.
      X509_free(first);
      ERR_clear_error();
      return x;
    }
    if (!first) {
      first = x;
    } else {
      X509_free(x);
    }
  }
  // Entries that did not parse have left errors in OpenSSL's queue.
  ERR_clear_error();
  return first;
}

// The file is opened before the check for an existing key, because the address to compare comes
// from its certificate.
Result<CryptoKey> store_p12(storage::DbState& db, storage::CredentialVault& vault,
                            std::span<const std::uint8_t> file, const SecretString& passphrase,
                            std::optional<std::string> account_id, bool from_compose,
                            const runtime::Clock& clock) {
  CV_ASSIGN_OR_RETURN(ImportedSmimeKey imported,
                      import_smime_pkcs12(file, passphrase, std::move(account_id), clock));
  // A compose window may add an identity but never replace the one the user has.
  if (from_compose && own_key_exists(db, kSmime, imported.key.email)) return existing_own_key_error();
  CV_RETURN_IF_ERROR(store_own_key(db, vault, imported.key, imported.vault_value));
  // Clearing also raises the cache epoch, which tells holders of data built from parsed keys to
  // rebuild it. It comes after the save, so a rebuild that it triggers can already read the new
  // row.
  clear_crypto_key_caches();
  return imported.key;
}

}  // namespace

// ordered_json keeps insertion order, so the order of the assignments is the order of the fields
// in the output. An absent problem is written as null, not left out.
ojson recipient_check_to_json(const RecipientCheck& check) {
  ojson list = ojson::array();
  for (const RecipientStatus& r : check.recipients) {
    ojson item = ojson::object();
    item["email"] = r.email;
    item["hasPgp"] = r.has_pgp;
    item["hasSmime"] = r.has_smime;
    item["pgpProblem"] = r.pgp_problem ? ojson(key_problem_code(*r.pgp_problem)) : ojson(nullptr);
    item["smimeProblem"] = r.smime_problem ? ojson(key_problem_code(*r.smime_problem)) : ojson(nullptr);
    list.push_back(std::move(item));
  }
  ojson j = ojson::object();
  j["allPgp"] = check.all_pgp;
  j["allSmime"] = check.all_smime;
  j["ownPgp"] = check.own_pgp;
  j["ownSmime"] = check.own_smime;
  j["recipients"] = std::move(list);
  return j;
}

// Recipients come back in the order given, one status per address, duplicates included. Any
// failing lookup fails the whole check instead of reporting that recipient as having no key.
Result<RecipientCheck> check_recipient_keys(storage::DbState& db, std::string_view from_email,
                                            const std::vector<std::string>& addresses,
                                            const runtime::Clock& clock) {
  RecipientCheck check;
  CV_ASSIGN_OR_RETURN(std::optional<CryptoKey> own_pgp, find_crypto_key(db, from_email, kOpenPgp, true));
  CV_ASSIGN_OR_RETURN(std::optional<CryptoKey> own_smime, find_crypto_key(db, from_email, kSmime, true));
  check.own_pgp = own_pgp.has_value();
  check.own_smime = own_smime.has_value();
  // The flags start true only if there are addresses, so an empty list never counts as fully
  // covered. Each recipient can then only lower them: with two addresses of which the second lacks
  // a certificate, all_pgp can stay true while all_smime ends false.
  check.all_pgp = check.all_smime = !addresses.empty();
  for (const std::string& a : addresses) {
    RecipientStatus s;
    // A stored key that sending would refuse (revoked, expired, signing only) does not count.
    CV_ASSIGN_OR_RETURN(RecipientKey pgp, choose_recipient_key(db, a, kOpenPgp, clock));
    CV_ASSIGN_OR_RETURN(RecipientKey smime, choose_recipient_key(db, a, kSmime, clock));
    s.has_pgp = pgp.key.has_value();
    s.has_smime = smime.key.has_value();
    s.pgp_problem = pgp.problem;
    s.smime_problem = smime.problem;
    check.all_pgp = check.all_pgp && s.has_pgp;
    check.all_smime = check.all_smime && s.has_smime;
    s.email = a;
    check.recipients.push_back(std::move(s));
  }
  return check;
}

// Shared by the OpenPGP and the PKCS#12 import, so both refuse with the same text and kind.
Error existing_own_key_error() {
  return Error::localized("Bestehende eigene Schlüssel können nur über die Haupt-Einstellungen ersetzt werden.",
                          "Existing personal keys can only be replaced from main settings.",
                          ErrorKind::kRefused);
}

Result<CryptoKey> import_pgp_key(storage::DbState& db, storage::CredentialVault& vault,
                                 std::string_view armored, std::optional<std::string> email_override,
                                 std::optional<std::string> account_id, bool from_compose,
                                 const runtime::Clock& clock) {
  std::optional<std::string_view> override_view;
  // The view points into the email_override parameter, which lives until the function returns.
  if (email_override) override_view = *email_override;
  CV_ASSIGN_OR_RETURN(ImportedPgpKey imported,
                      import_armored_key(armored, override_view, std::move(account_id), clock));
  // Only own keys are held back; another person's public key can be added from a compose window at
  // any time.
  if (imported.key.is_own && from_compose && own_key_exists(db, kOpenPgp, imported.key.email)) {
    return existing_own_key_error();
  }
  // The presence of secret material decides the path: with it, vault and row are written together;
  // without it, there is nothing for the vault and the row is saved alone.
  if (imported.secret_armored) {
    CV_RETURN_IF_ERROR(store_own_key(db, vault, imported.key, *imported.secret_armored));
  } else {
    CV_RETURN_IF_ERROR(save_crypto_key(db, imported.key));
  }
  clear_crypto_key_caches();
  return imported.key;
}

// Has no from_compose flag and therefore does not look for an existing own key of the address.
Result<CryptoKey> generate_pgp_key(storage::DbState& db, storage::CredentialVault& vault,
                                   std::string_view display_name, std::string_view email,
                                   std::optional<std::string> account_id,
                                   const runtime::Clock& clock) {
  CV_ASSIGN_OR_RETURN(GeneratedPgpKey generated,
                      generate_openpgp_key(display_name, email, std::move(account_id), clock));
  CV_RETURN_IF_ERROR(store_own_key(db, vault, generated.key, generated.secret_armored));
  clear_crypto_key_caches();
  return generated.key;
}

// Accepts a PEM certificate, Base64 of a DER certificate, Base64 of a PEM text, and a
// certificates-only PKCS#7 with or without its armor lines. The input is first brought to bytes,
// then read as PEM or DER. No secret is involved, so only a row is written.
Result<CryptoKey> import_smime_certificate(storage::DbState& db, std::string_view pem_or_base64,
                                           std::optional<std::string> account_id,
                                           const runtime::Clock& clock) {
  const std::string_view trimmed = unicode::trim_whitespace(pem_or_base64);
  std::string bytes(trimmed);
  if (trimmed.find("BEGIN CERTIFICATE") == std::string_view::npos) {
    // Pasted Base64 comes wrapped at 64 or 76 columns, often with CRLF; a .p7c in PEM form
    // ("-----BEGIN PKCS7-----") is its Base64 between the two armor lines.
    std::string_view b64 = trimmed;
    if (const std::size_t begin = b64.find("-----BEGIN PKCS7-----"); begin != std::string_view::npos) {
      // 21 is the length of the BEGIN line just found. When the END line is absent, find gives
      // npos and substr keeps everything that is left.
      b64.remove_prefix(begin + 21);
      b64 = b64.substr(0, b64.find("-----END PKCS7-----"));
    }
    std::string compact;
    for (char c : b64) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
    }
    Result<std::vector<std::uint8_t>> decoded = base64_decode(compact);
    // If decoding fails, `bytes` keeps the trimmed input and the DER branch below reports the
    // error.
    if (decoded.ok()) bytes.assign(decoded->begin(), decoded->end());
  }
  // Drops errors from earlier OpenSSL calls on this thread, so that the message below describes
  // this import.
  ERR_clear_error();
  X509* raw = nullptr;
  std::vector<std::uint8_t> der;
  // Tests the decoded bytes, not the input, because the Base64 may have wrapped a whole PEM text.
  if (unicode::is_valid_utf8(bytes) && bytes.find("BEGIN CERTIFICATE") != std::string::npos) {
    const std::string_view pem = unicode::trim_whitespace(bytes);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Reads the first certificate only; others that follow in the same text are ignored.
    raw = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!raw) return Error::message("PEM-Zertifikat ungültig: " + openssl_error_text(), ErrorKind::kMalformed);
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    raw = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
    if (!raw) {
      // The text is fetched before the second attempt, which puts its own errors in the queue and
      // clears it. The user thus reads why the plain certificate did not parse.
      std::string detail = openssl_error_text();
      raw = certificate_of_certs_only(bytes);
      if (!raw) return Error::message("DER-Zertifikat ungültig: " + detail, ErrorKind::kMalformed);
    }
  }
  // Takes over the raw pointer, so the early returns below free the certificate.
  std::unique_ptr<X509, void (*)(X509*)> cert(raw, X509_free);
  std::optional<std::vector<std::uint8_t>> encoded = certificate_der(cert.get());
  if (!encoded) return Error::message("DER-Encoding fehlgeschlagen: " + openssl_error_text());
  CV_ASSIGN_OR_RETURN(CertificateKeyFields fields, certificate_to_crypto_key(cert.get(), *encoded));
  CryptoKey k;
  k.id = new_uuid_v4();
  k.account_id = std::move(account_id);
  k.protocol = kSmime;
  // A bare certificate brings no private key, so it is stored as another person's key and never as
  // the default.
  k.is_own = false;
  k.email = fields.email;
  k.display_name = fields.display_name;
  k.fingerprint = fields.fingerprint;
  k.issuer = fields.issuer;
  k.not_after_utc = fields.not_after_utc;
  k.is_default = false;
  k.public_material = fields.public_material;
  k.created_at_utc = now_text(clock);
  CV_RETURN_IF_ERROR(save_crypto_key(db, k));
  clear_crypto_key_caches();
  return k;
}

Result<CryptoKey> import_smime_p12_base64(storage::DbState& db, storage::CredentialVault& vault,
                                          std::string_view p12_base64, const SecretString& passphrase,
                                          std::optional<std::string> account_id,
                                          const runtime::Clock& clock) {
  Result<std::vector<std::uint8_t>> decoded = base64_decode(unicode::trim_whitespace(p12_base64));
  if (!decoded.ok()) {
    return Error::localized("Ungültige Base64-Daten für PKCS#12 (.p12/.pfx).",
                            "Invalid Base64 data for PKCS#12 (.p12/.pfx).", ErrorKind::kMalformed);
  }
  // The file contains a private key, so the decoded buffer is moved into SecretBytes rather than
  // copied.
  SecretBytes file(std::move(*decoded));
  // The limit applies to the decoded file, not to the Base64 text, which is about a third longer.
  if (file.size() > kMaxPkcs12Bytes) return too_large_error();
  // Passing false for from_compose skips the check for an existing own key.
  return store_p12(db, vault, file.view(), passphrase, std::move(account_id), false, clock);
}

Result<std::optional<CryptoKey>> pick_and_import_smime_p12(runtime::DesktopServices& desktop,
                                                           storage::DbState& db,
                                                           storage::CredentialVault& vault, bool german,
                                                           const SecretString& passphrase,
                                                           std::optional<std::string> account_id,
                                                           bool from_compose,
                                                           const runtime::Clock& clock) {
  runtime::DialogRequest request;
  request.kind = runtime::DialogKind::kOpen;
  request.title = german ? "S/MIME PKCS#12 Zertifikat (.p12 / .pfx) wählen"
                         : "Select S/MIME PKCS#12 Certificate (.p12 / .pfx)";
  request.filters.push_back({german ? "PKCS#12 Zertifikat" : "PKCS#12 Certificate", {"p12", "pfx"}});
  runtime::DialogAnswer answer = desktop.ask_dialog(request);
  // A cancelled dialog is no error: the result is ok and holds no key, which callers must tell
  // apart from a failure.
  if (!answer) return std::optional<CryptoKey>();
  const Error invalid = Error::localized("Ausgewählte Datei ist ungültig.", "Selected file is invalid.",
                                         ErrorKind::kMalformed);
  // Exactly one non-empty path is accepted; an empty list or several files count as invalid.
  if (answer->size() != 1 || answer->front().empty()) return invalid;
  const std::filesystem::path path(answer->front());
  // A relative path would depend on the process's working directory.
  if (!path.is_absolute()) return invalid;
  platform::FileSystem& fs = platform::real_file_system();
  // Asking for the size first keeps an oversized file from being loaded into memory.
  CV_ASSIGN_OR_RETURN(std::uint64_t size, fs.file_size(path));
  if (size > kMaxPkcs12Bytes) return too_large_error();
  CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> read, fs.read_file(path));
  SecretBytes file(std::move(read));
  // The file may have grown since its size was read.
  if (file.size() > kMaxPkcs12Bytes) return too_large_error();
  CV_ASSIGN_OR_RETURN(CryptoKey key, store_p12(db, vault, file.view(), passphrase, std::move(account_id),
                                               from_compose, clock));
  return std::optional<CryptoKey>(std::move(key));
}

}  // namespace corvane::crypto
