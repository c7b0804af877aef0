// The signed update feed: the manifest "latest.json", its detached Ed25519 signature
// "latest.json.sig", and the checks every value of a manifest passes before the program
// acts on it. Nothing of a manifest is read before its signature has been verified.
//
// Every failure is an error with one German message (shown to the user) and, where there
// is one, the underlying cause as its detail (for the log only).
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"
#include "updater/config.h"

namespace corvane::updater {

inline constexpr std::size_t kManifestLimit = 131072;
inline constexpr std::size_t kSignatureLimit = 512;

struct PlatformArtifact {
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

struct SignedUpdateManifest {
  std::string version;
  std::string pub_date;
  std::string notes_de;
  std::string notes_en;
  std::map<std::string, PlatformArtifact> platforms;
};

// The result of one successful check of the feed; a plain value.
struct UpdateInfo {
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::string pub_date;
  std::string notes_de;
  std::string notes_en;
  std::string platform_key;
  std::string download_url;
  std::string sha256;  // lower-case
  std::uint64_t size_bytes = 0;
  bool signature_verified = true;
  std::string checked_at_utc;
};

// Keys currentVersion, latestVersion, updateAvailable, pubDate, notesDe, notesEn,
// platformKey, downloadUrl, sha256, sizeBytes, signatureVerified, checkedAtUtc.
nlohmann::ordered_json update_info_to_json(const UpdateInfo& info);

// Trimmed hexadecimal text to bytes: "Ungültige Hex-Länge", "Ungültiges UTF-8 in Hex",
// "Ungültiges Hex-Zeichen".
[[nodiscard]] Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Semver&) const = default;
};
// Three unsigned decimal numbers joined by dots; leading small v's and a suffix after the
// first "-" are dropped. Failures name the text as passed: "Ungültige Major-Version: {}",
// "Ungültige Minor-Version: {}", "Ungültige Patch-Version: {}", "Ungültige SemVer-Version: {}".
[[nodiscard]] Result<Semver> parse_semver(std::string_view text);

// 1 to 64 bytes after trimming, no "..", a digit first, then only digits, ASCII letters,
// "." and "-": safe as a folder name.
bool is_valid_version_text(std::string_view text);

// The trimmed URL when it lies directly under `prefix` (byte for byte) and names one file:
// "Update-Download-URL außerhalb des signierten corvane-Ursprungs abgelehnt.",
// "Ungültige Zeichen in Update-Download-URL.", "Ungültiger Dateiname in Update-Download-URL.".
[[nodiscard]] Result<std::string> validate_update_url(std::string_view text, std::string_view prefix);

// The 64 signature bytes from a signature file in one of its three forms (raw, 128 hex
// digits, Base64): "Ungültige Signaturdatei", "Ed25519-Signatur konnte nicht dekodiert
// werden", "Ed25519-Signatur hat ungültige Länge ({} Bytes)".
[[nodiscard]] Result<std::array<std::uint8_t, 64>> decode_signature(std::string_view body);

// A 32-byte Ed25519 public key from 64 hex digits; nothing when the text or the point is
// not a valid key.
std::optional<std::array<std::uint8_t, 32>> parse_public_key(std::string_view hex);

// Strict Ed25519 verification (canonical s, R and the key not of small order).
bool verify_ed25519(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    std::span<const std::uint8_t, 64> signature);

// Reads a manifest body by its record rules ("Signiertes Update-Manifest enthält
// ungültiges JSON", the reader's error as detail).
[[nodiscard]] Result<SignedUpdateManifest> read_manifest(std::string_view body);

// The whole check of one downloaded feed: key, signature, manifest, version, every entry,
// this platform's entry; then the UpdateInfo stamped with `now`.
[[nodiscard]] Result<UpdateInfo> verify_signed_manifest(const UpdaterConfig& config,
                                                        std::string_view manifest_body,
                                                        std::string_view signature_body,
                                                        SysNanos now);

}  // namespace corvane::updater
