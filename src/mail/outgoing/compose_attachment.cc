/*
 * Turns the JSON text of an attachment list into ComposeAttachment values.
 * parse_compose_attachments runs the strict parser and hands the document to
 * compose_attachments_from_json, which converts it element by element through
 * compose_attachment_from_json. Both accepted element forms, object and array, write through
 * visit_compose_attachment_field, so keys and members are matched in one place. No state is kept
 * between calls, and the first error ends the read without a partial list.
 */
#include "mail/outgoing/compose_attachment.h"

#include <fmt/format.h>

#include <vector>

#include "core/json.h"

namespace corvane::mail {
namespace {

// This order is both the positional order of the array form and the index order of seen[]. Each
// name must also be a key that visit_compose_attachment_field knows, because the array branch
// dereferences its result without a null check.
constexpr const char* kFieldNames[] = {"fileName", "contentType", "contentBase64"};

Error malformed(std::string text) { return Error::message(std::move(text), ErrorKind::kMalformed); }

}  // namespace

std::string* visit_compose_attachment_field(ComposeAttachment& attachment, std::string_view key) {
  if (key == "fileName") return &attachment.file_name;
  if (key == "contentType") return &attachment.content_type;
  if (key == "contentBase64") return &attachment.content_base64;
  return nullptr;
}

Result<ComposeAttachment> compose_attachment_from_json(const nlohmann::json& element) {
  ComposeAttachment attachment;
  if (element.is_array()) {
    if (element.size() < 3) {
      return malformed(fmt::format("invalid length {}, expected struct ComposeAttachment with 3 elements",
                                   element.size()));
    }
    if (element.size() > 3) {
      return malformed(fmt::format("invalid length {}, expected fewer elements in array",
                                   element.size()));
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (!element[i].is_string()) return json::invalid_type_error(kFieldNames[i], "a string");
      *visit_compose_attachment_field(attachment, kFieldNames[i]) = element[i].get<std::string>();
    }
    return attachment;
  }
  if (!element.is_object()) {
    return json::invalid_type_error("attachments", "a list of attachments");
  }
  bool seen[3] = {false, false, false};
  for (const auto& [key, value] : element.items()) {
    std::string* field = visit_compose_attachment_field(attachment, key);
    if (field == nullptr) continue;
    if (!value.is_string()) return json::invalid_type_error(key, "a string");
    *field = value.get<std::string>();
    for (std::size_t i = 0; i < 3; ++i) {
      if (key == kFieldNames[i]) seen[i] = true;
    }
  }
  // Reports the first absent key in kFieldNames order, whatever the order in the object: one that
  // holds only "contentBase64" fails on "fileName". An empty string counts as present.
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) return json::missing_field_error(kFieldNames[i]);
  }
  return attachment;
}

Result<std::vector<ComposeAttachment>> compose_attachments_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return json::invalid_type_error("attachments", "a list of attachments");
  std::vector<ComposeAttachment> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    CV_ASSIGN_OR_RETURN(ComposeAttachment attachment, compose_attachment_from_json(element));
    list.push_back(std::move(attachment));
  }
  return list;
}

Result<std::vector<ComposeAttachment>> parse_compose_attachments(std::string_view json_text) {
  CV_ASSIGN_OR_RETURN(nlohmann::json value, json::parse_strict(json_text));
  return compose_attachments_from_json(value);
}

}  // namespace corvane::mail
