/*
 * Turns rows of the table accounts into Account values and back, and clears what belongs to an
 * account. Account reads select the 18 stored columns in one fixed order, which account_from_row
 * decodes by position and insert_account binds again one-based, so that order is the contract
 * between them. Statements run inside a callback that holds the connection slot, and results leave
 * it by value. load_account_with_secret calls such functions one after another and never nests
 * them.
 */
#include "accounts/account_store.h"

#include <sqlite3.h>

#include "core/log.h"
#include "storage/blob_files.h"
#include "storage/settings.h"

namespace corvane::accounts {
namespace {

using storage::Connection;
using storage::Statement;

// Same names and order as kAccountColumns; the position serves both the type-error text and the
// SELECT of list_accounts_with_unread. A new column has to enter both lists and the VALUES and
// binds of insert_account, and it shifts the unread count away from column 18.
constexpr const char* kColumnNames[] = {
    "id",         "kind",       "display_name", "email",   "server_url",    "imap_host",
    "imap_port",  "imap_tls",   "smtp_host",    "smtp_port", "smtp_tls",    "username",
    "caldav_url", "carddav_url", "color",       "enabled", "last_sync_utc", "last_error"};

const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

// Reads columns strictly by their stored type, where SQLite itself would convert silently and turn
// a NULL integer into 0. Column numbers count from first_, so other columns may precede the
// account's. The reader keeps only a reference: the statement must outlive it and stay on the row.
class RowReader {
 public:
  RowReader(const Statement& row, int first) : row_(row), first_(first) {}

  Result<std::string> text(int i) const {
    // The type is asked before the text is fetched, because SQLite leaves the reported type
    // undefined once a value has been converted.
    if (type(i) != SQLITE_TEXT) return type_error(i);
    return std::string(row_.column_text(first_ + i));
  }
  Result<std::optional<std::string>> optional_text(int i) const {
    if (type(i) == SQLITE_NULL) return std::optional<std::string>();
    if (type(i) != SQLITE_TEXT) return type_error(i);
    return std::optional<std::string>(std::string(row_.column_text(first_ + i)));
  }
  // A stored value outside 0 to 65535 wraps instead of failing: 66529 reads as 993 and -1 as
  // 65535.
  Result<std::optional<std::uint16_t>> optional_port(int i) const {
    if (type(i) == SQLITE_NULL) return std::optional<std::uint16_t>();
    if (type(i) != SQLITE_INTEGER) return type_error(i);
    // The low 16 bits, as a port was always written.
    return std::optional<std::uint16_t>(static_cast<std::uint16_t>(row_.column_int64(first_ + i)));
  }
  Result<std::int64_t> integer(int i) const {
    if (type(i) != SQLITE_INTEGER) return type_error(i);
    return row_.column_int64(first_ + i);
  }

 private:
  int type(int i) const { return sqlite3_column_type(row_.raw(), first_ + i); }
  // The index counts within the statement, the name within the account's columns: with first_ 2, a
  // NULL color reports index 16 and name color.
  Error type_error(int i) const {
    return Error::message("Invalid column type " + std::string(type_name(type(i))) +
                          " at index: " + std::to_string(first_ + i) + ", name: " +
                          kColumnNames[i]);
  }

  const Statement& row_;
  int first_;
};

// The first row that fails to decode ends the whole read with its error, so callers get a complete
// list or none.
Result<std::vector<Account>> read_accounts(Statement& stmt, bool with_unread) {
  std::vector<Account> accounts;
  while (true) {
    CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) break;
    CV_ASSIGN_OR_RETURN(Account account, account_from_row(stmt));
    // The stored columns take 0 to 17, so the extra count sits at 18; only a SELECT that appends
    // it may be read with with_unread. It replaces the 0 set by account_from_row.
    if (with_unread) account.unread_count = stmt.column_int64(18);
    accounts.push_back(std::move(account));
  }
  return accounts;
}

// An absent value becomes NULL while an empty string stays an empty text, and optional_text gives
// back the same distinction.
void bind_optional(Statement& stmt, int index, const std::optional<std::string>& value) {
  if (value) {
    stmt.bind_text(index, *value);
  } else {
    stmt.bind_null(index);
  }
}

void bind_port(Statement& stmt, int index, std::optional<std::uint16_t> value) {
  if (value) {
    stmt.bind_int64(index, *value);
  } else {
    stmt.bind_null(index);
  }
}

}  // namespace

Result<Account> account_from_row(const Statement& row, int first) {
  const RowReader r(row, first);
  Account a;
  CV_ASSIGN_OR_RETURN(a.id, r.text(0));
  CV_ASSIGN_OR_RETURN(std::string kind, r.text(1));
  a.kind = parse_account_kind(kind);
  CV_ASSIGN_OR_RETURN(a.display_name, r.text(2));
  CV_ASSIGN_OR_RETURN(a.email, r.text(3));
  CV_ASSIGN_OR_RETURN(a.server_url, r.optional_text(4));
  CV_ASSIGN_OR_RETURN(a.imap_host, r.optional_text(5));
  CV_ASSIGN_OR_RETURN(a.imap_port, r.optional_port(6));
  CV_ASSIGN_OR_RETURN(a.imap_tls, r.optional_text(7));
  CV_ASSIGN_OR_RETURN(a.smtp_host, r.optional_text(8));
  CV_ASSIGN_OR_RETURN(a.smtp_port, r.optional_port(9));
  CV_ASSIGN_OR_RETURN(a.smtp_tls, r.optional_text(10));
  CV_ASSIGN_OR_RETURN(a.username, r.optional_text(11));
  CV_ASSIGN_OR_RETURN(a.caldav_url, r.optional_text(12));
  CV_ASSIGN_OR_RETURN(a.carddav_url, r.optional_text(13));
  CV_ASSIGN_OR_RETURN(a.color, r.text(14));
  CV_ASSIGN_OR_RETURN(std::int64_t enabled, r.integer(15));
  // Any non-zero integer counts as enabled, although insert_account writes just 0 or 1.
  a.enabled = enabled != 0;
  CV_ASSIGN_OR_RETURN(a.last_sync_utc, r.optional_text(16));
  CV_ASSIGN_OR_RETURN(a.last_error, r.optional_text(17));
  a.unread_count = 0;
  return a;
}

Result<std::optional<Account>> load_account(storage::DbState& db, std::string_view id) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<Account>> {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(std::string("SELECT ") + kAccountColumns +
                                                     " FROM accounts WHERE id = ?1"));
    stmt.bind_text(1, id);
    // One step is enough: the ON CONFLICT(id) clause of insert_account requires id to be unique,
    // so there is no second row.
    CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
    if (!has_row) return std::optional<Account>();
    CV_ASSIGN_OR_RETURN(Account account, account_from_row(stmt));
    return std::optional<Account>(std::move(account));
  });
}

Result<std::vector<Account>> query_accounts(storage::DbState& db) {
  return db.with_connection([&](Connection& conn) -> Result<std::vector<Account>> {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(std::string("SELECT ") + kAccountColumns +
                                                     " FROM accounts ORDER BY rowid ASC"));
    return read_accounts(stmt, false);
  });
}

Result<std::vector<Account>> list_accounts_with_unread(storage::DbState& db) {
  // Built once, on the first call, as "a.id, a.kind, ...". In the subquery a.id must carry its
  // prefix, since messages and folders have an id of their own.
  static const std::string sql = [] {
    std::string columns;
    for (const char* name : kColumnNames) columns += std::string(columns.empty() ? "a." : ", a.") + name;
    return "SELECT " + columns +
           ", COALESCE((SELECT COUNT(*) FROM messages m JOIN folders f ON f.id = m.folder_id "
           "WHERE m.account_id = a.id AND m.is_read = 0 AND f.special_use = 'inbox'), 0) "
           "AS unread_count FROM accounts a ORDER BY a.rowid ASC";
  }();
  return db.with_connection([&](Connection& conn) -> Result<std::vector<Account>> {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
    return read_accounts(stmt, true);
  });
}

// Updating in place keeps the rowid and everything that hangs on the account. INSERT OR REPLACE
// would delete the old row first, and the cascade that purge_account_data relies on would take the
// account's mail along.
Status insert_account(storage::DbState& db, const Account& a) {
  static const std::string sql =
      std::string("INSERT INTO accounts (") + kAccountColumns +
      ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18) "
      "ON CONFLICT(id) DO UPDATE SET display_name=excluded.display_name, "
      "email=excluded.email, server_url=excluded.server_url, imap_host=excluded.imap_host, "
      "imap_port=excluded.imap_port, imap_tls=excluded.imap_tls, "
      "smtp_host=excluded.smtp_host, smtp_port=excluded.smtp_port, "
      "smtp_tls=excluded.smtp_tls, username=excluded.username, "
      "caldav_url=excluded.caldav_url, carddav_url=excluded.carddav_url, "
      "color=excluded.color, enabled=excluded.enabled";
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
    // Bind numbers are the read positions plus one: imap_port is read at 6 and bound at 7.
    stmt.bind_text(1, a.id).bind_text(2, account_kind_text(a.kind)).bind_text(3, a.display_name);
    stmt.bind_text(4, a.email);
    bind_optional(stmt, 5, a.server_url);
    bind_optional(stmt, 6, a.imap_host);
    bind_port(stmt, 7, a.imap_port);
    bind_optional(stmt, 8, a.imap_tls);
    bind_optional(stmt, 9, a.smtp_host);
    bind_port(stmt, 10, a.smtp_port);
    bind_optional(stmt, 11, a.smtp_tls);
    bind_optional(stmt, 12, a.username);
    bind_optional(stmt, 13, a.caldav_url);
    bind_optional(stmt, 14, a.carddav_url);
    stmt.bind_text(15, a.color).bind_int64(16, a.enabled ? 1 : 0);
    bind_optional(stmt, 17, a.last_sync_utc);
    bind_optional(stmt, 18, a.last_error);
    return stmt.run();
  });
}

std::optional<std::pair<Account, SecretString>> load_account_with_secret(
    storage::DbState& db, storage::CredentialVault& vault, std::string_view id) {
  // A cheap early exit without any ordering promise: when the store locks just after it,
  // load_account fails and the result is nullopt too.
  if (db.locked.load(std::memory_order_relaxed)) return std::nullopt;
  if (storage::offline_mode_on(db)) return std::nullopt;
  Result<std::optional<Account>> account = load_account(db, id);
  if (!account.ok() || !account->has_value()) return std::nullopt;
  if ((*account)->kind != AccountKind::kCorvane || !(*account)->enabled) return std::nullopt;
  Result<std::optional<SecretString>> secret = storage::vault_get_secret(vault, id);
  if (!secret.ok() || !secret->has_value()) return std::nullopt;
  return std::make_pair(std::move(**account), SecretString((*secret)->view()));
}

Status delete_setting(storage::DbState& db, std::string_view key) {
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("DELETE FROM kv_settings WHERE key = ?1"));
    stmt.bind_text(1, key);
    return stmt.run();
  });
}

// The stored URL is compared without its outer spaces but `was` is taken as given, so callers must
// pass it trimmed. A NULL column never equals anything and therefore stays NULL. Success does not
// tell whether a row was changed.
Status replace_dav_url(storage::DbState& db, std::string_view id, bool calendar,
                       std::string_view was, std::string_view url) {
  const std::string sql = calendar
      ? "UPDATE accounts SET caldav_url = ?3 WHERE id = ?1 AND trim(caldav_url) = ?2"
      : "UPDATE accounts SET carddav_url = ?3 WHERE id = ?1 AND trim(carddav_url) = ?2";
  return db.with_connection([&](Connection& conn) -> Status {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
    stmt.bind_text(1, id).bind_text(2, was).bind_text(3, url);
    return stmt.run();
  });
}

// Works in the order paths, rows, files. The paths are only reachable through rows that the
// cascade removes, and files go last so that a failed transaction still finds them in place.
Status purge_account_data(storage::DbState& db, std::string_view account_id) {
  struct Purged {
    std::vector<std::string> blob_paths;
    bool encrypted = false;
  };
  Result<Purged> purged = db.with_slot([&](storage::DbSlot& slot) -> Result<Purged> {
    if (!slot.connection) return slot.no_connection_error();
    Connection& conn = *slot.connection;
    Purged out;
    {
      // The inner scope ends this statement before the transaction begins. Attachments with an
      // empty path have no file to remove and are left out.
      CV_ASSIGN_OR_RETURN(Statement stmt,
                          conn.prepare("SELECT a.blob_path FROM attachments a "
                                       "JOIN messages m ON m.id = a.message_id "
                                       "WHERE m.account_id = ?1 AND length(a.blob_path) > 0"));
      stmt.bind_text(1, account_id);
      while (true) {
        CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
        if (!has_row) break;
        out.blob_paths.emplace_back(stmt.column_text(0));
      }
    }
    // Both deletes share this transaction, so an early return before the commit applies neither of
    // them.
    CV_ASSIGN_OR_RETURN(storage::Transaction tx, storage::Transaction::begin(conn, "BEGIN DEFERRED"));
    // The contentless full-text rows have no foreign key: find them through the message
    // rows before the cascade removes those.
    for (const char* sql : {"DELETE FROM messages_fts_v3 WHERE rowid IN "
                            "(SELECT rowid FROM messages WHERE account_id = ?1)",
                            "DELETE FROM accounts WHERE id = ?1"}) {
      CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
      stmt.bind_text(1, account_id);
      CV_RETURN_IF_ERROR(stmt.run());
    }
    CV_RETURN_IF_ERROR(tx.commit());
    // Copied while the slot is held, because the file loop runs after its release and must not
    // read the slot again.
    out.encrypted = slot.encrypted;
    return out;
  });
  if (!purged.ok()) return std::move(purged).error();
  // Counted only after the commit, and also for an unknown id, where the deletes matched nothing.
  db.change_counter.fetch_add(1);
  for (const std::string& path : purged->blob_paths) {
    // The rows are already gone, so a file that cannot be removed is logged and the loop goes on;
    // failing here would report a purge that did happen as undone.
    Status removed = storage::remove_blob_file(db.blob_dir, path, purged->encrypted);
    if (!removed.ok()) spdlog::warn("blob file of a purged account kept: {}", removed.error().text());
  }
  return ok_status();
}

}  // namespace corvane::accounts
