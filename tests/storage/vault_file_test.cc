/*
 * Tests the vault file from its text encoding up to the choice of the key that protects it. The
 * first tests cover Base64, reading and writing the JSON file, sealing single entries and deriving
 * keys. The LocalKeyTest cases then call load_or_create_local_vault_key with different mixes of
 * keychain item, key file and vault entries, and look at which key comes back and what was changed
 * on disk or in the keychain. The thread through them is that a key some entry may still need is
 * neither replaced nor deleted.
 */
#include "storage/vault_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/encoding.h"
#include "platform/memory_keychain.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

using corvane::testing::slurp;

// The folder has to exist already. The temporary stream closes the file at the end of the
// statement, so the code under test sees the full content.
void spit(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Fills the key with consecutive bytes from the seed, wrapping past 255. test_key(1) begins 1, 2,
// 3 and test_key(2) begins 2, 3, 4, so the two differ in every byte.
std::array<std::uint8_t, kKeySize> test_key(std::uint8_t seed) {
  std::array<std::uint8_t, kKeySize> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return key;
}

TEST(VaultBase64Test, StrictCanonicalDecoding) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> want;
  };
  // One value has one accepted spelling. "YQ==" is "a"; "YR==" would give the same byte, but R
  // leaves a bit set among the four that are not used, so it is refused. A case without a wanted
  // value must fail to decode.
  const std::vector<Case> cases = {
      {"empty", "", std::string()},
      {"one byte", "YQ==", std::string("a")},
      {"two bytes", "YWI=", std::string("ab")},
      {"three bytes", "YWJj", std::string("abc")},
      {"plus and slash", "+/+/", std::string("\xfb\xff\xbf")},
      {"missing padding", "YQ", std::nullopt},
      {"non-canonical bits", "YR==", std::nullopt},
      {"padding inside", "YQ==YWJj", std::nullopt},
      {"url alphabet", "-_-_", std::nullopt},
      {"white space", "YW Jj", std::nullopt},
      {"three pads", "Y===", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::uint8_t>> got = base64_decode(c.text);
    EXPECT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want);
      // Encoding the result must give back the very same text, which holds because only canonical
      // spellings are accepted.
      EXPECT_EQ(base64_encode(as_bytes(*c.want)), c.text);
    }
  }
}

TEST(VaultFileTest, ReadsEmptyFormsAndRefusesDamagedFiles) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool ok;
    std::size_t entries;
  };
  // A missing or blank file is an empty vault, not an error. Anything else must be one JSON object
  // with text values. A name given twice is refused, since taking either value would silently lose
  // the other.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true, 0},
      {"empty", "", true, 0},
      {"white space", "  \n", true, 0},
      {"empty object", "{}", true, 0},
      {"two entries", R"({"a": "x", "b": "y"})", true, 2},
      {"array", "[]", false, 0},
      {"number value", R"({"a": 1})", false, 0},
      {"not json", "{", false, 0},
      {"trailing text", R"({"a": "x"} x)", false, 0},
      {"name given twice", R"({"a": "x", "a": "y"})", false, 0},
      {"invalid UTF-8 in a name", "{\"\xff\": \"x\"}", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / "vault.enc.json";
    // The cases share one path, so the previous file has to go; otherwise "missing" would depend
    // on what ran before it.
    fs::remove(path);
    if (c.content) spit(path, *c.content);
    Result<VaultEntries> entries = read_vault_file(path);
    ASSERT_EQ(entries.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(entries->size(), c.entries);
    } else {
      // Each kind of damage gives the same text, so callers can recognise a corrupt vault by it.
      EXPECT_EQ(entries.error().text(), kVaultCorruptText);
    }
  }
}

TEST(VaultFileTest, WritesPrettyPrintedPrivateFile) {
  testing::TempDir dir;
  fs::path path = dir / "vault.enc.json";
  ASSERT_TRUE(write_vault_file(path, {}).ok());
  EXPECT_EQ(slurp(path), "{}");
  ASSERT_TRUE(write_vault_file(path, {{"acct-1", "QUJD"}, {"crypto_key:7", "REVG"}}).ok());
  // The layout is fixed to the byte: two spaces of indentation and no newline at the end. This
  // write also replaces the "{}" from before.
  EXPECT_EQ(slurp(path), "{\n  \"acct-1\": \"QUJD\",\n  \"crypto_key:7\": \"REVG\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(VaultEntryTest, RoundTripAndEveryRefusal) {
  const auto key = test_key(1);
  const auto other = test_key(2);
  Result<std::string> sealed = encrypt_vault_entry(KeyView(key), "acct-1", "pässwörd");
  ASSERT_TRUE(sealed.ok());
  Result<SecretString> opened = decrypt_vault_entry(KeyView(key), "acct-1", *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->view(), "pässwörd");

  // Sealing takes any bytes; whether they are UTF-8 is checked only when the entry is opened.
  Result<std::string> not_utf8 = encrypt_vault_entry(KeyView(key), "n", "\xff\xfe");
  ASSERT_TRUE(not_utf8.ok());

  struct Case {
    const char* name;
    std::string text;
    std::string entry_name;
    bool other_key;
    std::string want;
  };
  // The stored form is a 12-byte nonce, the ciphertext and a 16-byte tag. With 12 bytes nothing
  // follows the nonce, which is reported as a length error; 13 and 27 bytes pass that check but
  // are too short for a full tag, and fail as decryption. The entry's name is bound into the seal,
  // so a valid entry copied to "acct-2" does not open.
  const std::vector<Case> cases = {
      {"not base64", "%%%%", "acct-1", false, "corrupt vault entry"},
      {"12 bytes", base64_encode(std::vector<std::uint8_t>(12, 1)), "acct-1", false,
       "corrupt vault entry length"},
      {"13 bytes", base64_encode(std::vector<std::uint8_t>(13, 1)), "acct-1", false,
       "vault decryption failed"},
      {"27 bytes", base64_encode(std::vector<std::uint8_t>(27, 1)), "acct-1", false,
       "vault decryption failed"},
      {"wrong key", *sealed, "acct-1", true, "vault decryption failed"},
      {"entry moved to another name", *sealed, "acct-2", false, "vault decryption failed"},
      {"not utf8", *not_utf8, "n", false, "corrupt utf8 in vault entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SecretString> r =
        decrypt_vault_entry(KeyView(c.other_key ? other : key), c.entry_name, c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(VaultEntryTest, OlderEntryWithEmptyAssociatedDataIsRead) {
  const auto key = test_key(3);
  // Builds the entry by hand: the nonce, six bytes for "legacy" and the tag. The cipher writes the
  // last two behind the nonce.
  std::vector<std::uint8_t> raw(kGcmNonceSize + 6 + kGcmTagSize, 0);
  raw[0] = 9;
  GcmCipher cipher{KeyView(key)};
  // The empty braces are the associated data, so this entry is bound to no name, unlike those
  // encrypt_vault_entry makes.
  ASSERT_TRUE(cipher.seal(std::span<const std::uint8_t, kGcmNonceSize>(raw.data(), kGcmNonceSize),
                          {}, as_bytes("legacy"),
                          std::span<std::uint8_t>(raw).subspan(kGcmNonceSize)));
  // Any name has to work here, because the entry carries none to compare with.
  Result<SecretString> r = decrypt_vault_entry(KeyView(key), "any-name", base64_encode(raw));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->view(), "legacy");
}

TEST(VaultKeyDerivationTest, MatchesGoldenVectors) {
  std::array<std::uint8_t, kKeySize> data_key;
  for (std::size_t i = 0; i < data_key.size(); ++i) data_key[i] = static_cast<std::uint8_t>(i);
  // Ties the vault's subkey to the general labelled derivation, so that the two cannot drift
  // apart.
  EXPECT_EQ(base64_encode(derive_vault_subkey(KeyView(data_key)).view()),
            base64_encode(derive_labelled_key(labels::kVaultSubkey, {data_key}).view()));
  // Fixed results, because a change in either derivation would leave existing vaults and key files
  // unreadable even if the code still agreed with itself.
  EXPECT_EQ(base64_encode(derive_vault_subkey(KeyView(data_key)).view()),
            "HMzGogP7GzM/SgvaPoRg7EfI0guwxFJI0dJNG6dRROU=");
  EXPECT_EQ(base64_encode(derive_legacy_local_key(as_bytes("old key file of 33 bytes.........")).view()),
            "O+htrTGBrngY28JYZ3YEVSd+GiaRjMI8BR4++fNDiHQ=");
}

// --- the local vault key ---------------------------------------------------------------

constexpr const char* kService = "org.corvane.test";

// Each test gets its own directory and an empty in-memory keychain. Tests that loop over cases use
// a local keychain instead, so that an item from one case does not reach the next.
class LocalKeyTest : public ::testing::Test {
 protected:
  // A null keychain means there is none to ask. With guard off, guard_vault_file stays unset, and
  // a new key may then be made even though the vault holds entries.
  LocalKeySource source(platform::Keychain* keychain, bool guard = true) {
    LocalKeySource s;
    s.key_file = dir_ / kVaultKeyFileName;
    s.keychain = keychain;
    s.service = kService;
    s.vault_file = dir_ / kVaultFileName;
    if (guard) s.guard_vault_file = dir_ / kVaultFileName;
    return s;
  }
  fs::path key_file() const { return dir_ / kVaultKeyFileName; }
  // The entry is not sealed with any key of these tests. It serves where only the presence of
  // entries matters.
  void write_entries() { spit(dir_ / kVaultFileName, R"({"acct-1": "QUJDREVGR0hJSktMTU5PUA=="})"); }

  testing::TempDir dir_;
  platform::MemoryKeychain keychain_;
};

TEST_F(LocalKeyTest, WithoutKeychainMakesPrivateKeyFileAndKeepsUsingIt) {
  Result<LocalVaultKey> first = load_or_create_local_vault_key(source(nullptr));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->in_keychain);
  ASSERT_TRUE(fs::exists(key_file()));
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file holds the raw key and nothing else.
  EXPECT_EQ(st.st_size, 32);

  write_entries();  // entries exist now; the key must be found again, not replaced
  Result<LocalVaultKey> second = load_or_create_local_vault_key(source(nullptr));
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(std::equal(first->key->bytes().begin(), first->key->bytes().end(),
                         second->key->bytes().begin()));
}

TEST_F(LocalKeyTest, KeychainTakesNewKeyAndKeyFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> key_file_content;
  };
  // A key file of exactly 32 bytes is the key itself. One of another length, like the 33 bytes
  // below, is turned into a key by derive_legacy_local_key.
  const std::string exact(32, 'k');
  const std::string legacy = "old key file of 33 bytes.........";
  const std::vector<Case> cases = {{"no key file", std::nullopt},
                                   {"32-byte key file", exact},
                                   {"33-byte key file", legacy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryKeychain keychain;
    fs::remove(key_file());
    if (c.key_file_content) spit(key_file(), *c.key_file_content);
    Result<LocalVaultKey> key = load_or_create_local_vault_key(source(&keychain));
    ASSERT_TRUE(key.ok());
    EXPECT_TRUE(key->in_keychain);
    // Once the key is in the keychain, the file must be gone, so the key is not kept in two
    // places.
    EXPECT_FALSE(fs::exists(key_file()));
    std::optional<std::string> item = keychain.peek(kService, kLocalKeyAccount);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, base64_encode(key->key->bytes()));
    // An empty optional equals no string, so the case without a key file skips both comparisons;
    // its key is new and has no known value.
    if (c.key_file_content == exact) {
      EXPECT_EQ(*item, base64_encode(as_bytes(exact)));
    }
    if (c.key_file_content == legacy) {
      EXPECT_EQ(*item, base64_encode(derive_legacy_local_key(as_bytes(legacy)).view()));
    }
    // Found again in the keychain, surrounded by white space as some tools store it.
    ASSERT_TRUE(keychain.set_password(kService, kLocalKeyAccount, " " + *item + "\n").ok());
    Result<LocalVaultKey> again = load_or_create_local_vault_key(source(&keychain));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(base64_encode(again->key->bytes()), *item);
  }
}

TEST_F(LocalKeyTest, RefusingKeychainFallsBackToKeyFile) {
  keychain_.fail_stores(Error::message("denied"));
  Result<LocalVaultKey> key = load_or_create_local_vault_key(source(&keychain_));
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(key->in_keychain);
  EXPECT_TRUE(fs::exists(key_file()));
  // The refused store left nothing behind in the keychain, and the key file is the only copy.
  EXPECT_EQ(keychain_.size(), 0u);
}

TEST_F(LocalKeyTest, NeverReplacesAKeyThatMayExist) {
  // The three outcomes: an error with nothing created, the key from the file, or a new key stored
  // in the keychain.
  enum class Want { kRefused, kFileKey, kNewKeyInKeychain };
  struct Case {
    const char* name;
    bool keychain_locked;
    bool malformed_item;
    bool entries;
    bool key_file;
    Want want;
  };
  // A locked keychain without a key file is refused even for an empty vault, because it may hold a
  // key that cannot be seen. A malformed item can be seen to hold none, so only existing entries
  // stand in the way of replacing it.
  const std::vector<Case> cases = {
      {"locked keychain, entries, no key file", true, false, true, false, Want::kRefused},
      {"locked keychain, empty vault, no key file", true, false, false, false, Want::kRefused},
      {"malformed item, entries, no key file", false, true, true, false, Want::kRefused},
      {"malformed item, entries, key file", false, true, true, true, Want::kFileKey},
      // A malformed item holds no key: with nothing depending on it, it is replaced.
      {"malformed item, empty vault", false, true, false, false, Want::kNewKeyInKeychain},
      {"no key anywhere but entries", false, false, true, false, Want::kRefused},
      {"locked keychain with key file", true, false, true, true, Want::kFileKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MemoryKeychain keychain;
    fs::remove(key_file());
    fs::remove(dir_ / kVaultFileName);
    if (c.malformed_item) {
      ASSERT_TRUE(keychain.set_password(kService, kLocalKeyAccount, "c2hvcnQ=").ok());
    }
    // Set after the malformed item is stored, so only the call under test meets the failing reads.
    if (c.keychain_locked) keychain.fail_reads(Error::message("keychain item is locked"));
    if (c.entries) write_entries();
    const std::string key_bytes(32, 'f');
    if (c.key_file) spit(key_file(), key_bytes);

    Result<LocalVaultKey> key = load_or_create_local_vault_key(source(&keychain));
    // Stops on a mismatch, as the switch below reads the key in every case but the refused one.
    ASSERT_EQ(key.ok(), c.want != Want::kRefused);
    keychain.fail_reads(std::nullopt);
    const std::optional<std::string> item = keychain.peek(kService, kLocalKeyAccount);
    switch (c.want) {
      case Want::kRefused:
        // A refusal must not leave a new key file, which the next start would take for the real
        // key.
        EXPECT_FALSE(fs::exists(key_file()));
        break;
      case Want::kFileKey:
        EXPECT_EQ(base64_encode(key->key->bytes()), base64_encode(as_bytes(key_bytes)));
        // The file's key is used but not moved to the keychain, whose own content is unknown or
        // unusable at this point, and the file stays as it was.
        EXPECT_FALSE(key->in_keychain);
        EXPECT_EQ(slurp(key_file()), key_bytes);
        break;
      case Want::kNewKeyInKeychain:
        EXPECT_TRUE(key->in_keychain);
        EXPECT_EQ(item, base64_encode(key->key->bytes()));
        EXPECT_FALSE(fs::exists(key_file()));
        break;
    }
    // Unless a new key took its place, even an unusable item stays exactly as it was found.
    if (c.malformed_item && c.want != Want::kNewKeyInKeychain) {
      EXPECT_EQ(item, "c2hvcnQ=");
    }
    if (!c.malformed_item) {
      // These cases began with an empty keychain, so any item now would be one the call had
      // stored.
      EXPECT_EQ(keychain.size(), 0u);
    }
  }
  // Re-keying may make a new key although the file holds entries (they are re-encrypted).
  write_entries();
  Result<LocalVaultKey> rekey = load_or_create_local_vault_key(source(nullptr, false));
  EXPECT_TRUE(rekey.ok());
}

// A locked keyring is asked once to unlock; when its user declines, nothing is replaced.
TEST_F(LocalKeyTest, ALockedKeychainIsAskedOnceToUnlock) {
  const std::string key(32, 'q');
  ASSERT_TRUE(keychain_.set_password(kService, kLocalKeyAccount, base64_encode(as_bytes(key))).ok());
  write_entries();
  LocalKeySource asking = source(&keychain_);
  asking.ask_unlock = true;

  keychain_.lock_until_unlocked();
  keychain_.refuse_unlocks(true);
  // The vault has entries and the key cannot be read, so a declined request ends in an error and
  // not in a new key.
  EXPECT_FALSE(load_or_create_local_vault_key(asking).ok());
  EXPECT_EQ(keychain_.unlock_calls(), 1);
  // This source leaves ask_unlock at its default, so the call fails without prompting and the
  // count stays at 1.
  EXPECT_FALSE(load_or_create_local_vault_key(source(&keychain_)).ok());
  EXPECT_EQ(keychain_.unlock_calls(), 1);  // only when asked to
  EXPECT_FALSE(fs::exists(key_file()));

  keychain_.refuse_unlocks(false);
  Result<LocalVaultKey> found = load_or_create_local_vault_key(asking);
  ASSERT_TRUE(found.ok());
  // The counter runs over the whole test: one declined request and one granted.
  EXPECT_EQ(keychain_.unlock_calls(), 2);
  EXPECT_TRUE(found->in_keychain);
  EXPECT_EQ(base64_encode(found->key->bytes()), base64_encode(as_bytes(key)));
}

// Entries written under the key file while the keychain did not answer must still open
// once the keychain's key is back: they move to that key before the file goes.
TEST_F(LocalKeyTest, KeyFileGoesOnlyOnceNoEntryDependsOnIt) {
  // The bytes not listed are zero, and the three keys differ from their first byte on.
  const std::array<std::uint8_t, kKeySize> keychain_key = {1, 2, 3};
  const std::array<std::uint8_t, kKeySize> file_key = {9, 8, 7};
  const std::array<std::uint8_t, kKeySize> other_key = {5, 5, 5};
  auto seal = [](const std::array<std::uint8_t, kKeySize>& key, std::string_view name,
                 std::string_view secret) {
    Result<std::string> text = encrypt_vault_entry(KeyView(key), name, secret);
    EXPECT_TRUE(text.ok());
    return text.ok() ? *text : std::string();
  };
  // Returns the secret or, on failure, the error's text, so a failed comparison shows why an entry
  // did not open.
  auto open = [](const VaultEntries& entries, const std::array<std::uint8_t, kKeySize>& key,
                 const std::string& name) {
    Result<SecretString> secret = decrypt_vault_entry(KeyView(key), name, entries.at(name));
    return secret.ok() ? std::string(secret->view()) : secret.error().text();
  };
  const VaultEntries before = {{"under-file", seal(file_key, "under-file", "pw-file")},
                               {"under-keychain", seal(keychain_key, "under-keychain", "pw-kc")},
                               {"under-neither", seal(other_key, "under-neither", "pw-x")}};
  // Puts all three parts back to the starting state: the key in the keychain, a different one in
  // the file, and a vault with an entry under each plus one that neither opens. An ASSERT in here
  // leaves only the lambda, not the test.
  auto plant = [&] {
    ASSERT_TRUE(keychain_.set_password(kService, kLocalKeyAccount,
                                       base64_encode(ByteView(keychain_key))).ok());
    spit(key_file(), std::string(file_key.begin(), file_key.end()));
    ASSERT_TRUE(write_vault_file(dir_ / kVaultFileName, before).ok());
  };

  // The vault file cannot be read: the key file stays for the next start.
  plant();
  fs::remove(dir_ / kVaultFileName);
  // A directory under the file's name exists but cannot be read as a vault, whatever rights the
  // test runs with.
  fs::create_directory(dir_ / kVaultFileName);
  Result<LocalVaultKey> kept = load_or_create_local_vault_key(source(&keychain_));
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->in_keychain);
  EXPECT_TRUE(fs::exists(key_file()));
  // Clears the directory away, since plant() has to write a regular file at this path.
  fs::remove(dir_ / kVaultFileName);

  plant();
  Result<LocalVaultKey> key = load_or_create_local_vault_key(source(&keychain_));
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->in_keychain);
  EXPECT_EQ(base64_encode(key->key->bytes()), base64_encode(ByteView(keychain_key)));
  EXPECT_FALSE(fs::exists(key_file()));
  Result<VaultEntries> after = read_vault_file(dir_ / kVaultFileName);
  ASSERT_TRUE(after.ok());
  // The entry sealed with the file's key now opens with the keychain's key, so it was sealed anew
  // before the file was deleted.
  EXPECT_EQ(open(*after, keychain_key, "under-file"), "pw-file");
  // Compared as stored text: an entry that already opens with the keychain's key is not rewritten.
  EXPECT_EQ(after->at("under-keychain"), before.at("under-keychain"));
  // An entry that neither key opens is kept unchanged, and it does not hold back the removal of
  // the key file.
  EXPECT_EQ(after->at("under-neither"), before.at("under-neither"));

  // A key file holding the keychain's own key simply goes.
  spit(key_file(), std::string(keychain_key.begin(), keychain_key.end()));
  ASSERT_TRUE(load_or_create_local_vault_key(source(&keychain_)).ok());
  EXPECT_FALSE(fs::exists(key_file()));
}

}  // namespace
}  // namespace corvane::storage
