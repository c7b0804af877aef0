// One attachment of an outgoing message, as the compose window and the outbox hold it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::mail {

struct ComposeAttachment {
  std::string file_name;       // "fileName"
  std::string content_type;    // "contentType"
  std::string content_base64;  // "contentBase64": standard Base64 of the file content
  friend bool operator==(const ComposeAttachment&, const ComposeAttachment&) = default;
};

// The field a JSON key names: exactly "fileName", "contentType" or "contentBase64";
// nullptr for any other key (such keys are ignored).
std::string* visit_compose_attachment_field(ComposeAttachment& attachment, std::string_view key);

// Reads an attachments_json text: a JSON array whose elements are objects with the three
// keys above (other keys ignored) or arrays of exactly three strings in the same order.
// A duplicate key, a missing key, a value of the wrong type or text that is not such an
// array fails the whole list (kMalformed, the JSON reader's text).
[[nodiscard]] Result<std::vector<ComposeAttachment>> parse_compose_attachments(
    std::string_view json_text);

}  // namespace corvane::mail
