// One attachment of an outgoing message, as the compose window and the outbox hold it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// One attachment from an object (the three keys, others ignored) or an array of exactly
// three strings in the order fileName, contentType, contentBase64. Errors (kMalformed):
// "missing field `{key}`", "invalid length {n}, expected struct ComposeAttachment with 3
// elements" (fewer), "invalid length {n}, expected fewer elements in array" (more), and
// the JSON reader's type errors.
[[nodiscard]] Result<ComposeAttachment> compose_attachment_from_json(const nlohmann::json& value);

// A list of attachments from a JSON array; any other value fails with the reader's type
// error ("invalid type for `attachments`: expected a list of attachments").
[[nodiscard]] Result<std::vector<ComposeAttachment>> compose_attachments_from_json(
    const nlohmann::json& value);

// Reads an attachments_json text (the strict parser: a repeated key, "duplicate field
// `{key}`", or trailing text fails) into the list; the first failing element fails it all.
[[nodiscard]] Result<std::vector<ComposeAttachment>> parse_compose_attachments(
    std::string_view json_text);

}  // namespace corvane::mail
