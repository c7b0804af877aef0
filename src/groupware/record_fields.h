// Internal helpers of the groupware records: typed reads of result columns that name the
// column on failure, the readers of record fields with the defaults the records give
// missing keys, and the binding of optional values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "storage/sqlite.h"

namespace corvane::groupware::detail {

// Reads the columns of one result row; `names` are the column names in select order.
// Failures read "Invalid column type Null at index: 3, name: title" (never the value).
class ColumnReader {
 public:
  ColumnReader(const storage::Statement& row, std::span<const char* const> names)
      : row_(row), names_(names) {}

  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;
  // "" for NULL and for anything that is not text.
  std::string text_or_empty(int col) const;
  Result<std::int64_t> integer(int col) const;
  Result<std::optional<std::int32_t>> optional_int32(int col) const;
  // An integer, non-zero being true; anything else fails.
  Result<bool> boolean(int col) const;

 private:
  int type(int col) const;
  Error type_error(int col) const;

  const storage::Statement& row_;
  std::span<const char* const> names_;
};

// Record fields of an incoming JSON object. Absent keys take the stated default; null
// counts as a wrong type wherever the field is not optional.
Result<std::string> text_field_or_empty(const nlohmann::json& object, std::string_view key);
Result<bool> bool_field_or_false(const nlohmann::json& object, std::string_view key);

void bind_optional_text(storage::Statement& stmt, int index,
                        const std::optional<std::string>& value);

// An optional text as JSON: the text or null.
inline nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The search text of the contact search: white space removed at both ends and lower-cased
// by the full Unicode rules, as the store's unicode_lower() folds the stored side.
std::string fold_search_text(std::string_view query);
// The search text of lists whose stored side the database's lower() folds (ASCII letters
// only): white space removed and the ASCII letters lower-cased, so that a query such as
// "Übersicht" still finds its own stored spelling.
std::string fold_ascii_search_text(std::string_view query);
// "%" + text + "%": percent signs and underscores in the text keep their LIKE meaning.
std::string like_pattern(std::string_view folded);

}  // namespace corvane::groupware::detail
