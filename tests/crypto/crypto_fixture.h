// A fresh store and vault for the key-store tests, and small SQL helpers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "crypto/key_store.h"
#include "crypto/openpgp_keys.h"
#include "platform/keychain.h"
#include "storage/database.h"
#include "storage/db_state.h"
#include "storage/sqlite.h"
#include "storage/vault.h"
#include "support/temp_dir.h"

namespace corvane::crypto::testing {

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::open_database_state(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    auto vault = storage::CredentialVault::open_local({dir_.path(), platform::make_no_keychain(), "test"});
    ASSERT_TRUE(vault.ok());
    vault_ = *vault;
  }

  void exec(const std::string& sql) {
    Status s = db_->with_connection([&](storage::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(s.ok()) << s.error().text();
  }

  std::string value(const std::string& sql) {
    auto v = db_->with_connection([&](storage::Connection& c) -> Result<std::string> {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return std::string("<none>");
      if (st.column_is_null(0)) return std::string("<null>");
      return std::string(st.column_text(0));
    });
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : "<error>";
  }

  std::optional<std::string> secret(const std::string& id) {
    auto s = storage::vault_get_secret(*vault_, key_vault_entry(id));
    if (!s.ok() || !s->has_value()) return std::nullopt;
    return std::string((*s)->view());
  }

  // Stores the OpenPGP key of `armored_public` under `id`: with `armored_secret` as an own
  // key, its secret in the vault, and the default one; without it as a contact's.
  void save_pgp_key(const std::string& id, const std::string& armored_public,
                    const std::optional<std::string>& armored_secret = std::nullopt) {
    Result<ImportedPgpKey> imported = import_armored_key(armored_public, std::nullopt, std::nullopt, runtime::system_clock());
    ASSERT_TRUE(imported.ok());
    imported->key.id = id;
    imported->key.is_own = armored_secret.has_value();
    imported->key.is_default = armored_secret.has_value();
    ASSERT_TRUE(save_crypto_key(*db_, imported->key).ok());
    if (armored_secret) {
      ASSERT_TRUE(storage::vault_set_secret(*vault_, key_vault_entry(id), *armored_secret).ok());
    }
  }

  static CryptoKey key(std::string id, std::string protocol, bool own, std::string email,
                       std::string created, bool is_default = false) {
    CryptoKey k;
    k.id = std::move(id);
    k.protocol = std::move(protocol);
    k.is_own = own;
    k.is_default = is_default;
    k.email = std::move(email);
    k.display_name = "N";
    k.fingerprint = "ab01";
    k.issuer = "I";
    k.public_material = "PM";
    k.created_at_utc = std::move(created);
    return k;
  }

  corvane::testing::TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
  std::shared_ptr<storage::CredentialVault> vault_;
};

}  // namespace corvane::crypto::testing
