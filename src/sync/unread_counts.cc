#include "sync/unread_counts.h"

#include <optional>

namespace corvane::sync {

void apply_badge_count(runtime::DesktopServices& desktop, std::int64_t n, bool locked) {
  desktop.apply_badge_count(locked ? 0 : n, locked);
}

void refresh_badge(runtime::DesktopServices& desktop, storage::DbState& db) {
  std::optional<std::int64_t> total = mail::unread_badge_total(db);
  if (!total) {
    apply_badge_count(desktop, 0, true);
    return;
  }
  apply_badge_count(desktop, *total, false);
}

}  // namespace corvane::sync
