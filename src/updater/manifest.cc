/*
 * Turns the raw manifest and signature bodies into an UpdateInfo, ending at the first check that
 * fails. verify_signed_manifest leads the way: it decodes the key and the signature, verifies the
 * signature over the manifest bytes, and only then lets read_manifest parse them and checks the
 * version and every platform entry. The order matters, because the JSON parser must not see bytes
 * whose signature failed. The decoders and validators work on their arguments alone; the one
 * lasting state is the result of libsodium's initialisation.
 */
#include "updater/manifest.h"

#include <sodium.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/unicode.h"

namespace corvane::updater {
namespace {

using ojson = nlohmann::ordered_json;

// The outermost container has depth 0, so depth 64, the 65th level, is still accepted and depth 65
// is refused.
constexpr std::size_t kMaxDepth = 64;

// Every structural refusal shares this one text; the precise cause goes into the detail.
Error invalid_json(std::string cause) {
  return Error::message("Signiertes Update-Manifest enthält ungültiges JSON",
                        ErrorKind::kMalformed)
      .with_detail(std::move(cause));
}

// The static runs sodium_init once, even with several threads, and keeps a failure for the life of
// the process. A return of 1 means already initialised, hence the test for >= 0.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal u64 piece: digits only, not empty, no overflow.
std::optional<std::uint64_t> read_number(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no sign or leading space and stops at the first non-digit, so "1a" ends short
  // of the piece and is refused, while "007" reads as 7.
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Reads the manifest text, refusing a key given twice in one object, except directly in
// `platforms`, where the later entry wins.
Result<nlohmann::json> parse_manifest_json(std::string_view body) {
  // One open object or array; keys holds the names seen so far and stays empty for an array.
  struct Frame {
    bool is_object = false;
    bool is_platforms = false;
    std::set<std::string> keys;
  };
  std::vector<Frame> stack;
  std::string last_key;
  std::string problem;
  // The finished JSON value no longer shows that a key came twice, so duplicates must be caught
  // during parsing. The callback keeps every element and only notes the first problem; a syntax
  // error thrown later is reported instead of it.
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        if (static_cast<std::size_t>(depth) > kMaxDepth && problem.empty()) problem = "nesting too deep";
        Frame f;
        // Must run before the push: a stack of one then means the new container sits directly in
        // the top-level one, and last_key still names the key it belongs to. A "platforms" object
        // deeper down gets no exemption.
        f.is_object = event == E::object_start;
        // The object that is the value of the top object's key "platforms".
        f.is_platforms = f.is_object && stack.size() == 1 && stack[0].is_object &&
                         last_key == "platforms";
        stack.push_back(std::move(f));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        last_key = parsed.get<std::string>();
        // Keys occur only inside an object, whose frame was pushed at its start, so the stack is
        // not empty here.
        Frame& top = stack.back();
        if (!top.keys.insert(last_key).second && !top.is_platforms && problem.empty()) {
          problem = "duplicate field `" + last_key + "`";
        }
        break;
      }
      case E::value:
        break;
    }
    return true;
  };
  nlohmann::json value;
  try {
    // The final true makes the parser throw on a syntax error, which the catch below turns into a
    // Result.
    value = nlohmann::json::parse(body.begin(), body.end(), callback, true);
  } catch (const std::exception& e) {
    return invalid_json(e.what());
  }
  if (!problem.empty()) return invalid_json(problem);
  return value;
}

// An absent optional field yields an empty string, but a field that is present with another type,
// null included, is refused even when optional.
Result<std::string> string_field(const nlohmann::json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return invalid_json(fmt::format("missing field `{}`", key));
    return std::string();
  }
  if (!it->is_string()) return invalid_json(fmt::format("invalid type for `{}`", key));
  return it->get<std::string>();
}

// Checks only the shape of an entry; verify_signed_manifest judges the URL and digest texts. A
// missing size leaves the member's default.
Result<PlatformArtifact> read_artifact(const nlohmann::json& value) {
  if (!value.is_object()) return invalid_json("platform entry is not an object");
  PlatformArtifact artifact;
  CV_ASSIGN_OR_RETURN(artifact.url, string_field(value, "url", true));
  CV_ASSIGN_OR_RETURN(artifact.sha256, string_field(value, "sha256", true));
  if (auto it = value.find("size"); it != value.end()) {
    // Whole numbers from zero up are accepted; -1, 1.5 and "12" as a string all end in the
    // refusal.
    if (it->is_number_unsigned()) {
      artifact.size = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      artifact.size = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
      return invalid_json("invalid type for `size`");
    }
  }
  return artifact;
}

}  // namespace

// ordered_json keeps the keys in the order they are assigned here.
ojson update_info_to_json(const UpdateInfo& info) {
  ojson j = ojson::object();
  j["currentVersion"] = info.current_version;
  j["latestVersion"] = info.latest_version;
  j["updateAvailable"] = info.update_available;
  j["pubDate"] = info.pub_date;
  j["notesDe"] = info.notes_de;
  j["notesEn"] = info.notes_en;
  j["platformKey"] = info.platform_key;
  j["downloadUrl"] = info.download_url;
  j["sha256"] = info.sha256;
  j["sizeBytes"] = info.size_bytes;
  j["signatureVerified"] = info.signature_verified;
  j["checkedAtUtc"] = info.checked_at_utc;
  return j;
}

// Trims the ends, then makes one byte of each two digits: "1F" gives 1 * 16 + 15 = 31. Empty text
// gives an empty vector, so callers must check the length they need.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  std::string_view t = unicode::trim_whitespace(text);
  if (t.size() % 2 != 0) return Error::message("Ungültige Hex-Länge", ErrorKind::kMalformed);
  std::vector<std::uint8_t> out;
  out.reserve(t.size() / 2);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    std::string_view pair = t.substr(i, 2);
    // A pair may cut a multi-byte character in half, which gets its own error. A complete two-byte
    // character passes here and fails as a digit below.
    if (!unicode::is_valid_utf8(pair)) {
      return Error::message("Ungültiges UTF-8 in Hex", ErrorKind::kMalformed)
          .with_detail("invalid utf-8 sequence");
    }
    int hi = hex_value(pair[0]);
    int lo = hex_value(pair[1]);
    if (hi < 0 || lo < 0) {
      return Error::message("Ungültiges Hex-Zeichen", ErrorKind::kMalformed)
          .with_detail("invalid digit found in string");
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Yields exactly three numbers. Leading "v"s are dropped and everything from the first dash is cut
// before splitting, so dots in a suffix do not count: "v1.4.2-rc.1" gives 1, 4, 2, the same as
// "1.4.2".
Result<Semver> parse_semver(std::string_view text) {
  std::string_view t = unicode::trim_whitespace(text);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  if (std::size_t dash = t.find('-'); dash != std::string_view::npos) t = t.substr(0, dash);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = t.find('.', start);
    // Empty pieces are kept, so "1..2" has an empty minor, which read_number refuses. Even empty
    // text yields one piece, so pieces[0] exists.
    pieces.push_back(t.substr(start, dot == std::string_view::npos ? t.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  auto fail = [&](const char* what) {
    return Error::message(fmt::format("Ungültige {}-Version: {}", what, text), ErrorKind::kMalformed);
  };
  Semver v;
  // Pieces are judged from left to right, so "1.x" is reported as a bad minor and "1.2" as a bad
  // SemVer.
  std::optional<std::uint64_t> major = read_number(pieces[0]);
  if (!major) return fail("Major");
  v.major = *major;
  if (pieces.size() < 2) return fail("SemVer");
  std::optional<std::uint64_t> minor = read_number(pieces[1]);
  if (!minor) return fail("Minor");
  v.minor = *minor;
  if (pieces.size() < 3) return fail("SemVer");
  std::optional<std::uint64_t> patch = read_number(pieces[2]);
  if (!patch) return fail("Patch");
  v.patch = *patch;
  if (pieces.size() > 3) return fail("SemVer");
  return v;
}

// Differs from parse_semver: a leading "v" is refused, yet "1" alone passes. With no slash, no
// ".." and a digit in front, the trimmed text stays a single folder name.
bool is_valid_version_text(std::string_view text) {
  std::string_view t = unicode::trim_whitespace(text);
  if (t.empty() || t.size() > 64) return false;
  if (t.find("..") != std::string_view::npos) return false;
  if (t[0] < '0' || t[0] > '9') return false;
  for (char c : t) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns the trimmed URL, which is the prefix followed by one plain file name. A further folder,
// a query or a fragment after the prefix is refused.
Result<std::string> validate_update_url(std::string_view text, std::string_view prefix) {
  std::string_view t = unicode::trim_whitespace(text);
  if (!t.starts_with(prefix)) {
    return Error::message("Update-Download-URL außerhalb des signierten corvane-Ursprungs abgelehnt.",
                          ErrorKind::kMalformed);
  }
  // The explicit length 5 keeps the NUL in the set; without it the view would end before that
  // character. ".." is refused anywhere, even inside a name such as "a..b".
  if (t.find("..") != t.npos || t.find_first_of(std::string_view("\\\r\n \0", 5)) != t.npos) {
    return Error::message("Ungültige Zeichen in Update-Download-URL.", ErrorKind::kMalformed);
  }
  std::string_view name = t.substr(prefix.size());
  if (name.empty() || name.find_first_of("/?#") != name.npos) {
    return Error::message("Ungültiger Dateiname in Update-Download-URL.", ErrorKind::kMalformed);
  }
  return std::string(t);
}

// Accepts 64 raw bytes, 128 hex digits or base64, tried in that order. The raw form is tested
// first and untrimmed, since signature bytes may look like whitespace or be invalid UTF-8.
Result<std::array<std::uint8_t, 64>> decode_signature(std::string_view body) {
  std::array<std::uint8_t, 64> sig{};
  if (body.size() == 64) {
    std::memcpy(sig.data(), body.data(), 64);
    return sig;
  }
  if (!unicode::is_valid_utf8(body)) {
    return Error::message("Ungültige Signaturdatei", ErrorKind::kMalformed)
        .with_detail("invalid utf-8 sequence");
  }
  std::string_view t = unicode::trim_whitespace(body);
  if (t.size() == 128) {
    // Text of this length that is not hex goes on to the base64 attempt. The base64 form of 64
    // bytes has 88 characters with padding, so it does not reach this branch.
    if (Result<std::vector<std::uint8_t>> hex = decode_hex(t); hex.ok()) {
      std::memcpy(sig.data(), hex->data(), 64);
      return sig;
    }
  }
  Result<std::vector<std::uint8_t>> raw = base64_decode(t);
  if (!raw.ok()) {
    return Error::message("Ed25519-Signatur konnte nicht dekodiert werden", ErrorKind::kMalformed)
        .with_detail(raw.error().text());
  }
  // The copy below takes a fixed 64 bytes, so the length has to match exactly.
  if (raw->size() != 64) {
    return Error::message(fmt::format("Ed25519-Signatur hat ungültige Länge ({} Bytes)", raw->size()),
                          ErrorKind::kMalformed);
  }
  std::memcpy(sig.data(), raw->data(), 64);
  return sig;
}

// Bad hex, a wrong length, an unusable point and a failed library start all give nullopt; the
// caller supplies the one message.
std::optional<std::array<std::uint8_t, 32>> parse_public_key(std::string_view hex) {
  if (!sodium_ready()) return std::nullopt;
  Result<std::vector<std::uint8_t>> bytes = hex_decode(hex);
  if (!bytes.ok() || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), bytes->data(), 32);
  // A point that decodes, is canonical and is not of small order.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return std::nullopt;
  return key;
}

bool verify_ed25519(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    std::span<const std::uint8_t, 64> signature) {
  // Without an initialised library, a signature counts as not verified.
  if (!sodium_ready()) return false;
  // libsodium refuses a non-canonical s, a small-order R or key, and compares R by its
  // encoding.
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

// Only version and platforms are required, and unknown keys are ignored. One malformed platform
// entry fails the whole manifest, while an empty platforms object passes here.
Result<SignedUpdateManifest> read_manifest(std::string_view body) {
  CV_ASSIGN_OR_RETURN(nlohmann::json value, parse_manifest_json(body));
  if (!value.is_object()) return invalid_json("invalid type: expected struct SignedUpdateManifest");
  SignedUpdateManifest m;
  CV_ASSIGN_OR_RETURN(m.version, string_field(value, "version", true));
  CV_ASSIGN_OR_RETURN(m.pub_date, string_field(value, "pubDate", false));
  CV_ASSIGN_OR_RETURN(m.notes_de, string_field(value, "notesDe", false));
  CV_ASSIGN_OR_RETURN(m.notes_en, string_field(value, "notesEn", false));
  auto platforms = value.find("platforms");
  if (platforms == value.end()) return invalid_json("missing field `platforms`");
  if (!platforms->is_object()) return invalid_json("invalid type for `platforms`");
  for (const auto& [key, entry] : platforms->items()) {
    CV_ASSIGN_OR_RETURN(PlatformArtifact artifact, read_artifact(entry));
    m.platforms[key] = std::move(artifact);
  }
  return m;
}

Result<UpdateInfo> verify_signed_manifest(const UpdaterConfig& config, std::string_view manifest_body,
                                          std::string_view signature_body, SysNanos now) {
  std::optional<std::array<std::uint8_t, 32>> key = parse_public_key(config.feed_key_hex);
  if (!key) return Error::message("Ungültiger eingebetteter Ed25519-Update-Schlüssel");
  CV_ASSIGN_OR_RETURN(auto signature, decode_signature(signature_body));
  // Covers the bytes exactly as received. Parsing and writing the JSON again could change spacing
  // or key order, and the signature would no longer match.
  if (!verify_ed25519(*key, manifest_body, signature)) {
    return Error::message("Ed25519-Signatur des Update-Manifests ungültig! Update abgebrochen.",
                          ErrorKind::kRefused);
  }
  CV_ASSIGN_OR_RETURN(SignedUpdateManifest manifest, read_manifest(manifest_body));
  CV_ASSIGN_OR_RETURN(Semver offered, parse_semver(manifest.version));
  std::string prefix = download_prefix(config);
  // Checks the entries of all platforms, so a bad URL or digest for another platform also refuses
  // the manifest. Only the verdicts are used; the trimmed URL and decoded digest are dropped.
  for (const auto& [name, artifact] : manifest.platforms) {
    CV_RETURN_IF_ERROR(validate_update_url(artifact.url, prefix));
    CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> digest, decode_hex(artifact.sha256));
    // decode_hex accepts any even length, even none, so the 32 bytes of a SHA-256 are enforced
    // here.
    if (digest.size() != 32) {
      return Error::message("Ungültige SHA-256-Prüfsumme im Update-Manifest.", ErrorKind::kMalformed);
    }
  }
  // A missing entry is an error even when the manifest offers no newer version.
  auto entry = manifest.platforms.find(config.platform_key);
  if (entry == manifest.platforms.end()) {
    return Error::message(
        fmt::format("Kein Update-Paket für Plattform {} im Manifest.", config.platform_key),
        ErrorKind::kMalformed);
  }
  CV_ASSIGN_OR_RETURN(Semver running, parse_semver(config.running_version));
  UpdateInfo info;
  info.current_version = config.running_version;
  info.latest_version = manifest.version;
  // Strictly greater, so an equal or older offer still returns a full UpdateInfo with false.
  // Suffixes were cut before: running "1.4.0-beta" with "1.4.0" offered counts as equal.
  info.update_available = offered > running;
  info.pub_date = manifest.pub_date;
  info.notes_de = manifest.notes_de;
  info.notes_en = manifest.notes_en;
  info.platform_key = config.platform_key;
  info.download_url = entry->second.url;
  // Gives the digest one spelling, whichever case the manifest uses.
  info.sha256 = ascii::lower(entry->second.sha256);
  info.size_bytes = entry->second.size;
  // Reached only after verify_ed25519 accepted the body.
  info.signature_verified = true;
  info.checked_at_utc = format_rfc3339_utc(now);
  return info;
}

}  // namespace corvane::updater
