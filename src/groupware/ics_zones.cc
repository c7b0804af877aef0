// The zones of the iCalendar codec: TZIDs as IANA or Windows names, the user's zone, and
// VTIMEZONE components written from the system's tzdata.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

#include "core/ascii.h"
#include "core/unicode.h"
#include "groupware/ics_internal.h"

namespace corvane::groupware {
namespace {

using std::chrono::seconds;
using detail::basic_datetime;

// The IANA zone a TZID names: as written, or its tail after vendor prefixes such as
// "/mozilla.org/20050126_1/Europe/Berlin". Null when the system's tzdata has none.
// Windows zone names as Outlook and Exchange write them, with the IANA zone CLDR's
// table gives them for their main territory.
const char* windows_zone(std::string_view name) {
  static const std::vector<std::pair<std::string_view, const char*>> kZones = {
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"Romance Standard Time", "Europe/Paris"},
      {"Central Europe Standard Time", "Europe/Budapest"},
      {"Central European Standard Time", "Europe/Warsaw"},
      {"GMT Standard Time", "Europe/London"},
      {"Greenwich Standard Time", "Atlantic/Reykjavik"},
      {"E. Europe Standard Time", "Europe/Chisinau"},
      {"FLE Standard Time", "Europe/Kiev"},
      {"GTB Standard Time", "Europe/Bucharest"},
      {"Russian Standard Time", "Europe/Moscow"},
      {"Turkey Standard Time", "Europe/Istanbul"},
      {"Israel Standard Time", "Asia/Jerusalem"},
      {"Eastern Standard Time", "America/New_York"},
      {"Central Standard Time", "America/Chicago"},
      {"Mountain Standard Time", "America/Denver"},
      {"US Mountain Standard Time", "America/Phoenix"},
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"Alaskan Standard Time", "America/Anchorage"},
      {"Hawaiian Standard Time", "Pacific/Honolulu"},
      {"Atlantic Standard Time", "America/Halifax"},
      {"E. South America Standard Time", "America/Sao_Paulo"},
      {"India Standard Time", "Asia/Calcutta"},
      {"China Standard Time", "Asia/Shanghai"},
      {"Tokyo Standard Time", "Asia/Tokyo"},
      {"Korea Standard Time", "Asia/Seoul"},
      {"Singapore Standard Time", "Asia/Singapore"},
      {"Arabian Standard Time", "Asia/Dubai"},
      {"South Africa Standard Time", "Africa/Johannesburg"},
      {"AUS Eastern Standard Time", "Australia/Sydney"},
      {"New Zealand Standard Time", "Pacific/Auckland"},
      {"UTC", "Etc/UTC"},
      {"Coordinated Universal Time", "Etc/UTC"},
  };
  for (const auto& [windows, iana] : kZones) {
    if (ascii::iequals(windows, name)) return iana;
  }
  return nullptr;
}

}  // namespace

const date::time_zone* detail::find_time_zone(std::string_view tzid) {
  std::string name(unicode::trim_whitespace(tzid));
  if (const char* iana = windows_zone(name)) name = iana;
  while (!name.empty()) {
    try {
      return date::locate_zone(name);
    } catch (const std::exception&) {
    }
    const std::size_t slash = name.find('/');
    if (slash == std::string::npos) break;
    name.erase(0, slash + 1);
  }
  return nullptr;
}


std::string user_zone_name() {
  try {
    return std::string(date::current_zone()->name());
  } catch (const std::exception&) {
    return std::string();
  }
}

namespace {

std::string utc_offset(std::chrono::seconds offset) {
  const char sign = offset.count() < 0 ? '-' : '+';
  const std::int64_t s = offset.count() < 0 ? -offset.count() : offset.count();
  return fmt::format("{}{:02}{:02}", sign, s / 3600, (s % 3600) / 60);
}

}  // namespace

// A VTIMEZONE of the zone's rules in the year of `at`: one STANDARD or DAYLIGHT part per
// change in that year, each repeating yearly on the same weekday of its month (the last
// one when it falls in the month's last seven days), or one STANDARD for a zone without
// changes.
std::vector<std::string> detail::vtimezone_lines(const date::time_zone* zone,
                                                std::chrono::sys_seconds at) {
  using namespace std::chrono;
  const year y = year_month_day(floor<days>(at)).year();
  const sys_seconds from{sys_days(y / January / 1)};
  const sys_seconds to{sys_days((y + years(1)) / January / 1)};
  std::vector<std::string> out = {"BEGIN:VTIMEZONE", "TZID:" + std::string(zone->name())};
  date::sys_info info = zone->get_info(from);
  bool any = false;
  while (info.end < to) {
    const date::sys_info next = zone->get_info(info.end);
    const local_seconds onset{(info.end + info.offset).time_since_epoch()};
    const local_days day = floor<days>(onset);
    const year_month_day ymd{sys_days(day.time_since_epoch())};
    const weekday wd{sys_days(day.time_since_epoch())};
    const unsigned d = static_cast<unsigned>(ymd.day());
    const unsigned last = static_cast<unsigned>((ymd.year() / ymd.month() / std::chrono::last).day());
    const int nth = d + 7 > last ? -1 : static_cast<int>((d - 1) / 7 + 1);
    static const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    const std::string part = next.save != minutes(0) ? "DAYLIGHT" : "STANDARD";
    out.push_back("BEGIN:" + part);
    out.push_back("TZOFFSETFROM:" + utc_offset(info.offset));
    out.push_back("TZOFFSETTO:" + utc_offset(next.offset));
    if (!next.abbrev.empty()) out.push_back("TZNAME:" + next.abbrev);
    // The rule as if it had held since 1970, as calendar clients write it, so that a
    // reader knows the offset on either side of the first change of the year too.
    const sys_days first =
        nth > 0 ? sys_days(year_month_weekday(year(1970) / ymd.month() / wd[static_cast<unsigned>(nth)]))
                : sys_days(year_month_weekday_last(year(1970) / ymd.month() / wd[std::chrono::last]));
    const seconds time_of_day = onset - floor<days>(onset);
    out.push_back("DTSTART:" +
                  basic_datetime(SysNanos(first.time_since_epoch() + time_of_day)).substr(0, 15));
    out.push_back(fmt::format("RRULE:FREQ=YEARLY;BYMONTH={};BYDAY={}{}",
                              static_cast<unsigned>(ymd.month()), nth, kDays[wd.c_encoding()]));
    out.push_back("END:" + part);
    any = true;
    info = next;
  }
  if (!any) {
    out.push_back("BEGIN:STANDARD");
    out.push_back("TZOFFSETFROM:" + utc_offset(info.offset));
    out.push_back("TZOFFSETTO:" + utc_offset(info.offset));
    if (!info.abbrev.empty()) out.push_back("TZNAME:" + info.abbrev);
    out.push_back("DTSTART:19700101T000000");
    out.push_back("END:STANDARD");
  }
  out.push_back("END:VTIMEZONE");
  return out;
}


}  // namespace corvane::groupware
