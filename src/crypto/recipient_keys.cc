/*
 * Decides whether a stored OpenPGP key or S/MIME certificate can encrypt right now, and turns the
 * reason against it into a code or a German or English text. Choosing a key runs the check over
 * the rows found for an address and stops at the first row without a problem. A protocol other
 * than OpenPGP is handled as S/MIME throughout.
 */
#include "crypto/recipient_keys.h"

#include <openssl/x509.h>

#include <cstdint>
#include <ctime>
#include <memory>

#include "crypto/key_caches.h"
#include "crypto/openpgp_keys.h"

namespace corvane::crypto {

std::string key_problem_code(KeyProblem problem) {
  switch (problem) {
    case KeyProblem::kRevoked: return "revoked";
    case KeyProblem::kExpired: return "expired";
    case KeyProblem::kNotYetValid: return "notYetValid";
    case KeyProblem::kNoEncryptionKey: return "noEncryptionKey";
    // Leaves the switch so that a value outside the enum also ends as "unreadable".
    case KeyProblem::kUnreadable: break;
  }
  return "unreadable";
}

std::string key_problem_text(KeyProblem problem, bool german) {
  switch (problem) {
    case KeyProblem::kRevoked: return german ? "widerrufen" : "revoked";
    case KeyProblem::kExpired: return german ? "abgelaufen" : "expired";
    case KeyProblem::kNotYetValid: return german ? "noch nicht gültig" : "not yet valid";
    case KeyProblem::kNoEncryptionKey:
      return german ? "kein Schlüssel zum Verschlüsseln" : "no key for encryption";
    case KeyProblem::kUnreadable: break;
  }
  return german ? "nicht lesbar" : "unreadable";
}

std::optional<KeyProblem> recipient_key_problem(const CryptoKey& row, const runtime::Clock& clock) {
  const auto now = static_cast<std::int64_t>(runtime::wall_seconds(clock));
  if (row.protocol == kOpenPgp) {
    std::shared_ptr<const OpenPgpKey> key = cached_openpgp_key(row);
    if (!key) return KeyProblem::kUnreadable;
    // Order decides the reported reason: a key both revoked and expired counts as revoked.
    if (key_is_revoked(*key)) return KeyProblem::kRevoked;
    if (key_is_expired(*key, now)) return KeyProblem::kExpired;
    // Signing-only keys, and keys whose every encryption subkey is revoked or expired.
    if (!key_can_encrypt(*key)) return KeyProblem::kNoEncryptionKey;
    return std::nullopt;
  }
  std::shared_ptr<X509> cert = cached_smime_certificate(row);
  if (!cert) return KeyProblem::kUnreadable;
  std::time_t at = static_cast<std::time_t>(now);
  // X509_cmp_time returns -1 for an equal time too, so a certificate is already expired in the
  // second of its notAfter, yet valid in that of its notBefore.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &at) < 0) return KeyProblem::kExpired;
  if (X509_cmp_time(X509_get0_notBefore(cert.get()), &at) > 0) return KeyProblem::kNotYetValid;
  return std::nullopt;
}

Result<RecipientKey> choose_recipient_key(storage::DbState& db, std::string_view address,
                                          std::string_view protocol, const runtime::Clock& clock) {
  // A failed lookup is returned as an error; finding no rows is a success with both fields empty.
  CV_ASSIGN_OR_RETURN(std::vector<CryptoKey> rows, find_crypto_keys(db, address, protocol));
  RecipientKey out;
  for (CryptoKey& row : rows) {
    std::optional<KeyProblem> problem = recipient_key_problem(row, clock);
    if (!problem) {
      out.key = std::move(row);
      // An earlier unusable row may have left its reason here.
      out.problem.reset();
      return out;
    }
    // Keeps the first reason: expired then revoked reports expired.
    if (!out.problem) out.problem = problem;
  }
  return out;
}

Error unusable_recipient_key_error(std::string_view protocol, std::string_view address, KeyProblem problem) {
  const bool pgp = protocol == kOpenPgp;
  const std::string a(address);
  return Error::localized(
      std::string(pgp ? "Der OpenPGP-Schlüssel von " : "Das S/MIME-Zertifikat von ") + a +
          " ist nicht verwendbar: " + key_problem_text(problem, true) + ".",
      std::string(pgp ? "The OpenPGP key of " : "The S/MIME certificate of ") + a + " cannot be used: " +
          key_problem_text(problem, false) + ".",
      ErrorKind::kRefused);
}

}  // namespace corvane::crypto
