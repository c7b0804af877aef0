#include "diagnostics/error_log.h"

#include <utility>

namespace corvane::diagnostics {

void ErrorLogRing::push(FrontendErrorEntry entry) {
  if (entries_.size() >= kErrorLogCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

std::vector<FrontendErrorEntry> ErrorLogRing::snapshot() const {
  return {entries_.begin(), entries_.end()};
}

}  // namespace corvane::diagnostics
