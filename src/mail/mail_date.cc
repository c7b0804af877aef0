/*
 * Turns a Date header into Unix seconds by cutting it into tokens and reading them from left to
 * right. tokens_of first removes comments and joins the pieces of a spaced time of day, so later
 * steps can treat a token as a whole number, name or time. parse_mail_date then walks one index
 * over the tokens: optional day name, day and month in either order, optional year, time, and
 * finally zone or late year. The parts are range-checked before days_from_civil and the offset
 * turn them into an instant. Tokens left over after that are ignored.
 */
#include "mail/mail_date.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/ascii.h"

namespace corvane::mail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool all_digits(std::string_view s) {
  // Empty text is no number, which is how time_of refuses "12:" with its empty second part.
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool all_alpha(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_alpha(c)) return false;
  }
  return true;
}

// Digits beyond nine cannot be a date part; they make the value invalid rather than wrap.
std::int64_t number(std::string_view s) {
  if (s.size() > 9) return -1;
  std::int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Compares the first three letters, so "Sept" and "September" both give 9. Zero means the token is
// no month.
int month_of(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (s.size() < 3 || !all_alpha(s)) return 0;
  std::string head{ascii::lower(s[0]), ascii::lower(s[1]), ascii::lower(s[2])};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == head) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool is_day_name(std::string_view s) {
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu",
                                                            "fri", "sat", "sun"};
  if (s.size() < 3 || !all_alpha(s)) return false;
  std::string head{ascii::lower(s[0]), ascii::lower(s[1]), ascii::lower(s[2])};
  for (std::string_view d : kDays) {
    if (d == head) return true;
  }
  return false;
}

// Zone offset in minutes east of UTC, or nothing when the token is no zone.
std::optional<int> zone_of(std::string_view s) {
  if (s.size() >= 3 && (s[0] == '+' || s[0] == '-') && all_digits(s.substr(1))) {
    // "+0530" gives 5 * 60 + 30 = 330, and "-08" gives -480. Three digits, as in "+530", are
    // refused because the split between hours and minutes is unclear.
    std::string_view digits = s.substr(1);
    if (digits.size() != 4 && digits.size() != 2) return std::nullopt;
    int hours = static_cast<int>(number(digits.substr(0, 2)));
    int minutes = digits.size() == 4 ? static_cast<int>(number(digits.substr(2))) : 0;
    if (minutes > 59) return std::nullopt;
    int offset = hours * 60 + minutes;
    return s[0] == '-' ? -offset : offset;
  }
  if (!all_alpha(s)) return std::nullopt;
  std::string name;
  for (char c : s) name.push_back(ascii::lower(c));
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Named, 12> kNamed = {{{"ut", 0},
                                                    {"utc", 0},
                                                    {"gmt", 0},
                                                    {"z", 0},
                                                    {"est", -5},
                                                    {"edt", -4},
                                                    {"cst", -6},
                                                    {"cdt", -5},
                                                    {"mst", -7},
                                                    {"mdt", -6},
                                                    {"pst", -8},
                                                    {"pdt", -7}}};
  for (const Named& n : kNamed) {
    if (n.name == name) return n.hours * 60;
  }
  // Military zones were defined with the wrong sign; their meaning is unknown (-0000).
  if (name.size() == 1 && name != "j") return 0;
  // Any other name ("CEST", "MEZ") carries no reliable offset.
  return 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day falls at the end of its year. 1970-01-01 becomes
  // year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first: year -1 belongs to era -1
  // with yoe 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // From March on the -3 is converted to unsigned and the sum wraps back to m - 3, so 1 March
  // gives day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, int m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, or the table index is out of range; the caller tests it first.
  return m == 2 && leap(y) ? 29 : kDays[static_cast<size_t>(m - 1)];
}

// Comments removed (nested, with quoted pairs), white space around ":" dropped, then split
// at white space and commas.
std::vector<std::string> tokens_of(std::string_view raw) {
  std::string text;
  int depth = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (depth > 0) {
      // Skips the quoted character, so "\)" does not close the comment. c is still the backslash,
      // so neither test below matches.
      if (c == '\\') ++i;
      if (c == '(') ++depth;
      if (c == ')') --depth;
      // A closed comment leaves a space behind, so "4(x)May" still splits into two tokens.
      if (depth == 0) text.push_back(' ');
      continue;
    }
    if (c == '(') {
      ++depth;
      continue;
    }
    text.push_back(c == '\t' || c == '\r' || c == '\n' || c == ',' ? ' ' : c);
  }
  std::string joined;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      size_t j = i;
      while (j < text.size() && text[j] == ' ') ++j;
      // White space touching a colon is dropped, so "12 : 30" becomes the single token "12:30".
      bool next_colon = j < text.size() && text[j] == ':';
      bool prev_colon = !joined.empty() && joined.back() == ':';
      if (!next_colon && !prev_colon) joined.push_back(' ');
      // The loop's own increment then lands on j, the first character after the run.
      i = j - 1;
      continue;
    }
    joined.push_back(text[i]);
  }
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < joined.size()) {
    size_t end = joined.find(' ', pos);
    if (end == std::string::npos) end = joined.size();
    if (end > pos) out.push_back(joined.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

struct Time {
  int hour = -1, minute = 0, second = 0;
};

std::optional<Time> time_of(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    size_t colon = s.find(':', pos);
    parts.push_back(s.substr(pos, colon == std::string_view::npos ? std::string_view::npos
                                                                   : colon - pos));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
  for (std::string_view p : parts) {
    if (!all_digits(p) || p.size() > 2) return std::nullopt;
  }
  Time t;
  t.hour = static_cast<int>(number(parts[0]));
  t.minute = static_cast<int>(number(parts[1]));
  if (parts.size() == 3) t.second = static_cast<int>(number(parts[2]));
  if (t.hour > 23 || t.minute > 59 || t.second > 60) return std::nullopt;
  if (t.second == 60) t.second = 59;  // a leap second stays in its minute
  return t;
}

std::int64_t full_year(std::string_view digits) {
  std::int64_t y = number(digits);
  // Two digits turn at 50: "49" is 2049 and "50" is 1950. Three digits count from 1900, so "103"
  // is 2003.
  if (digits.size() == 2) return y < 50 ? 2000 + y : 1900 + y;
  if (digits.size() == 3) return 1900 + y;
  return y;
}

}  // namespace

std::optional<std::int64_t> parse_mail_date(std::string_view raw) {
  std::vector<std::string> tokens = tokens_of(raw);
  size_t i = 0;
  if (i < tokens.size() && is_day_name(tokens[i]) && month_of(tokens[i]) == 0) ++i;
  // "4-May-2026" is split into its three parts.
  if (i < tokens.size() && std::count(tokens[i].begin(), tokens[i].end(), '-') == 2 &&
      is_digit(tokens[i][0])) {
    // Copied because the erase below destroys the token. For "4-May-2026" a is 1 and b is 5; i
    // then points at "4", the first of the three parts.
    std::string t = tokens[i];
    size_t a = t.find('-');
    size_t b = t.find('-', a + 1);
    tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i));
    tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(i),
                  {t.substr(0, a), t.substr(a + 1, b - a - 1), t.substr(b + 1)});
  }
  int day = 0;
  int month = 0;
  std::optional<std::int64_t> year;
  if (i + 1 < tokens.size() && all_digits(tokens[i]) && month_of(tokens[i + 1]) != 0) {
    day = static_cast<int>(number(tokens[i]));
    month = month_of(tokens[i + 1]);
    i += 2;
  } else if (i + 1 < tokens.size() && month_of(tokens[i]) != 0 && all_digits(tokens[i + 1])) {
    month = month_of(tokens[i]);
    day = static_cast<int>(number(tokens[i + 1]));
    i += 2;
  } else {
    return std::nullopt;
  }
  // One digit is not taken as a year. In the asctime layout the time stands here, whose colons
  // fail all_digits, so year stays empty for now.
  if (i < tokens.size() && all_digits(tokens[i]) && tokens[i].size() >= 2) {
    year = full_year(tokens[i]);
    ++i;
  }
  if (i >= tokens.size()) return std::nullopt;
  std::optional<Time> time = time_of(tokens[i]);
  if (!time) return std::nullopt;
  ++i;
  int offset = 0;
  if (i < tokens.size()) {
    // Tested before the zone, and just while the year is missing. A numeric zone has a sign and so
    // cannot be mistaken for a year.
    if (!year && all_digits(tokens[i]) && tokens[i].size() >= 2) {
      year = full_year(tokens[i]);  // asctime: the year after the time
      ++i;
    }
    if (i < tokens.size()) {
      std::optional<int> zone = zone_of(tokens[i]);
      if (zone) offset = *zone;
      // An unreadable zone is stepped over too, with offset still 0, so that a year behind it is
      // found, as in "May 4 12:30:00 EST 2026".
      ++i;
      if (!year && i < tokens.size() && all_digits(tokens[i]) && tokens[i].size() >= 2) {
        year = full_year(tokens[i]);
      }
    }
  }
  // The order matters: month is checked before days_in_month uses it as an index. The -1 that
  // number returns for overlong digits fails here as a year or a day.
  if (!year || *year < 0 || month < 1 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(*year, month)) {
    return std::nullopt;
  }
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  // Year 10000 may pass here because an eastern offset can bring it back into range: 1 January
  // 10000, 00:30 +0100 is 23:30 UTC on the last day of 9999.
  if (*year > 9999 + 1) return std::nullopt;
  // The offset is subtracted because zones east of UTC are ahead of it: 12:00 +0200 is 10:00 UTC.
  std::int64_t seconds = days_from_civil(*year, static_cast<unsigned>(month),
                                         static_cast<unsigned>(day)) * 86400 +
                         time->hour * 3600 + time->minute * 60 + time->second -
                         std::int64_t{offset} * 60;
  // Checked after the offset is applied, since it can push an edge date out: 1 January 0000, 00:00
  // +0100 lies before kFirst.
  if (seconds < kFirst || seconds > kLast) return std::nullopt;
  return seconds;
}

}  // namespace corvane::mail
