// Reading one X.509 certificate into the fields the key store keeps for an S/MIME key:
// fingerprint (SHA-256 of the DER), display name, addresses, issuer text, expiry and the
// certificate as one PEM block. Pure and thread-safe; texts are German only.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::crypto {

struct CertificateKeyFields {
  std::string display_name;  // first usable subject commonName, else the subject's RFC 4514 string
  std::string email;         // the first of `addresses`, or ""
  std::vector<std::string> addresses;  // subjectAltName rfc822Names, else subject emailAddress
  std::string issuer;        // issuer commonName, else organizationName, else its RFC 4514 string
  std::string fingerprint;   // 64 upper-case hex digits
  std::string public_material;  // "-----BEGIN CERTIFICATE-----" block, LF line ends
  std::optional<std::string> not_after_utc;  // "YYYY-MM-DDTHH:MM:SS+00:00"
};

// `der` is the certificate's DER encoding (the bytes it was read from, or its
// re-encoding). Fails only with "PEM-Export fehlgeschlagen: {}".
[[nodiscard]] Result<CertificateKeyFields> certificate_to_crypto_key(X509* cert,
                                                                   std::span<const std::uint8_t> der);

// The values of every attribute of `name` whose type is `oid` (dotted form), in encoded
// order: BMPStrings read as UTF-16BE, other strings taken when valid UTF-8; trimmed; blank
// values skipped.
std::vector<std::string> name_attribute_values(const X509_NAME* name, const char* oid);

// The name as an RFC 4514 string (last RDN first).
std::string rfc4514_name(const X509_NAME* name);

// The DER of a certificate; nothing when it cannot be encoded.
std::optional<std::vector<std::uint8_t>> certificate_der(X509* cert);

}  // namespace corvane::crypto
