/*
 * Converts account records to JSON for the frontend and reads new-account input from JSON, with
 * the mapping between account kinds and their texts used by both. Output goes through
 * account_to_json, which writes absent values as null. Input goes through account_input_from_json,
 * which checks the required fields first, moves the secrets into their own holders and then reads
 * the optional fields. A guard object wipes what is left of the secrets in the document on every
 * return, so it has to exist before the first check.
 */
#include "accounts/account.h"

#include "core/json.h"

namespace corvane::accounts {
namespace {

using Json = nlohmann::json;

Error malformed(std::string text) { return Error::message(std::move(text), ErrorKind::kMalformed); }

// Returns a pointer into the document instead of a copy, so the caller can move a secret out of
// the original string. It stays valid only while that element remains in the document. A null
// value counts as present and gives the type error, not the missing-field one.
Result<std::string*> required_string_ref(Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return json::missing_field_error(key);
  if (!it->is_string()) return json::invalid_type_error(key, "a string");
  return &it->get_ref<std::string&>();
}

// Moves a secret out of the document; the string left behind is wiped.
SecretString take_secret(std::string& text) { return SecretString(std::move(text)); }

// Wipes every string of the document that may still hold a secret before it is freed.
struct SecretFieldWiper {
  // A reference, because wiping a copy would leave the secret in the original.
  Json& value;
  ~SecretFieldWiper() {
    if (!value.is_object()) return;
    // Fields already moved out are visited as well: moving a short string may leave its characters
    // in the old inline buffer.
    for (const char* key : {"password", "totpCode"}) {
      auto it = value.find(key);
      if (it != value.end() && it->is_string()) wipe_string(it->get_ref<std::string&>());
    }
  }
};

}  // namespace

std::string_view account_kind_text(AccountKind kind) {
  switch (kind) {
    case AccountKind::kCorvane: return "corvane";
    case AccountKind::kJmap: return "jmap";
    case AccountKind::kImapSmtp: return "imap_smtp";
    case AccountKind::kDemo: return "demo";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new kind is not handled.
  return "imap_smtp";
}

AccountKind parse_account_kind(std::string_view text) {
  if (text == "corvane") return AccountKind::kCorvane;
  if (text == "jmap") return AccountKind::kJmap;
  if (text == "demo") return AccountKind::kDemo;
  return AccountKind::kImapSmtp;
}

// "imap_smtp" is compared here because parse_account_kind returns the same kind for unknown text
// and could not tell them apart. That function is called only for texts it matches exactly.
std::optional<AccountKind> parse_account_kind_strict(std::string_view text) {
  if (text == "imap_smtp") return AccountKind::kImapSmtp;
  if (text == "corvane" || text == "jmap" || text == "demo") return parse_account_kind(text);
  return std::nullopt;
}

nlohmann::ordered_json account_to_json(const Account& a) {
  // The return type is spelled out because the two returns have different types, null and the held
  // value; being generic, it serves both texts and ports.
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    return *v;
  };
  // ordered_json keeps insertion order, so the order of the assignments below is the key order of
  // the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = a.id;
  j["kind"] = std::string(account_kind_text(a.kind));
  j["displayName"] = a.display_name;
  j["email"] = a.email;
  j["serverUrl"] = opt(a.server_url);
  j["imapHost"] = opt(a.imap_host);
  j["imapPort"] = opt(a.imap_port);
  j["imapTls"] = opt(a.imap_tls);
  j["smtpHost"] = opt(a.smtp_host);
  j["smtpPort"] = opt(a.smtp_port);
  j["smtpTls"] = opt(a.smtp_tls);
  j["username"] = opt(a.username);
  j["caldavUrl"] = opt(a.caldav_url);
  j["carddavUrl"] = opt(a.carddav_url);
  j["color"] = a.color;
  j["enabled"] = a.enabled;
  j["lastSyncUtc"] = opt(a.last_sync_utc);
  j["lastError"] = opt(a.last_error);
  j["unreadCount"] = a.unread_count;
  return j;
}

Result<AccountInput> account_input_from_json(Json value) {
  // Comes before the first check so that early error returns wipe the document too.
  SecretFieldWiper wiper{value};
  if (!value.is_object()) return malformed("invalid type: expected an account input object");
  AccountInput in;
  {
    // The order of the checks decides which error is reported: input lacking both kind and email
    // fails on kind.
    CV_ASSIGN_OR_RETURN(std::string * kind, required_string_ref(value, "kind"));
    std::optional<AccountKind> parsed = parse_account_kind_strict(*kind);
    if (!parsed) {
      return malformed("unknown variant for `kind`: expected one of corvane, jmap, imap_smtp, demo");
    }
    in.kind = *parsed;
  }
  CV_ASSIGN_OR_RETURN(std::string * display_name, required_string_ref(value, "displayName"));
  in.display_name = *display_name;
  CV_ASSIGN_OR_RETURN(std::string * email, required_string_ref(value, "email"));
  in.email = *email;
  CV_ASSIGN_OR_RETURN(std::string * password, required_string_ref(value, "password"));
  in.password = take_secret(*password);
  // An absent or null code leaves totp_code unset. An empty string is still taken, giving a code
  // that is set but empty.
  if (auto it = value.find("totpCode"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return json::invalid_type_error("totpCode", "a string");
    in.totp_code = take_secret(it->get_ref<std::string&>());
  }
  // Nothing from here on depends on the kind: an imap_smtp input without imapHost passes, and the
  // missing host is reported only by the connection check in add_account.
  CV_ASSIGN_OR_RETURN(in.server_url, json::optional_string(value, "serverUrl"));
  CV_ASSIGN_OR_RETURN(in.imap_host, json::optional_string(value, "imapHost"));
  CV_ASSIGN_OR_RETURN(in.imap_port, json::optional_int<std::uint16_t>(value, "imapPort"));
  CV_ASSIGN_OR_RETURN(in.imap_tls, json::optional_string(value, "imapTls"));
  CV_ASSIGN_OR_RETURN(in.smtp_host, json::optional_string(value, "smtpHost"));
  CV_ASSIGN_OR_RETURN(in.smtp_port, json::optional_int<std::uint16_t>(value, "smtpPort"));
  CV_ASSIGN_OR_RETURN(in.smtp_tls, json::optional_string(value, "smtpTls"));
  CV_ASSIGN_OR_RETURN(in.username, json::optional_string(value, "username"));
  CV_ASSIGN_OR_RETURN(in.caldav_url, json::optional_string(value, "caldavUrl"));
  CV_ASSIGN_OR_RETURN(in.carddav_url, json::optional_string(value, "carddavUrl"));
  CV_ASSIGN_OR_RETURN(in.color, json::optional_string(value, "color"));
  return in;
}

}  // namespace corvane::accounts
