// The vault file and blob files checked against an independent Python decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/keychain.h"
#include "storage/blob_files.h"
#include "storage/page_vfs.h"
#include "storage/vault.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

using corvane::testing::slurp;

std::string hex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

int run_decoder(const std::vector<std::string>& args) {
  std::string command = "python3 '" CORVANE_TEST_DATA_DIR "/storage/reference_decoder.py'";
  for (const std::string& a : args) command += " '" + a + "'";
  return std::system(command.c_str());
}

TEST(ReferenceDecoderTest, DecodesVaultFileAndItsLegacyEntryIsRead) {
  testing::TempDir dir;
  const std::array<std::uint8_t, kKeySize> data_key = {42, 1, 2};
  auto vault = CredentialVault::open_locked({dir.path(), platform::make_no_keychain(), "svc"});
  ASSERT_TRUE(vault_unlock_with_data_key(*vault, KeyView(data_key)).ok());
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"acct-1", "hunter2"}, {"crypto_key:ABCD", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nx"},
      {"ümlaut", "pässwörd"}, {"empty", ""}};
  for (const auto& [name, secret] : secrets) {
    ASSERT_TRUE(vault_set_secret(*vault, name, secret).ok());
  }
  const std::string key_hex = hex(derive_vault_subkey(KeyView(data_key)).view());
  const fs::path vault_file = dir / kVaultFileName;
  ASSERT_EQ(run_decoder({"vault-decrypt", vault_file, key_hex, dir / "out.json"}), 0);
  nlohmann::json decoded = nlohmann::json::parse(slurp(dir / "out.json"));
  for (const auto& [name, secret] : secrets) {
    SCOPED_TRACE(name);
    EXPECT_EQ(decoded.value(name, "<missing>"), secret);
  }

  ASSERT_EQ(run_decoder({"vault-add-legacy", vault_file, key_hex, "old-acct", "from python"}), 0);
  ASSERT_TRUE(lock_credential_vault(*vault).ok());
  ASSERT_TRUE(vault_unlock_with_data_key(*vault, KeyView(data_key)).ok());
  Result<std::optional<SecretString>> legacy = vault_get_secret(*vault, "old-acct");
  ASSERT_TRUE(legacy.ok());
  ASSERT_TRUE(legacy->has_value());
  EXPECT_EQ((*legacy)->view(), "from python");
}

TEST(ReferenceDecoderTest, DecodesBlobFiles) {
  testing::TempDir dir;
  const std::array<std::uint8_t, kKeySize> data_key = {9, 8, 7};
  KeyBytes blob_key = derive_blob_subkey(KeyView(data_key));
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7) ^ (i >> 8));
    Result<std::string> rel =
        store_attachment_blob(dir / "blobs", "c0ffee", as_bytes(content), blob_key.view());
    ASSERT_TRUE(rel.ok());
    const fs::path out = dir / "plain.out";
    ASSERT_EQ(run_decoder({"blob-decrypt", dir / "blobs" / *rel, hex(blob_key.view()), out}), 0);
    EXPECT_EQ(slurp(out), content);
  }
}

TEST(ReferenceDecoderTest, DecodesTheEncryptedContainerIntoAPlainDatabase) {
  testing::TempDir dir;
  const std::string password = "Mittsommer-Nacht-7!";
  const KeyBytes dek = new_random_key();
  FileId file_id{};
  file_id[3] = 33;
  Result<std::array<std::uint8_t, kVfsHeaderSize>> header =
      wrap_dek_into_header(password, dek.view(), file_id, KdfParams{4096, 2, 2});
  ASSERT_TRUE(header.ok());
  const fs::path container = dir / "corvane-desktop.cvvfs";
  std::ofstream(container, std::ios::binary)
      .write(reinterpret_cast<const char*>(header->data()), header->size());
  ASSERT_TRUE(register_db_key(dir.path(), dek.view(), file_id).ok());
  {
    Result<Connection> conn = open_encrypted_database(container);
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE(conn->exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 500) INSERT INTO notes SELECT i, 'Zeile ' || i || "
                           "printf('%.*c', i, 'z') FROM n;"
                           "DELETE FROM notes WHERE id % 7 = 0")
                    .ok());
  }
  unregister_db_key(dir.path());

  const fs::path plain = dir / "plain.db";
  ASSERT_EQ(run_decoder({"container-decrypt", container, password, plain}), 0);
  Result<Connection> conn = Connection::open(plain, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(conn.ok());
  Result<Statement> st =
      conn->prepare("SELECT count(*), sum(length(body)), (SELECT body FROM notes WHERE id = 3) "
                    "FROM notes");
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->column_int64(0), 500 - 71);
  std::int64_t want_length = 0;
  for (int i = 1; i <= 500; ++i) {
    if (i % 7 != 0) want_length += 6 + static_cast<int>(std::to_string(i).size()) + i;
  }
  EXPECT_EQ(st->column_int64(1), want_length);
  EXPECT_EQ(st->column_text(2), "Zeile 3zzz");
}

}  // namespace
}  // namespace corvane::storage
