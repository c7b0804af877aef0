/*
 * Keeps the rows of the folders table and turns them into the JSON that windows receive. Reads go
 * through read_folder, which depends on column position, so the SELECT lists and that function
 * must change together. Unread and total counts are not stored with a folder: the list queries
 * work them out from the messages table, while single-folder lookups skip them.
 * list_folders_command checks the lock state and the calling window first, settles which account
 * may be listed, and then queries and converts the rows.
 */
#include "mail/folders.h"

#include "core/random.h"
#include "core/unicode.h"
#include "runtime/executor.h"

namespace corvane::mail {
namespace {

using storage::Connection;
using storage::Statement;

// The LEFT JOIN keeps folders that have no messages, and COALESCE turns their missing counts into
// 0. A folder with three messages, one of them read, gives unread_count 2 and total_count 3.
constexpr const char* kListAllSql =
    "SELECT f.id, f.account_id, f.remote_id, f.parent_remote_id, f.name, f.special_use, "
    "f.sort_order,\n"
    "COALESCE(c.unread_count, 0) AS unread_count,\n"
    "COALESCE(c.total_count, 0) AS total_count\n"
    "FROM folders f\n"
    "LEFT JOIN (\n"
    "SELECT folder_id,\n"
    "SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END) AS unread_count,\n"
    "COUNT(*) AS total_count\n"
    "FROM messages\n"
    "GROUP BY folder_id\n"
    ") c ON c.folder_id = f.id\n"
    "ORDER BY f.account_id ASC, f.sort_order ASC, f.name COLLATE NOCASE ASC";
// ?1 appears twice but is bound once. The inner condition limits the counting to one account's
// messages; the outer one is still needed, because the LEFT JOIN alone would return the folders of
// other accounts with zero counts.
constexpr const char* kListAccountSql =
    "SELECT f.id, f.account_id, f.remote_id, f.parent_remote_id, f.name, f.special_use, "
    "f.sort_order,\n"
    "COALESCE(c.unread_count, 0) AS unread_count,\n"
    "COALESCE(c.total_count, 0) AS total_count\n"
    "FROM folders f\n"
    "LEFT JOIN (\n"
    "SELECT folder_id,\n"
    "SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END) AS unread_count,\n"
    "COUNT(*) AS total_count\n"
    "FROM messages\n"
    "WHERE account_id = ?1\n"
    "GROUP BY folder_id\n"
    ") c ON c.folder_id = f.id\n"
    "WHERE f.account_id = ?1\n"
    "ORDER BY f.sort_order ASC, f.name COLLATE NOCASE ASC";
// The same first seven columns, in the same order, as in the list queries, so read_folder fits all
// of them. The trailing newline lets callers append "FROM folders" directly.
constexpr const char* kFolderColumns =
    "SELECT id, account_id, remote_id, parent_remote_id, name, special_use, sort_order\n";

// Pass with_counts as true only for a query that selects the two counts as columns 7 and 8; with
// false, both count fields are left unset here.
MailFolder read_folder(const Statement& stmt, bool with_counts) {
  MailFolder f;
  f.id = stmt.column_text(0);
  f.account_id = stmt.column_text(1);
  f.remote_id = stmt.column_text(2);
  // A NULL parent stays an empty optional, which keeps it distinct from a parent id that is empty
  // text.
  if (!stmt.column_is_null(3)) f.parent_remote_id = std::string(stmt.column_text(3));
  f.name = stmt.column_text(4);
  f.special_use = stmt.column_text(5);
  f.sort_order = static_cast<int32_t>(stmt.column_int64(6));
  if (with_counts) {
    f.unread_count = stmt.column_int64(7);
    f.total_count = stmt.column_int64(8);
  }
  return f;
}

// Runs a query built on kFolderColumns and reads at most its first row. No match is a success
// holding an empty optional; an error means that preparing or stepping the statement failed.
Result<std::optional<MailFolder>> one_folder(storage::DbState& db, const std::string& sql,
                                             const std::vector<std::string>& params) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<MailFolder>> {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(sql));
    // SQL parameters count from 1, so params[0] goes to ?1 and the order of params must follow the
    // numbering in the SQL.
    for (size_t i = 0; i < params.size(); ++i) stmt.bind_text(static_cast<int>(i + 1), params[i]);
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return std::optional<MailFolder>();
    return std::optional<MailFolder>(read_folder(stmt, false));
  });
}

}  // namespace

nlohmann::ordered_json mail_folder_to_json(const MailFolder& f) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = f.id;
  out["accountId"] = f.account_id;
  out["remoteId"] = f.remote_id;
  // The key is written even without a parent, with null as its value, so readers of the JSON find
  // the same set of keys for each folder.
  out["parentRemoteId"] =
      f.parent_remote_id ? nlohmann::ordered_json(*f.parent_remote_id) : nullptr;
  out["name"] = f.name;
  out["specialUse"] = f.special_use;
  out["unreadCount"] = f.unread_count;
  out["totalCount"] = f.total_count;
  out["sortOrder"] = f.sort_order;
  return out;
}

// The pair of account_id and remote_id identifies a folder. A known folder keeps its local id,
// which messages refer to through folder_id; a new one gets a fresh UUID. Either way the local id
// is returned.
Result<std::string> upsert_folder(storage::DbState& db, const std::string& account_id,
                                  const std::string& remote_id, const std::string& name,
                                  const std::string& special_use, int32_t sort_order,
                                  const std::optional<std::string>& parent_remote_id) {
  std::optional<std::string> parent;
  if (parent_remote_id) {
    std::string trimmed(unicode::trim_whitespace(*parent_remote_id));
    // A blank parent, or one equal to the folder's own remote id, is stored as NULL so that no
    // folder is its own parent. For remote id "Work", a parent of " INBOX " is stored as "INBOX",
    // while "  " and "Work " both become NULL.
    if (!trimmed.empty() && trimmed != remote_id) parent = std::move(trimmed);
  }
  auto bind_parent = [&](Statement& stmt, int index) {
    if (parent) {
      stmt.bind_text(index, *parent);
    } else {
      stmt.bind_null(index);
    }
  };
  return db.with_connection([&](Connection& conn) -> Result<std::string> {
    CV_ASSIGN_OR_RETURN(
        Statement find,
        conn.prepare("SELECT id FROM folders WHERE account_id = ?1 AND remote_id = ?2"));
    find.bind_text(1, account_id).bind_text(2, remote_id);
    CV_ASSIGN_OR_RETURN(bool found, find.step());
    if (found) {
      std::string id(find.column_text(0));
      // The update overwrites all four fields, so a call without a parent clears one stored
      // earlier.
      CV_ASSIGN_OR_RETURN(Statement update,
                          conn.prepare("UPDATE folders SET name = ?2, special_use = ?3, "
                                       "sort_order = ?4, parent_remote_id = ?5 WHERE id = ?1"));
      update.bind_text(1, id).bind_text(2, name).bind_text(3, special_use);
      update.bind_int64(4, sort_order);
      bind_parent(update, 5);
      CV_RETURN_IF_ERROR(update.run());
      return id;
    }
    std::string id = new_uuid_v4();
    CV_ASSIGN_OR_RETURN(Statement insert,
                        conn.prepare("INSERT INTO folders (id, account_id, remote_id, "
                                     "parent_remote_id, name, special_use, sort_order) VALUES "
                                     "(?1,?2,?3,?4,?5,?6,?7)"));
    insert.bind_text(1, id).bind_text(2, account_id).bind_text(3, remote_id);
    bind_parent(insert, 4);
    insert.bind_text(5, name).bind_text(6, special_use).bind_int64(7, sort_order);
    CV_RETURN_IF_ERROR(insert.run());
    return id;
  });
}

Result<std::vector<MailFolder>> list_folders_with_counts(
    storage::DbState& db, const std::optional<std::string>& account_id) {
  return db.with_connection([&](Connection& conn) -> Result<std::vector<MailFolder>> {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare(account_id ? kListAccountSql : kListAllSql));
    // kListAllSql has no parameter, so binding must follow the same condition that chose the SQL.
    if (account_id) stmt.bind_text(1, *account_id);
    std::vector<MailFolder> out;
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) break;
      out.push_back(read_folder(stmt, true));
    }
    return out;
  });
}

// If several folders share the special use, the one with the lowest sort_order is returned. Its
// counts are not filled in.
Result<std::optional<MailFolder>> find_special_folder(storage::DbState& db,
                                                      const std::string& account_id,
                                                      const std::string& special_use) {
  return one_folder(db,
                    std::string(kFolderColumns) +
                        "FROM folders\nWHERE account_id = ?1 AND special_use = ?2\n"
                        "ORDER BY sort_order ASC LIMIT 1",
                    {account_id, special_use});
}

Result<std::optional<MailFolder>> load_folder(storage::DbState& db, const std::string& folder_id) {
  return one_folder(db, std::string(kFolderColumns) + "FROM folders WHERE id = ?1", {folder_id});
}

Result<std::optional<std::string>> find_folder_remote_id(storage::DbState& db,
                                                         const std::string& folder_id) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<std::string>> {
    CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare("SELECT remote_id FROM folders WHERE id = ?1"));
    stmt.bind_text(1, folder_id);
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(std::string(stmt.column_text(0)));
  });
}

// The pair holds the account id first and the remote uid second; an unknown message gives an empty
// optional.
Result<std::optional<std::pair<std::string, std::string>>> find_message_account_and_uid(
    storage::DbState& db, const std::string& message_id) {
  using Pair = std::pair<std::string, std::string>;
  return db.with_connection([&](Connection& conn) -> Result<std::optional<Pair>> {
    CV_ASSIGN_OR_RETURN(Statement stmt,
                        conn.prepare("SELECT account_id, remote_uid FROM messages WHERE id = ?1"));
    stmt.bind_text(1, message_id);
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return std::optional<Pair>();
    return std::optional<Pair>(Pair(stmt.column_text(0), stmt.column_text(1)));
  });
}

Result<nlohmann::ordered_json> list_folders_command(storage::DbState& db,
                                                    const FolderListCall& call,
                                                    const std::optional<std::string>& account_id) {
  // Comes first, so a failed lock check returns before the window label is looked at or the
  // database is read.
  CV_RETURN_IF_ERROR(call.require_unlocked());
  std::optional<std::string> account = account_id;
  const std::string& label = call.window_label;
  // The label decides the scope. "main" may list everything, a label starting with "reader-" is
  // tied to one account, and anything else, such as "my-reader-1", is refused.
  if (label == "main") {
    // every account, or the one asked for
  } else if (label.size() >= 7 && label.rfind("reader-", 0) == 0) {
    CV_ASSIGN_OR_RETURN(std::string reader_account, call.reader_window_account(label));
    // An explicit request for a different account is refused rather than quietly redirected to the
    // window's own.
    if (account_id && *account_id != reader_account) {
      return Error::localized(
          "Zugriff auf Ordner eines anderen Kontos ist in diesem Fenster nicht zulässig.",
          "Access to folders of another account is not allowed in this window.",
          ErrorKind::kRefused);
    }
    // Needed when the caller named no account: an empty optional would otherwise select
    // kListAllSql and list every account's folders in a reader window.
    account = reader_account;
  } else {
    return Error::localized("Unzulässiger Aufruf aus einem eingeschränkten Fenster.",
                            "Disallowed call from a restricted window.", ErrorKind::kRefused);
  }
  CV_ASSIGN_OR_RETURN(std::vector<MailFolder> folders,
                      runtime::run_blocking([&db, account] {
                        return list_folders_with_counts(db, account);
                      }));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const MailFolder& f : folders) out.push_back(mail_folder_to_json(f));
  return out;
}

}  // namespace corvane::mail
