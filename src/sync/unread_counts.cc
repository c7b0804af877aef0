#include "sync/unread_counts.h"


#include "core/ascii.h"
#include "mail/unread_badge.h"

namespace corvane::sync {

Result<std::int64_t> count_unread_messages(storage::DbState& db) {
  return mail::count_unread_messages(db);
}

Result<std::int64_t> count_unread_chat(storage::DbState& db) { return mail::count_unread_chat(db); }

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
  apply_badge_count(desktop, ascii::saturating_add(*mail, c), false);
}

}  // namespace corvane::sync
