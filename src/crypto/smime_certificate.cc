/*
 * Turns a parsed X.509 certificate into the text fields kept for an S/MIME key.
 * certificate_to_crypto_key drives the work: it hashes the DER it was given, reads subject and
 * issuer through name_attribute_values with rfc4514_name as fallback, gathers mail addresses
 * through add_address, and last re-encodes the certificate for the PEM block. Values and
 * extensions that cannot be decoded are skipped, so a damaged name or address list costs a field
 * and not the whole result. Nothing is kept between calls except OpenSSL's own error queue.
 */
#include "crypto/smime_certificate.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <ctime>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/time.h"
#include "core/unicode.h"

namespace corvane::crypto {
namespace {

// Dotted form is required: name_attribute_values parses these with OBJ_txt2obj's no-name flag set,
// which refuses short and long names.
constexpr const char* kCommonName = "2.5.4.3";
constexpr const char* kOrganization = "2.5.4.10";
constexpr const char* kEmailAddress = "1.2.840.113549.1.9.1";

// ERR_get_error takes the oldest queued error; the rest is then dropped, so a later failure does
// not report leftovers.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// UTF-16 big-endian to UTF-8; nothing for an odd length or unpaired surrogates.
std::optional<std::string> utf16be_to_utf8(const unsigned char* p, std::size_t n) {
  // An even length also guarantees that p[i + 1] below stays inside the buffer.
  if (n % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < n; i += 2) {
    char32_t u = (static_cast<char32_t>(p[i]) << 8) | p[i + 1];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate in the last unit has no partner to read.
      if (i + 3 >= n) return std::nullopt;
      char32_t lo = (static_cast<char32_t>(p[i + 2]) << 8) | p[i + 3];
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      // Skips the low half; the loop's own step then moves past the high one.
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    ascii::append_utf8(out, u);
  }
  return out;
}

// Trimming and lowering come before the comparison, so spellings that differ only in case or outer
// blanks count as one address. The first occurrence keeps its place, which matters because the
// front entry becomes the key's main address.
void add_address(std::vector<std::string>& list, std::string_view raw) {
  std::string a = ascii::lower(unicode::trim_whitespace(raw));
  if (a.empty()) return;
  for (const std::string& have : list) {
    if (have == a) return;
  }
  list.push_back(std::move(a));
}

std::string escape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    const bool first = i == 0;
    const bool last = i + 1 == v.size();
    if ((c == '#' && first) || (c == ' ' && (first || last)) || c == '+' || c == ',' ||
        c == ';' || c == '<' || c == '>' || c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 32 || c == 127) {
      out += fmt::format("\\{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string oid_text(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  // OBJ_obj2txt returns the full text length even when it had to cut the text, so the count is
  // capped at the 127 characters that fit before the terminator.
  return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1))
               : std::string();
}

std::string attribute_text(const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  const int nid = OBJ_obj2nid(obj);
  const char* sn = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
  const int type = ASN1_STRING_type(value);
  // BMPString is left out because its bytes are two per character; it takes the hex form below.
  const bool stringy = type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING ||
                       type == V_ASN1_T61STRING || type == V_ASN1_IA5STRING;
  if (sn && stringy) {
    const std::string name = ascii::upper(sn);
    std::string_view v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                       static_cast<std::size_t>(ASN1_STRING_length(value)));
    return name + "=" + escape_value(v);
  }
  // Anything else as the dotted OID and the value's DER in hex.
  std::string out = oid_text(obj) + "=#";
  ASN1_TYPE* any = ASN1_TYPE_new();
  // ASN1_TYPE_set1 copies the value, so freeing `any` leaves the certificate's entry untouched.
  if (any && ASN1_TYPE_set1(any, type, value) == 1) {
    unsigned char* der = nullptr;
    // With a null pointer i2d allocates the buffer itself, which must then go back through
    // OPENSSL_free.
    int len = i2d_ASN1_TYPE(any, &der);
    if (len > 0) {
      out += hex_encode(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
      OPENSSL_free(der);
    }
  }
  ASN1_TYPE_free(any);
  return out;
}

std::string pem_block(std::span<const std::uint8_t> der) {
  const std::string b64 = base64_encode(der);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  // Lines of 64 characters: a text of 136 gives lines of 64, 64 and 8, as append stops at the end
  // of the string.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END CERTIFICATE-----\n";
  return out;
}

std::optional<std::string> not_after_text(const X509* cert) {
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the expiry by the local zone.
  const std::int64_t secs = static_cast<std::int64_t>(timegm(&tm));
  // The formatter covers the years 0000 to 9999.
  if (tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) return std::nullopt;
  return format_rfc3339_utc(secs);
}

}  // namespace

std::vector<std::string> name_attribute_values(const X509_NAME* name, const char* oid) {
  std::vector<std::string> out;
  ASN1_OBJECT* want = OBJ_txt2obj(oid, 1);
  // Both cases end in an empty list, and ASN1_OBJECT_free accepts a null pointer.
  if (!want || !name) {
    ASN1_OBJECT_free(want);
    return out;
  }
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (OBJ_cmp(X509_NAME_ENTRY_get_object(entry), want) != 0) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    const unsigned char* p = ASN1_STRING_get0_data(value);
    const auto n = static_cast<std::size_t>(ASN1_STRING_length(value));
    std::optional<std::string> text;
    if (ASN1_STRING_type(value) == V_ASN1_BMPSTRING) {
      text = utf16be_to_utf8(p, n);
    } else {
      std::string raw(reinterpret_cast<const char*>(p), n);
      // A lone byte E9, as in Latin-1 text, is no valid UTF-8, so such a value is dropped and not
      // guessed at.
      if (unicode::is_valid_utf8(raw)) text = std::move(raw);
    }
    if (!text) continue;
    // The view points into `text`, so emplace_back has to copy it before the next round.
    std::string_view trimmed = unicode::trim_whitespace(*text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  ASN1_OBJECT_free(want);
  return out;
}

// An encoded C=DE followed by one RDN holding O=X and CN=Y gives O=X+CN=Y,C=DE: RDNs are reversed,
// while the attributes inside one keep their order. A name without entries gives an empty string.
std::string rfc4514_name(const X509_NAME* name) {
  // Entries grouped by their RDN, in encoded order.
  std::vector<std::vector<std::string>> rdns;
  int current = -1;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    // Entries of one RDN share a set number and stand next to each other, so a change of number
    // starts a new group.
    if (rdns.empty() || set != current) {
      rdns.emplace_back();
      current = set;
    }
    rdns.back().push_back(attribute_text(entry));
  }
  std::string out;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out.push_back(',');
    for (std::size_t j = 0; j < it->size(); ++j) {
      if (j > 0) out.push_back('+');
      out += (*it)[j];
    }
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> certificate_der(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0 || !der) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The fingerprint comes from the caller's `der` but the PEM block from a fresh encoding of `cert`,
// so both describe one certificate only if the caller passes a matching pair.
Result<CertificateKeyFields> certificate_to_crypto_key(X509* cert, std::span<const std::uint8_t> der) {
  CertificateKeyFields f;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  // A failed digest leaves the fingerprint empty and does not end the call.
  if (EVP_Digest(der.data(), der.size(), digest, &digest_len, EVP_sha256(), nullptr) == 1) {
    f.fingerprint = hex_encode(std::span<const std::uint8_t>(digest, digest_len));
    for (char& c : f.fingerprint) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
  }

  const X509_NAME* subject = X509_get_subject_name(cert);
  const X509_NAME* issuer = X509_get_issuer_name(cert);
  std::vector<std::string> cn = name_attribute_values(subject, kCommonName);
  f.display_name = cn.empty() ? rfc4514_name(subject) : cn.front();
  std::vector<std::string> issuer_cn = name_attribute_values(issuer, kCommonName);
  if (!issuer_cn.empty()) {
    f.issuer = issuer_cn.front();
  } else {
    // The organisation is looked up only when the issuer has no usable commonName.
    std::vector<std::string> org = name_attribute_values(issuer, kOrganization);
    f.issuer = org.empty() ? rfc4514_name(issuer) : org.front();
  }

  const int ext_count = X509_get_ext_count(cert);
  for (int i = 0; i < ext_count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) != NID_subject_alt_name) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const unsigned char* p = ASN1_STRING_get0_data(data);
    const long len = ASN1_STRING_length(data);
    // d2i moves `p` past what it consumed; the kept start shows afterwards whether the whole value
    // was used.
    const unsigned char* start = p;
    GENERAL_NAMES* names = d2i_GENERAL_NAMES(nullptr, &p, len);
    if (!names) {
      ERR_clear_error();
      continue;
    }
    // A value with bytes left over counts as undecodable too.
    if (p - start == len) {
      for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
        // The union member rfc822Name is valid for this type alone.
        if (gn->type != GEN_EMAIL) continue;
        const ASN1_IA5STRING* s = gn->d.rfc822Name;
        add_address(f.addresses,
                    std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                     static_cast<std::size_t>(ASN1_STRING_length(s))));
      }
    }
    GENERAL_NAMES_free(names);
  }
  // Subject addresses count only when the alternative names gave none; the two sources are never
  // mixed.
  if (f.addresses.empty()) {
    for (const std::string& a : name_attribute_values(subject, kEmailAddress)) add_address(f.addresses, a);
  }
  f.email = f.addresses.empty() ? std::string() : f.addresses.front();
  f.not_after_utc = not_after_text(cert);

  std::optional<std::vector<std::uint8_t>> encoded = certificate_der(cert);
  if (!encoded) return Error::message("PEM-Export fehlgeschlagen: " + openssl_error_text());
  f.public_material = pem_block(*encoded);
  return f;
}

}  // namespace corvane::crypto
