// libFuzzer target over the raw message parser and the HTML-to-text conversion. Built only
// with -DCORVANE_BUILD_FUZZ=ON (clang, ASan and UBSan); see tests/fuzz.cmake for the run.
// Beyond "no crash, no sanitizer report" it checks what callers rely on: every text the
// parser returns is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/charset.h"
#include "core/unicode.h"
#include "mail/body_text.h"
#include "mail/parse.h"

namespace {

void require_utf8(std::string_view text) {
  if (!corvane::unicode::is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  corvane::Result<corvane::mail::ParsedMessage> parsed = corvane::mail::parse_raw_message(input, corvane::runtime::system_clock());
  if (parsed.ok()) {
    const corvane::mail::ParsedMessage& m = *parsed;
    for (std::string_view text :
         {std::string_view(m.message_id_header), std::string_view(m.subject),
          std::string_view(m.from_name), std::string_view(m.from_addr),
          std::string_view(m.to_addrs), std::string_view(m.cc_addrs),
          std::string_view(m.reply_to), std::string_view(m.in_reply_to),
          std::string_view(m.received_at_utc), std::string_view(m.text_body),
          std::string_view(m.html_body), std::string_view(m.snippet),
          std::string_view(m.raw_headers)}) {
      require_utf8(text);
    }
    for (const corvane::mail::ParsedAttachment& a : m.attachments) {
      require_utf8(a.file_name);
      require_utf8(a.content_type);
      if (a.content_id) require_utf8(*a.content_id);
    }
  }
  require_utf8(corvane::mail::html_to_text(corvane::charset::utf8_or_windows1252(input)));
  return 0;
}
