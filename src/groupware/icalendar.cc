#include "groupware/icalendar.h"

#include <chrono>

#include <fmt/format.h>

#include "core/random.h"
#include "core/unicode.h"
#include "mail/outgoing/addresses.h"

namespace corvane::groupware {
namespace {

std::string digits_of(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

std::string basic_datetime(SysNanos t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - day));
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string basic_date(SysNanos t) { return basic_datetime(t).substr(0, 8); }

void line(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}

}  // namespace

namespace detail {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace detail

SysNanos current_time() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::vector<std::string> unfold_content_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view piece =
        nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!lines.empty() && !piece.empty() && (piece[0] == ' ' || piece[0] == '\t')) {
      lines.back().append(piece.substr(1));
    } else {
      lines.emplace_back(piece);
    }
  }
  return lines;
}

std::string unescape_content_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out.push_back(c);
      continue;
    }
    const char next = value[i + 1];
    switch (next) {
      case 'n':
      case 'N':
        out.push_back('\n');
        break;
      case ',':
      case ';':
      case '\\':
        out.push_back(next);
        break;
      default:
        out.push_back(c);
        out.push_back(next);
        break;
    }
    ++i;
  }
  return out;
}

std::string ics_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case ';': out.append("\\;"); break;
      case ',': out.append("\\,"); break;
      case '\r': break;
      case '\n': out.append("\\n"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ics_datetime_utc(std::string_view stored, SysNanos now) {
  if (Result<SysNanos> t = parse_rfc3339(stored); t.ok()) return basic_datetime(*t);
  const std::string d = digits_of(stored);
  if (d.size() >= 14) return d.substr(0, 8) + "T" + d.substr(8, 6) + "Z";
  if (d.size() >= 8) return d.substr(0, 8);
  return basic_datetime(now);
}

std::string ics_date(std::string_view stored, SysNanos now) {
  if (Result<SysNanos> t = parse_rfc3339(stored); t.ok()) return basic_date(*t);
  const std::string d = digits_of(stored);
  if (d.size() >= 8) return d.substr(0, 8);
  return basic_date(now);
}

std::string ics_datetime_to_utc(std::string_view value, SysNanos now) {
  const std::string d = digits_of(value);
  if (d.size() >= 14) {
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(8, 2) +
           ":" + d.substr(10, 2) + ":" + d.substr(12, 2) + "Z";
  }
  if (d.size() >= 8) {
    return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T09:00:00Z";
  }
  return format_rfc3339_utc(now);
}

std::string write_ics_calendar(const std::vector<CalendarEvent>& events, SysNanos now) {
  std::string out;
  line(out, "BEGIN:VCALENDAR");
  line(out, "VERSION:2.0");
  line(out, "PRODID:-//Veldra GmbH//corvane Desktop//DE");
  for (const CalendarEvent& e : events) {
    line(out, "BEGIN:VEVENT");
    std::string uid = "UID:";
    mail::strip_line_breaks(uid, e.id);
    uid.append("@").append(kUidDomain);
    line(out, uid);
    if (e.all_day) {
      line(out, "DTSTART;VALUE=DATE:" + ics_date(e.start_utc, now));
      line(out, "DTEND;VALUE=DATE:" + ics_date(e.end_utc, now));
    } else {
      line(out, "DTSTART:" + ics_datetime_utc(e.start_utc, now));
      line(out, "DTEND:" + ics_datetime_utc(e.end_utc, now));
    }
    line(out, "SUMMARY:" + ics_escape(e.title));
    if (!e.location.empty()) line(out, "LOCATION:" + ics_escape(e.location));
    if (!e.description.empty()) line(out, "DESCRIPTION:" + ics_escape(e.description));
    line(out, "END:VEVENT");
  }
  line(out, "END:VCALENDAR");
  return out;
}

std::vector<CalendarEvent> parse_ics_events(std::string_view text, std::string_view account_id,
                                            std::string_view color, SysNanos now) {
  struct Slots {
    std::string uid, dtstart, dtend, summary, location, description;
    bool date_flag = false;
  };
  std::vector<CalendarEvent> out;
  bool inside = false;
  Slots s;
  for (const std::string& raw : unfold_content_lines(text)) {
    const std::string_view l = unicode::trim_whitespace(raw);
    if (detail::equals_ignoring_ascii_case(l, "BEGIN:VEVENT")) {
      s = Slots{};
      inside = true;
      continue;
    }
    if (detail::equals_ignoring_ascii_case(l, "END:VEVENT")) {
      if (!inside) continue;
      inside = false;
      if (s.summary.empty() || s.dtstart.empty()) continue;
      CalendarEvent e;
      e.id = s.uid.empty() ? new_uuid_v4()
                           : "ics-" + std::string(account_id) + "-" + s.uid;
      e.account_id = std::string(account_id);
      e.title = s.summary;
      e.description = s.description;
      e.location = s.location;
      e.start_utc = ics_datetime_to_utc(s.dtstart, now);
      e.end_utc = ics_datetime_to_utc(s.dtend.empty() ? s.dtstart : s.dtend, now);
      e.all_day = s.dtstart.size() == 8 || s.date_flag;
      e.color = std::string(color);
      out.push_back(std::move(e));
      continue;
    }
    if (!inside) continue;
    const std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string head = detail::ascii_upper(l.substr(0, colon));
    const std::string_view value = l.substr(colon + 1);
    const std::size_t semi = head.find(';');
    const std::string_view name = std::string_view(head).substr(0, semi);
    if (name == "UID") {
      s.uid = std::string(unicode::trim_whitespace(value));
    } else if (name == "DTSTART") {
      s.date_flag = false;
      if (semi != std::string::npos) {
        std::string_view params = std::string_view(head).substr(semi + 1);
        while (true) {
          const std::size_t next = params.find(';');
          if (params.substr(0, next) == "VALUE=DATE") s.date_flag = true;
          if (next == std::string_view::npos) break;
          params.remove_prefix(next + 1);
        }
      }
      s.dtstart = std::string(unicode::trim_whitespace(value));
    } else if (name == "DTEND") {
      s.dtend = std::string(unicode::trim_whitespace(value));
    } else if (name == "SUMMARY") {
      s.summary = unescape_content_value(value);
      for (char& c : s.summary) {
        if (c == '\n') c = ' ';
      }
    } else if (name == "LOCATION") {
      s.location = unescape_content_value(value);
    } else if (name == "DESCRIPTION") {
      s.description = unescape_content_value(value);
    }
  }
  return out;
}

}  // namespace corvane::groupware
