/*
 * Finds a correspondent's OpenPGP public key from an e-mail address over HTTPS and stores it. The
 * address is normalised and turned into an ordered list of URLs: the domain's own Web Key
 * Directory locations first, a public keyserver last. The URLs are fetched one after another
 * through a shared client until a body yields a key that passes all checks; unusable answers
 * simply lead on to the next URL. The accepted key is then re-armored, imported and saved in a
 * blocking job. Hashing and URL building are separate functions without side effects.
 */
#include "crypto/wkd.h"

#include <idn2.h>
#include <openssl/sha.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/mutex.h"
#include "core/unicode.h"
#include "crypto/openpgp_keys.h"
#include "net/http/http_policy.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace corvane::crypto {
namespace {

// SHA-1 of the text in z-base-32: 32 characters.
std::string zbase32_sha1(std::string_view lowered);

// Also used for an unusable local part, not just for the domain; only an address without "@" gets
// a different text.
Error bad_domain() {
  return Error::message("Ungültige E-Mail-Domain für WKD-Suche.", ErrorKind::kMalformed);
}

// Control characters and white space, read as Unicode scalars.
bool has_control_or_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t len = 1;
    // Lead bytes choose the sequence length, so C2 85 is read as the control character U+0085 and
    // not as two bytes. A sequence cut off by the end of the text falls back to single bytes,
    // which keeps the reads in range.
    if (c >= 0xF0 && i + 3 < text.size()) {
      len = 4;
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      len = 3;
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      len = 2;
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    }
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || unicode::is_whitespace(cp)) return true;
    i += len;
  }
  return false;
}

struct SharedClient {
  Mutex mu;
  std::shared_ptr<net::http::HttpClient> client GUARDED_BY(mu);
  net::http::TestTransport test GUARDED_BY(mu);  // what client was built with
};

// Every field that shapes the connection must be compared here; a new one left out would let a
// client built for another transport be reused.
bool same_transport(const net::http::TestTransport& a, const net::http::TestTransport& b) {
  return a.extra_ca_file == b.extra_ca_file && a.resolve == b.resolve && a.connect_to == b.connect_to &&
         a.allowed_addresses == b.allowed_addresses;
}

// The process's one lookup client, built on first use. Only tests ever hand in another
// transport, which builds a client of its own.
Result<std::shared_ptr<net::http::HttpClient>> wkd_http_client(const net::http::TestTransport& test) {
  // Allocated once and never freed, so the mutex and client stay usable for threads still running
  // at process exit.
  static SharedClient* shared = new SharedClient();
  MutexLock lock(shared->mu);
  if (shared->client && same_transport(shared->test, test)) return shared->client;
  net::http::HttpClientOptions options = net::http::wkd_client_options();
  options.https_only = true;
  options.test_transport = test;
  // The lock is held during creation, so concurrent first callers don't build two clients. On
  // failure the previous client stays in place, and the next call tries again.
  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> client, net::http::HttpClient::create(options));
  // A caller still using the replaced client keeps it alive through its own shared_ptr.
  shared->client = client;
  shared->test = test;
  return client;
}

// The body of one URL, or nothing when that URL yields none.
std::optional<std::string> fetch(const net::http::HttpClient& client, const std::string& url) {
  net::http::HttpRequest request("GET", url);
  request.max_body_bytes = kWkdMaxBodyBytes;
  Result<net::http::HttpResponse> response = client.send(request);
  // Transport errors, statuses outside 200 to 299 and empty bodies all count alike as no result,
  // so the lookup can go on.
  if (!response.ok()) return std::nullopt;
  if (response->status < 200 || response->status > 299) return std::nullopt;
  if (response->body.empty()) return std::nullopt;
  return std::move(response->body);
}

// The key of a body that passes every check, in armor; nothing otherwise.
std::optional<std::string> accepted_key(const std::string& body, std::string_view address,
                                        bool keyserver, const runtime::Clock& clock) {
  // Armor is recognised by valid UTF-8 together with the header text; anything else is parsed as
  // binary packets.
  Result<OpenPgpKey> key = (unicode::is_valid_utf8(body) &&
                            body.find("BEGIN PGP PUBLIC KEY BLOCK") != std::string::npos)
                               ? read_armored_public_key(body)
                               : read_public_key_packets(std::span<const std::uint8_t>(
                                     reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  if (!key.ok()) return std::nullopt;
  if (!key_fully_self_verifies(*key)) return std::nullopt;
  if (key_is_revoked(*key)) return std::nullopt;
  // The keyserver may deliver a key without user IDs, and such a key is accepted from there alone.
  // Once user IDs are present, the address must be among them whatever the source.
  const bool carries = key_has_email(key->user_ids, address) || (keyserver && key->user_ids.empty());
  if (!carries) return std::nullopt;
  if (key_is_expired(*key, static_cast<std::int64_t>(runtime::wall_seconds(clock)))) return std::nullopt;
  // Both input forms are written out again as armor, so the import step has one format to handle.
  Result<std::string> armored = armor_public_key(*key);
  if (!armored.ok()) return std::nullopt;
  return std::move(*armored);
}

}  // namespace

// The two hashes differ only for capitals outside ASCII: "Ä" becomes "ä" here but stays as it is
// in wkd_hash_ascii.
std::string wkd_hash(std::string_view local_part) { return zbase32_sha1(unicode::to_lower(local_part)); }

std::string wkd_hash_ascii(std::string_view local_part) { return zbase32_sha1(ascii::lower(local_part)); }

// Gives three URLs normally and five when the two hashes differ. The keyserver URL must remain
// last, because lookup_wkd_key recognises it by position.
Result<std::vector<std::string>> wkd_lookup_urls(std::string_view email) {
  CV_ASSIGN_OR_RETURN(auto urls, wkd_urls(email));
  std::vector<std::string> out = {urls[0], urls[1]};
  const std::string address = ascii::lower(unicode::trim_whitespace(email));
  const std::string local = address.substr(0, address.find('@'));
  const std::string full = wkd_hash(local);
  const std::string ascii = wkd_hash_ascii(local);
  if (ascii != full) {
    for (std::size_t i = 0; i < 2; ++i) {
      std::string url = urls[i];
      // The search can't miss, since wkd_urls put the hash of the same normalised local part
      // behind "/hu/". Adding 4 skips that marker, so only the hash is exchanged.
      url.replace(url.find("/hu/" + full) + 4, full.size(), ascii);
      out.push_back(std::move(url));
    }
  }
  out.push_back(urls[2]);
  return out;
}

namespace {

std::string zbase32_sha1(std::string_view lowered) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(lowered.data()), lowered.size(), digest);
  static constexpr char kAlphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";
  std::string out;
  unsigned int buffer = 0;
  int bits = 0;
  for (unsigned char byte : digest) {
    // At most 4 bits remain from the previous byte, so 12 are pending at most and older bits
    // shifted out of the buffer don't matter. Bytes FF 00 give 11111, 11100 and 00000, that is
    // "9hy", with one bit carried over.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  return out;  // 160 bits: exactly 32 characters, nothing left over
}

}  // namespace

// Works on bytes, so "ü" in UTF-8 becomes "%C3%BC" and "+" becomes "%2B". The unsigned conversion
// keeps bytes above 7F from being formatted as negative numbers.
std::string wkd_percent_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::array<std::string, 3>> wkd_urls(std::string_view email) {
  const std::string address = ascii::lower(unicode::trim_whitespace(email));
  const std::size_t at = address.find('@');
  if (at == std::string::npos) return Error::message("Ungültige E-Mail-Adresse", ErrorKind::kMalformed);
  const std::string local = address.substr(0, at);
  const std::string domain_text = address.substr(at + 1);
  if (local.empty() || local.find_first_of("/\\@") != std::string::npos || has_control_or_space(local)) {
    return bad_domain();
  }
  // The host check and the URLs work on the A-label form of an internationalised domain.
  char* ascii = nullptr;
  if (domain_text.empty() ||
      idn2_to_ascii_8z(domain_text.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK ||
      !ascii) {
    idn2_free(ascii);
    return bad_domain();
  }
  // "bücher.example" has become "xn--bcher-kva.example" by now. The name before "::" still finds
  // the namespace although a local variable is also called ascii. The copy must be made before the
  // buffer is freed.
  const std::string domain = ascii::lower(ascii);
  idn2_free(ascii);
  // Checked on the converted name, because that is the host the requests go to.
  if (!net::http::is_public_host(domain)) return bad_domain();
  const std::string hash = wkd_hash(local);
  const std::string l = wkd_percent_encode(local);
  const std::string ascii_address = local + "@" + domain;
  return std::array<std::string, 3>{
      fmt::format("https://openpgpkey.{}/.well-known/openpgpkey/{}/hu/{}?l={}", domain, domain, hash, l),
      fmt::format("https://{}/.well-known/openpgpkey/hu/{}?l={}", domain, hash, l),
      fmt::format("https://{}/vks/v1/by-email/{}", kWkdKeyserverHost, wkd_percent_encode(ascii_address))};
}

Result<CryptoKey> lookup_wkd_key(storage::DbState& db, std::string_view email, bool german,
                                 const runtime::Clock& clock, const net::http::TestTransport& test) {
  CV_ASSIGN_OR_RETURN(std::vector<std::string> urls, wkd_lookup_urls(email));
  const std::string address = ascii::lower(unicode::trim_whitespace(email));
  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> client, wkd_http_client(test));
  std::optional<std::string> armored;
  // Stops at the first accepted key. A body that fails the checks doesn't end the search, so a
  // stale key in the directory can still be followed by a good one from the keyserver.
  for (std::size_t i = 0; i < urls.size() && !armored; ++i) {
    std::optional<std::string> body = fetch(*client, urls[i]);
    if (body) armored = accepted_key(*body, address, i + 1 == urls.size(), clock);
  }
  if (!armored) {
    const std::string shown(unicode::trim_whitespace(email));
    return Error::message(german ? fmt::format("Kein OpenPGP-Schlüssel über WKD oder {} für {} gefunden.",
                                               kWkdKeyserverHost, shown)
                                 : fmt::format("No OpenPGP key found via WKD or {} for {}.",
                                               kWkdKeyserverHost, shown),
                          ErrorKind::kRefused);
  }
  // The job holds its own copies of both strings, but db and clock are passed as pointers and must
  // outlive it. The import receives the address as the caller wrote it, not the normalised form.
  std::string argument(email);
  std::string text = std::move(*armored);
  storage::DbState* store = &db;
  const runtime::Clock* at = &clock;
  return runtime::run_blocking([store, argument, text, at]() -> Result<CryptoKey> {
    CV_ASSIGN_OR_RETURN(ImportedPgpKey imported, import_armored_key(text, argument, std::nullopt, *at));
    CV_RETURN_IF_ERROR(save_crypto_key(*store, imported.key));
    return imported.key;
  });
}

}  // namespace corvane::crypto
