/*
 * Takes address text apart and checks it, working on the bytes alone. Splitting comes first and
 * judges nothing: split_address_list cuts a list into pieces that keep their quotes, backslashes
 * and brackets, so a piece can be read again on its own. A piece then goes one of two ways:
 * parse_mailbox accepts or refuses it as a whole through the is_... checks, while
 * extract_addr_spec takes out the address part without checking it, which is what
 * distinct_addresses builds on.
 */
#include "mail/outgoing/addresses.h"

#include <algorithm>

#include "core/unicode.h"

namespace corvane::mail {
namespace {

std::string_view trim(std::string_view s) { return unicode::trim_whitespace(s); }

// Bytes from 0x80 up do not count as control characters, so UTF-8 names pass. The parameter must
// stay unsigned: as a negative char such a byte would be below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// RFC 5322 atext, plus any non-ASCII byte (internationalised addresses).
bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool is_dot_atom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  // A dot at either end is already refused, so `prev` only has to catch two dots in a row, as in
  // "a..b".
  char prev = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '.') {
      if (prev == '.') return false;
    } else if (!is_atext(c)) {
      return false;
    }
    prev = ch;
  }
  return true;
}

// A quoted string "..." with backslash escapes; no control characters but tab.
bool is_quoted_string(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (is_control(c) && c != '\t') return false;
    if (s[i] == '"') return false;
    if (s[i] == '\\') {
      // In the four characters "a\" the backslash is at index 2 and 2 + 2 reaches the size: it
      // would escape the closing quote and leave the string open.
      if (i + 2 >= s.size()) return false;  // the closing quote cannot be escaped
      ++i;
      if (is_control(static_cast<unsigned char>(s[i])) && s[i] != '\t') return false;
    }
  }
  return true;
}

bool is_domain_literal(std::string_view s) {
  // At least one character must stand between the brackets. The content is not read as an IP
  // address; only its characters are checked.
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c <= 0x20 || c >= 0x7F || s[i] == '[' || s[i] == ']' || s[i] == '\\') return false;
  }
  return true;
}

// Domains of addresses may carry non-ASCII labels (internationalised names).
bool is_address_domain(std::string_view s) {
  if (is_domain_literal(s)) return true;
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.back() == '.') return false;
  std::size_t label = 0;
  // Runs one step past the last character so that the final label goes through the same checks as
  // one ended by a dot.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (label == 0 || label > 63) return false;
      // The empty-label check above must come first: it guarantees i >= label >= 1, so both
      // indexes stay inside the text. For "a-.de" at i = 2 the label is 2 long and s[1] is '-',
      // which fails.
      if (s[i - 1] == '-' || s[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    const bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
    ++label;
  }
  return true;
}

bool is_addr_spec(std::string_view s) {
  // The last '@' divides the text because a quoted local part may contain one itself, as in
  // "a@b"@c.de.
  const std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  const std::string_view local = s.substr(0, at);
  if (local.size() > 64 && !is_quoted_string(local)) return false;
  return (is_dot_atom(local) || is_quoted_string(local)) && is_address_domain(s.substr(at + 1));
}

// A display name: a quoted string (unquoted and unescaped here) or plain words without
// quotes, angle brackets or control characters.
std::optional<std::string> read_display_name(std::string_view s) {
  s = trim(s);
  // An absent name is a success with an empty string; nullopt is kept for a name that cannot be
  // read.
  if (s.empty()) return std::string();
  if (s.front() == '"') {
    if (!is_quoted_string(s)) return std::nullopt;
    std::string name;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
      // is_quoted_string has made sure that a character other than the closing quote follows each
      // backslash, so the extra step stays inside the quotes.
      if (s[i] == '\\') ++i;
      name.push_back(s[i]);
    }
    return name;
  }
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((is_control(c) && c != '\t') || ch == '"' || ch == '<' || ch == '>' || ch == '@' ||
        ch == ',' || ch == ';' || ch == '\\') {
      return std::nullopt;
    }
  }
  return std::string(s);
}

}  // namespace

std::vector<std::string> split_address_list(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  bool in_quotes = false;
  bool in_angle = false;
  bool escaped = false;
  auto finish = [&] {
    const std::string_view piece = trim(current);
    if (!piece.empty()) pieces.emplace_back(piece);
    current.clear();
  };
  for (char c : text) {
    if (escaped) {
      current.push_back(c);
      escaped = false;
    } else if (in_quotes && c == '\\') {
      current.push_back(c);
      escaped = true;
    } else if (c == '"') {
      current.push_back(c);
      in_quotes = !in_quotes;
    } else if (!in_quotes && c == '<') {
      current.push_back(c);
      in_angle = true;
    } else if (!in_quotes && c == '>') {
      current.push_back(c);
      in_angle = false;
    } else if (!in_quotes && !in_angle && (c == ',' || c == ';')) {
      finish();
      in_quotes = false;
      in_angle = false;
    } else {
      current.push_back(c);
    }
  }
  // The last piece has no separator after it. With an unclosed quote or '<', everything from there
  // on ends up in this one piece.
  finish();
  return pieces;
}

std::string extract_addr_spec(std::string_view text) {
  const std::string_view t = trim(text);
  const std::size_t open = t.rfind('<');
  const std::size_t close = t.rfind('>');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return std::string(trim(t.substr(open + 1, close - open - 1)));
  }
  std::string_view bare = t;
  while (!bare.empty() && (bare.front() == '"' || bare.front() == '\'')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '"' || bare.back() == '\'')) bare.remove_suffix(1);
  return std::string(bare);
}

void strip_line_breaks(std::string& output, std::string_view input) {
  for (char c : input) {
    // The characters are dropped, not replaced, so a CR LF between two words joins them. What
    // `output` already holds is kept.
    if (c != '\0' && c != '\r' && c != '\n') output.push_back(c);
  }
}

std::optional<Mailbox> parse_mailbox(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  // Without a closing '>' the whole text must be an address, which also refuses anything written
  // after the brackets.
  if (t.back() != '>') {
    if (!is_addr_spec(t)) return std::nullopt;
    return Mailbox{std::string(), std::string(t)};
  }
  // The '<' that opens the address: the last one outside a quoted display name.
  bool in_quotes = false;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (in_quotes && t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      in_quotes = !in_quotes;
    } else if (!in_quotes && t[i] == '<') {
      // A later '<' replaces an earlier one; the earlier one then falls into the display name,
      // where read_display_name refuses it.
      open = i;
    }
  }
  if (in_quotes || open == std::string_view::npos) return std::nullopt;
  const std::string_view addr = t.substr(open + 1, t.size() - open - 2);
  if (!is_addr_spec(addr)) return std::nullopt;
  std::optional<std::string> name = read_display_name(t.substr(0, open));
  if (!name) return std::nullopt;
  return Mailbox{std::move(*name), std::string(addr)};
}

std::vector<std::string> distinct_addresses(const std::vector<std::string>& texts) {
  std::vector<std::string> addresses;
  for (const std::string& text : texts) {
    for (const std::string& piece : split_address_list(text)) {
      std::string a = unicode::to_lower(extract_addr_spec(piece));
      if (a.empty() || std::find(addresses.begin(), addresses.end(), a) != addresses.end()) {
        continue;
      }
      addresses.push_back(std::move(a));
    }
  }
  return addresses;
}

}  // namespace corvane::mail
