// Typed reads of one column of a result row, for the mail queries. A column that does not
// hold the expected SQLite type is a failure whose text names the column (never its value),
// so that a damaged row fails its query instead of showing made-up values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "storage/sqlite.h"

namespace corvane::mail::detail {

Result<std::string> read_text_column(const storage::Statement& row, int col);
Result<std::optional<std::string>> read_optional_text_column(const storage::Statement& row,
                                                             int col);
Result<int64_t> read_int_column(const storage::Statement& row, int col);

}  // namespace corvane::mail::detail
