/*
 * Turns a finished MIME entity into a signed or an encrypted PGP/MIME entity with RNP. Both public
 * functions follow the same path: open a session, load the key text through import_key, run one
 * RNP operation into memory, armor the resulting packets with enarmor, then put the MIME parts
 * together as text. The operations write binary packets because signing still has to read the
 * digest id out of the signature before it is armored. Session, keys, streams and operation are
 * locals declared in order of dependency, so each early return releases the operation first and
 * the session last.
 */
#include "crypto/openpgp_outgoing.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/random.h"
#include "core/unicode.h"
#include "crypto/mime_entity.h"
#include "crypto/rnp_session.h"
#include "runtime/clock.h"

namespace corvane::crypto {
namespace {

constexpr const char* kCrlf = "\r\n";

// Ties the operation to a unique_ptr, so that the failure returns between creating and executing
// it need no cleanup of their own.
struct SignOpFree {
  void operator()(rnp_op_sign_st* op) const { rnp_op_sign_destroy(op); }
};
struct EncryptOpFree {
  void operator()(rnp_op_encrypt_st* op) const { rnp_op_encrypt_destroy(op); }
};

// Stored key material is either unprotected or protected by the empty passphrase; the
// user is never asked here.
bool empty_passphrase(rnp_ffi_t, void*, rnp_key_handle_t, const char*, char buf[], std::size_t len) {
  // Even an empty passphrase needs one byte for its terminator, so a buffer of length zero is
  // refused instead of written to.
  if (len == 0) return false;
  buf[0] = '\0';
  return true;
}

std::uint32_t now_seconds(const runtime::Clock& clock) {
  // OpenPGP timestamps are unsigned 32-bit seconds, so the cast holds for dates from 1970 until
  // early 2106 and wraps outside that range.
  return static_cast<std::uint32_t>(runtime::wall_seconds(clock));
}

std::string_view trim(std::string_view s) { return unicode::trim_whitespace(s); }

// Imports one key (public, or public and secret) into a session that may hold others
// already, and returns its primary key: the first primary key the import reports.
Result<rnp::Key> import_key(rnp::Session& session, std::string_view text, bool secret) {
  CV_ASSIGN_OR_RETURN(rnp::Input in, rnp::input_over(text));
  // SINGLE stops after the first key and its subkeys, so a text that holds several keys
  // contributes only its first.
  std::uint32_t flags = RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SINGLE;
  if (secret) flags |= RNP_LOAD_SAVE_SECRET_KEYS;
  char* results = nullptr;
  rnp_result_t rc = rnp_import_keys(session.ffi(), in.get(), flags, &results);
  // Runs before the status is tested, so that the error return below cannot skip it.
  std::optional<std::string> report = rnp::take(results);
  if (rc != RNP_SUCCESS) return Error::message(rnp::error_text(rc), ErrorKind::kMalformed);
  // Parsing runs without exceptions: bad JSON gives a discarded value that is no object, and the
  // function ends at "no primary key found".
  nlohmann::json parsed = nlohmann::json::parse(report.value_or("{}"), nullptr, false);
  if (parsed.is_object() && parsed.contains("keys") && parsed["keys"].is_array()) {
    for (const nlohmann::json& entry : parsed["keys"]) {
      if (!entry.is_object() || !entry.contains("fingerprint") || !entry["fingerprint"].is_string()) continue;
      const std::string fpr = entry["fingerprint"].get<std::string>();
      rnp_key_handle_t raw = nullptr;
      if (rnp_locate_key(session.ffi(), "fingerprint", fpr.c_str(), &raw) != RNP_SUCCESS || !raw) continue;
      rnp::Key key(raw);
      bool primary = false;
      // The report lists subkeys beside their primary key, so each located entry is asked which of
      // the two it is. Entries that lack a fingerprint or cannot be located were passed over
      // above.
      if (rnp_key_is_primary(raw, &primary) == RNP_SUCCESS && primary) return key;
    }
  }
  return Error::message("no primary key found", ErrorKind::kMalformed);
}

// The hash algorithm id of a binary signature packet (old or new packet format, signature
// version 3 or 4); nothing when the bytes are not one.
std::optional<int> signature_hash_algorithm(const std::vector<std::uint8_t>& packet) {
  // Each OpenPGP packet header has its top bit set; armored text, being ASCII, fails here.
  if (packet.empty() || !(packet[0] & 0x80)) return std::nullopt;
  std::size_t pos = 1;
  int tag = 0;
  if (packet[0] & 0x40) {
    tag = packet[0] & 0x3F;
    if (pos >= packet.size()) return std::nullopt;
    const std::uint8_t first = packet[pos];
    // Only the width of the length field matters here, as the body starts right after it; the
    // length value itself is not read.
    if (first < 192) pos += 1;
    else if (first < 224) pos += 2;
    else if (first == 255) pos += 5;
    else return std::nullopt;  // partial lengths never occur in a signature packet
  } else {
    // Example: 89 01 33 04 00 01 08 is an old-format header. (0x89 >> 2) & 0x0F gives tag 2 and
    // the low bits 01 mean two length bytes, so pos becomes 3. Version 4 stands there, and the
    // byte at 3 + 3 = 6 is 08, which micalg_name turns into "pgp-sha256".
    tag = (packet[0] >> 2) & 0x0F;
    // Indexed by the header's low two bits; the last entry is the indeterminate length, which has
    // no length bytes.
    static constexpr std::size_t kLengthBytes[] = {1, 2, 4, 0};
    pos += kLengthBytes[packet[0] & 0x03];
  }
  if (tag != 2 || pos >= packet.size()) return std::nullopt;
  const std::uint8_t version = packet[pos];
  std::size_t at = 0;
  if (version == 4 || version == 5) at = pos + 3;   // version, type, public-key algorithm
  else if (version == 3) at = pos + 16;             // version, 5, type, time, key id, pk algo
  else return std::nullopt;
  if (at >= packet.size()) return std::nullopt;
  return packet[at];
}

// Maps OpenPGP hash ids to the names PGP/MIME uses in the micalg parameter. An id outside the
// table yields "pgp-sha256", the name of the hash that signing requests.
std::string micalg_name(int hash) {
  switch (hash) {
    case 1: return "pgp-md5";
    case 2: return "pgp-sha1";
    case 3: return "pgp-ripemd160";
    case 8: return "pgp-sha256";
    case 9: return "pgp-sha384";
    case 10: return "pgp-sha512";
    case 11: return "pgp-sha224";
    case 12: return "pgp-sha3-256";
    case 14: return "pgp-sha3-512";
    default: return "pgp-sha256";
  }
}

// The type selects the BEGIN and END lines: "signature" or "message" in this code. Armoring as a
// step of its own lets both callers report its failure with a separate text.
Result<std::string> enarmor(const std::vector<std::uint8_t>& bytes, const char* type) {
  CV_ASSIGN_OR_RETURN(rnp::Input in, rnp::input_over(bytes));
  CV_ASSIGN_OR_RETURN(rnp::MemoryOutput out, rnp::MemoryOutput::create());
  rnp_result_t rc = rnp_enarmor(in.get(), out.get(), type);
  if (rc != RNP_SUCCESS) return Error::message(rnp::error_text(rc));
  return out.text();
}

Error failure(std::string_view prefix, std::string_view cause) {
  return Error::message(std::string(prefix) + std::string(cause));
}

}  // namespace

Result<std::string> openpgp_sign_message(std::string_view entity, const SecretString& armored_secret_key,
                                         const runtime::Clock& clock) {
  constexpr const char* kKeyBad = "OpenPGP Secret Key ungültig: ";
  constexpr const char* kSignFailed = "OpenPGP-Signatur fehlgeschlagen: ";
  CV_ASSIGN_OR_RETURN(rnp::Session session, rnp::Session::create());
  Result<rnp::Key> key = import_key(session, trim(armored_secret_key.view()), true);
  if (!key.ok()) return Error::message(kKeyBad + key.error().text(), ErrorKind::kMalformed);
  // A text with only a public key imports without error even when secret keys are asked for, so
  // the presence of secret material is tested separately.
  bool has_secret = false;
  if (rnp_key_have_secret(key->get(), &has_secret) != RNP_SUCCESS || !has_secret) {
    return Error::message(std::string(kKeyBad) + "kein geheimer Schlüssel enthalten", ErrorKind::kMalformed);
  }
  (void)rnp_ffi_set_pass_provider(session.ffi(), empty_passphrase, nullptr);  // fails only for a null context

  // This one string is both hashed by RNP and copied into the result. A receiver hashes the bytes
  // between the boundaries, so changing either use without the other would make the signature
  // fail.
  const std::string signed_bytes = to_crlf(entity);
  CV_ASSIGN_OR_RETURN(rnp::Input in, rnp::input_over(signed_bytes));
  CV_ASSIGN_OR_RETURN(rnp::MemoryOutput out, rnp::MemoryOutput::create());
  rnp_op_sign_t raw_op = nullptr;
  rnp_result_t rc = rnp_op_sign_detached_create(&raw_op, session.ffi(), in.get(), out.get());
  if (rc != RNP_SUCCESS) return failure(kSignFailed, rnp::error_text(rc));
  std::unique_ptr<rnp_op_sign_st, SignOpFree> op(raw_op);
  rnp_op_sign_signature_t sig = nullptr;
  const std::uint32_t now = now_seconds(clock);
  // The braced list evaluates all four calls, left to right, before the loop looks at the first
  // result; the loop then reports the earliest failure. Hash and time are set on the operation as
  // a whole, not on sig. Armor must stay off, as signature_hash_algorithm reads binary packets.
  for (rnp_result_t step : {rnp_op_sign_add_signature(op.get(), key->get(), &sig),
                            rnp_op_sign_set_hash(op.get(), "SHA256"),
                            rnp_op_sign_set_creation_time(op.get(), now),
                            rnp_op_sign_set_armor(op.get(), false)}) {
    if (step != RNP_SUCCESS) return failure(kSignFailed, rnp::error_text(step));
  }
  rc = rnp_op_sign_execute(op.get());
  if (rc != RNP_SUCCESS) return failure(kSignFailed, rnp::error_text(rc));
  // The operation refers to both streams, so it is ended before the output is read.
  op.reset();

  const std::vector<std::uint8_t> packet = out.bytes();
  std::optional<int> hash = signature_hash_algorithm(packet);
  // Empty output, or output that does not begin with a readable signature packet, counts as a
  // failed signature.
  if (!hash) return failure(kSignFailed, "keine Signatur erzeugt");
  Result<std::string> armored = enarmor(packet, "signature");
  if (!armored.ok()) return failure("OpenPGP-Signatur-Armor fehlgeschlagen: ", armored.error().text());

  // The characters "=_" cannot occur in quoted-printable or base64 content, and the fresh id keeps
  // boundaries of nested entities apart.
  const std::string boundary = "----=_cv_pgpsig_" + new_uuid_simple();
  std::string result;
  result.reserve(signed_bytes.size() + armored->size() + 512);
  result += "Content-Type: multipart/signed; micalg=" + micalg_name(*hash) +
            "; protocol=\"application/pgp-signature\"; boundary=\"" + boundary + "\"\r\n\r\n";
  result += "--" + boundary + kCrlf;
  result += signed_bytes;
  // The CRLF ahead of a boundary belongs to the delimiter, not to the part. An entity ending in
  // "x" CRLF is followed by a second CRLF here, and the receiver still hashes only up to the
  // first.
  result += std::string(kCrlf) + "--" + boundary + kCrlf;
  result += "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n";
  result += "Content-Description: OpenPGP digital signature\r\n";
  result += "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n";
  result += to_crlf(trim(*armored));
  result += std::string(kCrlf) + "--" + boundary + "--" + kCrlf;
  return result;
}

Result<std::string> openpgp_encrypt_message(std::string_view entity,
                                            const std::vector<std::string>& armored_public_keys,
                                            const runtime::Clock& clock) {
  constexpr const char* kEncryptFailed = "OpenPGP-Verschlüsselung fehlgeschlagen: ";
  CV_ASSIGN_OR_RETURN(rnp::Session session, rnp::Session::create());
  // All recipients are loaded into the one session before encryption begins, so an unreadable key
  // ends the call with nothing encrypted.
  std::vector<rnp::Key> keys;
  for (const std::string& text : armored_public_keys) {
    Result<rnp::Key> key = import_key(session, trim(text), false);
    if (!key.ok()) {
      return Error::message("Ungültiger Empfänger-OpenPGP-Schlüssel: " + key.error().text(),
                            ErrorKind::kMalformed);
    }
    keys.push_back(std::move(*key));
  }
  // An empty list passes the loop above without an error, so it needs its own check.
  if (keys.empty()) return failure(kEncryptFailed, "keine Empfänger");

  // Encrypted byte for byte: unlike signing, this path does not convert line ends, so the
  // recipient gets them back as the caller passed them.
  CV_ASSIGN_OR_RETURN(rnp::Input in, rnp::input_over(entity));
  CV_ASSIGN_OR_RETURN(rnp::MemoryOutput out, rnp::MemoryOutput::create());
  rnp_op_encrypt_t raw_op = nullptr;
  rnp_result_t rc = rnp_op_encrypt_create(&raw_op, session.ffi(), in.get(), out.get());
  if (rc != RNP_SUCCESS) return failure(kEncryptFailed, rnp::error_text(rc));
  std::unique_ptr<rnp_op_encrypt_st, EncryptOpFree> op(raw_op);
  // RNP picks the key to encrypt to: a valid subkey (or primary) that may encrypt now.
  for (const rnp::Key& key : keys) {
    rc = rnp_op_encrypt_add_recipient(op.get(), key.get());
    if (rc != RNP_SUCCESS) {
      // Names the recipient whose key was refused, since one refusal ends the call for all of
      // them; "?" stands in when the fingerprint cannot be read.
      std::string fpr = rnp::fingerprint(key.get()).ok() ? *rnp::fingerprint(key.get()) : std::string("?");
      return failure(kEncryptFailed, rnp::error_text(rc) + " (" + fpr + ")");
    }
  }
  // As in signing, all the setters run before the first result is checked. AEAD "None" selects the
  // encrypted packet with a modification detection code. Armor stays off because enarmor adds it
  // below; with both, the text would be armored twice.
  for (rnp_result_t step : {rnp_op_encrypt_set_cipher(op.get(), "AES256"),
                            rnp_op_encrypt_set_aead(op.get(), "None"),
                            rnp_op_encrypt_set_compression(op.get(), "Uncompressed", 0),
                            rnp_op_encrypt_set_file_name(op.get(), ""),
                            rnp_op_encrypt_set_file_mtime(op.get(), now_seconds(clock)),
                            rnp_op_encrypt_set_armor(op.get(), false)}) {
    if (step != RNP_SUCCESS) return failure(kEncryptFailed, rnp::error_text(step));
  }
  rc = rnp_op_encrypt_execute(op.get());
  if (rc != RNP_SUCCESS) return failure(kEncryptFailed, rnp::error_text(rc));
  op.reset();

  Result<std::string> armored = enarmor(out.bytes(), "message");
  if (!armored.ok()) return failure("OpenPGP-Armor fehlgeschlagen: ", armored.error().text());

  const std::string boundary = "----=_cv_pgpenc_" + new_uuid_simple();
  std::string result;
  result.reserve(armored->size() + 512);
  result += "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"" +
            boundary + "\"\r\n\r\n";
  result += "--" + boundary + kCrlf;
  // PGP/MIME prescribes exactly two parts in this order: the control part with the version line,
  // then the octet-stream part with the armored message.
  result += "Content-Type: application/pgp-encrypted\r\n";
  result += "Content-Description: PGP/MIME version identification\r\n\r\n";
  // The first CRLF ends the version line, the second belongs to the delimiter that follows.
  result += "Version: 1\r\n\r\n";
  result += "--" + boundary + kCrlf;
  result += "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n";
  result += "Content-Description: OpenPGP encrypted message\r\n";
  result += "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n";
  result += to_crlf(trim(*armored));
  result += std::string(kCrlf) + "--" + boundary + "--" + kCrlf;
  return result;
}

}  // namespace corvane::crypto
