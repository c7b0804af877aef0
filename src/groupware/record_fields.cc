/*
 * Turns SQLite result columns and incoming JSON keys into typed values or errors, and prepares
 * optional values and search texts for queries. The column readers check the stored type first and
 * fetch the value only when it fits, because SQLite's own accessors convert silently. A mismatch
 * becomes an error that names the column. The JSON readers give a missing key its default but
 * refuse a present key of the wrong type.
 */
#include "groupware/record_fields.h"

#include <sqlite3.h>

#include <limits>

#include "core/ascii.h"
#include "core/json.h"
#include "core/unicode.h"

namespace corvane::groupware::detail {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

}  // namespace

// Has to be asked before the value is fetched: once SQLite has converted a column, the type it
// reports is undefined.
int ColumnReader::type(int col) const { return sqlite3_column_type(row_.raw(), col); }

Error ColumnReader::type_error(int col) const {
  // A negative index turns into a huge unsigned one, so it too ends at "?" instead of reading
  // outside the names.
  const char* name = static_cast<std::size_t>(col) < names_.size() ? names_[col] : "?";
  return Error::message("Invalid column type " + std::string(type_name(type(col))) +
                        " at index: " + std::to_string(col) + ", name: " + name);
}

Result<std::string> ColumnReader::text(int col) const {
  if (type(col) != SQLITE_TEXT) return type_error(col);
  return std::string(row_.column_text(col));
}

Result<std::optional<std::string>> ColumnReader::optional_text(int col) const {
  // Only NULL becomes an empty optional; a stored empty text stays a present "".
  if (type(col) == SQLITE_NULL) return std::optional<std::string>();
  if (type(col) != SQLITE_TEXT) return type_error(col);
  return std::optional<std::string>(std::string(row_.column_text(col)));
}

std::string ColumnReader::text_or_empty(int col) const {
  if (type(col) != SQLITE_TEXT) return std::string();
  return std::string(row_.column_text(col));
}

Result<std::int64_t> ColumnReader::integer(int col) const {
  if (type(col) != SQLITE_INTEGER) return type_error(col);
  return row_.column_int64(col);
}

Result<std::optional<std::int32_t>> ColumnReader::optional_int32(int col) const {
  if (type(col) == SQLITE_NULL) return std::optional<std::int32_t>();
  if (type(col) != SQLITE_INTEGER) return type_error(col);
  const std::int64_t v = row_.column_int64(col);
  // Checked in 64 bits before the cast, which would otherwise change the value: 2147483648 would
  // come out as -2147483648.
  if (v < std::numeric_limits<std::int32_t>::min() ||
      v > std::numeric_limits<std::int32_t>::max()) {
    const char* name = static_cast<std::size_t>(col) < names_.size() ? names_[col] : "?";
    return Error::message("Integer " + std::to_string(v) + " out of range at index " +
                          std::to_string(col) + " (" + name + ")");
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
}

Result<bool> ColumnReader::boolean(int col) const {
  // The type check of integer() applies here too, so NULL is an error and not false.
  CV_ASSIGN_OR_RETURN(std::int64_t v, integer(col));
  return v != 0;
}

Result<std::string> text_field_or_empty(const nlohmann::json& object, std::string_view key) {
  // find() on a value that is no object returns end(), so without this check such input would pass
  // as a missing key.
  if (!object.is_object()) return json::not_an_object_error();
  auto it = object.find(key);
  if (it == object.end()) return std::string();
  if (!it->is_string()) return json::invalid_type_error(key, "a string");
  return it->get<std::string>();
}

Result<bool> bool_field_or_false(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return json::not_an_object_error();
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_boolean()) return json::invalid_type_error(key, "a boolean");
  return it->get<bool>();
}

void bind_optional_text(storage::Statement& stmt, int index,
                        const std::optional<std::string>& value) {
  if (value) {
    stmt.bind_text(index, *value);
  } else {
    // A reset statement keeps its earlier bindings, so a missing value is bound as NULL
    // explicitly.
    stmt.bind_null(index);
  }
}

std::string fold_search_text(std::string_view query) {
  return unicode::to_lower(unicode::trim_whitespace(query));
}

std::string fold_ascii_search_text(std::string_view query) {
  return ascii::lower(unicode::trim_whitespace(query));
}

// "ann" becomes "%ann%"; an empty text becomes "%%", which matches every text that is not NULL.
std::string like_pattern(std::string_view folded) {
  std::string out;
  out.reserve(folded.size() + 2);
  out.push_back('%');
  out.append(folded);
  out.push_back('%');
  return out;
}

}  // namespace corvane::groupware::detail
