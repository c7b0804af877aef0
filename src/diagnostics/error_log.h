// The web interface's most recent errors, in memory only: the log starts empty with every
// process and is never written to disk.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace corvane::diagnostics {

// Room of the frontend error log.
inline constexpr std::size_t kErrorLogCapacity = 60;

// One recorded error; texts are cleaned and cut by whoever records them.
struct FrontendErrorEntry {
  std::string timestamp;  // RFC 3339, UTC with "+00:00"
  std::string source;
  std::string message;
  std::string detail;     // empty when the caller gave none
};

// A first-in, first-out queue of at most kErrorLogCapacity entries, oldest at the front.
// Not thread-safe: its owner (the diagnostics state) guards it with its own mutex.
class ErrorLogRing {
 public:
  // Appends the entry, dropping the oldest when the log is full.
  void push(FrontendErrorEntry entry);
  // An independent copy of the entries, oldest first.
  std::vector<FrontendErrorEntry> snapshot() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::deque<FrontendErrorEntry> entries_;
};

}  // namespace corvane::diagnostics
