/*
 * Turns raw header text into verdict badges in a fixed sequence: unfold lines, pick the first
 * matching field, drop comments, lower the case, split into clauses and then into tokens. The
 * order matters, because a semicolon inside a comment would otherwise split a clause, and the
 * later comparisons expect lower case. Quotes survive the splitting steps and are stripped only
 * from the final verdict or domain. If a server domain is supplied, it is checked before a verdict
 * is read. The functions share no state and pass plain strings along.
 */
#include "mail/auth_results.h"

#include <vector>

#include "core/ascii.h"
#include "core/unicode.h"

namespace corvane::mail {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string trimmed(std::string_view s) { return std::string(unicode::trim_whitespace(s)); }

// The logical lines of a header text: CRs at line ends dropped, empty lines skipped, a
// line starting with a blank appended to the previous one.
std::vector<std::string> unfold(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) {
      if ((line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
        lines.back() += ' ';
        lines.back() += unicode::trim_whitespace(line);
      } else {
        lines.emplace_back(line);
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Comments may nest, so a depth is counted: "pass (a (b) c) x" keeps "pass " and " x". Parentheses
// within quotes are text, and quotes within comments are ignored. A comment that is not closed
// swallows the rest of the value; a stray closing parenthesis is dropped.
std::string remove_comments(std::string_view value) {
  std::string out;
  int depth = 0;
  bool in_quotes = false;
  bool escape = false;
  for (char c : value) {
    // The character after a backslash is taken literally, so an escaped parenthesis does not
    // change the depth and an escaped quote does not end the string.
    if (escape) {
      escape = false;
      if (depth == 0) out += c;
    } else if (c == '\\' && (depth > 0 || in_quotes)) {
      escape = true;
      if (depth == 0) out += c;
    } else if (c == '"' && depth == 0) {
      out += c;
      in_quotes = !in_quotes;
    } else if (in_quotes) {
      out += c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

// Splits at semicolons outside quotes and keeps empty clauses. There is at least one element even
// for empty text, which the caller relies on when it takes the front.
std::vector<std::string> split_clauses(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool in_quotes = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes && c == '\\' && i + 1 < text.size()) {
      current += c;
      current += text[++i];
      continue;
    }
    if (c == '"') in_quotes = !in_quotes;
    if (c == ';' && !in_quotes) {
      out.push_back(std::move(current));
      current.clear();
      continue;
    }
    current += c;
  }
  out.push_back(std::move(current));
  return out;
}

// Length of the UTF-8 white space character at `i`, or 0.
std::size_t whitespace_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return unicode::is_whitespace(b) ? 1 : 0;
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + len > s.size()) return 0;
  char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cb & 0x3F);
  }
  return len > 1 && unicode::is_whitespace(cp) ? len : 0;
}

// White space within quotes does not split, and the quotes stay in the token: a="b c" d gives two
// tokens. Empty tokens are not produced.
std::vector<std::string> split_tokens(std::string_view clause) {
  std::vector<std::string> out;
  std::string current;
  bool in_quotes = false;
  std::size_t i = 0;
  while (i < clause.size()) {
    const char c = clause[i];
    if (in_quotes && c == '\\' && i + 1 < clause.size()) {
      current += c;
      current += clause[i + 1];
      i += 2;
      continue;
    }
    if (!in_quotes) {
      if (std::size_t ws = whitespace_at(clause, i); ws > 0) {
        if (!current.empty()) out.push_back(std::move(current));
        current.clear();
        i += ws;
        continue;
      }
    }
    if (c == '"') in_quotes = !in_quotes;
    current += c;
    ++i;
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string trim_domain(std::string_view s) {
  auto strip = [](char c) {
    return c == '"' || c == '\'' || c == ')' || c == ';' || c == '<' || c == '>';
  };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Expects lower case, as the caller prepares it; "Pass" would give "none". Punctuation around the
// word is cut first, so "pass" in quotes still counts. Unknown words also end as "none".
std::string normalize_auth_result(std::string_view word) {
  while (!word.empty() && !is_alnum(word.front())) word.remove_prefix(1);
  while (!word.empty() && !is_alnum(word.back())) word.remove_suffix(1);
  if (word == "pass") return "pass";
  if (word == "fail" || word == "policy" || word == "hardfail" || word == "permerror") {
    return "fail";
  }
  if (word == "neutral" || word == "softfail" || word == "temperror") return "softfail";
  return "none";
}

bool authserv_id_matches(std::string_view authserv_id, std::string_view domains) {
  if (authserv_id.empty()) return false;
  // Several accepted domains come separated by commas.
  while (!domains.empty()) {
    const std::size_t comma = domains.find(',');
    const std::string_view domain = domains.substr(0, comma);
    if (!domain.empty() &&
        (authserv_id == domain || (authserv_id.size() > domain.size() + 1 && authserv_id.ends_with(domain) &&
                                   authserv_id[authserv_id.size() - domain.size() - 1] == '.'))) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    domains.remove_prefix(comma + 1);
  }
  return false;
}

mail::AuthBadges parse_authentication_results(std::string_view header_text,
                                               std::optional<std::string_view> authserv_domain) {
  mail::AuthBadges badges = mail::default_auth_badges();
  std::optional<std::string> value;
  for (const std::string& line : unfold(header_text)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = ascii::lower(trimmed(std::string_view(line).substr(0, colon)));
    if (name != "authentication-results") continue;
    value = trimmed(std::string_view(line).substr(colon + 1));
    // Later fields are not consulted, even if this one turns out to name another server or holds
    // no verdict.
    break;
  }
  if (!value) return badges;

  const std::string text = ascii::lower(remove_comments(*value));
  const std::vector<std::string> clauses = split_clauses(text);

  if (authserv_domain) {
    // The authentication service identifier opens the first clause; a version number may
    // follow it as a second token.
    const std::vector<std::string> first = split_tokens(clauses.front());
    if (first.empty() || !authserv_id_matches(first.front(), *authserv_domain)) return badges;
  }

  for (const std::string& raw_clause : clauses) {
    const std::string clause = trimmed(raw_clause);
    if (clause.empty()) continue;
    const std::vector<std::string> tokens = split_tokens(clause);
    if (tokens.empty() || tokens.front().size() < 4) continue;
    const std::string_view first = tokens.front();
    if (first.starts_with("spf=")) {
      // A verdict other than "none" is final, so "spf=fail" followed by "spf=pass" stays a fail.
      // While the badge is still "none", a later clause may fill it.
      if (badges.spf == "none") badges.spf = normalize_auth_result(first.substr(4));
    } else if (first.size() >= 5 && first.starts_with("dkim=")) {
      if (badges.dkim == "none") {
        badges.dkim = normalize_auth_result(first.substr(5));
        if (badges.dkim == "pass") {
          // The signing domain is taken from the clause that set the pass, so badge and domain
          // belong together. An empty "header.d=" is passed over and the search goes on; 9 is the
          // length of that prefix.
          for (std::size_t i = 1; i < tokens.size(); ++i) {
            if (!tokens[i].starts_with("header.d=")) continue;
            std::string domain = trim_domain(std::string_view(tokens[i]).substr(9));
            if (domain.empty()) continue;
            badges.dkim_domain = std::move(domain);
            break;
          }
        }
      }
    } else if (first.starts_with("dmarc=")) {
      if (badges.dmarc == "none") badges.dmarc = normalize_auth_result(first.substr(6));
    }
  }
  return badges;
}

}  // namespace corvane::mail
