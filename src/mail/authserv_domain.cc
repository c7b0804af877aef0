/*
 * Works out which server names are accepted as the writer of an account's authentication results.
 * A stored setting takes precedence; without a usable one, the names are derived from the
 * account's host and the discovery table. receiving_authserv_domain joins them with commas and no
 * blanks, the form authserv_id_matches reads. The save command checks and normalises the text
 * before storing it, and both commands answer through settings_answer, which shows the stored text
 * beside the list in effect.
 */
#include "mail/authserv_domain.h"

#include <algorithm>
#include <vector>

#include "accounts/account_store.h"
#include "accounts/discovery_config.h"

#include "core/ascii.h"
#include "core/unicode.h"
#include "storage/database.h"
#include "net/http/public_suffix.h"
#include "net/http/url.h"

namespace corvane::mail {

std::string authserv_setting_key(std::string_view account_id) {
  return "authserv_id:" + std::string(account_id);
}

// Cuts a host down to its public suffix plus one label. "imap.mail.example.co.uk" has 5 labels and
// a suffix of 2, so copying starts at index 5 - 2 - 1 = 2 and gives "example.co.uk". Bracketed or
// numeric addresses, single labels and bare suffixes come back whole, lower-cased and without
// trailing dots.
std::string registrable_domain(std::string_view host) {
  std::string h = ascii::lower(unicode::trim_whitespace(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || h.front() == '[') return h;
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = h.find('.', start);
    labels.push_back(h.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const bool numeric = h.find_first_not_of("0123456789.") == std::string::npos;
  if (numeric || labels.size() < 2) return h;
  const std::size_t suffix = static_cast<std::size_t>(
      net::http::PublicSuffixList::system().label_count(labels));
  // Without this test, a host that is itself a suffix would make the unsigned start index below
  // wrap around.
  if (suffix >= labels.size()) return h;
  std::string out;
  for (std::size_t i = labels.size() - suffix - 1; i < labels.size(); ++i) {
    if (!out.empty()) out += '.';
    out += labels[i];
  }
  return out;
}

// Returns one or more lower-case names, or nothing when no host is known. A setting that cannot be
// read, or holds only separators, is treated like an absent one and the derived names are used.
std::optional<std::string> receiving_authserv_domain(storage::DbState& db,
                                                     const accounts::Account& account) {
  Result<std::optional<std::string>> setting =
      storage::get_setting(db, authserv_setting_key(account.id));
  if (setting.ok() && *setting) {
    // One id or several, separated by commas or blanks.
    std::string ids;
    std::string value = ascii::lower(**setting);
    // Separators are first made blanks, so one split handles any mixture: "A.org; b.org" becomes
    // "a.org,b.org", and runs of separators add no empty entries.
    for (char& c : value) {
      if (c == ',' || c == ';' || unicode::is_whitespace(static_cast<unsigned char>(c))) c = ' ';
    }
    std::size_t start = 0;
    while (start < value.size()) {
      const std::size_t end = std::min(value.find(' ', start), value.size());
      if (end > start) {
        if (!ids.empty()) ids += ',';
        ids += value.substr(start, end - start);
      }
      start = end + 1;
    }
    if (!ids.empty()) return ids;
  }
  std::string host;
  if (account.kind == accounts::AccountKind::kImapSmtp && account.imap_host) {
    host = *account.imap_host;
  } else if (account.server_url) {
    // A server URL that cannot be parsed leaves the host empty, so the function ends with no
    // domain.
    Result<net::http::ParsedUrl> url = net::http::parse_url(*account.server_url);
    if (url.ok()) host = url->host;
  } else if (account.imap_host) {
    host = *account.imap_host;
  }
  std::string domain = registrable_domain(host);
  if (domain.empty()) return std::nullopt;
  // Large providers' receiving servers name a domain of their own ("mx.google.com" for
  // "imap.gmail.com"): the discovery table knows them.
  for (const std::string& id : accounts::known_authserv_ids(accounts::builtin_discovery_config(), host)) {
    domain += "," + id;
  }
  return domain;
}

// Accepts the separators that receiving_authserv_domain understands and returns lower-case ids
// joined by ", ". One bad id refuses the whole text. Empty input gives an empty value, which
// removes an override when stored, because the reader then falls back to the derived names.
Result<std::string> checked_authserv_setting(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  auto separator = [](char c) {
    return c == ',' || c == ';' || unicode::is_whitespace(static_cast<unsigned char>(c));
  };
  while (start < text.size()) {
    while (start < text.size() && separator(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !separator(text[end])) ++end;
    // Only separators were left. Otherwise end lies beyond start, so each round consumes at least
    // one character.
    if (end == start) break;
    const std::string id = ascii::lower(text.substr(start, end - start));
    const bool host_like =
        id.size() <= 253 && std::all_of(id.begin(), id.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        });
    if (!host_like) {
      // Only the printable part of what was written goes into the text.
      std::string shown;
      // At most 80 bytes of the rejected id are echoed, and control characters are left out, so a
      // long or binary input cannot flood the message.
      for (char c : text.substr(start, std::min<std::size_t>(end - start, 80))) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) shown.push_back(c);
      }
      return Error::localized("Ungültige Kennung des empfangenden Servers: \"" + shown + "\"",
                              "Invalid id of the receiving server: \"" + shown + "\"",
                              ErrorKind::kMalformed);
    }
    if (!out.empty()) out += ", ";
    out += id;
    start = end;
  }
  return out;
}

namespace {

Result<accounts::Account> account_or_error(storage::DbState& db, std::string_view account_id) {
  CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> account, accounts::load_account(db, account_id));
  if (!account) {
    return Error::localized("Konto nicht gefunden.", "Account not found.", ErrorKind::kMalformed);
  }
  return *std::move(account);
}

Result<nlohmann::ordered_json> settings_answer(storage::DbState& db, const accounts::Account& account) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> stored,
                      storage::get_setting(db, authserv_setting_key(account.id)));
  nlohmann::ordered_json trusted = nlohmann::ordered_json::array();
  if (const std::optional<std::string> ids = receiving_authserv_domain(db, account)) {
    std::size_t start = 0;
    // With "a.org,b.org" the rounds cut at 5 and 11, and start then becomes 12, past the size of
    // 11, which ends the loop.
    while (start <= ids->size()) {
      const std::size_t comma = std::min(ids->find(',', start), ids->size());
      if (comma > start) trusted.push_back(ids->substr(start, comma - start));
      start = comma + 1;
    }
  }
  // "authservId" is the stored text, empty if there is none, while "trusted" is the list in
  // effect. With no setting, the first is empty and the second can still hold derived names.
  return nlohmann::ordered_json{{"authservId", stored.value_or("")}, {"trusted", std::move(trusted)}};
}

}  // namespace

Result<nlohmann::ordered_json> authserv_settings_command(storage::DbState& db,
                                                         std::string_view account_id) {
  CV_ASSIGN_OR_RETURN(accounts::Account account, account_or_error(db, account_id));
  return settings_answer(db, account);
}

// The account and the text are both checked before the write, so a refused text leaves the old
// setting in place. The answer is read back from the store and therefore shows the names that now
// apply.
Result<nlohmann::ordered_json> save_authserv_setting_command(storage::DbState& db,
                                                             std::string_view account_id,
                                                             std::string_view text) {
  CV_ASSIGN_OR_RETURN(accounts::Account account, account_or_error(db, account_id));
  CV_ASSIGN_OR_RETURN(std::string value, checked_authserv_setting(text));
  CV_RETURN_IF_ERROR(storage::put_setting(db, authserv_setting_key(account.id), value));
  return settings_answer(db, account);
}

}  // namespace corvane::mail
