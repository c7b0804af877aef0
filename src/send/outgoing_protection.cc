/*
 * Turns an outbox item into the bytes to transmit, signing and encrypting them with OpenPGP or
 * S/MIME when there are options to apply. plan_outgoing_copies splits the item into deliveries,
 * and protect_outgoing_copy makes the message for one of them. That builds the MIME message, moves
 * its content headers into an inner entity, passes this entity through the steps of the chosen
 * protocol and puts the remaining headers in front of the result. Nothing is kept between calls:
 * keys come from the database, private keys from the vault, and a failing step returns its error
 * instead of a message.
 */
#include "send/outgoing_protection.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/secret.h"
#include "core/unicode.h"
#include "crypto/key_store.h"
#include "crypto/mime_entity.h"
#include "crypto/openpgp_outgoing.h"
#include "crypto/recipient_keys.h"
#include "crypto/smime_certificate.h"
#include "crypto/smime_outgoing.h"
#include "mail/outgoing/addresses.h"
#include "send/compose_request.h"

namespace corvane::send {
namespace {

using accounts::Account;
using mail::OutboxItem;

constexpr const char* kCrlf = "\r\n";

std::string_view trim(std::string_view s) { return unicode::trim_whitespace(s); }

// Adds to what `out` already holds, so calling it for To and then Cc keeps that order. Entries
// from which no address can be taken are dropped without an error, and repeated addresses stay in.
void append_addresses(std::vector<std::string>& out, const std::string& field) {
  for (const std::string& piece : mail::split_address_list(field)) {
    std::string address = mail::extract_addr_spec(piece);
    if (!address.empty()) out.push_back(std::move(address));
  }
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::optional<send::MailCryptoSendOptions> requested_options(const mail::OutboxItem& item) {
  if (!item.crypto_json) return std::nullopt;
  Result<send::MailCryptoSendOptions> options = send::parse_mail_crypto_send_options(*item.crypto_json);
  if (!options.ok() || !options->protects()) return std::nullopt;
  return *options;
}

// kAuto is only a way of asking; choose_protocol resolves it to one of the other two.
enum class Protocol { kOpenPgp, kSmime, kAuto };

// Matches without regard to case, so "PGP" and "OpenPGP" mean the same. No method and an unknown
// name both give kAuto, which leaves the choice to the keys the account has.
Protocol protocol_of(const std::optional<std::string>& method) {
  if (!method) return Protocol::kAuto;
  const std::string m = unicode::to_lower(*method);
  if (m == "openpgp" || m == "pgp") return Protocol::kOpenPgp;
  if (m == "smime" || m == "s/mime") return Protocol::kSmime;
  return Protocol::kAuto;
}

// A named method is taken as it is, without looking for a key: encrypting alone can then work
// without an own key. With kAuto an own key is what decides, so having none of either kind is an
// error even if only encryption is asked.
Result<Protocol> choose_protocol(storage::DbState& db, const Account& account,
                                 const std::optional<std::string>& method) {
  Protocol chosen = protocol_of(method);
  if (chosen != Protocol::kAuto) return chosen;
  // OpenPGP is looked up first and so wins when the account has keys of both kinds.
  CV_ASSIGN_OR_RETURN(std::optional<crypto::CryptoKey> pgp, crypto::find_crypto_key(db, account.email, crypto::kOpenPgp, true));
  if (pgp) return Protocol::kOpenPgp;
  CV_ASSIGN_OR_RETURN(std::optional<crypto::CryptoKey> smime, crypto::find_crypto_key(db, account.email, crypto::kSmime, true));
  if (smime) return Protocol::kSmime;
  return Error::message("Kein eigener OpenPGP- oder S/MIME-Schlüssel für " + account.email +
                            " gefunden. Bitte in den Einstellungen anlegen oder importieren.",
                        ErrorKind::kRefused);
}

// --- S/MIME -------------------------------------------------------------------------

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The PEM certificate of a key row. Fails with the reader's text, or "abgelaufen" for a
// certificate whose validity has ended.
Result<std::vector<std::uint8_t>> certificate_der_of(const crypto::CryptoKey& row, const runtime::Clock& clock) {
  // The memory BIO reads straight from this view without copying it, so `row` must stay unchanged
  // until the certificate has been parsed.
  const std::string_view pem = trim(row.public_material);
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    // OpenSSL keeps its errors in a queue of the thread; left there, this one could be taken for
    // the failure of a later, unrelated call.
    ERR_clear_error();
    return Error::message("kein lesbares PEM-Zertifikat", ErrorKind::kMalformed);
  }
  std::time_t now = static_cast<std::time_t>(runtime::wall_seconds(clock));
  // A negative result means that the end of validity is not after `now`; an end at exactly this
  // second already counts as expired. The start of validity is not looked at here.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &now) < 0) {
    return Error::message("abgelaufen", ErrorKind::kRefused);
  }
  std::optional<std::vector<std::uint8_t>> der = crypto::certificate_der(cert.get());
  if (!der) return Error::message("DER-Encoding fehlgeschlagen");
  return *der;
}

// Reads the own key's vault entry and signs. The vault text, its JSON copy and the decoded
// key bytes are wiped on every path (SecretString, wipe_strings and SecretBytes).
Result<std::string> smime_sign_with_own_key(storage::CredentialVault& vault, const crypto::CryptoKey& own,
                                            const std::string& entity) {
  CV_ASSIGN_OR_RETURN(std::optional<SecretString> secret, storage::vault_get_secret(vault, crypto::key_vault_entry(own.id)));
  if (!secret) return Error::message("Privater S/MIME-Schlüssel fehlt im Tresor.");
  Result<nlohmann::json> parsed = json::parse_strict(secret->view());
  // The parsed JSON now holds its own copy, so the vault text can go before any of the later
  // returns.
  secret->clear();
  if (!parsed.ok()) return std::move(parsed).error();
  nlohmann::json value = std::move(*parsed);
  // Declared after `value`, so its destructor runs first and wipes the strings while they still
  // exist, on the early returns below as well.
  struct Wipe {
    nlohmann::json& v;
    ~Wipe() { json::wipe_strings(v); }
  } wipe{value};

  // Decodes one base64 member of the vault entry. A member that is absent or not a string gives
  // empty bytes, and only text that is not base64 fails here, so smime_sign_message has to deal
  // with an empty key or certificate.
  auto member = [&](const char* name) -> Result<SecretBytes> {
    if (!value.is_object()) return SecretBytes();
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return SecretBytes();
    Result<std::vector<std::uint8_t>> bytes = base64_decode(it->get_ref<const std::string&>());
    if (!bytes.ok()) return std::move(bytes).error();
    return SecretBytes(std::move(*bytes));
  };
  CV_ASSIGN_OR_RETURN(SecretBytes key, member("keyDerB64"));
  CV_ASSIGN_OR_RETURN(SecretBytes cert, member("certDerB64"));
  return crypto::smime_sign_message(entity, key.view(), cert.view());
}

// Signs first and encrypts the signed entity, so the signature travels inside the encryption and
// can be seen only after decrypting. With neither option set the entity comes back unchanged.
Result<std::string> smime_steps(storage::DbState& db, storage::CredentialVault& vault,
                                const Account& account, const send::MailCryptoSendOptions& options,
                                const std::vector<std::string>& recipients, std::string entity,
                                const runtime::Clock& clock) {
  CV_ASSIGN_OR_RETURN(std::optional<crypto::CryptoKey> own, crypto::find_crypto_key(db, account.email, crypto::kSmime, true));
  if (options.sign) {
    if (!own) {
      return Error::message("Kein eigenes S/MIME-Zertifikat zum Signieren für " + account.email + " vorhanden.",
                            ErrorKind::kRefused);
    }
    CV_ASSIGN_OR_RETURN(entity, smime_sign_with_own_key(vault, *own, entity));
  }
  if (!options.encrypt) return entity;

  // One certificate for each recipient, with the sender's own added at the end if it is usable.
  // `missing` collects addresses so that one error can name them all and the user can import every
  // certificate in one go.
  std::vector<std::vector<std::uint8_t>> certificates;
  std::vector<std::string> missing;
  for (const std::string& recipient : recipients) {
    const std::string address = normalize_email(recipient);
    CV_ASSIGN_OR_RETURN(crypto::RecipientKey choice, crypto::choose_recipient_key(db, address, crypto::kSmime, clock));
    // Nothing stored for the address: note it and go on. This differs from the case below, where
    // something is stored but cannot be used and the loop ends at once. If the first recipient has
    // no certificate and the second an unusable one, the error names only the second.
    if (!choice.any_stored()) {
      missing.push_back(address);
      continue;
    }
    if (!choice.key) {
      return Error::message("Ungültiges S/MIME-Zertifikat für " + address + ": " +
                                crypto::key_problem_text(*choice.problem, true),
                            ErrorKind::kRefused);
    }
    // Also checks that the chosen certificate can be parsed and has not expired, and gives the DER
    // form that the encryption takes.
    Result<std::vector<std::uint8_t>> der = certificate_der_of(*choice.key, clock);
    if (!der.ok()) {
      return Error::message("Ungültiges S/MIME-Zertifikat für " + address + ": " + der.error().text(),
                            der.error().kind());
    }
    certificates.push_back(std::move(*der));
  }
  // Must come before encrypting: the list of certificates lacks these recipients, who could not
  // open the message.
  if (!missing.empty()) {
    return Error::message("S/MIME-Zertifikat fehlt für Empfänger: " + join(missing, ", ") +
                              ". Bitte in den Einstellungen importieren.",
                          ErrorKind::kRefused);
  }
  // The sender can read what was sent when the own certificate is usable; an unreadable
  // or expired one is left out rather than failing the send.
  if (own) {
    if (Result<std::vector<std::uint8_t>> der = certificate_der_of(*own, clock); der.ok()) {
      certificates.push_back(std::move(*der));
    }
  }
  return crypto::smime_encrypt_message(entity, certificates);
}

// --- OpenPGP ------------------------------------------------------------------------

Result<std::string> openpgp_steps(storage::DbState& db, storage::CredentialVault& vault,
                                  const Account& account, const send::MailCryptoSendOptions& options,
                                  const std::vector<std::string>& recipients, std::string entity,
                                  const runtime::Clock& clock) {
  // The own key is needed for signing but optional for encrypting, so its absence is an error only
  // in the signing branch.
  CV_ASSIGN_OR_RETURN(std::optional<crypto::CryptoKey> own, crypto::find_crypto_key(db, account.email, crypto::kOpenPgp, true));
  if (options.sign) {
    if (!own) {
      return Error::message("Kein eigener OpenPGP-Schlüssel zum Signieren für " + account.email + " vorhanden.",
                            ErrorKind::kRefused);
    }
    CV_ASSIGN_OR_RETURN(std::optional<SecretString> secret,
                        storage::vault_get_secret(vault, crypto::key_vault_entry(own->id)));
    if (!secret) return Error::message("Privater OpenPGP-Schlüssel fehlt im Tresor.");
    // `secret` wipes the armored key when it goes, whichever way signing ends.
    CV_ASSIGN_OR_RETURN(entity, crypto::openpgp_sign_message(entity, *secret, clock));
  }
  // A message that is only signed ends here, before any recipient key is looked up, so recipients
  // without a key do not matter to it.
  if (!options.encrypt) return entity;

  // Public keys as stored, without the DER step of S/MIME. Missing keys are gathered over all
  // recipients, while a stored but unusable key ends the loop at once.
  std::vector<std::string> keys;
  std::vector<std::string> missing;
  for (const std::string& recipient : recipients) {
    const std::string address = normalize_email(recipient);
    CV_ASSIGN_OR_RETURN(crypto::RecipientKey choice, crypto::choose_recipient_key(db, address, crypto::kOpenPgp, clock));
    if (!choice.any_stored()) {
      missing.push_back(address);
      continue;
    }
    if (!choice.key) return crypto::unusable_recipient_key_error(crypto::kOpenPgp, address, *choice.problem);
    keys.push_back(choice.key->public_material);
  }
  if (!missing.empty()) {
    return Error::message("OpenPGP-Public-Key fehlt für Empfänger: " + join(missing, ", ") +
                              ". Bitte in den Einstellungen importieren oder per WKD suchen.",
                          ErrorKind::kRefused);
  }
  // As for S/MIME: an own key that cannot encrypt leaves the sender's copy out.
  if (own && !crypto::recipient_key_problem(*own, clock)) keys.push_back(own->public_material);
  return crypto::openpgp_encrypt_message(entity, keys, clock);
}

}  // namespace

// Gives the form in which recipient addresses are looked up among the keys: "Ann <Ann@Host>"
// becomes "ann@host". Without a complete pair of angle brackets the whole trimmed text is used,
// only lower-cased; whether it is an address is not checked.
std::string normalize_email(std::string_view text) {
  std::string_view t = trim(text);
  if (std::size_t open = t.find('<'); open != std::string_view::npos) {
    if (std::size_t close = t.find('>', open + 1); close != std::string_view::npos) {
      t = trim(t.substr(open + 1, close - open - 1));
    }
  }
  return unicode::to_lower(t);
}

// Puts the outer headers in front of the protected entity. No blank line is added between them,
// because the entity begins with its own content headers, which continue the same header block; a
// blank line here would turn them into body text. `outer_header` must therefore end with a line
// break.
std::string assemble_protected_message(std::string_view outer_header, std::string_view protected_entity) {
  std::string out;
  // The spare 20 bytes cover the MIME-Version line, which takes 19 with its line break.
  out.reserve(outer_header.size() + protected_entity.size() + 20);
  out.append(outer_header);
  if (ascii::lower(outer_header).find("mime-version:") == std::string::npos) {
    out += "MIME-Version: 1.0";
    out += kCrlf;
  }
  out.append(protected_entity);
  return out;
}

// Splits a header block in two: the content headers that describe the body go to `inner`,
// everything else to `outer`. From "Subject: x", "Content-Type: multipart/mixed;" and an indented
// "boundary=b" the first goes outside and the other two inside. Both parts keep the order of their
// lines and get CRLF endings, whatever the input used.
SortedHeader sort_header_lines(std::string_view header_block) {
  const std::string text = unicode::to_valid_utf8(header_block);
  SortedHeader out;
  enum class Last { kNone, kOuter, kInner } last = Last::kNone;
  std::size_t start = 0;
  // The "<=" allows one more round after a final line break; it sees an empty line and adds
  // nothing. `start` then becomes size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty()) {
      // Forgets the previous header, so an indented line after a blank one goes outside instead of
      // joining a header from before the gap.
      last = Last::kNone;
      continue;
    }
    bool inner = false;
    // A line that starts with a blank or tab continues the header above and must go to the same
    // side; a boundary parameter cut off from its Content-Type would leave a multipart body
    // unreadable.
    if (line.front() == ' ' || line.front() == '\t') {
      inner = last == Last::kInner;
    } else {
      inner = ascii::istarts_with(line, "content-type:") || ascii::istarts_with(line, "content-transfer-encoding:") ||
              ascii::istarts_with(line, "content-disposition:");
    }
    std::string& into = inner ? out.inner : out.outer;
    into.append(line);
    into += kCrlf;
    last = inner ? Last::kInner : Last::kOuter;
  }
  return out;
}

// Whose keys a message needs when it goes out as a single copy.
std::vector<std::string> outgoing_crypto_recipients(const mail::OutboxItem& item) {
  std::vector<std::string> out;
  append_addresses(out, item.to_addrs);
  append_addresses(out, item.cc_addrs);
  // Bcc addresses are used only when To and Cc give none. Otherwise they stay out, since their
  // keys in a shared message could show the other recipients that they are there.
  if (out.empty()) append_addresses(out, item.bcc_addrs);
  return out;
}

// `recipients` decides only whose keys are used for encrypting; the headers come from the item, so
// all copies of a message are built from the same To, Cc and subject.
Result<std::string> protect_outgoing_message(storage::DbState& db, storage::CredentialVault& vault,
                                             const Account& account, const mail::OutboxItem& item,
                                             const std::vector<std::string>& recipients,
                                             const runtime::Clock& clock,
                                             const mail::BuildOverrides& overrides) {
  CV_ASSIGN_OR_RETURN(mail::BuiltMessage built, mail::build_mime_message(account, item, clock, overrides));
  std::optional<send::MailCryptoSendOptions> options = requested_options(item);
  // Without options to apply, the built bytes go out unchanged, not taken apart and joined again.
  if (!options) return std::move(built.bytes);

  CV_ASSIGN_OR_RETURN(Protocol protocol, choose_protocol(db, account, options->method));
  const crypto::MimeEntityParts parts = crypto::split_mime_entity(built.bytes);
  SortedHeader sorted = sort_header_lines(parts.header);
  // The inner entity needs a content type of its own, because the outer one will describe the
  // signed or encrypted wrapper. A message without content headers gets plain UTF-8 text.
  std::string entity = sorted.inner.empty() ? std::string("Content-Type: text/plain; charset=utf-8\r\n")
                                            : std::move(sorted.inner);
  // The empty line that ends the inner headers; the body must follow it directly.
  entity += kCrlf;
  entity.append(parts.body);

  // Everything but kSmime goes to OpenPGP, which holds because choose_protocol does not return
  // kAuto. Only the selected branch is evaluated, so `entity` is moved once.
  Result<std::string> protected_entity =
      protocol == Protocol::kSmime ? smime_steps(db, vault, account, *options, recipients, std::move(entity), clock)
                                   : openpgp_steps(db, vault, account, *options, recipients, std::move(entity), clock);
  if (!protected_entity.ok()) return std::move(protected_entity).error();
  return assemble_protected_message(sorted.outer, *protected_entity);
}

Result<std::string> apply_outgoing_crypto(storage::DbState& db, storage::CredentialVault& vault,
                                          const Account& account, const mail::OutboxItem& item,
                                          const runtime::Clock& clock, const mail::BuildOverrides& overrides) {
  return protect_outgoing_message(db, vault, account, item, outgoing_crypto_recipients(item), clock, overrides);
}

// Decides how many transmissions an item needs and who gets each. The same item gives the same
// copies in the same order every time, which CopyLedger needs to recognise on a retry what was
// already accepted.
std::vector<OutgoingCopy> plan_outgoing_copies(const mail::OutboxItem& item) {
  std::vector<std::string> main;
  append_addresses(main, item.to_addrs);
  append_addresses(main, item.cc_addrs);
  std::vector<std::string> bcc;
  append_addresses(bcc, item.bcc_addrs);
  std::optional<send::MailCryptoSendOptions> options = requested_options(item);

  std::vector<OutgoingCopy> copies;
  // An encrypted message can carry a key identifier for each recipient, so one shared copy could
  // reveal the Bcc recipients. With To a, Cc b and Bcc c and d this makes three copies: {a, b},
  // {c} and {d}, each encrypted for its own recipients.
  if (options && options->encrypt && !bcc.empty()) {
    // An item with Bcc recipients only has no main copy; an empty one would be a transmission to
    // nobody.
    if (!main.empty()) copies.push_back({std::move(main), true});
    for (std::string& address : bcc) copies.push_back({{std::move(address)}, true});
    return copies;
  }
  // The ordinary case is one copy for everybody, with Bcc after To and Cc. An item without any
  // address still gives one copy, with an empty recipient list, so the result is never empty.
  OutgoingCopy all{std::move(main), false};
  all.delivered_to.insert(all.delivered_to.end(), bcc.begin(), bcc.end());
  copies.push_back(std::move(all));
  return copies;
}

// The flag picks whose keys count: those of the copy's own recipients after a split, otherwise
// those of the addresses outgoing_crypto_recipients takes from the item.
Result<std::string> protect_outgoing_copy(storage::DbState& db, storage::CredentialVault& vault,
                                          const Account& account, const mail::OutboxItem& item,
                                          const OutgoingCopy& copy, const runtime::Clock& clock,
                                          const mail::BuildOverrides& overrides) {
  if (copy.protect_for_delivered) {
    return protect_outgoing_message(db, vault, account, item, copy.delivered_to, clock, overrides);
  }
  return apply_outgoing_crypto(db, vault, account, item, clock, overrides);
}

}  // namespace corvane::send
