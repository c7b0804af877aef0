// CMS SignedData of incoming S/MIME mail: decoding the structure (BER or DER) and judging
// its first signature. There is no chain building and no revocation check: a certificate
// is trusted when the very same certificate is stored in the key store.
//
// Verdicts ("protocol" "smime", signed): "invalid" for a failed or unverifiable signature
// and for a certificate without e-mail protection, "untrusted" for a valid signature whose
// certificate is out of date, does not name the sender or is not stored, "valid" otherwise,
// "unknown_key" when no certificate is found. A signature made with a digest or key type
// that is not checked here (SHA-1, ECDSA, ...) is "invalid" with a text that says so
// rather than one that suggests forgery.
//
// Thread-safe; reads the key list once per call. Texts are German only.
#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "crypto/der_reader.h"
#include "crypto/message_crypto.h"
#include "runtime/clock.h"
#include "storage/db_state.h"

namespace corvane::crypto {

inline constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
inline constexpr const char* kOidEnvelopedData = "1.2.840.113549.1.7.3";
inline constexpr const char* kOidData = "1.2.840.113549.1.7.1";

// Issuer and serial number, or a subject key identifier (of a signer or a recipient).
struct CmsIdentifier {
  std::optional<der::Element> issuer;  // the issuer Name element
  std::optional<der::Element> serial;  // the INTEGER element
  std::optional<std::vector<std::uint8_t>> subject_key_id;
};

// True when the identifier names the certificate.
bool identifier_names_certificate(const CmsIdentifier& id, X509* cert);

// Reads a SignerIdentifier / RecipientIdentifier element.
[[nodiscard]] Result<CmsIdentifier> read_cms_identifier(const der::Element& e);

struct CmsSignerInfo {
  CmsIdentifier sid;
  std::string digest_oid;
  std::optional<der::Element> signed_attrs;  // the [0] element, as received
  std::vector<std::uint8_t> signature;
};

// Views point into the bytes it was decoded from.
struct CmsSignedData {
  std::string econtent_type;
  std::optional<der::Element> econtent;  // the [0] EXPLICIT element, when present
  std::vector<der::Element> certificates;  // every entry of the certificate set
  std::vector<CmsSignerInfo> signer_infos;
};

// The ContentInfo's type and the element inside its [0]; the input must be exactly one
// ContentInfo.
struct CmsContentInfo {
  std::string content_type;
  der::Element content;
};
[[nodiscard]] Result<CmsContentInfo> parse_cms_content_info(der::Bytes input);

// The SignedData in a ContentInfo's content element.
[[nodiscard]] Result<CmsSignedData> decode_signed_data(const der::Element& content);

// The first signature over `content` (absent: the signature fails), judged as above with
// the stored certificates and the message's From address; the certificate's validity at
// `clock`'s wall time.
CryptoMessageInfo verify_cms_signed_data(const CmsSignedData& signed_data,
                                               std::optional<der::Bytes> content,
                                               const std::optional<std::string>& sender,
                                               storage::DbState& db, const runtime::Clock& clock);

}  // namespace corvane::crypto
