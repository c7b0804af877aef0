#include "diagnostics/redact.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/unicode.h"

namespace corvane::diagnostics {
namespace {

// Keys whose values are secrets, tried in this order at each position (the order decides
// which key is considered: "pass" comes after the keys it begins). The last three are the
// program's own secret argument names.
constexpr std::array<std::string_view, 20> kSensitiveKeys = {
    "access_token", "refresh_token", "authorization", "private_key", "passphrase",
    "set-cookie",   "session_id",    "sessionid",     "x-api-key",   "password",
    "api_key",      "apikey",        "passwd",        "secret",      "cookie",
    "token",        "pass",          "p12base64",     "privatekey",  "armored",
};

// The prefix of MailerSend's API tokens.
constexpr std::string_view kApiTokenPrefix = "mlsn.";
constexpr std::size_t kJwtMinBytes = 24;
constexpr std::size_t kPrefixedMinBytes = 12;

bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_word_start(std::string_view text, std::size_t p) {
  return p == 0 || !is_word_char(static_cast<unsigned char>(text[p - 1]));
}

// A key may also end a longer identifier: after '_' or '-' ("client_secret",
// "x-auth-token") or at a camelCase boundary ("newPassword", "accessToken").
bool is_key_start(std::string_view text, std::size_t p) {
  if (is_word_start(text, p)) return true;
  unsigned char before = static_cast<unsigned char>(text[p - 1]);
  if (before == '_' || before == '-') return true;
  unsigned char at = static_cast<unsigned char>(text[p]);
  bool upper = at >= 'A' && at <= 'Z';
  bool lower_or_digit = (before >= 'a' && before <= 'z') || (before >= '0' && before <= '9');
  return upper && lower_or_digit;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower_at(std::string_view text, std::size_t p, std::string_view word) {
  if (p + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[p + i]) != word[i]) return false;
  }
  return true;
}

// One UTF-8 character at `p`: its code point (none for an ill-formed byte) and length.
struct Decoded {
  std::optional<char32_t> cp;
  std::size_t len = 1;
};

Decoded decode_at(std::string_view text, std::size_t p) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(p);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || p + len > text.size()) return {std::nullopt, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(p + i) & 0xC0) != 0x80) return {std::nullopt, 1};
    cp = (cp << 6) | (byte(p + i) & 0x3F);
  }
  if (!unicode::is_valid_utf8(text.substr(p, len))) return {std::nullopt, 1};
  return {cp, len};
}

std::string remove_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\0') out.push_back(c);
  }
  return out;
}

// Whole PEM and OpenPGP private-key blocks, from their BEGIN line to the END line of the
// same label (to the end of the text when that is missing).
std::string redact_private_key_blocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    std::size_t label_start = begin + kBegin.size();
    std::size_t label_end = text.find(kDashes, label_start);
    std::string_view label = label_end == std::string_view::npos
                                 ? std::string_view()
                                 : text.substr(label_start, label_end - label_start);
    if (label.find("PRIVATE KEY") == std::string_view::npos || label.find('\n') != std::string_view::npos) {
      out.append(text.substr(pos, label_start - pos));
      pos = label_start;
      continue;
    }
    out.append(text.substr(pos, begin - pos));
    out.append(kRedacted);
    std::string end_marker = "-----END " + std::string(label) + "-----";
    std::size_t end = text.find(end_marker, label_end + kDashes.size());
    pos = end == std::string_view::npos ? text.size() : end + end_marker.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

bool is_path_char(unsigned char c) { return is_word_char(c) || c == '.'; }

// The literal home folder, wherever it is followed by something that cannot continue a
// folder name ("/root" in "/root/x" but not in "/rootfs").
std::string redact_home(std::string_view text, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  if (home.size() <= 1 || home.starts_with("/home/") || home.starts_with("/Users/")) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(home, pos);
    if (at == std::string_view::npos) break;
    std::size_t after = at + home.size();
    bool ends = after == text.size() || !is_path_char(static_cast<unsigned char>(text[after]));
    bool starts = at == 0 || !is_path_char(static_cast<unsigned char>(text[at - 1]));
    if (ends && starts) {
      out.append(text.substr(pos, at - pos));
      out.append(kHomeMarker);
    } else {
      out.append(text.substr(pos, after - pos));
    }
    pos = after;
  }
  out.append(text.substr(pos));
  return out;
}

// "scheme://user:password@host" keeps the user and the host.
std::string redact_url_userinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t authority = sep + 3;
    bool has_scheme = sep > 0 && ((text[sep - 1] >= 'a' && text[sep - 1] <= 'z') ||
                                  (text[sep - 1] >= 'A' && text[sep - 1] <= 'Z') ||
                                  (text[sep - 1] >= '0' && text[sep - 1] <= '9'));
    std::size_t end = authority;
    while (end < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[end]);
      if (c == '/' || c == '?' || c == '#' || is_token_terminator(c)) break;
      ++end;
    }
    std::string_view auth = text.substr(authority, end - authority);
    std::size_t at = auth.rfind('@');
    std::size_t colon = at == std::string_view::npos ? std::string_view::npos : auth.find(':');
    if (!has_scheme || colon == std::string_view::npos || colon >= at || colon + 1 == at) {
      out.append(text.substr(pos, authority - pos));
      pos = authority;
      continue;
    }
    out.append(text.substr(pos, authority + colon + 1 - pos));
    out.append(kRedacted);
    pos = authority + at;
  }
  out.append(text.substr(pos));
  return out;
}

bool ends_unquoted_value(unsigned char c, char separator) {
  switch (c) {
    case '\n': case '\r': case '"': case '&': case '\'': case ',': case ']': case '}':
      return true;
    case ';':
      return separator == ':';
    case '\t': case '\f': case ' ':
      return separator == '=';
    default:
      return false;
  }
}

// The end of the replaced span when a sensitive key at `p` is followed by a value, with
// `value_start` the first byte of the kept prefix's end; none when nothing is replaced.
struct KeyMatch {
  std::size_t keep_until;  // bytes [p, keep_until) are copied
  std::size_t resume;      // the walk goes on here (the terminator stays)
};

// The first key that stands at p (followed by a non-word byte and at least one more
// byte); empty when none does.
std::string_view sensitive_key_at(std::string_view text, std::size_t p) {
  for (std::string_view candidate : kSensitiveKeys) {
    if (p + candidate.size() >= text.size()) continue;
    if (!equals_lower_at(text, p, candidate)) continue;
    if (is_word_char(static_cast<unsigned char>(text[p + candidate.size()]))) continue;
    return candidate;
  }
  return {};
}

// Where the value of the key at p begins (after an optional closing quote of the key's
// name, blanks, ':' or '=' and blanks), with the separator; none when the key is not
// followed by a separator and a value on the same line.
struct ValueStart {
  std::size_t pos;
  char separator;
};

std::optional<ValueStart> value_start(std::string_view text, std::size_t p, std::string_view key) {
  std::size_t i = p + key.size();
  const std::size_t n = text.size();
  if (i < n && (text[i] == '"' || text[i] == '\'')) ++i;
  while (i < n && is_blank(static_cast<unsigned char>(text[i]))) ++i;
  if (i >= n || (text[i] != ':' && text[i] != '=')) return std::nullopt;
  char separator = text[i++];
  while (i < n && is_blank(static_cast<unsigned char>(text[i]))) ++i;
  if (i >= n || text[i] == '\r' || text[i] == '\n') return std::nullopt;
  return ValueStart{i, separator};
}

bool starts_assignment(std::string_view text, std::size_t p) {
  std::string_view key = sensitive_key_at(text, p);
  return !key.empty() && value_start(text, p, key).has_value();
}

std::optional<KeyMatch> match_sensitive_key(std::string_view text, std::size_t p) {
  std::string_view key = sensitive_key_at(text, p);
  if (key.empty()) return std::nullopt;
  std::optional<ValueStart> start = value_start(text, p, key);
  if (!start) return std::nullopt;
  std::size_t i = start->pos;
  char separator = start->separator;
  const std::size_t n = text.size();
  if (text[i] == '"' || text[i] == '\'') {
    char quote = text[i];
    std::size_t keep = i + 1;
    std::size_t j = keep;
    while (j < n && text[j] != quote && text[j] != '\r' && text[j] != '\n') {
      j += (text[j] == '\\' && j + 1 < n) ? 2 : 1;
    }
    return KeyMatch{keep, std::min(j, n)};
  }
  std::size_t j = i;
  while (j < n) {
    // A marker an earlier pass put there ("Bearer [REDACTED]") belongs to the value; its
    // ']' must not end it.
    if (text.compare(j, kRedacted.size(), kRedacted) == 0) {
      j += kRedacted.size();
      continue;
    }
    if (ends_unquoted_value(static_cast<unsigned char>(text[j]), separator)) break;
    // Another sensitive assignment ends the value, so that its own value is cleaned too
    // ("key=a;token=b" or "a: b token=\"c\"").
    if (j > i && is_key_start(text, j) && starts_assignment(text, j)) {
      break;
    }
    ++j;
  }
  return KeyMatch{i, j};
}

std::string redact_sensitive_keys(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  while (p < text.size()) {
    if (is_key_start(text, p)) {
      if (std::optional<KeyMatch> m = match_sensitive_key(text, p)) {
        out.append(text.substr(p, m->keep_until - p));
        out.append(kRedacted);
        p = m->resume;
        continue;
      }
    }
    out.push_back(text[p++]);
  }
  return out;
}

std::string redact_token_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t o = 0;
  const std::size_t n = text.size();
  while (o < n) {
    bool jwt = text.compare(o, 3, "eyJ") == 0 && o + kJwtMinBytes <= n && is_word_start(text, o);
    bool prefixed = text.compare(o, kApiTokenPrefix.size(), kApiTokenPrefix) == 0 &&
                    o + kPrefixedMinBytes <= n && is_word_start(text, o);
    if (jwt || prefixed) {
      std::size_t end = o;
      while (end < n && !is_token_terminator(static_cast<unsigned char>(text[end]))) ++end;
      std::string_view run = text.substr(o, end - o);
      bool replace = jwt ? (run.size() >= kJwtMinBytes && run.find('.') != std::string_view::npos)
                         : run.size() >= kPrefixedMinBytes;
      if (replace) {
        out.append(kRedacted);
        o = end;
        continue;
      }
    }
    out.push_back(text[o++]);
  }
  return out;
}

std::once_flag g_home_once;
std::string* g_home = nullptr;

}  // namespace

bool is_token_terminator(unsigned char byte) {
  switch (byte) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '&': case '\'':
    case ')': case ',': case ';': case '<': case '>': case ']': case '}':
      return true;
    default:
      return false;
  }
}

std::string redact_user_paths(std::string_view text, std::string_view marker, char separator) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(marker, pos);
    if (at == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    std::size_t seg = at + marker.size();
    out.append(text.substr(pos, seg - pos));
    std::size_t end = seg;
    while (end < text.size()) {
      char c = text[end];
      if (c == separator || c == '"' || c == '\'') break;
      Decoded d = decode_at(text, end);
      if (d.cp && unicode::is_whitespace(*d.cp)) break;
      end += d.len;
    }
    out.append(kUserMarker);
    if (end >= text.size()) return out;
    pos = end;
  }
}

std::string redact_auth_scheme(std::string_view text, std::string_view scheme) {
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  const std::size_t n = text.size();
  while (p < n) {
    if (p + scheme.size() < n && equals_lower_at(text, p, scheme) && is_word_start(text, p) &&
        is_blank(static_cast<unsigned char>(text[p + scheme.size()]))) {
      std::size_t cred = p + scheme.size();
      while (cred < n && is_blank(static_cast<unsigned char>(text[cred]))) ++cred;
      if (cred < n && !is_token_terminator(static_cast<unsigned char>(text[cred]))) {
        out.append(text.substr(p, cred - p));
        out.append(kRedacted);
        std::size_t end = cred;
        while (end < n && !is_token_terminator(static_cast<unsigned char>(text[end]))) ++end;
        p = end;
        continue;
      }
    }
    out.push_back(text[p++]);
  }
  return out;
}

void set_redaction_home(std::string_view home) {
  std::call_once(g_home_once, [&] { g_home = new std::string(home); });
}

std::string redact_sensitive_text(std::string_view text) {
  return redact_sensitive_text(text, g_home != nullptr ? std::string_view(*g_home) : std::string_view());
}

std::string redact_sensitive_text(std::string_view text, std::string_view home) {
  std::string s = remove_nul(text);
  s = redact_private_key_blocks(s);
  if (!home.empty()) s = redact_home(s, home);
  s = redact_user_paths(s, "\\Users\\", '\\');
  s = redact_user_paths(s, "/Users/", '/');
  s = redact_user_paths(s, "/home/", '/');
  s = redact_auth_scheme(s, "bearer");
  s = redact_auth_scheme(s, "basic");
  s = redact_url_userinfo(s);
  s = redact_sensitive_keys(s);
  return redact_token_runs(s);
}

std::string sanitize_report_field(std::string_view text, std::size_t max_chars) {
  std::string line;
  line.reserve(text.size());
  std::size_t p = 0;
  while (p < text.size()) {
    Decoded d = decode_at(text, p);
    if (d.cp) {
      char32_t c = *d.cp;
      if (c == '\t' || c == '\n' || c == '\r') {
        line.push_back(' ');
        p += d.len;
        continue;
      }
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
        p += d.len;
        continue;
      }
    }
    line.append(text.substr(p, d.len));
    p += d.len;
  }
  return truncate_chars(unicode::trim_whitespace(line), max_chars);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  return std::string(unicode::truncate_scalars(text, max_chars));
}

}  // namespace corvane::diagnostics
