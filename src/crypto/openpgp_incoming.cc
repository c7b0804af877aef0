#include "crypto/openpgp_incoming.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/ascii.h"
#include "core/mutex.h"
#include "core/secret.h"
#include "core/unicode.h"
#include "crypto/key_caches.h"
#include "crypto/key_store.h"
#include "crypto/mime_entity.h"
#include "crypto/openpgp_prescan.h"
#include "crypto/rnp_session.h"

namespace corvane::crypto {
namespace {

constexpr const char* kUnreadable = "OpenPGP-Nachricht konnte nicht geparst werden.";
constexpr const char* kNotEncrypted = "OpenPGP-Block enthält kein verschlüsseltes Paket.";
constexpr const char* kNoMdc =
    "Unsichere OpenPGP-Nachricht ohne MDC-Integritätsschutz abgelehnt (EFAIL-Schutz).";
constexpr const char* kNoKey =
    "OpenPGP-verschlüsselt (passender privater Schlüssel fehlt im lokalen Tresor).";
constexpr const char* kDecrypted = "Lokal mit OpenPGP (MDC-geschützt) entschlüsselt";
constexpr const char* kOverLimit = "OpenPGP-Nachricht überschreitet das Dekomprimierungslimit (25 MiB).";
constexpr const char* kBadDecompressed = "Dekomprimierte OpenPGP-Nachricht ungültig: {}";
constexpr const char* kMimeStructure =
    "Ungültige multipart/signed-Struktur (zusätzliche unsignierte Teile erkannt).";
constexpr const char* kSignatureUnreadable = "OpenPGP-Signaturblock konnte nicht gelesen werden.";
constexpr const char* kWeakHash =
    "OpenPGP-Signatur verwendet ein nicht mehr zulässiges Hash-Verfahren ({}); ihre Echtheit kann "
    "nicht geprüft werden.";

// The texts of one entry point for the verdicts of a signature check.
struct VerdictTexts {
  const char* revoked;
  const char* expired;
  const char* valid;
  const char* mismatch;  // may hold "{}" for the key row's address
  const char* invalid;
  const char* unknown;
};

constexpr VerdictTexts kDecryptTexts = {
    "OpenPGP entschlüsselt, aber Signaturschlüssel wurde widerrufen!",
    "OpenPGP entschlüsselt, aber Signaturschlüssel ist abgelaufen.",
    "Lokal mit OpenPGP entschlüsselt und Signatur verifiziert",
    "OpenPGP entschlüsselt, aber Signatur-Absender ({}) stimmt nicht mit From-Header überein.",
    "WARNUNG: OpenPGP-Signatur ist ungültig oder manipuliert!",
    kDecrypted};
constexpr VerdictTexts kMimeTexts = {
    "OpenPGP-Signatur kryptografisch gültig, aber Schlüssel wurde widerrufen!",
    "OpenPGP-Signatur kryptografisch gültig, aber Schlüssel abgelaufen.",
    "Gültige OpenPGP-Signatur lokal verifiziert",
    "OpenPGP-Signatur kryptografisch gültig, aber Absender stimmt nicht mit From-Header überein.",
    "WARNUNG: OpenPGP-Signatur ist ungültig (Nachricht wurde verändert!).",
    "OpenPGP-signiert (öffentlicher Schlüssel des Absenders noch nicht im Schlüsselbund)."};
constexpr VerdictTexts kInlineTexts = {
    "Inline-OpenPGP-Signatur gültig, aber Schlüssel wurde widerrufen!",
    "Inline-OpenPGP-Signatur gültig, aber Schlüssel abgelaufen.",
    "Gültige Inline-OpenPGP-Signatur verifiziert",
    "Inline-OpenPGP-Signatur gültig, aber Absender stimmt nicht mit From-Header überein.",
    "WARNUNG: Inline-OpenPGP-Signatur ist ungültig (Nachricht wurde verändert!).",
    "Inline-OpenPGP-signiert (Absender-Schlüssel noch nicht im Schlüsselbund)."};

std::string fill(std::string_view text, std::string_view value) {
  std::string out(text);
  const std::size_t at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

CryptoAnalysis pgp_outcome(std::string status, std::string detail) {
  CryptoAnalysis a;
  a.info.protocol = kOpenPgp;
  a.info.signature_status = std::move(status);
  a.info.detail = std::move(detail);
  return a;
}

struct Candidate {
  CryptoKey row;
  std::shared_ptr<const OpenPgpKey> key;
};

// OpenPGP keys for one look at a message, with every key id of each key's primary and
// subkeys pointing at it: a session gets a key only when the library asks for that id,
// so the cost of a verification does not grow with the number of stored keys.
struct KeySet {
  std::vector<Candidate> all;  // key-list order
  std::unordered_map<std::string, std::vector<std::size_t>> by_key_id;  // upper-case hex
};

std::string hex_upper(const pgp::KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : id) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

KeySet key_set(std::vector<Candidate> keys) {
  KeySet set;
  set.all = std::move(keys);
  for (std::size_t i = 0; i < set.all.size(); ++i) {
    if (!set.all[i].key) continue;
    for (const pgp::KeyId& id : pgp::key_ids_of(set.all[i].key->packets)) {
      std::vector<std::size_t>& rows = set.by_key_id[hex_upper(id)];
      if (std::find(rows.begin(), rows.end(), i) == rows.end()) rows.push_back(i);
    }
  }
  return set;
}

std::atomic<std::size_t> g_key_set_builds{0};

// Every stored OpenPGP row whose key parses, in key-list order.
std::vector<Candidate> candidates(storage::DbState& db) {
  std::vector<Candidate> out;
  Result<std::vector<CryptoKey>> rows = list_crypto_keys(db);
  if (!rows.ok()) return out;
  for (CryptoKey& row : *rows) {
    if (row.protocol != kOpenPgp) continue;
    std::shared_ptr<const OpenPgpKey> key = cached_openpgp_key(row);
    out.push_back({std::move(row), std::move(key)});
  }
  return out;
}

// The stored keys, read and indexed once per key-list generation: the store's change
// counter and the key caches' epoch (raised when keys are imported or removed) together
// with the store it came from. Messages analysed one after the other share it.
std::shared_ptr<const KeySet> stored_keys(storage::DbState& db) {
  struct Cache {
    Mutex mu;
    const storage::DbState* db GUARDED_BY(mu) = nullptr;
    std::string data_dir GUARDED_BY(mu);  // tells apart states at one address
    std::uint64_t generation GUARDED_BY(mu) = 0;
    std::uint64_t epoch GUARDED_BY(mu) = 0;
    std::shared_ptr<const KeySet> keys GUARDED_BY(mu);
  };
  static Cache* cache = new Cache();
  const std::uint64_t generation = db.change_counter.load();
  const std::uint64_t epoch = crypto_key_cache_epoch();
  const std::string data_dir = db.data_dir.string();
  {
    MutexLock lock(cache->mu);
    if (cache->keys && cache->db == &db && cache->generation == generation && cache->epoch == epoch &&
        cache->data_dir == data_dir) {
      return cache->keys;
    }
  }
  // Built without the mutex: two threads that miss together both build.
  auto keys = std::make_shared<const KeySet>(key_set(candidates(db)));
  g_key_set_builds.fetch_add(1);
  MutexLock lock(cache->mu);
  cache->db = &db;
  cache->data_dir = data_dir;
  cache->generation = generation;
  cache->epoch = epoch;
  cache->keys = keys;
  return keys;
}

std::vector<Candidate> own_candidates(const KeySet& keys) {
  std::vector<Candidate> out;
  for (const Candidate& c : keys.all) {
    if (c.row.is_own) out.push_back(c);
  }
  return out;
}

bool no_password(rnp_ffi_t, void*, rnp_key_handle_t, const char*, char* buf, size_t buf_len) {
  // A secret key protected by a passphrase cannot be used here: offer the empty text.
  if (buf_len > 0) buf[0] = '\0';
  return true;
}

// Asked by the library for a public key it does not hold: the stored keys with that key
// id (a v4 fingerprint names its key id in its last 16 digits).
void provide_key(rnp_ffi_t ffi, void* ctx, const char* type, const char* identifier, bool secret) {
  if (secret || !ctx || !type || !identifier) return;
  const auto* keys = static_cast<const KeySet*>(ctx);
  std::string id(identifier);
  for (char& c : id) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  if (std::string_view(type) == "fingerprint" && id.size() == 40) {
    id = id.substr(24);
  } else if (std::string_view(type) != "keyid") {
    return;
  }
  auto it = keys->by_key_id.find(id);
  if (it == keys->by_key_id.end()) return;
  for (std::size_t i : it->second) {
    Result<rnp::Input> in = rnp::input_over(keys->all[i].key->packets);
    if (!in.ok()) continue;
    char* results = nullptr;
    // A key that does not import is one the library does not find: the signature reads unknown.
    (void)rnp_import_keys(ffi, in->get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_PERMISSIVE, &results);
    rnp::take(results);
  }
}

// A session that loads the keys of `keys` on demand; `keys` must outlive it.
Result<rnp::Session> session_with(const KeySet& keys) {
  CV_ASSIGN_OR_RETURN(rnp::Session s, rnp::Session::create());
  // Both fail only for a null context, which create() never gives.
  (void)rnp_ffi_set_pass_provider(s.ffi(), no_password, nullptr);
  (void)rnp_ffi_set_key_provider(s.ffi(), provide_key, const_cast<KeySet*>(&keys));
  return s;
}

// The output of a decryption or verification, bounded: writing past the limit fails the
// operation and sets `over_limit`.
struct BoundedSink {
  std::string bytes;
  bool over_limit = false;
  ~BoundedSink() { wipe_string(bytes); }
};

bool sink_write(void* ctx, const void* buf, size_t len) {
  auto* sink = static_cast<BoundedSink*>(ctx);
  if (sink->bytes.size() + len > kMaxPgpDecompressedBytes) {
    sink->over_limit = true;
    return false;
  }
  sink->bytes.append(static_cast<const char*>(buf), len);
  return true;
}

struct OpFree {
  void operator()(rnp_op_verify_st* op) const { rnp_op_verify_destroy(op); }
};
using VerifyOp = std::unique_ptr<rnp_op_verify_st, OpFree>;

// What the signatures of one verification say.
struct SignatureVerdicts {
  std::size_t count = 0;
  std::optional<std::string> verified_fingerprint;  // primary key of the first good signature
  bool any_key_found = false;                       // some signature named a stored key
  std::optional<std::string> weak_hash;             // a failed signature's SHA-1 or MD5
  std::optional<std::string> failed_fingerprint;    // primary key of the first failed signature
};

std::optional<std::string> primary_fingerprint(rnp_key_handle_t key) {
  bool primary = false;
  char* fpr = nullptr;
  if (rnp_key_is_primary(key, &primary) != RNP_SUCCESS) return std::nullopt;
  if (primary) {
    if (rnp_key_get_fprint(key, &fpr) != RNP_SUCCESS) return std::nullopt;
  } else if (rnp_key_get_primary_fprint(key, &fpr) != RNP_SUCCESS) {
    return std::nullopt;
  }
  return rnp::take(fpr);
}

SignatureVerdicts read_signatures(rnp_op_verify_t op) {
  SignatureVerdicts v;
  (void)rnp_op_verify_get_signature_count(op, &v.count);  // on failure: no signatures
  for (std::size_t i = 0; i < v.count; ++i) {
    rnp_op_verify_signature_t sig = nullptr;
    if (rnp_op_verify_get_signature_at(op, i, &sig) != RNP_SUCCESS) continue;
    const rnp_result_t status = rnp_op_verify_signature_get_status(sig);
    rnp_key_handle_t key = nullptr;
    const bool has_key = rnp_op_verify_signature_get_key(sig, &key) == RNP_SUCCESS && key;
    rnp::Key key_owner(key);
    if (status == RNP_SUCCESS && has_key && !v.verified_fingerprint) {
      v.verified_fingerprint = primary_fingerprint(key);
      continue;
    }
    if (status != RNP_ERROR_KEY_NOT_FOUND && has_key) {
      v.any_key_found = true;
      if (!v.failed_fingerprint) v.failed_fingerprint = primary_fingerprint(key);
      rnp_signature_handle_t handle = nullptr;
      if (rnp_op_verify_signature_get_handle(sig, &handle) == RNP_SUCCESS && handle) {
        rnp::Sig handle_owner(handle);
        char* alg = nullptr;
        if (rnp_signature_get_hash_alg(handle, &alg) == RNP_SUCCESS) {
          std::optional<std::string> name = rnp::take(alg);
          if (name && (ascii::iequals(*name, "SHA1") || ascii::iequals(*name, "MD5"))) {
            v.weak_hash = *name == "SHA1" ? std::string("SHA-1") : *name;
          }
        }
      }
    }
  }
  return v;
}

// The library refuses every signature of a revoked key, whenever it was made. When the
// key of a failed signature is stored and revoked, the check is run again (`rerun`) with
// that key's revocations left out: a signature that then verifies is a good signature by
// a revoked key (judged "revoked" below), one that still fails was changed.
template <class Rerun>
void recheck_revoked_signer(SignatureVerdicts& v, const KeySet& keys, Rerun rerun) {
  if (v.verified_fingerprint || !v.failed_fingerprint) return;
  std::vector<Candidate> unrevoked;
  bool found = false;
  for (const Candidate& c : keys.all) {
    if (!found && c.key && ascii::iequals(c.key->fingerprint, *v.failed_fingerprint) && key_is_revoked(*c.key)) {
      std::optional<OpenPgpKey> stripped = key_without_revocations(*c.key);
      if (!stripped) return;
      unrevoked.push_back({c.row, std::make_shared<const OpenPgpKey>(std::move(*stripped))});
      found = true;
    } else {
      unrevoked.push_back(c);
    }
  }
  if (!found) return;
  const KeySet unrevoked_set = key_set(std::move(unrevoked));
  std::optional<SignatureVerdicts> again = rerun(unrevoked_set);
  if (again && again->verified_fingerprint && ascii::iequals(*again->verified_fingerprint, *v.failed_fingerprint)) {
    v.verified_fingerprint = again->verified_fingerprint;
  }
}

// Rules for a verified signature: revoked, expired, sender, in this order; and the
// outcomes of a signature that did not verify.
void judge(const SignatureVerdicts& v, const KeySet& keys,
           const std::optional<std::string>& sender, const VerdictTexts& texts,
           const runtime::Clock& clock, CryptoMessageInfo& info) {
  info.is_signed = true;
  const Candidate* signer = nullptr;
  if (v.verified_fingerprint) {
    for (const Candidate& c : keys.all) {
      if (c.key && ascii::iequals(c.key->fingerprint, *v.verified_fingerprint)) {
        signer = &c;
        break;
      }
    }
  }
  if (signer == nullptr) {
    if (v.any_key_found || v.verified_fingerprint) {
      info.signature_status = "invalid";
      info.detail = v.weak_hash ? fill(kWeakHash, *v.weak_hash) : std::string(texts.invalid);
    } else {
      info.signature_status = "unknown_key";
      info.detail = texts.unknown;
    }
    return;
  }
  info.signer_email = signer->row.email;
  info.signer_name = signer->row.display_name;
  info.fingerprint = signer->row.fingerprint;
  if (key_is_revoked(*signer->key)) {
    info.signature_status = "untrusted";
    info.detail = texts.revoked;
  } else if (key_is_expired(*signer->key, static_cast<std::int64_t>(runtime::wall_seconds(clock)))) {
    info.signature_status = "untrusted";
    info.detail = texts.expired;
  } else if (matches_sender(sender, signer->row.email, *signer->key)) {
    info.signature_status = "valid";
    info.detail = texts.valid;
  } else {
    info.signature_status = "untrusted";
    info.detail = fill(texts.mismatch, signer->row.email);
  }
}

// A detached signature over `data`; nothing when RNP could not run at all.
std::optional<SignatureVerdicts> verify_detached(const KeySet& keys,
                                                 std::string_view data, std::string_view signature) {
  Result<rnp::Session> s = session_with(keys);
  if (!s.ok()) return std::nullopt;
  Result<rnp::Input> in = rnp::input_over(data);
  Result<rnp::Input> sig = rnp::input_over(signature);
  if (!in.ok() || !sig.ok()) return std::nullopt;
  rnp_op_verify_t raw_op = nullptr;
  if (rnp_op_verify_detached_create(&raw_op, s->ffi(), in->get(), sig->get()) != RNP_SUCCESS) {
    return std::nullopt;
  }
  VerifyOp op(raw_op);
  // A failed check is read from each signature's status, not from this code.
  (void)rnp_op_verify_execute(op.get());
  return read_signatures(op.get());
}

// A cleartext-signed text; nothing when the library could not run at all.
std::optional<SignatureVerdicts> verify_cleartext(const KeySet& keys, std::string_view text) {
  Result<rnp::Session> s = session_with(keys);
  if (!s.ok()) return std::nullopt;
  Result<rnp::Input> in = rnp::input_over(text);
  if (!in.ok()) return std::nullopt;
  BoundedSink sink;
  rnp_output_t raw_out = nullptr;
  if (rnp_output_to_callback(&raw_out, sink_write, nullptr, &sink) != RNP_SUCCESS) return std::nullopt;
  rnp::Output output(raw_out);
  rnp_op_verify_t raw_op = nullptr;
  if (rnp_op_verify_create(&raw_op, s->ffi(), in->get(), output.get()) != RNP_SUCCESS) return std::nullopt;
  VerifyOp op(raw_op);
  (void)rnp_op_verify_execute(op.get());  // as above: the signatures carry the verdict
  return read_signatures(op.get());
}

bool has_bare_lf(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
  }
  return false;
}

bool signature_block_reads(std::string_view armored) {
  Result<std::vector<std::uint8_t>> data = pgp::dearmor(armored, "PGP SIGNATURE");
  if (!data.ok()) return false;
  Result<std::vector<pgp::Packet>> packets = pgp::read_packets(*data, {});
  if (!packets.ok()) return false;
  return std::all_of(packets->begin(), packets->end(),
                     [](const pgp::Packet& p) { return p.tag == pgp::kTagSignature; });
}

struct Decryption {
  enum class State { kNoKey, kDecrypted, kRefused } state = State::kNoKey;
  std::string content;
  SignatureVerdicts signatures;
  std::string refusal;
};

// One own key's attempt; kNoKey means "try the next key".
Decryption try_decrypt(const std::vector<std::uint8_t>& message, const SecretString& secret,
                       const KeySet& signature_keys) {
  Decryption out;
  Result<rnp::Session> s = session_with(signature_keys);
  if (!s.ok()) return out;
  {
    Result<rnp::Input> key_in = rnp::input_over(secret.view());
    if (!key_in.ok()) return out;
    char* results = nullptr;
    const rnp_result_t rc = rnp_import_keys(
        s->ffi(), key_in->get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, &results);
    rnp::take(results);
    if (rc != RNP_SUCCESS) return out;
  }
  Result<rnp::Input> in = rnp::input_over(message);
  if (!in.ok()) return out;
  BoundedSink sink;
  rnp_output_t raw_out = nullptr;
  if (rnp_output_to_callback(&raw_out, sink_write, nullptr, &sink) != RNP_SUCCESS) return out;
  rnp::Output output(raw_out);
  rnp_op_verify_t raw_op = nullptr;
  if (rnp_op_verify_create(&raw_op, s->ffi(), in->get(), output.get()) != RNP_SUCCESS) return out;
  VerifyOp op(raw_op);
  const rnp_result_t rc = rnp_op_verify_execute(op.get());

  rnp_recipient_handle_t used = nullptr;
  // Either call leaves its outputs empty on failure, which the checks below read as such.
  (void)rnp_op_verify_get_used_recipient(op.get(), &used);
  char* mode = nullptr;
  char* cipher = nullptr;
  bool valid = false;
  (void)rnp_op_verify_get_protection_info(op.get(), &mode, &cipher, &valid);
  rnp::take(mode);
  rnp::take(cipher);
  if (used == nullptr) return out;  // this key opened no session key
  if (sink.over_limit) {
    out.state = Decryption::State::kRefused;
    out.refusal = kOverLimit;
    return out;
  }
  if (!valid) {
    // The session key opened, but the protected data did not read to its end with a
    // good integrity check: damaged or hostile data after decryption.
    out.state = Decryption::State::kRefused;
    out.refusal = fill(kBadDecompressed, rnp::error_text(rc));
    return out;
  }
  out.state = Decryption::State::kDecrypted;
  out.signatures = read_signatures(op.get());
  out.content = sink.bytes;
  return out;
}

}  // namespace

std::size_t openpgp_key_index_builds() { return g_key_set_builds.load(); }

bool matches_sender(const std::optional<std::string>& sender, std::string_view row_email,
                    const OpenPgpKey& key) {
  if (!sender) return false;
  if (ascii::iequals(row_email, *sender)) return true;
  return key_has_email(key.user_ids, *sender);
}

CryptoAnalysis decrypt_openpgp_message(std::string_view armored,
                                             const std::optional<std::string>& sender,
                                             storage::DbState& db, storage::CredentialVault& vault,
                                             const runtime::Clock& clock) {
  auto refused = [](const char* detail) {
    CryptoAnalysis a = pgp_outcome("invalid", detail);
    a.info.encrypted = true;
    return a;
  };
  Result<std::vector<std::uint8_t>> data = pgp::dearmor(armored, "PGP MESSAGE");
  if (!data.ok()) return refused(kUnreadable);
  Result<pgp::MessageScan> scan = pgp::scan_message(*data);
  if (!scan.ok()) return refused(kUnreadable);
  if (scan->kind == pgp::MessageKind::kNotEncrypted) return refused(kNotEncrypted);
  if (scan->kind == pgp::MessageKind::kUnprotected) return refused(kNoMdc);

  const std::shared_ptr<const KeySet> stored = stored_keys(db);
  const KeySet& signature_keys = *stored;
  const std::vector<Candidate> own = own_candidates(signature_keys);
  Decryption result;
  for (const Candidate& c : own) {
    if (c.key && !scan->recipients.empty() && !scan->wildcard_recipient) {
      const std::vector<pgp::KeyId> ids = pgp::key_ids_of(c.key->packets);
      const bool named = std::any_of(ids.begin(), ids.end(), [&](const pgp::KeyId& id) {
        return std::find(scan->recipients.begin(), scan->recipients.end(), id) != scan->recipients.end();
      });
      if (!named) continue;
    }
    Result<std::optional<SecretString>> secret = storage::vault_get_secret(vault, key_vault_entry(c.row.id));
    if (!secret.ok() || !*secret) continue;
    result = try_decrypt(*data, **secret, signature_keys);
    if (result.state == Decryption::State::kDecrypted) {
      recheck_revoked_signer(result.signatures, signature_keys, [&](const KeySet& keys) -> std::optional<SignatureVerdicts> {
        Decryption again = try_decrypt(*data, **secret, keys);
        if (again.state != Decryption::State::kDecrypted) return std::nullopt;
        return again.signatures;
      });
    }
    if (result.state != Decryption::State::kNoKey) break;
  }
  if (result.state == Decryption::State::kNoKey) {
    CryptoAnalysis a = pgp_outcome("none", kNoKey);
    a.info.encrypted = true;
    return a;
  }
  if (result.state == Decryption::State::kRefused) {
    CryptoAnalysis a = pgp_outcome("invalid", result.refusal);
    a.info.encrypted = true;
    a.info.block_remote_images = true;
    return a;
  }

  CryptoAnalysis a = pgp_outcome("none", kDecrypted);
  a.info.encrypted = true;
  std::string content = std::move(result.content);
  if (result.signatures.count > 0) {
    judge(result.signatures, signature_keys, sender, kDecryptTexts, clock, a.info);
  } else if (!content.empty()) {
    const std::string ct =
        ascii::lower(content_type_of(split_mime_entity(content).header).value_or(""));
    if (ct.starts_with("multipart/signed") && ct.find("application/pgp-signature") != std::string::npos) {
      CryptoAnalysis inner = verify_pgp_mime_signed(content, sender, db, clock);
      a.info.signature_status = inner.info.signature_status;
      a.info.detail = inner.info.detail;
      a.info.signer_email = inner.info.signer_email;
      a.info.signer_name = inner.info.signer_name;
      a.info.fingerprint = inner.info.fingerprint;
      a.info.is_signed = inner.info.is_signed;
      if (inner.inner_mime) content = *std::move(inner.inner_mime);
    }
  }
  a.info.decrypted = !content.empty();
  if (!content.empty()) a.inner_mime = std::move(content);
  return a;
}

CryptoAnalysis verify_pgp_mime_signed(std::string_view entity,
                                            const std::optional<std::string>& sender,
                                            storage::DbState& db, const runtime::Clock& clock) {
  std::optional<TwoParts> parts = split_two_part_multipart(entity);
  if (!parts) {
    CryptoAnalysis a = pgp_outcome("invalid", kMimeStructure);
    a.info.is_signed = true;
    return a;
  }
  const std::string part1(parts->part1);
  const std::string signature(
      unicode::trim_whitespace(unicode::to_valid_utf8(split_mime_entity(parts->part2).body)));
  CryptoAnalysis a = pgp_outcome("invalid", kSignatureUnreadable);
  a.info.is_signed = true;
  a.inner_mime = part1;
  if (!signature_block_reads(signature)) return a;

  const std::shared_ptr<const KeySet> stored = stored_keys(db);
  const KeySet& keys = *stored;
  std::optional<SignatureVerdicts> v = verify_detached(keys, part1, signature);
  if (!v) return a;
  if (!v->verified_fingerprint && has_bare_lf(part1)) {
    // Transport may have turned the signed CRLF line ends into bare line feeds.
    std::optional<SignatureVerdicts> crlf = verify_detached(keys, to_crlf(part1), signature);
    if (crlf && crlf->verified_fingerprint) {
      v = crlf;
    } else if (crlf) {
      v->any_key_found = v->any_key_found || crlf->any_key_found;
    }
  }
  recheck_revoked_signer(*v, keys, [&](const KeySet& unrevoked) {
    std::optional<SignatureVerdicts> again = verify_detached(unrevoked, part1, signature);
    if ((!again || !again->verified_fingerprint) && has_bare_lf(part1)) {
      again = verify_detached(unrevoked, to_crlf(part1), signature);
    }
    return again;
  });
  judge(*v, keys, sender, kMimeTexts, clock, a.info);
  return a;
}

std::optional<CryptoAnalysis> verify_inline_cleartext(std::string_view text,
                                                            const std::optional<std::string>& sender,
                                                            storage::DbState& db,
                                                            const runtime::Clock& clock) {
  // The frame: the header line, "Hash:" armor headers naming known digests, a blank line,
  // the dash-escaped text and an armored signature block of signature packets.
  std::size_t pos = text.find('\n');
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view first = text.substr(0, pos);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first != "-----BEGIN PGP SIGNED MESSAGE-----") return std::nullopt;
  ++pos;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) break;
    if (!line.starts_with("Hash: ")) return std::nullopt;
    std::string_view list = line.substr(6);
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view name = unicode::trim_whitespace(list.substr(0, comma));
      static constexpr std::string_view kKnown[] = {"SHA256", "SHA384", "SHA512", "SHA224", "SHA1",
                                                    "RIPEMD160", "MD5", "SHA3-256", "SHA3-512"};
      if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) return std::nullopt;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  const std::size_t sig_at = text.find("\n-----", pos - 1);
  if (sig_at == std::string_view::npos) return std::nullopt;
  std::size_t clear_end = sig_at;
  if (clear_end > pos && text[clear_end - 1] == '\r') --clear_end;
  const std::string_view cleartext = clear_end >= pos ? text.substr(pos, clear_end - pos) : std::string_view();
  if (!signature_block_reads(unicode::trim_whitespace(text.substr(sig_at + 1)))) return std::nullopt;

  const std::shared_ptr<const KeySet> stored = stored_keys(db);
  const KeySet& keys = *stored;
  std::optional<SignatureVerdicts> verdicts = verify_cleartext(keys, text);
  if (!verdicts || verdicts->count == 0) return std::nullopt;  // not read as signed text
  SignatureVerdicts& v = *verdicts;
  recheck_revoked_signer(v, keys, [&](const KeySet& unrevoked) {
    return verify_cleartext(unrevoked, text);
  });

  CryptoAnalysis a = pgp_outcome("invalid", "");
  judge(v, keys, sender, kInlineTexts, clock, a.info);
  a.inner_mime = "Content-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(cleartext);
  return a;
}

}  // namespace corvane::crypto
