/*
 * Turns JSON into a ComposeRequest or MailCryptoSendOptions, and writes attachments and crypto
 * options back out as JSON. Both readers accept either an object with named members or an array
 * whose positions follow the key table, and both forms end in one reader per struct, read_field or
 * read_crypto_member, so type checks are the same. A field is identified by its index in the key
 * table throughout. The first error ends the parse and is returned instead of a partly filled
 * struct.
 */
#include "send/compose_request.h"

#include <fmt/format.h>

#include <array>

#include "core/json.h"

namespace corvane::send {
namespace {

using njson = nlohmann::json;

// A key's position is its field index, shared by is_optional_field, the switch in read_field and
// the array form of a request; "crypto" is 10 in all of them. Moving or inserting a key means
// changing those together, and it changes what senders of the array form must pass.
constexpr std::array<std::string_view, kComposeRequestFields> kRequestKeys = {
    "accountId", "to",          "cc",     "bcc",       "subject",          "htmlBody",
    "textBody",  "inReplyTo",   "attachments", "saveAsDraft", "crypto", "fromAlias",
    "scheduledSendUtc", "draftMessageId"};

// Fields 7, 10, 11, 12 and 13 may be absent or null.
bool is_optional_field(int index) {
  return index == 7 || index == 10 || index == 11 || index == 12 || index == 13;
}

// For length errors; wrong types and missing fields get their errors from the corvane::json
// helpers.
Error malformed(std::string text) { return Error::message(std::move(text), ErrorKind::kMalformed); }

Result<std::string> read_text(const njson& v, std::string_view key) {
  if (!v.is_string()) return corvane::json::invalid_type_error(key, "a string");
  return v.get<std::string>();
}

// Null becomes an empty optional, while "" stays a present, empty string, so the two remain
// distinguishable.
Result<std::optional<std::string>> read_opt_text(const njson& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>();
  CV_ASSIGN_OR_RETURN(std::string text, read_text(v, key));
  return std::optional<std::string>(std::move(text));
}

// One element that is not a string fails the whole list, and the error names the list's key, not
// the element. An empty array is accepted.
Result<std::vector<std::string>> read_text_list(const njson& v, std::string_view key) {
  if (!v.is_array()) return corvane::json::invalid_type_error(key, "a list of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const njson& element : v) {
    if (!element.is_string()) return corvane::json::invalid_type_error(key, "a list of strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

// REQUIRES: index is 0 to 13, since the key is looked up before the switch can reach its default.
// Null is accepted just for the fields that is_optional_field names; the two must agree.
Status read_field(ComposeRequest& r, int index, const njson& v) {
  const std::string_view key = kRequestKeys[static_cast<std::size_t>(index)];
  switch (index) {
    case 0: { CV_ASSIGN_OR_RETURN(r.account_id, read_text(v, key)); break; }
    case 1: { CV_ASSIGN_OR_RETURN(r.to, read_text_list(v, key)); break; }
    case 2: { CV_ASSIGN_OR_RETURN(r.cc, read_text_list(v, key)); break; }
    case 3: { CV_ASSIGN_OR_RETURN(r.bcc, read_text_list(v, key)); break; }
    case 4: { CV_ASSIGN_OR_RETURN(r.subject, read_text(v, key)); break; }
    case 5: { CV_ASSIGN_OR_RETURN(r.html_body, read_text(v, key)); break; }
    case 6: { CV_ASSIGN_OR_RETURN(r.text_body, read_text(v, key)); break; }
    case 7: { CV_ASSIGN_OR_RETURN(r.in_reply_to, read_opt_text(v, key)); break; }
    // The attachment parser gets no key, so it words its own errors.
    case 8: { CV_ASSIGN_OR_RETURN(r.attachments, mail::compose_attachments_from_json(v)); break; }
    case 9: {
      if (!v.is_boolean()) return corvane::json::invalid_type_error(key, "a boolean");
      r.save_as_draft = v.get<bool>();
      break;
    }
    case 10: {
      if (v.is_null()) {
        r.crypto.reset();
      } else {
        CV_ASSIGN_OR_RETURN(MailCryptoSendOptions options, mail_crypto_send_options_from_json(v));
        r.crypto = std::move(options);
      }
      break;
    }
    case 11: { CV_ASSIGN_OR_RETURN(r.from_alias, read_opt_text(v, key)); break; }
    case 12: { CV_ASSIGN_OR_RETURN(r.scheduled_send_utc, read_opt_text(v, key)); break; }
    case 13: { CV_ASSIGN_OR_RETURN(r.draft_message_id, read_opt_text(v, key)); break; }
    default: break;
  }
  return ok_status();
}

// Index 0 is sign, 1 is encrypt and 2 is method, matching kKeys in
// mail_crypto_send_options_from_json. The two flags reject null; for method, null means none, and
// any string is taken unchecked.
Status read_crypto_member(MailCryptoSendOptions& o, int index, const njson& v, std::string_view key) {
  if (index < 2) {
    if (!v.is_boolean()) return corvane::json::invalid_type_error(key, "a boolean");
    (index == 0 ? o.sign : o.encrypt) = v.get<bool>();
    return ok_status();
  }
  if (v.is_null()) {
    o.method.reset();
    return ok_status();
  }
  if (!v.is_string()) return corvane::json::invalid_type_error(key, "a string or null");
  o.method = v.get<std::string>();
  return ok_status();
}

}  // namespace

// The match is exact and case-sensitive: "cc" gives 2, "CC" gives -1.
int visit_compose_request_field(std::string_view key) {
  for (std::size_t i = 0; i < kRequestKeys.size(); ++i) {
    if (kRequestKeys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

Result<ComposeRequest> compose_request_from_json(const njson& value) {
  ComposeRequest request;
  if (value.is_array()) {
    // The array form has no notion of an absent field: all 14 positions must be there, with null
    // standing in for an optional one.
    if (value.size() < kRequestKeys.size()) {
      // The 14 in this text is a literal and does not follow kComposeRequestFields.
      return malformed(fmt::format("invalid length {}, expected struct ComposeRequest with 14 elements",
                                   value.size()));
    }
    if (value.size() > kRequestKeys.size()) {
      return malformed(fmt::format("invalid length {}, expected fewer elements in array",
                                   value.size()));
    }
    for (int i = 0; i < kComposeRequestFields; ++i) {
      CV_RETURN_IF_ERROR(read_field(request, i, value[static_cast<std::size_t>(i)]));
    }
    return request;
  }
  if (!value.is_object()) return corvane::json::invalid_type_error("req", "a compose request");
  std::array<bool, kComposeRequestFields> seen{};
  // nlohmann::json iterates its members sorted by key, so with both "to" and "cc" invalid the
  // error is about "cc", whatever the input order.
  for (const auto& [key, member] : value.items()) {
    const int index = visit_compose_request_field(key);
    // Unknown members are ignored.
    if (index < 0) continue;
    // A null still counts as seen, so a null "accountId" is reported as a wrong type, not as a
    // missing field.
    seen[static_cast<std::size_t>(index)] = true;
    CV_RETURN_IF_ERROR(read_field(request, index, member));
  }
  // Runs after the members were read, so a wrong type is reported ahead of a missing field; of
  // several missing ones, the first in table order is named.
  for (int i = 0; i < kComposeRequestFields; ++i) {
    if (!seen[static_cast<std::size_t>(i)] && !is_optional_field(i)) {
      return corvane::json::missing_field_error(kRequestKeys[static_cast<std::size_t>(i)]);
    }
  }
  return request;
}

nlohmann::ordered_json compose_attachments_to_json(const std::vector<mail::ComposeAttachment>& list) {
  // Starts as an explicit array so that an empty list gives [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const mail::ComposeAttachment& a : list) {
    nlohmann::ordered_json o;
    o["fileName"] = a.file_name;
    o["contentType"] = a.content_type;
    o["contentBase64"] = a.content_base64;
    out.push_back(std::move(o));
  }
  return out;
}

// More lenient than the request reader: nothing is required, and whatever is left out keeps the
// struct's default. The array [true] sets sign and leaves encrypt and method alone; four elements
// are an error.
Result<MailCryptoSendOptions> mail_crypto_send_options_from_json(const njson& value) {
  static constexpr std::string_view kKeys[] = {"sign", "encrypt", "method"};
  MailCryptoSendOptions options;
  if (value.is_array()) {
    if (value.size() > 3) {
      return malformed(fmt::format("invalid length {}, expected fewer elements in array",
                                   value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      CV_RETURN_IF_ERROR(read_crypto_member(options, static_cast<int>(i), value[i], kKeys[i]));
    }
    return options;
  }
  if (!value.is_object()) return corvane::json::invalid_type_error("crypto", "signing and encryption options");
  for (const auto& [key, member] : value.items()) {
    for (int i = 0; i < 3; ++i) {
      if (key == kKeys[i]) CV_RETURN_IF_ERROR(read_crypto_member(options, i, member, key));
    }
  }
  return options;
}

Result<MailCryptoSendOptions> parse_mail_crypto_send_options(std::string_view text) {
  CV_ASSIGN_OR_RETURN(njson value, corvane::json::parse_strict(text));
  return mail_crypto_send_options_from_json(value);
}

std::string mail_crypto_send_options_to_text(const MailCryptoSendOptions& options) {
  nlohmann::ordered_json o;
  o["sign"] = options.sign;
  o["encrypt"] = options.encrypt;
  // A default-constructed JSON value is null, so "method" is written even when unset, and reading
  // it back gives an empty optional again.
  o["method"] = options.method ? nlohmann::ordered_json(*options.method) : nlohmann::ordered_json();
  return corvane::json::write_compact(o);
}

}  // namespace corvane::send
