/*
 * Turns OpenPGP key text or packets into OpenPgpKey values and CryptoKey rows, and answers
 * questions about stored keys, with RNP doing the parsing and cryptography. Armored text passes a
 * checksum test before RNP strips the armor; the packets are then imported into a fresh session
 * and exported again as public packets, which become the stored form. The question functions that
 * need RNP load those packets into a new session on each call, so no session state is shared
 * between calls. Parsing and import report problems as errors, while the yes/no questions answer
 * false when RNP cannot load the key.
 */
#include "crypto/openpgp_keys.h"

#include "core/ascii.h"
#include "core/random.h"
#include "core/time.h"
#include "core/unicode.h"
#include "crypto/openpgp_prescan.h"
#include "crypto/rnp_session.h"

namespace corvane::crypto {
namespace {

// Searched as a plain substring, so its presence anywhere in the text makes import_armored_key
// take the private key path.
constexpr std::string_view kPrivateHeader = "BEGIN PGP PRIVATE KEY BLOCK";

// The checksum line of the first armored block, when it has one, must match its data:
// the OpenPGP library reads past a wrong one.
Status check_armor_checksum(std::string_view text) {
  const std::size_t begin = text.find("-----BEGIN PGP ");
  // Text without an armor header passes here; the dearmoring that follows decides what becomes of
  // it.
  if (begin == std::string_view::npos) return Status();
  // Skips the 11 characters of "-----BEGIN ", so "-----BEGIN PGP PUBLIC KEY BLOCK-----" gives the
  // label "PGP PUBLIC KEY BLOCK".
  const std::size_t label_start = begin + 11;
  const std::size_t label_end = text.find("-----", label_start);
  if (label_end == std::string_view::npos) return Status();
  const std::string label(text.substr(label_start, label_end - label_start));
  Result<std::vector<std::uint8_t>> data = pgp::dearmor(text.substr(begin), label);
  // Only a checksum mismatch is reported from this pass. Other dearmoring errors are dropped,
  // because RNP reads the same text next and gives its own verdict.
  if (!data.ok() && data.error().code() == ErrorCode::kArmorChecksumWrong) {
    return Error::message("Prüfsumme der ASCII-Armierung stimmt nicht", ErrorKind::kMalformed);
  }
  // The decoded bytes may be secret key packets and were needed only for the check, so they are
  // wiped.
  if (data.ok()) wipe_vector(*data);
  return Status();
}

// The packets of the first armored block of `text`; fails on text without armor.
Result<SecretBytes> dearmor(std::string_view text) {
  // Must run before rnp_dearmor, which would accept a block whose checksum is wrong.
  CV_RETURN_IF_ERROR(check_armor_checksum(text));
  CV_ASSIGN_OR_RETURN(rnp::Input in, rnp::input_over(text));
  CV_ASSIGN_OR_RETURN(rnp::MemoryOutput out, rnp::MemoryOutput::create());
  rnp_result_t rc = rnp_dearmor(in.get(), out.get());
  if (rc != RNP_SUCCESS) return Error::message(rnp::error_text(rc), ErrorKind::kMalformed);
  std::vector<std::uint8_t> packets = out.bytes();
  SecretBytes owned(std::move(packets));
  return owned;
}

// Exports the public part of the key and its subkeys, even when the session also holds secrets;
// `extra` adds further RNP export flags.
Result<std::vector<std::uint8_t>> export_packets(rnp_key_handle_t key, std::uint32_t extra) {
  CV_ASSIGN_OR_RETURN(rnp::MemoryOutput out, rnp::MemoryOutput::create());
  rnp_result_t rc =
      rnp_key_export(key, out.get(), RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS | extra);
  if (rc != RNP_SUCCESS) return Error::message(rnp::error_text(rc));
  return out.bytes();
}

// The packets are what RNP exports after parsing, not the caller's bytes, so two differently
// armored texts of one key are reduced to RNP's own form.
Result<OpenPgpKey> key_data(rnp_key_handle_t key) {
  OpenPgpKey data;
  CV_ASSIGN_OR_RETURN(data.packets, export_packets(key, 0));
  CV_ASSIGN_OR_RETURN(data.fingerprint, rnp::fingerprint(key));
  data.user_ids = rnp::user_ids(key);
  return data;
}

// A session holding the key, and its primary handle.
struct LoadedKey {
  // Declared before `key` because members are destroyed in reverse order: the key handle has to be
  // released while its session still exists.
  rnp::Session session;
  rnp::Key key;
};

// Parses the stored packets anew on each call. Callers that ask several questions about one key
// pay for one import per question.
Result<LoadedKey> load(const OpenPgpKey& data) {
  CV_ASSIGN_OR_RETURN(rnp::Session session, rnp::Session::create());
  CV_ASSIGN_OR_RETURN(rnp::Key key, session.import_first_key(data.packets, false));
  return LoadedKey{std::move(session), std::move(key)};
}

// Returns valid text unchanged and repairs the rest, so user ids in old encodings can still be
// searched for brackets and addresses. The Latin-1 bytes "J\xFCrg <a@b>" become "J", U+FFFD, "rg
// <a@b>".
std::string valid_utf8(std::string_view bytes) {
  if (unicode::is_valid_utf8(bytes)) return std::string(bytes);
  // Replace every byte that does not start a well-formed sequence with U+FFFD.
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte only suggests a length; the validity test below decides. Stray continuation
    // bytes (0x80 to 0xBF) keep length 1 and end up replaced.
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    if (len > 1 && i + len <= bytes.size() && unicode::is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.append("\xEF\xBF\xBD");
      // Advances by one byte, not by the guessed length, so ASCII characters after a broken
      // sequence are kept.
      ++i;
    }
  }
  return out;
}

bool is_blank(std::string_view text) { return unicode::trim_whitespace(text).empty(); }

// The signature is valid and made by the key whose key id is `keyid`.
bool verifies_by(rnp_signature_handle_t sig, std::string_view keyid) {
  // Any status but success counts as a failure, including the one RNP returns for an expired
  // signature.
  if (rnp_signature_is_valid(sig, 0) != RNP_SUCCESS) return false;
  char* id = nullptr;
  if (rnp_signature_get_keyid(sig, &id) != RNP_SUCCESS) return false;
  std::optional<std::string> signer = rnp::take(id);
  // Key ids are hex text, so the comparison ignores letter case.
  return signer && ascii::lower(*signer) == ascii::lower(keyid);
}

// Checks each signature RNP lists on a primary key or subkey against one signer. One unreadable,
// invalid or foreign signature fails the whole key; `need_one` decides whether an empty list
// passes.
bool key_signatures_verify(rnp_key_handle_t key, std::string_view keyid, bool need_one) {
  std::size_t count = 0;
  if (rnp_key_get_signature_count(key, &count) != RNP_SUCCESS) return false;
  if (need_one && count == 0) return false;
  for (std::size_t i = 0; i < count; ++i) {
    rnp_signature_handle_t s = nullptr;
    if (rnp_key_get_signature_at(key, i, &s) != RNP_SUCCESS || !s) return false;
    rnp::Sig sig(s);
    if (!verifies_by(s, keyid)) return false;
  }
  return true;
}

}  // namespace

Result<OpenPgpKey> read_armored_public_key(std::string_view armored) {
  CV_ASSIGN_OR_RETURN(SecretBytes packets, dearmor(armored));
  CV_ASSIGN_OR_RETURN(rnp::Session session, rnp::Session::create());
  CV_ASSIGN_OR_RETURN(rnp::Key key,
                      session.import_first_key({packets.data(), packets.size()}, false));
  return key_data(key.get());
}

Result<OpenPgpKey> read_public_key_packets(std::span<const std::uint8_t> packets) {
  CV_ASSIGN_OR_RETURN(rnp::Session session, rnp::Session::create());
  CV_ASSIGN_OR_RETURN(rnp::Key key, session.import_first_key(packets, false));
  return key_data(key.get());
}

Result<std::string> armor_public_key(const OpenPgpKey& data) {
  CV_ASSIGN_OR_RETURN(LoadedKey loaded, load(data));
  CV_ASSIGN_OR_RETURN(rnp::MemoryOutput out, rnp::MemoryOutput::create());
  rnp_result_t rc = rnp_key_export(loaded.key.get(), out.get(),
                                   RNP_KEY_EXPORT_ARMORED | RNP_KEY_EXPORT_PUBLIC |
                                       RNP_KEY_EXPORT_SUBKEYS);
  if (rc != RNP_SUCCESS) return Error::message(rnp::error_text(rc));
  return out.text();
}

// Builds a new key row from armored text; the header decides between an own key and a contact's
// key. A private key must really contain secret parts and carry no passphrase. Each call makes a
// fresh id and does not look for an existing row with the same fingerprint.
Result<ImportedPgpKey> import_armored_key(std::string_view armored,
                                          std::optional<std::string_view> email_override,
                                          std::optional<std::string> account_id,
                                          const runtime::Clock& clock) {
  const std::string_view text = unicode::trim_whitespace(armored);
  const bool secret = text.find(kPrivateHeader) != std::string_view::npos;
  OpenPgpKey pub;
  if (secret) {
    // Gives failures on the private path one message prefix and the malformed kind, with the
    // specific cause appended.
    auto invalid = [](std::string detail) {
      return Error::message("OpenPGP Private Key ungültig: " + detail, ErrorKind::kMalformed);
    };
    Result<SecretBytes> packets = dearmor(text);
    if (!packets.ok()) return invalid(packets.error().text());
    Result<rnp::Session> session = rnp::Session::create();
    if (!session.ok()) return invalid(session.error().text());
    Result<rnp::Key> key = session->import_first_key({packets->data(), packets->size()}, true);
    if (!key.ok()) return invalid(key.error().text());
    bool has_secret = false;
    // The header alone proves nothing, so RNP must confirm that a secret part was loaded.
    if (rnp_key_have_secret(key->get(), &has_secret) != RNP_SUCCESS || !has_secret) {
      return invalid("kein geheimer Schlüssel im Text");
    }
    // Signing and decrypting later run without asking for a passphrase: a protected key
    // would import fine and then fail every time it is used.
    // Unreadable answers count as "no": such a key fails at its first use, which says why.
    bool is_protected = false;
    (void)rnp_key_is_protected(key->get(), &is_protected);
    std::size_t subkeys = 0;
    (void)rnp_key_get_subkey_count(key->get(), &subkeys);
    // A subkey can be protected while the primary is not, and one such subkey is enough to refuse
    // the key. The loop stops at the first one, so a later unprotected subkey cannot reset the
    // flag.
    for (std::size_t i = 0; i < subkeys && !is_protected; ++i) {
      rnp_key_handle_t sub = nullptr;
      if (rnp_key_get_subkey_at(key->get(), i, &sub) != RNP_SUCCESS || !sub) continue;
      rnp::Key owned(sub);
      bool sub_secret = false;
      bool sub_protected = false;
      // Subkeys present only in public form have no secret to unlock and are passed over.
      if (rnp_key_have_secret(sub, &sub_secret) == RNP_SUCCESS && sub_secret &&
          rnp_key_is_protected(sub, &sub_protected) == RNP_SUCCESS) {
        is_protected = sub_protected;
      }
    }
    if (is_protected) {
      return invalid(
          "Der Schlüssel ist mit einer Passphrase geschützt. Bitte ohne Passphrase exportieren "
          "(z. B. gpg --export-secret-keys nach dem Entfernen der Passphrase).");
    }
    // key_data exports public packets only, so from here on `pub` carries nothing secret.
    Result<OpenPgpKey> data = key_data(key->get());
    if (!data.ok()) return invalid(data.error().text());
    pub = std::move(*data);
  } else {
    Result<OpenPgpKey> data = read_armored_public_key(text);
    if (!data.ok()) {
      return Error::message("OpenPGP Public Key ungültig: " + data.error().text(),
                            ErrorKind::kMalformed);
    }
    pub = std::move(*data);
  }

  auto [name, address] = split_user_id(pub.user_ids);
  // Armored from the exported public packets, not from the input text, so public_material holds no
  // secret part even for an own key.
  Result<std::string> public_armor = armor_public_key(pub);
  if (!public_armor.ok()) {
    return Error::message("OpenPGP Public-Key Export fehlgeschlagen: " + public_armor.error().text());
  }

  ImportedPgpKey out;
  CryptoKey& k = out.key;
  k.id = new_uuid_v4();
  k.account_id = std::move(account_id);
  k.protocol = kOpenPgp;
  k.is_own = secret;
  k.is_default = secret;
  if (email_override && !is_blank(*email_override)) {
    k.email = unicode::to_lower(unicode::trim_whitespace(*email_override));
  } else {
    // Stays empty when neither the override nor the first user id gives an address.
    k.email = address.value_or("");
  }
  k.display_name = name ? *name : std::string(secret ? kOwnPgpName : kContactPgpName);
  k.fingerprint = pub.fingerprint;
  k.issuer = secret ? kOwnPgpIssuer : kContactPgpIssuer;
  k.public_material = std::move(*public_armor);
  k.created_at_utc = format_rfc3339_utc(runtime::wall_nanos(clock));
  // Keeps the trimmed input text itself, since `pub` no longer has the secret packets.
  if (secret) out.secret_armored = SecretString(text);
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> split_user_id(
    const std::vector<std::string>& user_ids) {
  if (user_ids.empty()) return {std::nullopt, std::nullopt};
  const std::string uid = valid_utf8(user_ids.front());
  const std::size_t lt = uid.rfind('<');
  const std::size_t gt = uid.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && lt < gt) {
    std::string_view name = unicode::trim_whitespace(std::string_view(uid).substr(0, lt));
    // For "A <b@c>" the brackets are at 2 and 6, so 6 - 2 - 1 = 3 characters are taken from
    // position 3.
    std::string_view addr = unicode::trim_whitespace(std::string_view(uid).substr(lt + 1, gt - lt - 1));
    std::optional<std::string> n, a;
    if (!name.empty()) n = std::string(name);
    if (!addr.empty()) a = unicode::to_lower(addr);
    return {n, a};
  }
  const std::string_view trimmed = unicode::trim_whitespace(uid);
  if (uid.find('@') != std::string::npos) return {std::nullopt, unicode::to_lower(trimmed)};
  return {std::string(trimmed), std::nullopt};
}

// Unlike split_user_id, looks at every user id, not just the first. Case is folded for ASCII
// letters only, and the whole address must be equal.
bool key_has_email(const std::vector<std::string>& user_ids, std::string_view address) {
  const std::string want = ascii::lower(unicode::trim_whitespace(address));
  // Without this, a blank address would match a user id such as "Desk <>".
  if (want.empty()) return false;
  for (const std::string& raw : user_ids) {
    const std::string uid = valid_utf8(raw);
    const std::size_t lt = uid.rfind('<');
    const std::size_t gt = uid.rfind('>');
    std::string_view candidate;
    // With a bracket missing, the whole user id is compared, which covers ids that are a bare
    // address.
    if (lt == std::string::npos || gt == std::string::npos) {
      candidate = unicode::trim_whitespace(uid);
    } else if (lt < gt) {
      candidate = unicode::trim_whitespace(std::string_view(uid).substr(lt + 1, gt - lt - 1));
    } else {
      // A last ">" before the last "<" encloses no address, so this id cannot match.
      continue;
    }
    if (ascii::lower(candidate) == want) return true;
  }
  return false;
}

// A key counts as revoked when its primary key is, or when every one of its user ids is. A single
// user id that is not revoked, or whose state cannot be read, makes the answer false.
bool key_is_revoked(const OpenPgpKey& data) {
  Result<LoadedKey> loaded = load(data);
  if (!loaded.ok()) return false;
  rnp_key_handle_t key = loaded->key.get();
  bool revoked = false;
  if (rnp_key_is_revoked(key, &revoked) == RNP_SUCCESS && revoked) return true;
  std::size_t count = 0;
  // A key without user ids must stop here; otherwise the loop would run zero times and report it
  // as revoked.
  if (rnp_key_get_uid_count(key, &count) != RNP_SUCCESS || count == 0) return false;
  for (std::size_t i = 0; i < count; ++i) {
    rnp_uid_handle_t h = nullptr;
    if (rnp_key_get_uid_handle_at(key, i, &h) != RNP_SUCCESS || !h) return false;
    rnp::Uid uid(h);
    bool uid_revoked = false;
    if (rnp_uid_is_revoked(h, &uid_revoked) != RNP_SUCCESS || !uid_revoked) return false;
  }
  return true;
}

// Looks at the primary key's lifetime only, not at its subkeys. `now` is in Unix seconds, as RNP's
// creation time is.
bool key_is_expired(const OpenPgpKey& data, std::int64_t now) {
  Result<LoadedKey> loaded = load(data);
  if (!loaded.ok()) return false;
  std::uint32_t created = 0;
  std::uint32_t validity = 0;
  if (rnp_key_get_creation(loaded->key.get(), &created) != RNP_SUCCESS) return false;
  if (rnp_key_get_expiration(loaded->key.get(), &validity) != RNP_SUCCESS) return false;
  // RNP reports 0 for a key that does not expire.
  if (validity == 0) return false;
  // Widened first because the 32-bit sum could wrap: 4000000000 + 500000000 exceeds 4294967295.
  // Created at 1700000000 with 86400 seconds of validity, a key is still good at 1700086400 and
  // expired one second later.
  return static_cast<std::int64_t>(created) + static_cast<std::int64_t>(validity) < now;
}

// Asks RNP to pick a key for encryption, which may be the primary or one of its subkeys; finding
// one is the answer.
bool key_can_encrypt(const OpenPgpKey& data) {
  Result<LoadedKey> loaded = load(data);
  if (!loaded.ok()) return false;
  rnp_key_handle_t found = nullptr;
  if (rnp_key_get_default_key(loaded->key.get(), "encrypt", 0, &found) != RNP_SUCCESS || !found) return false;
  rnp::Key owned(found);
  return true;
}

// Copies the key packet by packet, leaving out revocation signatures, and gives nothing when the
// packets cannot be read. Other packets keep their order, which matters because a signature
// belongs to the key or user id before it.
std::optional<OpenPgpKey> key_without_revocations(const OpenPgpKey& data) {
  std::vector<int> every_tag;
  // Packet tags have six bits and 0 is reserved, so 1 to 63 covers them all and no packet is lost
  // in the copy.
  for (int t = 1; t < 64; ++t) every_tag.push_back(t);
  Result<std::vector<pgp::Packet>> packets = pgp::read_packets(data.packets, every_tag);
  if (!packets.ok()) return std::nullopt;
  OpenPgpKey out;
  // The fingerprint is computed from the primary key packet alone, so dropping signatures leaves
  // it valid.
  out.fingerprint = data.fingerprint;
  out.user_ids = data.user_ids;
  for (const pgp::Packet& p : *packets) {
    if (p.tag == pgp::kTagSignature && !p.body.empty()) {
      // Version 3 carries the type after a length byte, versions 4 to 6 right after the version.
      const std::size_t at = p.body[0] == 3 ? 2 : 1;
      // A body too short to hold a type yields 0, which is not a revocation type, so the packet is
      // copied.
      const std::uint8_t type = p.body.size() > at ? p.body[at] : 0;
      // Revocations of the key (0x20), of a subkey (0x28) and of a certification (0x30).
      if (type == 0x20 || type == 0x28 || type == 0x30) continue;
    }
    // New-format header: the tag, then a one-, two- or five-octet length.
    out.packets.push_back(static_cast<std::uint8_t>(0xC0 | p.tag));
    const std::size_t n = p.body.size();
    if (n < 192) {
      out.packets.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 8384) {
      // Two-octet form for 192 to 8383. A body of 1000 bytes gives 808, so the octets are 3 + 192
      // = 195 and 808 & 0xFF = 40; a reader computes 3 * 256 + 40 + 192 = 1000.
      out.packets.push_back(static_cast<std::uint8_t>(((n - 192) >> 8) + 192));
      out.packets.push_back(static_cast<std::uint8_t>((n - 192) & 0xFF));
    } else {
      // 0xFF announces a four-octet length, written with the highest byte first.
      out.packets.push_back(0xFF);
      for (int shift = 24; shift >= 0; shift -= 8) out.packets.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    out.packets.insert(out.packets.end(), p.body.begin(), p.body.end());
  }
  return out;
}

void route_openpgp_library_log() { rnp::route_log(); }

// True only if each signature found on the user ids, primary key and subkeys is valid and made by
// the primary key itself. A certification by somebody else therefore makes the answer false, as
// does any failed query about the signatures listed there.
bool key_fully_self_verifies(const OpenPgpKey& data) {
  Result<LoadedKey> loaded = load(data);
  if (!loaded.ok()) return false;
  rnp_key_handle_t key = loaded->key.get();
  char* id = nullptr;
  if (rnp_key_get_keyid(key, &id) != RNP_SUCCESS) return false;
  std::optional<std::string> keyid = rnp::take(id);
  if (!keyid) return false;

  std::size_t uids = 0;
  if (rnp_key_get_uid_count(key, &uids) != RNP_SUCCESS) return false;
  for (std::size_t i = 0; i < uids; ++i) {
    rnp_uid_handle_t h = nullptr;
    if (rnp_key_get_uid_handle_at(key, i, &h) != RNP_SUCCESS || !h) return false;
    rnp::Uid uid(h);
    std::size_t sigs = 0;
    // A user id without a signature is not bound to the key, so it fails the check.
    if (rnp_uid_get_signature_count(h, &sigs) != RNP_SUCCESS || sigs == 0) return false;
    for (std::size_t j = 0; j < sigs; ++j) {
      rnp_signature_handle_t s = nullptr;
      if (rnp_uid_get_signature_at(h, j, &s) != RNP_SUCCESS || !s) return false;
      rnp::Sig sig(s);
      if (!verifies_by(s, *keyid)) return false;
    }
  }
  // Direct-key signatures on the primary key (RNP lists them with the key).
  if (!key_signatures_verify(key, *keyid, false)) return false;
  rnp_signature_handle_t rev = nullptr;
  // Having no revocation signature is normal and passes; one that is present must come from this
  // key too.
  if (rnp_key_get_revocation_signature(key, &rev) == RNP_SUCCESS && rev) {
    rnp::Sig sig(rev);
    if (!verifies_by(rev, *keyid)) return false;
  }
  std::size_t subkeys = 0;
  if (rnp_key_get_subkey_count(key, &subkeys) != RNP_SUCCESS) return false;
  for (std::size_t i = 0; i < subkeys; ++i) {
    rnp_key_handle_t sub = nullptr;
    if (rnp_key_get_subkey_at(key, i, &sub) != RNP_SUCCESS || !sub) return false;
    rnp::Key owned(sub);
    // Subkeys are checked against the primary's key id, not their own, because the primary signs
    // the binding. At least one signature is required, or nothing would tie the subkey to this
    // key.
    if (!key_signatures_verify(sub, *keyid, true)) return false;
  }
  return true;
}

}  // namespace corvane::crypto
