#include "mail/outgoing/compose_attachment.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::mail {
namespace {

// TODO(core): use json::parse_strict once core/json.h is on main.
Result<nlohmann::json> parse_no_duplicates(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      keys.emplace_back();
    } else if (event == E::object_end) {
      keys.pop_back();
    } else if (event == E::key && !keys.empty()) {
      if (!keys.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), callback, false);
  if (value.is_discarded()) return Error::message("invalid JSON", ErrorKind::kMalformed);
  if (duplicate) return Error::message("duplicate field", ErrorKind::kMalformed);
  return value;
}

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
        return Error::message(std::string("invalid type for `") + kFieldNames[i] +
                                  "`: expected a string",
                              ErrorKind::kMalformed);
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
      return Error::message("invalid type for `" + key + "`: expected a string",
                            ErrorKind::kMalformed);
    }
    *field = value.get<std::string>();
    for (std::size_t i = 0; i < 3; ++i) {
      if (key == kFieldNames[i]) seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) {
      return Error::message(std::string("missing field `") + kFieldNames[i] + "`",
                            ErrorKind::kMalformed);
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
  CV_ASSIGN_OR_RETURN(nlohmann::json value, parse_no_duplicates(json_text));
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
