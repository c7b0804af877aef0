// Compressed RTF (LZFu and the stored "MELA" form) and a narrow RTF reader that recovers
// the HTML an RTF body encapsulates, or the text of any other RTF. Pure and thread-safe;
// every failure is a German message text, and every input size is bounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pst/ndb.h"

namespace corvane::pst {

// The decompressed RTF of a PidTagRtfCompressed value.
[[nodiscard]] Result<Bytes> decompress_rtf(ByteView value);

struct RtfBody {
  bool html = false;  // the RTF encapsulates HTML ("\fromhtml" in its first 512 bytes)
  std::string text;   // UTF-8
};
[[nodiscard]] Result<RtfBody> extract_rtf_body(ByteView rtf);

struct RtfControlWord {
  std::string word;
  bool has_parameter = false;
  std::int32_t parameter = 0;
  std::size_t next = 0;  // position after the word, its parameter and one blank
};
// Reads the control word whose first letter is at `position`.
RtfControlWord parse_rtf_control_word(ByteView rtf, std::size_t position);

bool is_rtf_skip_destination(std::string_view word);

}  // namespace corvane::pst
