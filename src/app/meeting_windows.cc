/*
 * Decides which web addresses a meeting window may show and opens such a window. Opening reads the
 * account hosts from the database, checks the URL against them and hands the shell a window
 * description. The same check goes along as the navigation handler, with the host list as it stood
 * at opening, so accounts changed later do not affect an open window.
 */
#include "app/meeting_windows.h"

#include "accounts/account_store.h"
#include "app/window_policy.h"
#include "core/ascii.h"
#include "core/random.h"
#include "core/unicode.h"
#include "net/http/http_policy.h"
#include "net/http/url.h"

namespace corvane::app {

std::vector<std::string> meeting_allowed_hosts(storage::DbState& db) {
  std::vector<std::string> hosts;
  Result<std::vector<accounts::Account>> all = accounts::query_accounts(db);
  // With an empty list the check can still pass public names, but no server on a local name or IP
  // literal.
  if (!all.ok()) return hosts;
  for (const accounts::Account& a : *all) {
    if (!a.server_url) continue;
    Result<net::http::ParsedUrl> url = net::http::parse_url(*a.server_url);
    if (!url.ok() || url->host.empty()) continue;
    hosts.push_back(ascii::lower(url->host));
  }
  return hosts;
}

bool is_allowed_meeting_url(std::string_view text, const std::vector<std::string>& hosts) {
  Result<net::http::ParsedUrl> url = net::http::parse_url(text);
  if (!url.ok() || url->host.empty()) return false;
  const std::string host = ascii::lower(url->host);
  if (url->scheme != "https") return false;
  // An exact match is enough here, since an account's own server may have a local name or IP
  // literal that the public-name test below refuses.
  for (const std::string& h : hosts) {
    if (h == host) return true;
  }
  return net::http::is_public_host(host);
}

std::string meeting_window_title(const std::optional<std::string>& title, bool german) {
  // Trimming only tests for content: " Standup" keeps its leading space, while "  " gets the
  // default title.
  if (title && !unicode::trim_whitespace(*title).empty()) return *title + " - corvane Meeting";
  return german ? "Video-Meeting - corvane Desktop" : "Video Meeting - corvane Desktop";
}

Result<std::string> open_meeting_window(App& app, storage::DbState& db, std::string_view url,
                                        const std::optional<std::string>& title, bool german) {
  const std::string trimmed(unicode::trim_whitespace(url));
  Result<net::http::ParsedUrl> parsed = net::http::parse_url(trimmed);
  if (!parsed.ok()) {
    return Error::message(german ? "Ungültige Meeting-URL." : "Invalid meeting URL.", ErrorKind::kMalformed);
  }
  std::vector<std::string> hosts = meeting_allowed_hosts(db);
  if (!is_allowed_meeting_url(trimmed, hosts)) {
    return Error::message(german ? "Nur verschlüsselte HTTPS Meeting-URLs auf zulässigen Hosts sind erlaubt."
                                 : "Only encrypted HTTPS meeting URLs on permitted hosts are allowed.",
                          ErrorKind::kRefused);
  }
  shell::WindowSpec spec;
  spec.label = std::string(kMeetingPrefix) + new_uuid_v4();
  spec.external_url = trimmed;
  spec.title = meeting_window_title(title, german);
  spec.inner_size = {1160, 760};
  spec.min_inner_size = {720, 520};
  // Pages that ask for a new window stay in this one, under the same rules.
  spec.new_windows_in_place = true;
  // The list is moved only now, after the check above has used it.
  spec.navigation_handler = [hosts = std::move(hosts)](std::string_view target) {
    return is_allowed_meeting_url(target, hosts);
  };
  CV_RETURN_IF_ERROR(app.shell().create_window(spec));
  return spec.label;
}

}  // namespace corvane::app
