/*
 * Supplies the one-byte mark and recognises it in a result row.
 */
#include "mail/html_copy.h"

#include <algorithm>
#include <array>

#include <sqlite3.h>

namespace corvane::mail {
namespace {

constexpr std::array<std::uint8_t, 1> kMark = {0x00};

}  // namespace

std::span<const std::uint8_t> html_copy_mark() { return kMark; }

bool holds_html_copy_mark(const storage::Statement& row, int col) {
  // SQLite hands out TEXT as blob bytes too, so without this test a text of the same single byte
  // would pass.
  if (sqlite3_column_type(row.raw(), col) != SQLITE_BLOB) return false;
  std::span<const std::uint8_t> bytes = row.column_blob(col);
  return std::ranges::equal(bytes, kMark);
}

}  // namespace corvane::mail
