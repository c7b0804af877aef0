#include "mail/unread_badge.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/ascii.h"
#include "runtime/executor.h"

namespace corvane::mail {
namespace {

Result<std::int64_t> single_integer(storage::DbState& db, const char* sql) {
  return db.with_connection([sql](storage::Connection& conn) -> Result<std::int64_t> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt, conn.prepare_cached(sql));
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    return row ? stmt.column_int64(0) : 0;
  });
}

}  // namespace

Result<std::int64_t> count_unread_messages(storage::DbState& db) {
  return single_integer(db,
                        "SELECT COUNT(*) FROM messages m\n"
                        "    JOIN folders f ON f.id = m.folder_id\n"
                        "    WHERE m.is_read = 0\n"
                        "    AND (f.special_use = 'inbox'\n"
                        "    OR (LOWER(TRIM(f.name)) IN ('inbox', 'posteingang')\n"
                        "    AND (f.parent_remote_id IS NULL OR TRIM(f.parent_remote_id) = '')))");
}

Result<std::int64_t> count_unread_chat(storage::DbState& db) {
  Result<std::int64_t> n =
      single_integer(db, "SELECT COALESCE(SUM(unread_count), 0) FROM chat_channels");
  if (n.ok()) return n;
  // A store from before the chat cache: no channels, nothing unread. Asked of the schema,
  // since SQLite tells a missing table from other failures only in its prose.
  Result<std::int64_t> tables = single_integer(
      db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'chat_channels'");
  if (tables.ok() && *tables == 0) return std::int64_t{0};
  return n;
}

std::optional<std::int64_t> unread_badge_total(storage::DbState& db) {
  if (db.locked.load()) return std::nullopt;
  Result<std::int64_t> mail = count_unread_messages(db);
  Result<std::int64_t> chat = count_unread_chat(db);
  if (db.locked.load() && !mail.ok()) return std::nullopt;
  return ascii::saturating_add(mail.ok() ? *mail : 0, chat.ok() ? *chat : 0);
}

void show_badge_total(runtime::DesktopServices& desktop, std::optional<std::int64_t> total) {
  if (!total) {
    desktop.show_locked_badge();
    return;
  }
  desktop.set_badge(std::max<std::int64_t>(*total, 0));
}

void show_unread_badge(runtime::DesktopServices& desktop, storage::DbState& db) {
  show_badge_total(desktop, unread_badge_total(db));
}

void refresh_unread_badge(runtime::DesktopServices& desktop,
                          std::shared_ptr<storage::DbState> db, const SpawnTask& spawn) {
  if (db->locked.load()) {
    desktop.show_locked_badge();
    return;
  }
  spawn("badge", [&desktop, db = std::move(db)] {
    Result<std::optional<std::int64_t>> total =
        runtime::run_blocking([db] { return unread_badge_total(*db); });
    show_badge_total(desktop, total.ok() ? *total : std::nullopt);
  });
}

}  // namespace corvane::mail
