#include "sync/unread_counts.h"

#include <limits>
#include <string_view>

namespace corvane::sync {
namespace {

Result<std::int64_t> count(storage::DbState& db, std::string_view sql) {
  return db.with_connection([&](storage::Connection& conn) -> Result<std::int64_t> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt, conn.prepare_cached(sql));
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    return row ? stmt.column_int64(0) : 0;
  });
}

}  // namespace

Result<std::int64_t> count_unread_messages(storage::DbState& db) {
  return count(db,
               "SELECT COUNT(*) FROM messages m JOIN folders f ON f.id = m.folder_id "
               "WHERE m.is_read = 0 AND (f.special_use = 'inbox' OR (f.parent_remote_id IS NULL "
               "AND lower(trim(f.name)) IN ('inbox', 'posteingang')))");
}

Result<std::int64_t> count_unread_chat(storage::DbState& db) {
  return count(db, "SELECT COALESCE(SUM(unread_count), 0) FROM chat_channels");
}

void apply_badge_count(runtime::DesktopServices& desktop, std::int64_t n, bool locked) {
  desktop.set_badge(locked || n < 1 ? 0 : n);
}

void refresh_badge(runtime::DesktopServices& desktop, storage::DbState& db) {
  if (db.locked.load()) {
    apply_badge_count(desktop, 0, true);
    return;
  }
  Result<std::int64_t> mail = count_unread_messages(db);
  if (!mail.ok()) return;
  Result<std::int64_t> chat = count_unread_chat(db);
  const std::int64_t c = chat.ok() ? *chat : 0;
  std::int64_t total = 0;
  if (__builtin_add_overflow(*mail, c, &total)) {
    total = c > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  apply_badge_count(desktop, total, false);
}

}  // namespace corvane::sync
