#include "mail/outgoing/compose_attachment.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace corvane::mail {
namespace {

constexpr const char* kFieldNames[] = {"fileName", "contentType", "contentBase64"};

Result<ComposeAttachment> read_attachment(const nlohmann::json& element) {
  ComposeAttachment attachment;
  if (element.is_array()) {
    if (element.size() != 3) {
      return Error::message("invalid length: expected an array of 3 strings",
                            ErrorKind::kMalformed);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      if (!element[i].is_string()) {
        return json::invalid_type_error(kFieldNames[i], "a string");
      }
      *visit_compose_attachment_field(attachment, kFieldNames[i]) = element[i].get<std::string>();
    }
    return attachment;
  }
  if (!element.is_object()) {
    return Error::message("invalid type: expected an attachment object", ErrorKind::kMalformed);
  }
  bool seen[3] = {false, false, false};
  for (const auto& [key, value] : element.items()) {
    std::string* field = visit_compose_attachment_field(attachment, key);
    if (field == nullptr) continue;
    if (!value.is_string()) {
      return json::invalid_type_error(key, "a string");
    }
    *field = value.get<std::string>();
    for (std::size_t i = 0; i < 3; ++i) {
      if (key == kFieldNames[i]) seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) {
      return json::missing_field_error(kFieldNames[i]);
    }
  }
  return attachment;
}

}  // namespace

std::string* visit_compose_attachment_field(ComposeAttachment& attachment, std::string_view key) {
  if (key == "fileName") return &attachment.file_name;
  if (key == "contentType") return &attachment.content_type;
  if (key == "contentBase64") return &attachment.content_base64;
  return nullptr;
}

Result<std::vector<ComposeAttachment>> parse_compose_attachments(std::string_view json_text) {
  CV_ASSIGN_OR_RETURN(nlohmann::json value, json::parse_strict(json_text));
  if (!value.is_array()) {
    return Error::message("invalid type: expected a list of attachments", ErrorKind::kMalformed);
  }
  std::vector<ComposeAttachment> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    CV_ASSIGN_OR_RETURN(ComposeAttachment attachment, read_attachment(element));
    list.push_back(std::move(attachment));
  }
  return list;
}

}  // namespace corvane::mail
