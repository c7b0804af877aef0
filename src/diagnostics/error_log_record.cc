#include "diagnostics/error_log_record.h"

#include <mutex>
#include <utility>

#include "core/mutex.h"
#include "core/time.h"
#include "diagnostics/redact.h"

namespace corvane::diagnostics {

void record_frontend_error(DiagnosticsState& state, std::string_view source,
                           std::string_view message, std::optional<std::string_view> detail,
                           std::chrono::system_clock::time_point now) {
  FrontendErrorEntry entry;
  entry.timestamp =
      format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  entry.source = truncate_chars(redact_sensitive_text(source), kErrorSourceChars);
  entry.message = truncate_chars(redact_sensitive_text(message), kErrorMessageChars);
  entry.detail = truncate_chars(redact_sensitive_text(detail.value_or("")), kErrorDetailChars);
  MutexLock lock(state.mu);
  if (state.error_log) state.error_log->push(std::move(entry));
}

std::vector<FrontendErrorEntry> snapshot_error_log(DiagnosticsState& state) {
  MutexLock lock(state.mu);
  if (!state.error_log) return {};
  return state.error_log->snapshot();
}

}  // namespace corvane::diagnostics
