// The records of a composed message: the request of the compose window, the wish to sign
// or encrypt, and their JSON forms. The readers are strict: a wrong type, a missing
// required key, a repeated key or a wrong array length fails the whole record; unknown
// keys are ignored. Nothing is trimmed or normalised when a record is read; the users of
// a field decide what blank means.
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "mail/outgoing/compose_attachment.h"

namespace corvane::send {

struct MailCryptoSendOptions {
  bool sign = false;
  bool encrypt = false;
  std::optional<std::string> method;  // "auto", "openpgp", "smime", ... passed on unchanged

  bool protects() const { return sign || encrypt; }
  friend bool operator==(const MailCryptoSendOptions&, const MailCryptoSendOptions&) = default;
};

struct ComposeRequest {
  std::string account_id;                         // 0 "accountId"
  std::vector<std::string> to;                    // 1 "to"
  std::vector<std::string> cc;                    // 2 "cc"
  std::vector<std::string> bcc;                   // 3 "bcc"
  std::string subject;                            // 4 "subject"
  std::string html_body;                          // 5 "htmlBody"
  std::string text_body;                          // 6 "textBody"
  std::optional<std::string> in_reply_to;         // 7 "inReplyTo"
  std::vector<mail::ComposeAttachment> attachments;     // 8 "attachments"
  bool save_as_draft = false;                     // 9 "saveAsDraft"
  std::optional<MailCryptoSendOptions> crypto;    // 10 "crypto"
  std::optional<std::string> from_alias;          // 11 "fromAlias"
  std::optional<std::string> scheduled_send_utc;  // 12 "scheduledSendUtc"
  std::optional<std::string> draft_message_id;    // 13 "draftMessageId"

  // crypto is present and asks to sign or to encrypt.
  bool is_protected() const { return crypto && crypto->protects(); }
  friend bool operator==(const ComposeRequest&, const ComposeRequest&) = default;
};

inline constexpr int kComposeRequestFields = 14;

// The field index (0..13) a JSON key names, matched exactly; -1 for any other key.
int visit_compose_request_field(std::string_view key);

// Reads the request from an object (keys by name) or an array (the 14 values in field
// order); `crypto` and the attachments by their own readers. A repeated key cannot reach
// here: the strict text parser of every call refuses it ("duplicate field `{key}`").
// Errors (kMalformed): "missing field `{key}`",
// "invalid length {n}, expected struct ComposeRequest with 14 elements",
// "invalid length {n}, expected fewer elements in array", and the JSON reader's type
// errors ("invalid type for `to`: expected a list of strings").
[[nodiscard]] Result<ComposeRequest> compose_request_from_json(const nlohmann::json& value);

// The attachment list as the server requests carry it: one object per attachment with
// fileName, contentType and contentBase64 in this order.
nlohmann::ordered_json compose_attachments_to_json(const std::vector<mail::ComposeAttachment>& list);

// Reads the options from a JSON value: an object (sign, encrypt: booleans; method: string
// or null; other keys skipped; missing keys default) or an array of at most three
// elements in that order. Anything else fails (kMalformed).
[[nodiscard]] Result<MailCryptoSendOptions> mail_crypto_send_options_from_json(
    const nlohmann::json& value);
// The same over a stored text, which may carry only blanks, tabs, CR and LF around the
// value; a repeated key or trailing text fails.
[[nodiscard]] Result<MailCryptoSendOptions> parse_mail_crypto_send_options(std::string_view text);
// The stored form: {"sign":…,"encrypt":…,"method":…} compact, method a string or null.
std::string mail_crypto_send_options_to_text(const MailCryptoSendOptions& options);

}  // namespace corvane::send
