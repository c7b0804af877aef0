// The diagnostics member of the application state: where the data and the crash reports
// live, and the frontend error log.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/mutex.h"
#include "diagnostics/error_log.h"

namespace corvane::diagnostics {

struct DiagnosticsState {
  std::filesystem::path data_dir;
  std::filesystem::path crash_dir;
  Mutex mu;
  std::shared_ptr<ErrorLogRing> error_log GUARDED_BY(mu);
};

}  // namespace corvane::diagnostics
