#include "mail/crypto_analysis.h"

#include "core/ascii.h"
#include "core/unicode.h"
#include "crypto/mime_entity.h"
#include "crypto/openpgp_incoming.h"
#include "crypto/smime_incoming.h"
#include "mail/address_list.h"

namespace corvane::mail {
namespace {

constexpr const char* kPgpStructure =
    "Ungültige PGP/MIME-Struktur (EFAIL-Schutz: exakt 2 MIME-Teile erforderlich).";
constexpr const char* kPgpPart = "OpenPGP-Nachrichtenteil ist fehlerhaft formatiert.";

bool contains(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// The one address of the only From field, lower-cased; nothing for none or several.
std::optional<std::string> sender_address(std::string_view header) {
  const std::vector<std::string> from = crypto::find_header_values(header, "from");
  if (from.size() != 1) return std::nullopt;
  const std::vector<Mailbox> boxes = all_mailboxes(parse_address_list(from.front()));
  if (boxes.size() != 1) return std::nullopt;
  std::string address = ascii::lower(unicode::trim_whitespace(boxes.front().address));
  if (!contains(address, "@")) return std::nullopt;
  return address;
}

bool is_armored_message(std::string_view text) {
  return text.size() >= 27 && text.starts_with("-----BEGIN PGP MESSAGE-----") &&
         text.ends_with("-----END PGP MESSAGE-----");
}

bool is_cleartext_signed(std::string_view text) {
  return text.size() >= 34 && text.starts_with("-----BEGIN PGP SIGNED MESSAGE-----") &&
         text.ends_with("-----END PGP SIGNATURE-----");
}

// True when the text starts with a header block (up to its first blank line) that holds a
// Content-Type field.
bool has_content_type_header(std::string_view text) {
  const crypto::MimeEntityParts parts = crypto::split_mime_entity(text);
  if (parts.header.empty()) return false;
  // Every line of a header block is a field or a continuation.
  std::string_view rest = parts.header;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    const std::size_t colon = line.find(':');
    if (!continuation && (colon == std::string_view::npos || colon == 0 ||
                          line.substr(0, colon).find(' ') != std::string_view::npos)) {
      return false;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return crypto::content_type_of(parts.header).has_value();
}

// Which reading the top-level Content-Type (lower-cased, empty without one) calls for.
enum class Protection { kNone, kPgpEncrypted, kPgpSigned, kSmimeEnveloped, kSmimeSigned, kInlineText };

Protection protection_of(std::string_view ct) {
  if (ct.starts_with("multipart/encrypted") && contains(ct, "application/pgp-encrypted")) {
    return Protection::kPgpEncrypted;
  }
  if (ct.starts_with("multipart/signed") && contains(ct, "application/pgp-signature")) {
    return Protection::kPgpSigned;
  }
  if (ct.starts_with("application/pkcs7-mime") || ct.starts_with("application/x-pkcs7-mime")) {
    return Protection::kSmimeEnveloped;
  }
  if (ct.starts_with("multipart/signed") && (contains(ct, "application/pkcs7-signature") ||
                                             contains(ct, "application/x-pkcs7-signature"))) {
    return Protection::kSmimeSigned;
  }
  if (ct.empty() || ct.starts_with("text/plain")) return Protection::kInlineText;
  return Protection::kNone;
}

// The start shared by an armored message and cleartext-signed text.
constexpr std::string_view kArmorBegin = "-----BEGIN PGP ";

CryptoAnalysis pgp_refusal(const char* detail) {
  CryptoAnalysis a;
  a.info.protocol = "openpgp";
  a.info.signature_status = "invalid";
  a.info.encrypted = true;
  a.info.detail = detail;
  return a;
}

}  // namespace

bool may_be_protected(std::string_view raw) {
  const crypto::MimeEntityParts top = crypto::split_mime_entity(raw);
  const std::string ct = ascii::lower(crypto::content_type_of(top.header).value_or(""));
  switch (protection_of(ct)) {
    case Protection::kNone:
      return false;
    case Protection::kInlineText:
      // Armored or cleartext-signed text starts with this line once the body is trimmed;
      // making the body valid UTF-8 changes no ASCII byte, so the raw body holds it too.
      return top.body.find(kArmorBegin) != std::string_view::npos;
    default:
      return true;
  }
}

std::optional<CryptoAnalysis> analyze_message_crypto(std::string_view raw, storage::DbState& db,
                                                     storage::CredentialVault& vault,
                                                     const runtime::Clock& clock) {
  if (!may_be_protected(raw)) return std::nullopt;
  return analyze_message_crypto_unscreened(raw, db, vault, clock);
}

std::optional<CryptoAnalysis> analyze_message_crypto_unscreened(std::string_view raw,
                                                                storage::DbState& db,
                                                                storage::CredentialVault& vault,
                                                                const runtime::Clock& clock) {
  const crypto::MimeEntityParts top = crypto::split_mime_entity(raw);
  const std::optional<std::string> content_type = crypto::content_type_of(top.header);
  const std::string ct = ascii::lower(content_type.value_or(""));
  const Protection protection = protection_of(ct);
  if (protection == Protection::kNone) return std::nullopt;
  const std::optional<std::string> sender = sender_address(top.header);

  switch (protection) {
    case Protection::kPgpEncrypted: {
      std::optional<crypto::TwoParts> parts = crypto::split_two_part_multipart(raw);
      if (!parts) return pgp_refusal(kPgpStructure);
      const std::string text(unicode::trim_whitespace(
          unicode::to_valid_utf8(crypto::split_mime_entity(parts->part2).body)));
      if (!is_armored_message(text)) return pgp_refusal(kPgpPart);
      return crypto::decrypt_openpgp_message(text, sender, db, vault, clock);
    }
    case Protection::kPgpSigned:
      return crypto::verify_pgp_mime_signed(raw, sender, db, clock);
    case Protection::kSmimeEnveloped:
      return crypto::open_smime_pkcs7_mime(raw, sender, db, vault, 0, clock);
    case Protection::kSmimeSigned:
      return crypto::verify_smime_multipart_signed(raw, sender, db, clock);
    case Protection::kInlineText:
    case Protection::kNone:
      break;
  }
  // The body is taken as it stands: a transfer encoding is not undone.
  const std::string text(unicode::trim_whitespace(unicode::to_valid_utf8(top.body)));
  if (is_armored_message(text)) {
    CryptoAnalysis a = crypto::decrypt_openpgp_message(text, sender, db, vault, clock);
    if (a.inner_mime && !has_content_type_header(*a.inner_mime)) {
      // Plain text read as a message would lose a first line such as "Betreff: x" to
      // the header block; only text that starts with a real MIME header stays as it is.
      a.inner_mime = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + *a.inner_mime;
    }
    return a;
  }
  if (is_cleartext_signed(text)) return crypto::verify_inline_cleartext(text, sender, db, clock);
  return std::nullopt;
}

}  // namespace corvane::mail
