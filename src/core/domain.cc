/*
 * Checks a host name in one pass, measuring each label and judging it where it ends.
 */
#include "core/domain.h"

#include <cstddef>

namespace corvane {

bool is_valid_domain(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The extra step at text.size() closes the last label; after a trailing dot that label is
    // empty and fails.
    if (i == text.size() || text[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (text[i - 1] == '-' || text[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
    ++label;
  }
  return true;
}

}  // namespace corvane
