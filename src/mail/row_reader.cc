/*
 * Asks SQLite for a column's stored type before reading it, because SQLite would otherwise convert
 * without complaint: a text "abc" read as an integer gives 0. A mismatch goes through one shared
 * helper that builds a kMalformed error.
 */
#include "mail/row_reader.h"

#include <sqlite3.h>

namespace corvane::mail::detail {
namespace {

Error wrong_type(const storage::Statement& row, int col, const char* want) {
  const char* name = sqlite3_column_name(row.raw(), col);
  // sqlite3_column_name returns null when it runs out of memory, hence the "?". Columns count from
  // zero, so the third one gives "column 2 (...) does not hold text".
  return Error::message("column " + std::to_string(col) + " (" + (name ? name : "?") +
                            ") does not hold " + want,
                        ErrorKind::kMalformed);
}

}  // namespace

Result<std::string> read_text_column(const storage::Statement& row, int col) {
  if (sqlite3_column_type(row.raw(), col) != SQLITE_TEXT) return wrong_type(row, col, "text");
  return std::string(row.column_text(col));
}

Result<std::optional<std::string>> read_optional_text_column(const storage::Statement& row,
                                                             int col) {
  int type = sqlite3_column_type(row.raw(), col);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return wrong_type(row, col, "text or NULL");
  return std::optional<std::string>(std::string(row.column_text(col)));
}

Result<int64_t> read_int_column(const storage::Statement& row, int col) {
  if (sqlite3_column_type(row.raw(), col) != SQLITE_INTEGER) {
    return wrong_type(row, col, "an integer");
  }
  return row.column_int64(col);
}

}  // namespace corvane::mail::detail
