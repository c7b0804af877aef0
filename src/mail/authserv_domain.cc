#include "mail/authserv_domain.h"

#include <algorithm>
#include <vector>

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
  if (suffix >= labels.size()) return h;
  std::string out;
  for (std::size_t i = labels.size() - suffix - 1; i < labels.size(); ++i) {
    if (!out.empty()) out += '.';
    out += labels[i];
  }
  return out;
}

std::optional<std::string> receiving_authserv_domain(storage::DbState& db,
                                                     const accounts::Account& account) {
  Result<std::optional<std::string>> setting =
      storage::get_setting(db, authserv_setting_key(account.id));
  if (setting.ok() && *setting) {
    // One id or several, separated by commas or blanks.
    std::string ids;
    std::string value = ascii::lower(**setting);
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

}  // namespace corvane::mail
