#include "diagnostics/redact.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/ascii.h"
#include "core/unicode.h"

namespace corvane::diagnostics {
namespace {

// How a sensitive key's value is found.
enum class KeyForm {
  // "key: value", "key=value", "--key value" and "<key>value</key>".
  kAny,
  // Only "key=value": the name alone is too common a word ("key", "signature") for a
  // colon after it to mean a secret.
  kQueryOnly,
  // An HTTP header whose value after ':' is the whole rest of its line (every pair of a
  // cookie line, every parameter of a Digest credential).
  kHeader,
};

struct SensitiveKey {
  std::string_view name;
  KeyForm form = KeyForm::kAny;
  // Whether the key is also found at the end of a longer identifier ("client_secret",
  // "newPassword", "X-Amz-Signature"); short names only stand as whole words.
  bool ends_identifiers = true;
};

// Keys whose values are secrets, tried in this order at each position (the order decides
// which key is considered: "pass" comes after the keys it begins). "p12base64",
// "privatekey" and "armored" are the program's own secret argument names; the German
// words are the labels of German forms and logs.
constexpr std::array<SensitiveKey, 32> kSensitiveKeys = {{
    {"access_token"},
    {"refresh_token"},
    {"authorization", KeyForm::kHeader},
    {"private_key"},
    {"passphrase"},
    {"set-cookie", KeyForm::kHeader},
    {"session_id"},
    {"sessionid"},
    {"x-api-key"},
    {"password"},
    {"api_key"},
    {"apikey"},
    {"passwd"},
    {"secret"},
    {"cookie", KeyForm::kHeader},
    {"token"},
    {"pass"},
    {"p12base64"},
    {"privatekey"},
    {"armored"},
    {"jsessionid"},
    {"phpsessid"},
    {"secret_access_key"},
    {"passwort"},
    {"kennwort"},
    {"pwd"},
    {"pw"},
    {"credentials"},
    {"credential"},
    {"signature", KeyForm::kQueryOnly},
    {"key", KeyForm::kQueryOnly, false},
    {"sig", KeyForm::kQueryOnly, false},
}};

// Prefixes of providers' API tokens, with the shortest run that counts as a token: the
// mail provider's (MailerSend), GitHub's, GitLab's, Stripe's, Slack's, Google's, npm's
// and OpenAI's.
struct TokenPrefix {
  std::string_view prefix;
  std::size_t min_bytes;
};
constexpr std::array<TokenPrefix, 22> kTokenPrefixes = {{
    {"mlsn.", 12},     {"ghp_", 20},     {"gho_", 20},     {"ghu_", 20},    {"ghs_", 20},
    {"ghr_", 20},      {"github_pat_", 30}, {"glpat-", 20}, {"sk_live_", 16}, {"sk_test_", 16},
    {"rk_live_", 16},  {"rk_test_", 16}, {"whsec_", 16},   {"xoxb-", 15},   {"xoxp-", 15},
    {"xoxa-", 15},     {"xoxr-", 15},    {"xoxs-", 15},    {"xapp-", 15},   {"AIza", 30},
    {"npm_", 30},      {"sk-", 24},
}};
constexpr std::size_t kJwtMinBytes = 24;
// A credential after "bearer"/"basic" this long counts as a token even without a digit
// or an inner capital; no word of prose is.
constexpr std::size_t kLongTokenBytes = 24;
constexpr std::size_t kShortestToken = 6;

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

bool equals_lower_at(std::string_view text, std::size_t p, std::string_view word) {
  return p <= text.size() && ascii::istarts_with(text.substr(p), word);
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

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_line_break(unsigned char c) { return c == '\n' || c == '\r'; }

bool starts_redacted(std::string_view text, std::size_t p) {
  return text.compare(p, kRedacted.size(), kRedacted) == 0;
}

// "scheme://user:password@host" keeps the user and the host. The password may hold any
// of RFC 3986's sub-delimiters ("&", ";", ",", ")" ...), so the authority runs to the
// first '/', '?', '#', white space, quote or angle bracket; its last '@' ends the user
// information (an unencoded '@' in a password is then part of the password).
std::string redact_url_userinfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t authority = sep + 3;
    bool has_scheme = sep > 0 && (is_ascii_letter(static_cast<unsigned char>(text[sep - 1])) ||
                                  is_ascii_digit(static_cast<unsigned char>(text[sep - 1])));
    std::size_t end = authority;
    while (end < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[end]);
      if (c == '/' || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\' ||
          c <= ' ' || c == 0x7f) {
        break;
      }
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

// The bytes [p, keep_until) are copied, then "[REDACTED]" stands for [keep_until, resume);
// the walk goes on at `resume` (a terminator stays).
struct KeyMatch {
  std::size_t keep_until;
  std::size_t resume;
};

// The first key that stands at p (followed by a non-word byte and at least one more
// byte); none when none does.
const SensitiveKey* sensitive_key_at(std::string_view text, std::size_t p) {
  for (const SensitiveKey& candidate : kSensitiveKeys) {
    if (p + candidate.name.size() >= text.size()) continue;
    if (!equals_lower_at(text, p, candidate.name)) continue;
    if (is_word_char(static_cast<unsigned char>(text[p + candidate.name.size()]))) continue;
    if (!candidate.ends_identifiers && !is_word_start(text, p)) continue;
    return &candidate;
  }
  return nullptr;
}

enum class ValueKind {
  kAssigned,  // after ':' or '='
  kFlag,      // "--password value"
  kElement,   // "<password>value</password>"
};

// Where the value of the key at p begins, how it was introduced, and where the whole
// assignment begins (before the "--" of a flag).
struct ValueStart {
  std::size_t pos;
  char separator;  // ':' or '='; '=' for a flag (its value ends at a blank)
  ValueKind kind;
  std::size_t assignment;
};

// "<key>" or "<prefix:key>" with the key at p.
bool opens_element(std::string_view text, std::size_t p, std::size_t after_key) {
  if (after_key >= text.size() || text[after_key] != '>') return false;
  std::size_t b = p;
  while (b > 0 && text[b - 1] != '<') {
    unsigned char c = static_cast<unsigned char>(text[b - 1]);
    if (!is_word_char(c) && c != ':' && c != '.') return false;
    --b;
  }
  return b > 0 && (b == p || text[p - 1] == ':');
}

// " --key" (the flag at the start of the text or after a blank).
bool is_flag(std::string_view text, std::size_t p) {
  if (p < 2 || text[p - 1] != '-' || text[p - 2] != '-') return false;
  return p == 2 || is_blank(static_cast<unsigned char>(text[p - 3])) || is_line_break(static_cast<unsigned char>(text[p - 3]));
}

// None when the key is not followed by a value on the same line: after an optional
// closing quote of the key's name and blanks, ':' or '=' (only '=' for query-only keys),
// blanks and a value; or, for other keys, a flag's blanks and value, or an element's '>'.
std::optional<ValueStart> value_start(std::string_view text, std::size_t p, const SensitiveKey& key) {
  const std::size_t n = text.size();
  const std::size_t after_key = p + key.name.size();
  if (key.form != KeyForm::kQueryOnly) {
    if (opens_element(text, p, after_key)) {
      return ValueStart{after_key + 1, ':', ValueKind::kElement, p};
    }
    if (is_flag(text, p) && after_key < n && is_blank(static_cast<unsigned char>(text[after_key]))) {
      std::size_t i = after_key;
      while (i < n && is_blank(static_cast<unsigned char>(text[i]))) ++i;
      if (i < n && text[i] != '-' && !is_line_break(static_cast<unsigned char>(text[i]))) {
        return ValueStart{i, '=', ValueKind::kFlag, p - 2};
      }
      return std::nullopt;
    }
  }
  std::size_t i = after_key;
  if (i < n && (text[i] == '"' || text[i] == '\'')) ++i;
  while (i < n && is_blank(static_cast<unsigned char>(text[i]))) ++i;
  if (i >= n || (text[i] != ':' && text[i] != '=')) return std::nullopt;
  char separator = text[i++];
  if (key.form == KeyForm::kQueryOnly && separator != '=') return std::nullopt;
  while (i < n && is_blank(static_cast<unsigned char>(text[i]))) ++i;
  if (i >= n || is_line_break(static_cast<unsigned char>(text[i]))) return std::nullopt;
  return ValueStart{i, separator, ValueKind::kAssigned, p};
}

// Where a sensitive assignment starts at p, if one does.
std::optional<std::size_t> assignment_at(std::string_view text, std::size_t p) {
  const SensitiveKey* key = sensitive_key_at(text, p);
  if (key == nullptr) return std::nullopt;
  std::optional<ValueStart> start = value_start(text, p, *key);
  if (!start) return std::nullopt;
  return start->assignment;
}

// The end of a JSON object or array that starts at i (after its closing bracket), strings
// and their escapes skipped; the end of the text when it is not closed.
std::size_t end_of_structure(std::string_view text, std::size_t i) {
  std::size_t depth = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"') {
      ++i;
      while (i < n && text[i] != '"') i += (text[i] == '\\' && i + 1 < n) ? 2 : 1;
      ++i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return n;
}

// The end of a header's value: the end of its line. Inside a JSON string (the header name
// right after a quote or an escaped line break) the string's closing quote and an escaped
// line break end it too, and escaped quotes belong to it.
std::size_t end_of_header_value(std::string_view text, std::size_t p, std::size_t i) {
  const bool in_json = (p > 0 && text[p - 1] == '"') ||
                       (p > 1 && text[p - 2] == '\\' && (text[p - 1] == 'n' || text[p - 1] == 'r'));
  const std::size_t n = text.size();
  while (i < n && !is_line_break(static_cast<unsigned char>(text[i]))) {
    if (in_json) {
      if (text[i] == '"') break;
      if (text[i] == '\\' && i + 1 < n) {
        if (text[i + 1] == 'n' || text[i + 1] == 'r') break;
        i += 2;
        continue;
      }
    }
    ++i;
  }
  return i;
}

std::optional<KeyMatch> match_sensitive_key(std::string_view text, std::size_t p) {
  const SensitiveKey* key = sensitive_key_at(text, p);
  if (key == nullptr) return std::nullopt;
  std::optional<ValueStart> start = value_start(text, p, *key);
  if (!start) return std::nullopt;
  std::size_t i = start->pos;
  char separator = start->separator;
  const std::size_t n = text.size();
  if (start->kind == ValueKind::kElement) {
    std::size_t close = text.find('<', i);
    return KeyMatch{i, close == std::string_view::npos ? n : close};
  }
  if (text[i] == '"' || text[i] == '\'') {
    char quote = text[i];
    std::size_t keep = i + 1;
    std::size_t j = keep;
    while (j < n && text[j] != quote && !is_line_break(static_cast<unsigned char>(text[j]))) {
      j += (text[j] == '\\' && j + 1 < n) ? 2 : 1;
    }
    return KeyMatch{keep, std::min(j, n)};
  }
  // A JSON object or array as the value ({"token":{"value":"..."}}) goes whole.
  if ((text[i] == '{' || text[i] == '[') && !starts_redacted(text, i)) {
    return KeyMatch{i, end_of_structure(text, i)};
  }
  if (key->form == KeyForm::kHeader && separator == ':') {
    std::size_t j = end_of_header_value(text, p, i);
    while (j > i && is_blank(static_cast<unsigned char>(text[j - 1]))) --j;
    return KeyMatch{i, j};
  }
  std::size_t j = i;
  while (j < n) {
    // A marker an earlier pass put there ("Bearer [REDACTED]") belongs to the value; its
    // ']' must not end it.
    if (starts_redacted(text, j)) {
      j += kRedacted.size();
      continue;
    }
    if (ends_unquoted_value(static_cast<unsigned char>(text[j]), separator)) break;
    // Another sensitive assignment ends the value, so that its own value is cleaned too
    // ("key=a;token=b" or "a: b token=\"c\""); the blanks before it stay.
    if (j > i && is_key_start(text, j)) {
      if (std::optional<std::size_t> next = assignment_at(text, j); next && *next > i) {
        j = *next;
        while (j > i && is_blank(static_cast<unsigned char>(text[j - 1]))) --j;
        break;
      }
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

// The run of a token starting at o: up to the first token terminator.
std::size_t token_run_end(std::string_view text, std::size_t o) {
  std::size_t end = o;
  while (end < text.size() && !is_token_terminator(static_cast<unsigned char>(text[end]))) ++end;
  return end;
}

// A provider's prefixed token at o: the length of the run to replace, or 0.
std::size_t prefixed_token_at(std::string_view text, std::size_t o) {
  for (const TokenPrefix& t : kTokenPrefixes) {
    if (text.compare(o, t.prefix.size(), t.prefix) != 0 || o + t.min_bytes > text.size()) continue;
    std::size_t run = token_run_end(text, o) - o;
    return run >= t.min_bytes ? run : 0;
  }
  return 0;
}

std::string redact_token_runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t o = 0;
  const std::size_t n = text.size();
  while (o < n) {
    if (is_word_start(text, o)) {
      if (text.compare(o, 3, "eyJ") == 0 && o + kJwtMinBytes <= n) {
        std::size_t end = token_run_end(text, o);
        std::string_view run = text.substr(o, end - o);
        if (run.size() >= kJwtMinBytes && run.find('.') != std::string_view::npos) {
          out.append(kRedacted);
          o = end;
          continue;
        }
      }
      if (std::size_t run = prefixed_token_at(text, o); run > 0) {
        out.append(kRedacted);
        o += run;
        continue;
      }
    }
    out.push_back(text[o++]);
  }
  return out;
}

bool is_local_part_char(unsigned char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' ||
         c == '-';
}

bool is_label_char(unsigned char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-'; }

// The end of a domain with at least two labels and a top-level label of letters that
// starts at d; none when there is no such domain.
std::optional<std::size_t> end_of_domain(std::string_view text, std::size_t d) {
  const std::size_t n = text.size();
  std::size_t labels = 0;
  std::size_t end = d;
  std::size_t last_label = d;
  std::size_t i = d;
  for (;;) {
    std::size_t label = i;
    while (i < n && is_label_char(static_cast<unsigned char>(text[i]))) ++i;
    if (i == label) break;
    ++labels;
    last_label = label;
    end = i;
    if (i + 1 < n && text[i] == '.' && is_label_char(static_cast<unsigned char>(text[i + 1]))) {
      ++i;
      continue;
    }
    break;
  }
  if (labels < 2 || end - last_label < 2) return std::nullopt;
  for (std::size_t k = last_label; k < end; ++k) {
    if (!is_ascii_letter(static_cast<unsigned char>(text[k]))) return std::nullopt;
  }
  return end;
}

// E-mail addresses ("anna@example.org") go whole. A user name in a URL
// ("https://user@host/") is left to the URL pass, which keeps it.
std::string redact_email_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t at = text.find('@');
  while (at != std::string_view::npos) {
    std::size_t local = at;
    while (local > copied && is_local_part_char(static_cast<unsigned char>(text[local - 1]))) --local;
    bool url_user = local >= 3 && text.compare(local - 3, 3, "://") == 0;
    std::optional<std::size_t> end = local < at && !url_user ? end_of_domain(text, at + 1) : std::nullopt;
    if (end) {
      out.append(text.substr(copied, local - copied));
      out.append(kRedacted);
      copied = *end;
    }
    at = text.find('@', std::max(at + 1, copied));
  }
  out.append(text.substr(copied));
  return out;
}

bool is_b64token_char(unsigned char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         c == '+' || c == '/' || c == '=';
}

// Whether the credential after a scheme word looks like one: its token characters
// (RFC 6750's b64token) hold a digit or a capital after the first letter, or have the
// length of a token. "Basic information" and "the bearer of bad news" are prose.
bool is_token_shaped(std::string_view run) {
  std::size_t n = 0;
  bool digit = false;
  bool inner_capital = false;
  while (n < run.size() && is_b64token_char(static_cast<unsigned char>(run[n]))) {
    unsigned char c = static_cast<unsigned char>(run[n]);
    digit = digit || is_ascii_digit(c);
    inner_capital = inner_capital || (n > 0 && c >= 'A' && c <= 'Z');
    ++n;
  }
  if (n < kShortestToken) return false;
  return digit || inner_capital || n >= kLongTokenBytes;
}

// Whether the path marker at `at` is part of a web address's path ("https://host/home/x")
// or an in-page route ("#/home/dashboard") rather than a file path: the run of text it
// stands in holds "://" (of any scheme but "file") or '#' before it.
bool is_web_route(std::string_view text, std::size_t at) {
  std::size_t start = at;
  while (start > 0) {
    unsigned char c = static_cast<unsigned char>(text[start - 1]);
    if (c <= ' ' || c == '"' || c == '\'' || c == '(' || c == '<' || c == '=' || c == '[') break;
    --start;
  }
  std::string_view run = text.substr(start, at - start);
  if (run.find('#') != std::string_view::npos) return true;
  std::size_t scheme_end = run.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::size_t scheme_start = scheme_end;
  while (scheme_start > 0 && is_ascii_letter(static_cast<unsigned char>(run[scheme_start - 1]))) --scheme_start;
  return !equals_lower_at(run, scheme_start, "file") || scheme_end - scheme_start != 4;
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
    if (separator == '/' && is_web_route(text, at)) {
      out.append(text.substr(pos, seg - pos));
      pos = seg;
      continue;
    }
    // "C:\\Users\\anna\\x" inside JSON: the name starts after the escaped separator.
    if (separator == '\\' && at > 0 && text[at - 1] == '\\' && seg < text.size() && text[seg] == '\\') ++seg;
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
      std::size_t end = token_run_end(text, cred);
      if (end > cred && is_token_shaped(text.substr(cred, end - cred))) {
        out.append(text.substr(p, cred - p));
        out.append(kRedacted);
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
  s = redact_token_runs(s);
  return redact_email_addresses(s);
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

std::string flatten_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t p = 0;
  while (p < text.size()) {
    Decoded d = decode_at(text, p);
    bool line_break = d.cp && (*d.cp == '\n' || *d.cp == '\r' || *d.cp == 0x0B || *d.cp == 0x0C ||
                               *d.cp == 0x85 || *d.cp == 0x2028 || *d.cp == 0x2029);
    if (line_break) {
      out.push_back(' ');
    } else {
      out.append(text.substr(p, d.len));
    }
    p += d.len;
  }
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  return std::string(unicode::truncate_scalars(text, max_chars));
}

}  // namespace corvane::diagnostics
