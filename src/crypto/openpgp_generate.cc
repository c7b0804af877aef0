/*
 * Builds a primary key and its encryption subkey inside a temporary RNP session, then exports both
 * as armored text into a key row and a separate secret. The order is fixed: the primary must exist
 * before the subkey can be attached to it, and the exports run once both are complete. An error at
 * any step returns before the result is assembled, so a half-made key pair vanishes with the
 * session.
 */
#include "crypto/openpgp_generate.h"

#include <chrono>

#include "core/random.h"
#include "core/time.h"
#include "core/unicode.h"
#include "crypto/rnp_session.h"

namespace corvane::crypto {
namespace {

// Frees a generate operation on every return path, including the early error returns.
struct GenerateFree {
  void operator()(rnp_op_generate_st* op) const { rnp_op_generate_destroy(op); }
};
using GenerateOp = std::unique_ptr<rnp_op_generate_st, GenerateFree>;

Error parameter_error(rnp_result_t rc) {
  return Error::message("OpenPGP Key-Parameter fehlerhaft: " + rnp::error_text(rc));
}

// The settings both keys share: no expiry (RNP's default would be two years).
Status describe_common(rnp_op_generate_t op) {
  rnp_result_t rc = rnp_op_generate_set_expiration(op, 0);
  if (rc != RNP_SUCCESS) return parameter_error(rc);
  return Status();
}

// The add order of ciphers and hashes is their order of preference, and each clear comes before
// its adds so that just the listed entries remain.
Status describe_primary(rnp_op_generate_t op, const std::string& user_id) {
  CV_RETURN_IF_ERROR(describe_common(op));
  // The braced list is evaluated completely, left to right, before the loop body starts. A failed
  // setter therefore does not stop the later ones; the loop then reports the first failure in list
  // order.
  for (rnp_result_t rc : {rnp_op_generate_set_userid(op, user_id.c_str()),
                          rnp_op_generate_clear_usage(op), rnp_op_generate_add_usage(op, "certify"),
                          rnp_op_generate_add_usage(op, "sign"),
                          rnp_op_generate_clear_pref_ciphers(op),
                          rnp_op_generate_add_pref_cipher(op, "AES256"),
                          rnp_op_generate_add_pref_cipher(op, "AES128"),
                          rnp_op_generate_clear_pref_hashes(op),
                          rnp_op_generate_add_pref_hash(op, "SHA256"),
                          rnp_op_generate_add_pref_hash(op, "SHA512"),
                          rnp_op_generate_clear_pref_compression(op)}) {
    if (rc != RNP_SUCCESS) return parameter_error(rc);
  }
  return Status();
}

Status describe_subkey(rnp_op_generate_t op) {
  CV_RETURN_IF_ERROR(describe_common(op));
  // ECDH works over several curves, so it has to be named here, while the EDDSA primary needs
  // none.
  for (rnp_result_t rc : {rnp_op_generate_set_curve(op, "Curve25519"),
                          rnp_op_generate_clear_usage(op), rnp_op_generate_add_usage(op, "encrypt")}) {
    if (rc != RNP_SUCCESS) return parameter_error(rc);
  }
  return Status();
}

}  // namespace

Result<GeneratedPgpKey> generate_openpgp_key(std::string_view display_name, std::string_view email,
                                             std::optional<std::string> account_id,
                                             const runtime::Clock& clock) {
  // Trimming comes first, so an address of blanks counts as empty below.
  const std::string address = unicode::to_lower(unicode::trim_whitespace(email));
  if (address.empty() || address.find('@') == std::string::npos) {
    return Error::message("Bitte eine gültige E-Mail-Adresse für den OpenPGP-Schlüssel angeben.",
                          ErrorKind::kMalformed);
  }
  std::string name(unicode::trim_whitespace(display_name));
  if (name.empty()) name = address;
  const std::string user_id = name + " <" + address + ">";

  // Declared before the operations, key handle and outputs, so it is destroyed after them.
  Result<rnp::Session> session = rnp::Session::create();
  if (!session.ok()) {
    return Error::message("OpenPGP-Schlüsselerzeugung fehlgeschlagen: " + session.error().text());
  }
  rnp_op_generate_t raw_primary = nullptr;
  rnp_result_t rc = rnp_op_generate_create(&raw_primary, session->ffi(), "EDDSA");
  if (rc != RNP_SUCCESS) return parameter_error(rc);
  GenerateOp primary(raw_primary);
  CV_RETURN_IF_ERROR(describe_primary(primary.get(), user_id));
  // Generating the primary key also makes the user id's self-certification.
  rc = rnp_op_generate_execute(primary.get());
  if (rc != RNP_SUCCESS) {
    return Error::message("OpenPGP-Schlüsselerzeugung fehlgeschlagen: " + rnp::error_text(rc));
  }
  rnp_key_handle_t raw_key = nullptr;
  rc = rnp_op_generate_get_key(primary.get(), &raw_key);
  // A success code without a handle is also treated as failure, since the subkey step and both
  // exports depend on this key.
  if (rc != RNP_SUCCESS || !raw_key) {
    return Error::message("OpenPGP-Selbstsignatur fehlgeschlagen: " + rnp::error_text(rc));
  }
  rnp::Key key(raw_key);

  rnp_op_generate_t raw_sub = nullptr;
  rc = rnp_op_generate_subkey_create(&raw_sub, session->ffi(), key.get(), "ECDH");
  if (rc != RNP_SUCCESS) return parameter_error(rc);
  GenerateOp sub(raw_sub);
  CV_RETURN_IF_ERROR(describe_subkey(sub.get()));
  // The subkey's binding signature is made by the primary key as part of this step.
  rc = rnp_op_generate_execute(sub.get());
  if (rc != RNP_SUCCESS) {
    return Error::message("OpenPGP-Selbstsignatur fehlgeschlagen: " + rnp::error_text(rc));
  }

  // Taken from the primary key, which identifies the pair in the stored row; the subkey's own
  // fingerprint is not recorded.
  Result<std::string> fingerprint = rnp::fingerprint(key.get());
  if (!fingerprint.ok()) {
    return Error::message("OpenPGP-Schlüsselerzeugung fehlgeschlagen: " + fingerprint.error().text());
  }
  Result<rnp::MemoryOutput> pub = rnp::MemoryOutput::create();
  if (!pub.ok()) return Error::message("OpenPGP Public-Key Export fehlgeschlagen: " + pub.error().text());
  // Without the subkeys flag the export would lack the encryption key, and senders could only
  // verify signatures with it.
  rc = rnp_key_export(key.get(), pub->get(),
                      RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS);
  if (rc != RNP_SUCCESS) {
    return Error::message("OpenPGP Public-Key Export fehlgeschlagen: " + rnp::error_text(rc));
  }
  Result<rnp::MemoryOutput> sec = rnp::MemoryOutput::create();
  if (!sec.ok()) return Error::message("OpenPGP Secret-Key Export fehlgeschlagen: " + sec.error().text());
  rc = rnp_key_export(key.get(), sec->get(),
                      RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_SECRET | RNP_KEY_EXPORT_SUBKEYS);
  if (rc != RNP_SUCCESS) {
    return Error::message("OpenPGP Secret-Key Export fehlgeschlagen: " + rnp::error_text(rc));
  }

  GeneratedPgpKey out;
  CryptoKey& k = out.key;
  k.id = new_uuid_v4();
  k.account_id = std::move(account_id);
  k.protocol = kOpenPgp;
  k.is_own = true;
  k.email = address;
  k.display_name = name;
  k.fingerprint = std::move(*fingerprint);
  k.issuer = kGeneratedPgpIssuer;
  // Sets the flag on this row alone; other rows of the same account are not touched here.
  k.is_default = true;
  // The row gets public material only; the secret leaves separately in secret_armored.
  k.public_material = pub->text();
  k.created_at_utc = format_rfc3339_utc(runtime::wall_nanos(clock));
  out.secret_armored = sec->secret_text();
  return out;
}

}  // namespace corvane::crypto
