// The bodies of a PST item: plain text (0x1000) and HTML (0x1013), with the HTML or text
// recovered from the compressed RTF (0x1009) when the HTML property gives nothing.
#pragma once

#include <string>

#include "pst/item.h"

namespace corvane::pst {

struct PstBody {
  std::string text;
  std::string html;
};

// Never fails: an unreadable RTF leaves the two properties' texts as they are.
PstBody read_pst_body(const PstItem& item);

}  // namespace corvane::pst
