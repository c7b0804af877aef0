// Recording and reading the frontend error log of the diagnostics state.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "diagnostics/diagnostics_state.h"
#include "diagnostics/error_log.h"

namespace corvane::diagnostics {

inline constexpr std::size_t kErrorSourceChars = 64;
inline constexpr std::size_t kErrorMessageChars = 400;
inline constexpr std::size_t kErrorDetailChars = 600;

// Cleans source, message and detail (none: empty), cuts them after cleaning, and appends
// the entry stamped `now`, dropping the oldest when the log holds 60. The cleaning runs
// before the log's mutex is taken. Never fails.
void record_frontend_error(DiagnosticsState& state, std::string_view source,
                           std::string_view message, std::optional<std::string_view> detail,
                           std::chrono::system_clock::time_point now);

// A copy of the log, oldest first, taken under the mutex.
std::vector<FrontendErrorEntry> snapshot_error_log(DiagnosticsState& state);

}  // namespace corvane::diagnostics
