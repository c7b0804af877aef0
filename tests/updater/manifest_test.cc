/*
 * Table-driven tests for the updater's manifest code, going from its text rules up to whole signed
 * manifests. The first tests call the version, URL and hex parsers directly and pin their exact
 * German error texts. The SignedManifest tests then build a JSON body, sign it with a fresh key
 * pair and pass both to verify_signed_manifest through check(). Because the parsers' messages come
 * back unchanged from that call, the later tables show which rule stopped a manifest. Bodies have
 * to be signed after their last edit, otherwise the signature error hides the content error under
 * test.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "update_keys.h"

namespace corvane::updater {
namespace {

using testing::TestKeyPair;

// Has to match the host that test_config() uses by default, since the signed tests check these
// URLs against that config.
const std::string kPrefix = "https://updates.example.test/downloads/desktop/";
const std::string kDigest = std::string(64, 'a');

// Builds a manifest with a valid linux-x86_64 entry. extra_platforms is spliced in front of that
// entry, so a non-empty value must end with a comma. Arguments go in without JSON escaping, and
// the package file name stays 1.2.18 whatever the version is.
std::string manifest(const std::string& version, const std::string& extra_platforms = "",
                     const std::string& sha = kDigest) {
  return R"({"version":")" + version + R"(","pubDate":"2026-12-01","notesDe":"Neu","notesEn":"New",)"
         R"("platforms":{)" + extra_platforms + R"("linux-x86_64":{"url":")" + kPrefix +
         R"(corvane-1.2.18.tar","sha256":")" + sha + R"(","size":1234}}})";
}

TEST(Semver, ReadsVersionsAndNamesTheBadPiece) {
  struct Case {
    std::string text;
    // An empty want means that parsing must fail with exactly the text in error.
    std::optional<Semver> want;
    std::string error;
  };
  // Outer blanks, leading small v's and a "-beta.1" suffix are dropped, while a capital V or a
  // "+build5" suffix is an error. 18446744073709551615 is the largest 64-bit value, so the number
  // one above it must fail rather than wrap to 0. Empty text is reported as a bad major number,
  // not as a wrong count of pieces.
  const std::vector<Case> cases = {
      {"1.2.17", Semver{1, 2, 17}, ""},
      {"  v1.2.18-beta.1 ", Semver{1, 2, 18}, ""},
      {"vv1.2.3", Semver{1, 2, 3}, ""},
      {"18446744073709551615.0.0", Semver{18446744073709551615ull, 0, 0}, ""},
      {"V1.2.3", std::nullopt, "Ungültige Major-Version: V1.2.3"},
      {"", std::nullopt, "Ungültige Major-Version: "},
      {"18446744073709551616.0.0", std::nullopt, "Ungültige Major-Version: 18446744073709551616.0.0"},
      {"1.2", std::nullopt, "Ungültige SemVer-Version: 1.2"},
      {"1.2.17.1", std::nullopt, "Ungültige SemVer-Version: 1.2.17.1"},
      {"1.x.0", std::nullopt, "Ungültige Minor-Version: 1.x.0"},
      {"1.2.17+build5", std::nullopt, "Ungültige Patch-Version: 1.2.17+build5"},
      {"1..3", std::nullopt, "Ungültige Minor-Version: 1..3"},
      {"1.2. 3", std::nullopt, "Ungültige Patch-Version: 1.2. 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Semver> got = parse_semver(c.text);
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // leaves the test and skips the remaining rows.
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // Pieces compare as numbers: as plain text "1.10.0" would sort before "1.9.9".
  EXPECT_GT(*parse_semver("1.10.0"), *parse_semver("1.9.9"));
  EXPECT_GT(*parse_semver("2.0.0"), *parse_semver("1.99.99"));
}

TEST(VersionText, AcceptsOnlyFolderSafeVersions) {
  // This rule differs from parse_semver: "10" passes although it has one piece, and "v1.2.18"
  // fails although parse_semver reads it. The two long rows fix the limit at 64 characters.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1.2.18", true},  {"1.2.18-beta.1", true}, {"10", true},      {" 1.2.18\n", true},
      {"", false},       {"v1.2.18", false},      {"1..2", false},   {"1.2.18/x", false},
      {"1.2 18", false}, {std::string(65, '1'), false}, {std::string(64, '1'), true},
      {"1.2.18_x", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_valid_version_text(text), want);
  }
}

TEST(UpdateUrl, StaysDirectlyUnderTheDownloadPrefix) {
  const std::string outside = "Update-Download-URL außerhalb des signierten corvane-Ursprungs abgelehnt.";
  const std::string chars = "Ungültige Zeichen in Update-Download-URL.";
  const std::string name = "Ungültiger Dateiname in Update-Download-URL.";
  struct Case {
    std::string url, want, error;
  };
  // The rows also fix which message wins: "..", blanks, backslashes and NUL count as bad
  // characters, whereas "?", "#" and a further "/" make a bad file name, as does an empty name.
  // The prefix is compared literally, so a capitalised host is outside, and so is a longer host
  // that merely starts with the right one. The NUL row passes its length of 3 because the literal
  // would otherwise end after "a" and give a valid URL.
  const std::vector<Case> cases = {
      {kPrefix + "a.tar", kPrefix + "a.tar", ""},
      {kPrefix + "a.tar\n", kPrefix + "a.tar", ""},
      {kPrefix, "", name},
      {kPrefix + "a.tar?x=1", "", name},
      {kPrefix + "a.tar#f", "", name},
      {kPrefix + "sub/a.tar", "", name},
      {kPrefix + "a b.tar", "", chars},
      {kPrefix + "..a.tar", "", chars},
      {kPrefix + "a\\b.tar", "", chars},
      {kPrefix + std::string("a\0b", 3), "", chars},
      {"http://updates.example.test/downloads/desktop/a.tar", "", outside},
      {"https://UPDATES.example.test/downloads/desktop/a.tar", "", outside},
      {"https://updates.example.test.evil.test/downloads/desktop/a.tar", "", outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> got = validate_update_url(c.url, kPrefix);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(Hex, DecodesPairsAndNamesTheFault) {
  struct Case {
    std::string text, error;
    std::size_t size;
  };
  // Empty text is valid and gives zero bytes. The last row is four bytes long, so it passes the
  // length check and fails because the first pair cuts the two-byte "ä" in half. Its literal is
  // split so that the "b" is not read as part of the hex escape.
  const std::vector<Case> cases = {
      {"00ff", "", 2},           {" 0A\n", "", 1},           {"", "", 0},
      {"abc", "Ungültige Hex-Länge", 0},  {"0g", "Ungültiges Hex-Zeichen", 0},
      {"a\xc3\xa4" "b", "Ungültiges UTF-8 in Hex", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::vector<std::uint8_t>> got = decode_hex(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->size(), c.size);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// GoogleTest builds a new fixture for each test, so keys and config changes do not carry over from
// one test to the next.
class SignedManifest : public ::testing::Test {
 protected:
  Result<UpdateInfo> check(const std::string& body, const std::string& sig) {
    // The fixed time is 2025-12-16T00:00:00 UTC, which the JSON comparison further down expects as
    // checkedAtUtc.
    return verify_signed_manifest(config_, body, sig, SysNanos(std::chrono::seconds(1765843200)));
  }
  TestKeyPair feed_;
  TestKeyPair publisher_;
  // Must stay below the two key pairs: members are initialised in declaration order, and this one
  // reads their public keys.
  UpdaterConfig config_ = testing::test_config(feed_, publisher_);
};

TEST_F(SignedManifest, SignatureFormsAndTampering) {
  const std::string body = manifest("1.2.18");
  const std::string invalid = "Ed25519-Signatur des Update-Manifests ungültig! Update abgebrochen.";
  std::string b64 = feed_.sign_base64(body);
  // 64 bytes are 21 groups of three plus one byte, so Base64 gives 22 * 4 = 88 characters ending
  // in "==". The unpadded case below relies on this when it keeps the first 86.
  ASSERT_EQ(b64.size(), 88u);
  ASSERT_EQ(b64.substr(86), "==");
  std::string raw = feed_.sign_bytes(body);
  std::string flipped = raw;
  flipped[10] ^= 1;
  TestKeyPair other;
  struct Case {
    std::string name, body, sig, error;
  };
  // Length and alphabet decide how a signature is read. 64 bytes count as raw even when they are
  // all "A", so that row fails verification instead of decoding. 128 characters would fit hex, but
  // "Q" is no hex digit, so they decode as Base64 to 128 / 4 * 3 = 96 bytes. Blanks around an
  // encoded signature are ignored, but the body is checked byte for byte, so one added newline
  // breaks it.
  const std::vector<Case> cases = {
      {"raw", body, raw, ""},
      {"hex with line break", body, feed_.sign_hex(body) + "\n", ""},
      {"upper-case hex", body, [&] {
         std::string h = feed_.sign_hex(body);
         for (char& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return h;
       }(), ""},
      {"base64", body, b64, ""},
      {"base64 in blanks", body, "  " + b64 + "\r\n", ""},
      {"base64 without padding", body, b64.substr(0, 86), "Ed25519-Signatur konnte nicht dekodiert werden"},
      {"128 base64 characters", body, std::string(128, 'Q'), "Ed25519-Signatur hat ungültige Länge (96 Bytes)"},
      {"not utf-8", body, std::string("\xff\xfe") + std::string(10, 'A'), "Ungültige Signaturdatei"},
      {"64 printable bytes are raw", body, std::string(64, 'A'), invalid},
      {"flipped bit", body, flipped, invalid},
      {"other key", body, other.sign_bytes(body), invalid},
      {"one byte changed", body.substr(0, body.size() - 2) + " }", raw, invalid},
      {"white space added", body + "\n", raw, invalid},
      {"line ending changed", [&] {
         // The break goes right after the opening brace, where JSON allows white space. Both forms
         // mean the same, so the case fails only because line endings are not normalised before
         // verification.
         std::string b = body;
         b.insert(1, "\r\n");
         return b;
       }(), feed_.sign_bytes([&] {
         std::string b = body;
         b.insert(1, "\n");
         return b;
       }()), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UpdateInfo> got = check(c.body, c.sig);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_TRUE(got->signature_verified);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(SignedManifest, BuiltInKeyMustBeAValidPoint) {
  const std::string body = manifest("1.2.18");
  // The first two keys are well-formed hex for 32 bytes and are still refused; "zz" is not hex at
  // all. All three give the same message.
  for (std::string key : {std::string(64, '0'), std::string("01") + std::string(62, '0'), std::string("zz")}) {
    SCOPED_TRACE(key);
    config_.feed_key_hex = key;
    Result<UpdateInfo> got = check(body, feed_.sign_bytes(body));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "Ungültiger eingebetteter Ed25519-Update-Schlüssel");
  }
}

TEST_F(SignedManifest, ContentRulesAfterAValidSignature) {
  const std::string json_error = "Signiertes Update-Manifest enthält ungültiges JSON";
  // Closes only its own object, so users append "}}" for platforms and the root. It has no size,
  // which is optional.
  const std::string entry = R"("linux-x86_64":{"url":")" + kPrefix + R"(a.tar","sha256":")" + kDigest + R"("})";
  struct Case {
    std::string name, body, error;
  };
  // JSON shape is checked before content: the entry with two url keys reports bad JSON, although
  // "a" is no valid URL either. A null note is an error, while a missing one is accepted. Entries
  // for other platforms are checked too, even when the one for this platform is good. A 63-digit
  // digest fails as odd-length hex; 62 digits decode to 31 bytes and fail the checksum rule
  // instead.
  const std::vector<Case> cases = {
      {"not an object", "[1]", json_error},
      {"text after the object", manifest("1.2.18") + "x", json_error},
      {"repeated key", R"({"version":"1.2.18","version":"1.2.18","platforms":{)" + entry + "}}", json_error},
      {"repeated key in an entry",
       R"({"version":"1.2.18","platforms":{"linux-x86_64":{"url":"a","url":"b","sha256":"c"}}})", json_error},
      {"missing platforms", R"({"version":"1.2.18"})", json_error},
      {"null notes", R"({"version":"1.2.18","notesDe":null,"platforms":{)" + entry + "}}", json_error},
      {"size as text", R"({"version":"1.2.18","platforms":{"linux-x86_64":{"url":")" + kPrefix +
                           R"(a.tar","sha256":")" + kDigest + R"(","size":"1"}}})", json_error},
      {"negative size", R"({"version":"1.2.18","platforms":{"linux-x86_64":{"url":")" + kPrefix +
                           R"(a.tar","sha256":")" + kDigest + R"(","size":-1}}})", json_error},
      {"short version", manifest("1.2"), "Ungültige SemVer-Version: 1.2"},
      {"other platform outside the prefix",
       manifest("1.2.18", R"("linux-aarch64":{"url":"https://evil.test/downloads/desktop/a","sha256":")" + kDigest + R"("},)"),
       "Update-Download-URL außerhalb des signierten corvane-Ursprungs abgelehnt."},
      {"63 digits", manifest("1.2.18", "", std::string(63, 'a')), "Ungültige Hex-Länge"},
      {"62 digits", manifest("1.2.18", "", std::string(62, 'a')), "Ungültige SHA-256-Prüfsumme im Update-Manifest."},
      {"letter g", manifest("1.2.18", "", std::string(63, 'a') + "g"), "Ungültiges Hex-Zeichen"},
      {"no entry for this platform",
       R"({"version":"1.2.18","platforms":{"linux-aarch64":{"url":")" + kPrefix + R"(a.tar","sha256":")" + kDigest + R"("}}})",
       "Kein Update-Paket für Plattform linux-x86_64 im Manifest."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signs the faulty body itself, so verification passes and the error comes from the content
    // rules.
    Result<UpdateInfo> got = check(c.body, feed_.sign_bytes(c.body));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST_F(SignedManifest, BuildsTheInfoAndComparesVersions) {
  // Unknown keys pass, optional ones default, a platform named twice keeps the later entry,
  // and capital digest digits arrive in small letters.
  const std::string upper(64, 'A');
  // The first linux-x86_64 entry has no sha256 and a bad URL, yet the manifest passes, so a
  // replaced entry is not held to the entry rules. Repeated keys elsewhere are errors, as the test
  // above shows.
  const std::string body = R"({"version":"v1.2.18-beta.1","extra":1,"platforms":{"linux-x86_64":{"url":"x"},)"
                           R"("linux-x86_64":{"url":")" + kPrefix + R"(pkg.tar","sha256":")" + upper + R"("}}})";
  Result<UpdateInfo> got = check(body, feed_.sign_bytes(body));
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Compares the whole dumped text, so key order counts as well. latestVersion keeps the "v" and
  // "-beta.1" as written, although the comparison with 1.2.17 uses 1.2.18.
  EXPECT_EQ(update_info_to_json(*got).dump(),
            R"({"currentVersion":"1.2.17","latestVersion":"v1.2.18-beta.1","updateAvailable":true,)"
            R"("pubDate":"","notesDe":"","notesEn":"","platformKey":"linux-x86_64","downloadUrl":")" +
                kPrefix + R"(pkg.tar","sha256":")" + std::string(64, 'a') +
                R"(","sizeBytes":0,"signatureVerified":true,"checkedAtUtc":"2025-12-16T00:00:00+00:00"})");
  // An equal or older version is still a successful check, just with update_available false.
  // 0.99.99 is older than 1.2.17 because the major number decides first.
  for (const auto& [version, newer] : std::vector<std::pair<std::string, bool>>{
           {"1.2.17", false}, {"1.2.16", false}, {"1.3.0", true}, {"2.0.0", true}, {"0.99.99", false}}) {
    SCOPED_TRACE(version);
    std::string b = manifest(version);
    Result<UpdateInfo> info = check(b, feed_.sign_bytes(b));
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->update_available, newer);
    EXPECT_EQ(info->size_bytes, 1234u);
    EXPECT_EQ(info->notes_en, "New");
  }
}

}  // namespace
}  // namespace corvane::updater
