/*
 * Keeps CryptoKey records in the table crypto_keys and turns rows back into records, strictly
 * checked column by column. Lookups that return whole keys select the same column list and pass
 * through collect and key_from_row, so one malformed row fails the call that reads it. Writers run
 * inside with_connection and raise change_counter once that call has succeeded. Two of them,
 * saving and setting a default, first go through clear_other_defaults, which keeps a protocol and
 * address from having two default own keys. Only removal touches the vault, and it does so after
 * the row delete has succeeded.
 */
#include "crypto/key_store.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/unicode.h"
#include "crypto/key_caches.h"
#include "storage/sqlite.h"

namespace corvane::crypto {
namespace {

using ojson = nlohmann::ordered_json;

// The order is a contract: key_from_row reads by position, kColumnNames names by position, and
// save_crypto_key binds by position plus one. For example, not_after_utc is index 8 when read and
// parameter ?9 when written. A new or moved column must change in all of these places together.
constexpr const char* kColumns =
    "id, account_id, protocol, is_own, email, display_name, fingerprint, issuer, "
    "not_after_utc, is_default, public_material, created_at_utc";

// Same order as kColumns; used for error text, where a mismatch would blame the wrong column.
constexpr const char* kColumnNames[] = {"id",          "account_id",    "protocol",
                                        "is_own",      "email",         "display_name",
                                        "fingerprint", "issuer",        "not_after_utc",
                                        "is_default",  "public_material", "created_at_utc"};

// With row 2 and col 8 the text is "crypto_keys row 2: not_after_utc has the wrong type". The
// column's value is left out of the message.
Error wrong_type(std::size_t row, int col) {
  return Error::message(
      fmt::format("crypto_keys row {}: {} has the wrong type", row, kColumnNames[col]));
}

// Reads one result row of the twelve columns; `row` numbers it for the error text.
Result<CryptoKey> key_from_row(const storage::Statement& st, std::size_t row) {
  sqlite3_stmt* raw = st.raw();
  // The storage type is tested before the text is fetched, because SQLite may convert a value when
  // it is asked for as text, and the type reported afterwards is no longer dependable. NULL fails
  // here too, so columns that may be absent go through opt_text.
  auto text = [&](int col) -> Result<std::string> {
    if (sqlite3_column_type(raw, col) != SQLITE_TEXT) return wrong_type(row, col);
    std::string_view v = st.column_text(col);
    // Bytes that are not UTF-8 are reported as a wrong type as well. The strings end up in JSON
    // through crypto_key_to_json, and nlohmann's dump throws on invalid UTF-8 by default.
    if (!unicode::is_valid_utf8(v)) return wrong_type(row, col);
    // Copied, since SQLite's column memory lasts only until the statement is stepped or reset.
    return std::string(v);
  };
  // NULL becomes an empty optional; an empty string stays a present, empty value. Anything else
  // must pass the checks of text.
  auto opt_text = [&](int col) -> Result<std::optional<std::string>> {
    if (sqlite3_column_type(raw, col) == SQLITE_NULL) return std::optional<std::string>();
    CV_ASSIGN_OR_RETURN(std::string v, text(col));
    return std::optional<std::string>(std::move(v));
  };
  auto flag = [&](int col) -> Result<bool> {
    if (sqlite3_column_type(raw, col) != SQLITE_INTEGER) return wrong_type(row, col);
    // Any non-zero integer counts as true.
    return st.column_int64(col) != 0;
  };
  CryptoKey k;
  CV_ASSIGN_OR_RETURN(k.id, text(0));
  CV_ASSIGN_OR_RETURN(k.account_id, opt_text(1));
  CV_ASSIGN_OR_RETURN(k.protocol, text(2));
  CV_ASSIGN_OR_RETURN(k.is_own, flag(3));
  CV_ASSIGN_OR_RETURN(k.email, text(4));
  CV_ASSIGN_OR_RETURN(k.display_name, text(5));
  CV_ASSIGN_OR_RETURN(k.fingerprint, text(6));
  CV_ASSIGN_OR_RETURN(k.issuer, text(7));
  CV_ASSIGN_OR_RETURN(k.not_after_utc, opt_text(8));
  CV_ASSIGN_OR_RETURN(k.is_default, flag(9));
  CV_ASSIGN_OR_RETURN(k.public_material, text(10));
  CV_ASSIGN_OR_RETURN(k.created_at_utc, text(11));
  return k;
}

// Steps the statement to its end; parameters must already be bound. No rows gives an empty vector,
// while a failing step or row discards what was read so far.
Result<std::vector<CryptoKey>> collect(storage::Statement& st) {
  std::vector<CryptoKey> keys;
  for (;;) {
    CV_ASSIGN_OR_RETURN(bool has_row, st.step());
    if (!has_row) break;
    // The number of keys already read serves as the row number, so it counts from 0 in result
    // order: a fault in the third row is reported as row 2. It is not the table's rowid.
    CV_ASSIGN_OR_RETURN(CryptoKey k, key_from_row(st, keys.size()));
    keys.push_back(std::move(k));
  }
  return keys;
}

// Takes the default flag from every own key of `protocol` whose address equals `email`
// in full Unicode lower case, both sides (SQLite's lower() folds ASCII only, which would
// leave "Ä@x" and "ä@x" default side by side). `keep_id` keeps its flag.
Status clear_other_defaults(storage::Connection& c, std::string_view protocol,
                            std::string_view email, std::string_view keep_id) {
  // The address may arrive in any case, since save_crypto_key passes the record's own spelling.
  // SQL narrows by flags and protocol, and the address comparison happens in C++ below.
  const std::string want = unicode::to_lower(email);
  CV_ASSIGN_OR_RETURN(storage::Statement q,
                      c.prepare_cached("SELECT id, email FROM crypto_keys "
                                       "WHERE is_own = 1 AND is_default <> 0 AND protocol = ?1"));
  q.bind_text(1, protocol);
  // Ids are gathered first and updated after the reset, so the table is not changed under the
  // query that is still scanning it.
  std::vector<std::string> ids;
  for (;;) {
    CV_ASSIGN_OR_RETURN(bool has_row, q.step());
    if (!has_row) break;
    std::string id(q.column_text(0));
    if (id != keep_id && unicode::to_lower(q.column_text(1)) == want) ids.push_back(std::move(id));
  }
  q.reset();
  for (const std::string& id : ids) {
    CV_ASSIGN_OR_RETURN(storage::Statement u,
                        c.prepare_cached("UPDATE crypto_keys SET is_default = 0 WHERE id = ?1"));
    u.bind_text(1, id);
    CV_RETURN_IF_ERROR(u.run());
  }
  return Status();
}

}  // namespace

// An ordered_json object keeps insertion order, so the order of these assignments is the order of
// the output.
ojson crypto_key_to_json(const CryptoKey& k) {
  ojson j = ojson::object();
  j["id"] = k.id;
  // Both branches are wrapped in ojson because the conditional operator needs one common type.
  j["accountId"] = k.account_id ? ojson(*k.account_id) : ojson(nullptr);
  j["protocol"] = k.protocol;
  j["isOwn"] = k.is_own;
  j["email"] = k.email;
  j["displayName"] = k.display_name;
  j["fingerprint"] = k.fingerprint;
  j["issuer"] = k.issuer;
  j["notAfterUtc"] = k.not_after_utc ? ojson(*k.not_after_utc) : ojson(nullptr);
  j["isDefault"] = k.is_default;
  j["publicMaterial"] = k.public_material;
  j["createdAtUtc"] = k.created_at_utc;
  return j;
}

// Removal and own_key_vault_entries both build the name here. Changing the prefix would cut
// existing vault entries off from their rows.
std::string key_vault_entry(std::string_view id) { return "crypto_key:" + std::string(id); }

Result<std::vector<CryptoKey>> list_crypto_keys(storage::DbState& db) {
  return db.with_connection([](storage::Connection& c) -> Result<std::vector<CryptoKey>> {
    CV_ASSIGN_OR_RETURN(storage::Statement st,
                        c.prepare_cached(fmt::format("SELECT {} FROM crypto_keys ORDER BY is_own "
                                                     "DESC, is_default DESC, created_at_utc DESC",
                                                     kColumns)));
    return collect(st);
  });
}

Result<std::optional<CryptoKey>> find_crypto_key(storage::DbState& db, std::string_view address,
                                                 std::string_view protocol, bool own_only) {
  const std::string wanted = unicode::to_lower(unicode::trim_whitespace(address));
  if (wanted.empty()) return std::optional<CryptoKey>();
  return db.with_connection([&](storage::Connection& c) -> Result<std::optional<CryptoKey>> {
    // The sort applies its keys in turn: a default own key from 2022 wins over a contact key from
    // 2024, and age decides only between keys with equal flags. Times are compared as text, so
    // "newest" relies on created_at_utc values sharing one format.
    CV_ASSIGN_OR_RETURN(
        storage::Statement st,
        c.prepare_cached(fmt::format(
            "SELECT {} FROM crypto_keys WHERE lower(email) = ?1 AND protocol = ?2 AND "
            "(?3 = 0 OR is_own = 1) ORDER BY is_default DESC, is_own DESC, created_at_utc DESC "
            "LIMIT 1",
            kColumns)));
    // With 0 in ?3 the condition "?3 = 0" holds for every row and contact keys stay in; with 1
    // only own keys pass.
    st.bind_text(1, wanted).bind_text(2, protocol).bind_int64(3, own_only ? 1 : 0);
    CV_ASSIGN_OR_RETURN(std::vector<CryptoKey> keys, collect(st));
    if (keys.empty()) return std::optional<CryptoKey>();
    return std::optional<CryptoKey>(std::move(keys.front()));
  });
}

// Uses the same filter and sort as find_crypto_key without own_only, so the first element is the
// key that call would return. Keep the two ORDER BY clauses alike.
Result<std::vector<CryptoKey>> find_crypto_keys(storage::DbState& db, std::string_view address,
                                                std::string_view protocol) {
  const std::string wanted = unicode::to_lower(unicode::trim_whitespace(address));
  if (wanted.empty()) return std::vector<CryptoKey>();
  return db.with_connection([&](storage::Connection& c) -> Result<std::vector<CryptoKey>> {
    CV_ASSIGN_OR_RETURN(
        storage::Statement st,
        c.prepare_cached(fmt::format(
            "SELECT {} FROM crypto_keys WHERE lower(email) = ?1 AND protocol = ?2 "
            "ORDER BY is_default DESC, is_own DESC, created_at_utc DESC",
            kColumns)));
    st.bind_text(1, wanted).bind_text(2, protocol);
    return collect(st);
  });
}

Result<std::optional<CryptoKey>> find_crypto_key_by_id(storage::DbState& db, std::string_view id) {
  return db.with_connection([&](storage::Connection& c) -> Result<std::optional<CryptoKey>> {
    CV_ASSIGN_OR_RETURN(storage::Statement st,
                        c.prepare_cached(fmt::format("SELECT {} FROM crypto_keys WHERE id = ?1",
                                                     kColumns)));
    st.bind_text(1, id);
    CV_ASSIGN_OR_RETURN(std::vector<CryptoKey> keys, collect(st));
    if (keys.empty()) return std::optional<CryptoKey>();
    return std::optional<CryptoKey>(std::move(keys.front()));
  });
}

Result<std::vector<CryptoKey>> find_crypto_keys_by_fingerprint(storage::DbState& db,
                                                               std::string_view protocol,
                                                               std::string_view fingerprint) {
  // Both sides are upper-cased, so "ab12" finds a row holding "AB12". Spaces or colons in the
  // input are not removed and would prevent a match.
  const std::string wanted = ascii::upper(fingerprint);
  return db.with_connection([&](storage::Connection& c) -> Result<std::vector<CryptoKey>> {
    CV_ASSIGN_OR_RETURN(
        storage::Statement st,
        c.prepare_cached(fmt::format(
            "SELECT {} FROM crypto_keys WHERE upper(fingerprint) = ?1 AND protocol = ?2 "
            "ORDER BY is_own DESC, is_default DESC, created_at_utc DESC",
            kColumns)));
    st.bind_text(1, wanted).bind_text(2, protocol);
    return collect(st);
  });
}

Status save_crypto_key(storage::DbState& db, const CryptoKey& k) {
  Status saved = db.with_connection([&](storage::Connection& c) -> Status {
    // Clearing the old default and writing the new row commit together; otherwise a failed insert
    // could leave the address with no default key.
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(c));
    // The key's own id is passed as the one to keep, so saving an existing default again does not
    // clear it first. Contact keys and non-default keys leave other rows' flags alone.
    if (k.is_own && k.is_default) CV_RETURN_IF_ERROR(clear_other_defaults(c, k.protocol, k.email, k.id));
    CV_ASSIGN_OR_RETURN(
        storage::Statement st,
        c.prepare_cached(fmt::format(
            "INSERT INTO crypto_keys ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
            "?12) ON CONFLICT(id) DO UPDATE SET email = excluded.email, display_name = "
            "excluded.display_name, fingerprint = excluded.fingerprint, issuer = excluded.issuer, "
            "not_after_utc = excluded.not_after_utc, is_default = excluded.is_default, "
            "public_material = excluded.public_material",
            kColumns)));
    st.bind_text(1, k.id);
    if (k.account_id) {
      st.bind_text(2, *k.account_id);
    } else {
      st.bind_null(2);
    }
    st.bind_text(3, k.protocol)
        .bind_int64(4, k.is_own ? 1 : 0)
        .bind_text(5, unicode::to_lower(k.email))
        .bind_text(6, k.display_name)
        .bind_text(7, ascii::upper(k.fingerprint))
        .bind_text(8, k.issuer);
    if (k.not_after_utc) {
      st.bind_text(9, *k.not_after_utc);
    } else {
      st.bind_null(9);
    }
    st.bind_int64(10, k.is_default ? 1 : 0).bind_text(11, k.public_material).bind_text(12, k.created_at_utc);
    CV_RETURN_IF_ERROR(st.run());
    return tx.commit();
  });
  if (saved.ok()) db.change_counter.fetch_add(1);
  return saved;
}

Status set_default_crypto_key(storage::DbState& db, std::string_view id) {
  Status done = db.with_connection([&](storage::Connection& c) -> Status {
    // Contact keys are filtered out here, so their ids give the not-found error. That return comes
    // before any write and leaves change_counter as it was.
    CV_ASSIGN_OR_RETURN(
        storage::Statement q,
        c.prepare_cached("SELECT protocol, email FROM crypto_keys WHERE id = ?1 AND is_own = 1"));
    q.bind_text(1, id);
    CV_ASSIGN_OR_RETURN(bool found, q.step());
    if (!found) return Error::message("Schlüssel nicht gefunden.", ErrorKind::kMalformed);
    // Copied before the reset below, which ends the lifetime of the column text.
    const std::string protocol(q.column_text(0));
    const std::string email(q.column_text(1));
    q.reset();
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(c));
    // If the key is already the default it keeps its flag here, and the update below simply sets
    // it again.
    CV_RETURN_IF_ERROR(clear_other_defaults(c, protocol, email, id));
    CV_ASSIGN_OR_RETURN(storage::Statement u,
                        c.prepare_cached("UPDATE crypto_keys SET is_default = 1 WHERE id = ?1"));
    u.bind_text(1, id);
    CV_RETURN_IF_ERROR(u.run());
    return tx.commit();
  });
  if (done.ok()) db.change_counter.fetch_add(1);
  return done;
}

Status remove_crypto_key(storage::DbState& db, storage::CredentialVault& vault, std::string_view id) {
  clear_crypto_key_caches();
  Status deleted = db.with_connection([&](storage::Connection& c) -> Status {
    CV_ASSIGN_OR_RETURN(storage::Statement st,
                        c.prepare_cached("DELETE FROM crypto_keys WHERE id = ?1"));
    st.bind_text(1, id);
    return st.run();
  });
  // On failure the function stops here, before the counter and the vault are touched. Deleting an
  // unknown id is no failure in SQL, so it continues and still raises the counter.
  CV_RETURN_IF_ERROR(deleted);
  db.change_counter.fetch_add(1);
  // The row is gone: a vault entry left by a failure here is unreachable, but never a
  // listed key without its private part.
  (void)storage::vault_remove_secret(vault, key_vault_entry(id));
  return Status();
}

// Reads ids only and skips key_from_row, so a malformed value in another column does not hide an
// own key's entry name.
std::vector<std::string> own_key_vault_entries(storage::DbState& db) {
  Result<std::vector<std::string>> names =
      db.with_connection([](storage::Connection& c) -> Result<std::vector<std::string>> {
        CV_ASSIGN_OR_RETURN(storage::Statement st,
                            c.prepare("SELECT id FROM crypto_keys WHERE is_own <> 0"));
        std::vector<std::string> out;
        for (;;) {
          CV_ASSIGN_OR_RETURN(bool has_row, st.step());
          if (!has_row) break;
          out.push_back(key_vault_entry(st.column_text(0)));
        }
        return out;
      });
  return names.ok() ? std::move(*names) : std::vector<std::string>();
}

}  // namespace corvane::crypto
