/*
 * Decides whether a request from a compose or reader window matches a fixed set of endpoints. The
 * path is first reduced to its trimmed part before the "?", and where a method counts it is
 * trimmed and upper-cased. Compose requests are then compared whole with a table, while reader
 * requests and downloads go through unsafe_path, are split at slashes and tied to the window's own
 * message by path_targets_window_message. Whatever matches nothing is refused, and no state is
 * kept between calls.
 */
#include "net/server_api/proxy_policy.h"

#include <array>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "core/unicode.h"
#include "net/http/url.h"

namespace corvane::net::server_api {
namespace {

constexpr std::string_view kMessagesPrefix = "/api/mail/messages/";

std::string upper_trimmed(std::string_view method) {
  return ascii::upper(unicode::trim_whitespace(method));
}

// Empty pieces are kept: "7/" gives "7" and "", "7//pdf" gives "7", "" and "pdf". A trailing or
// doubled slash thus fails the callers' comparisons instead of being smoothed over. The parts are
// views into the caller's text.
std::vector<std::string_view> split_slashes(std::string_view rest) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

// "..", a backslash or a control character anywhere: never a restricted window's path.
bool unsafe_path(std::string_view p) {
  return p.find("..") != std::string_view::npos || p.find('\\') != std::string_view::npos ||
         has_control_character(p);
}

}  // namespace

std::string_view api_path_without_query(std::string_view path) {
  return unicode::trim_whitespace(path.substr(0, path.find('?')));
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // In UTF-8 the lead byte 0xC2 alone decides nothing: C2 85 is a control character, C2 A0
    // (no-break space) is not.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool path_targets_window_message(std::string_view segment, std::string_view remote_id) {
  if (segment.empty() || remote_id.empty()) return false;
  if (segment.find("..") != std::string_view::npos || segment.find('/') != std::string_view::npos ||
      segment.find('\\') != std::string_view::npos || has_control_character(segment)) {
    return false;
  }
  if (segment == remote_id) return true;
  // An id with a slash can match in this form only, as the raw slash was refused above: for the id
  // "a/b" the segment "a%2Fb" matches, "a%2fb" does not.
  return segment == net::http::percent_encode_component(remote_id);
}

bool is_allowed_compose_api_call(std::string_view method, std::string_view path) {
  struct Pair {
    std::string_view method, path;
  };
  static constexpr std::array<Pair, 11> kAllowed = {{
      {"POST", "/api/files/link"},
      {"POST", "/api/mail/dlp/check"},
      {"POST", "/api/mail/ai-assistant/draft"},
      {"POST", "/api/mail/ai-assistant/rewrite"},
      {"POST", "/api/mail/ai-assistant/translate"},
      {"GET", "/api/files/list"},
      {"GET", "/api/files/spaces"},
      {"GET", "/api/mail/modules"},
      {"GET", "/api/mail/settings"},
      {"GET", "/api/mail/directory"},
      {"GET", "/api/mail/ai-assistant/status"},
  }};
  const std::string m = upper_trimmed(method);
  const std::string_view p = api_path_without_query(path);
  // Equality with a whole literal leaves no room for "..", extra segments or a trailing slash, so
  // unsafe_path is not needed here.
  for (const Pair& pair : kAllowed) {
    if (pair.method == m && pair.path == p) return true;
  }
  return false;
}

bool is_allowed_reader_api_call(std::string_view method, std::string_view path,
                                std::string_view remote_id) {
  const std::string m = upper_trimmed(method);
  const std::string_view p = api_path_without_query(path);
  if (unsafe_path(p)) return false;
  if (m == "POST") {
    if (p == "/api/mail/ai-assistant/summarize") return true;
    if (p.size() > kMessagesPrefix.size() && p.substr(0, kMessagesPrefix.size()) == kMessagesPrefix) {
      const std::vector<std::string_view> parts = split_slashes(p.substr(kMessagesPrefix.size()));
      // With the remote id "42", "42/report-spam" passes this line, while "43/report-spam" and
      // "42/report-spam/x" are refused.
      if (parts.size() != 2 || !path_targets_window_message(parts[0], remote_id)) return false;
      for (std::string_view action :
           {"report-ham", "report-spam", "block-sender", "phishing-check", "calendar-response"}) {
        if (parts[1] == action) return true;
      }
    }
    return false;
  }
  if (m == "GET") return p == "/api/mail/ai-assistant/status" || p == "/api/mail/modules";
  return false;
}

bool is_allowed_reader_download(std::string_view path, std::string_view remote_id) {
  const std::string_view p = api_path_without_query(path);
  if (unsafe_path(p)) return false;
  if (p.substr(0, kMessagesPrefix.size()) != kMessagesPrefix) return false;
  const std::vector<std::string_view> parts = split_slashes(p.substr(kMessagesPrefix.size()));
  // The size is tested before parts[1] and parts[2] are read; parts[0] exists for any input, since
  // split_slashes returns at least one part.
  const bool export_shape =
      (parts.size() == 2 && (parts[1] == "pdf" || parts[1] == "court-pdf")) ||
      (parts.size() == 3 && parts[1] == "conversation" && parts[2] == "pdf");
  return export_shape && path_targets_window_message(parts[0], remote_id);
}

}  // namespace corvane::net::server_api
