/*
 * Builds the JSON bodies for the server's calendar, contact and note collections and sends items
 * through upsert_server_item, each with its collection path and the member name under which the
 * answer may wrap the item. Recurrence is converted both ways between RRULE text and an object of
 * freq, interval, count, until and byDay. Columns that hold JSON text are parsed again for the
 * body; one that is absent or does not parse is sent as null, so it does not stop the write.
 */
#include "groupware/server_writes.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "core/ascii.h"
#include "core/json.h"
#include "core/unicode.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

// A signed decimal with an optional sign; nothing when unreadable or out of range.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so the plus is taken off first: "+5" reads as 5.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end check refuses trailing characters such as "5x"; a number beyond 64 bits sets ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

json json_text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  // A parse failure is folded into null here, so callers cannot tell it from an absent column or
  // from a stored JSON null.
  Result<json> parsed = corvane::json::parse_strict(*text);
  return parsed.ok() ? std::move(parsed).value() : json(nullptr);
}

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

// Reads the parts in whatever order they come, with names in either case.
// "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=5" gives byDay ["MO","WE"], count 5, freq "WEEKLY",
// interval 2 and until null.
std::optional<json> rrule_to_recurrence(std::string_view rrule) {
  std::string_view rule = unicode::trim_whitespace(rrule);
  while (rule.substr(0, 6) == "RRULE:") rule.remove_prefix(6);
  std::string freq;
  std::int64_t interval = 1;
  std::vector<std::string> days;
  std::optional<std::int64_t> count;
  std::optional<std::string> until;
  for (;;) {
    const std::size_t semi = rule.find(';');
    const std::string_view part = rule.substr(0, semi);
    // A part without "=" is passed over, so a trailing semicolon or a doubled one does no harm.
    if (const std::size_t eq = part.find('='); eq != std::string_view::npos) {
      const std::string name = ascii::upper(unicode::trim_whitespace(part.substr(0, eq)));
      const std::string_view value = part.substr(eq + 1);
      if (name == "FREQ") {
        freq = ascii::upper(unicode::trim_whitespace(value));
      } else if (name == "INTERVAL") {
        const std::optional<std::int64_t> n = signed_decimal(unicode::trim_whitespace(value));
        // Unreadable, zero and negative intervals fall back to 1, the value that also stands for a
        // missing INTERVAL.
        interval = n && *n >= 2 ? *n : 1;
      } else if (name == "COUNT") {
        count = signed_decimal(unicode::trim_whitespace(value));
      } else if (name == "UNTIL") {
        // Only the digits count and the first eight make the date: "20251231T235959Z" becomes
        // "2025-12-31". With fewer than eight digits `until` is left as it was.
        std::string digits;
        for (char c : value) {
          if (c >= '0' && c <= '9') digits += c;
        }
        if (digits.size() >= 8) {
          until = digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
        }
      } else if (name == "BYDAY") {
        // A repeated BYDAY replaces the earlier list instead of adding to it.
        days.clear();
        std::string_view rest = value;
        for (;;) {
          const std::size_t comma = rest.find(',');
          const std::string day = ascii::upper(unicode::trim_whitespace(rest.substr(0, comma)));
          // Empty entries are dropped, and an ordinal stays part of its text, as in "2MO".
          if (!day.empty()) days.push_back(day);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
    }
    // Tested after the part is handled, so the last one, which has no semicolon behind it, is
    // still read.
    if (semi == std::string_view::npos) break;
    rule.remove_prefix(semi + 1);
  }
  // FREQ is the one part a rule cannot do without; server_event_body then sends a null recurrence.
  if (freq.empty()) return std::nullopt;
  return json{{"byDay", days.empty() ? json(nullptr) : json(days)},
              {"count", count ? json(*count) : json(nullptr)},
              {"freq", freq},
              {"interval", interval},
              {"until", until ? json(*until) : json(nullptr)}};
}

// Accepts finished rule text or the object form. {"freq": "weekly", "interval": 2, "byDay":
// ["MO","WE"], "until": "2025-12-31"} gives "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;UNTIL=20251231".
// Null, other types and an object without a usable freq give nothing.
std::optional<std::string> recurrence_to_rrule(const json& recurrence) {
  if (recurrence.is_string()) {
    std::string_view text = unicode::trim_whitespace(recurrence.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // Text is only trimmed, not parsed or checked, so it leaves with whatever parts it came with.
    return std::string(text);
  }
  if (!recurrence.is_object()) return std::nullopt;
  auto freq = recurrence.find("freq");
  if (freq == recurrence.end() || !freq->is_string()) return std::nullopt;
  const std::string_view f = unicode::trim_whitespace(freq->get_ref<const std::string&>());
  if (f.empty()) return std::nullopt;
  std::vector<std::string> parts = {"FREQ=" + ascii::upper(f)};
  // Unsigned numbers are compared as unsigned, since one above the signed 64-bit maximum would
  // turn negative when read as signed. The cast of `floor` holds because callers pass 0 or 1. A
  // float such as 2.0 is refused.
  auto positive_above = [](const json& v, std::int64_t floor) {
    if (!v.is_number_integer()) return false;
    return v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(floor)
                                  : v.get<std::int64_t>() > floor;
  };
  auto interval = recurrence.find("interval");
  // An interval of 1 is the default of a rule and is left out.
  if (interval != recurrence.end() && positive_above(*interval, 1)) {
    parts.push_back("INTERVAL=" + interval->dump());
  }
  auto by_day = recurrence.find("byDay");
  if (by_day != recurrence.end() && by_day->is_array()) {
    std::string joined;
    bool any = false;
    for (const json& d : *by_day) {
      // Entries that are no texts are skipped before the comma is placed, so no gap appears; if
      // none is left, BYDAY is omitted altogether.
      if (!d.is_string()) continue;
      if (any) joined += ',';
      joined += d.get_ref<const std::string&>();
      any = true;
    }
    if (any) parts.push_back("BYDAY=" + joined);
  }
  auto count = recurrence.find("count");
  // Zero and negative counts are left out, which gives a rule without a COUNT limit.
  if (count != recurrence.end() && positive_above(*count, 0)) {
    parts.push_back("COUNT=" + count->dump());
  }
  auto until = recurrence.find("until");
  if (until != recurrence.end() && until->is_string() &&
      !until->get_ref<const std::string&>().empty()) {
    std::string u;
    for (char c : until->get_ref<const std::string&>()) {
      if (c != '-') u += c;
    }
    parts.push_back("UNTIL=" + u);
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ';';
    out += p;
  }
  return out;
}

json server_event_body(const CalendarEvent& e) {
  json attendees = json_text_or_null(e.attendees_json);
  json recurrence = nullptr;
  if (e.rrule) {
    if (auto r = rrule_to_recurrence(*e.rrule)) recurrence = std::move(*r);
  }
  // Worked out before `attendees` is moved into the body below, after which it could not be
  // inspected. Absent, unreadable or empty attendees all give false.
  const bool invitations = attendees.is_array() && !attendees.empty();
  return {{"allDay", e.all_day},
          {"attendees", std::move(attendees)},
          {"calendarId", text_or_null(e.calendar_slug)},
          {"categories", json_text_or_null(e.categories_json)},
          {"description", e.description},
          {"endUtc", e.end_utc},
          {"hrefName", text_or_null(e.remote_href)},
          {"isPrivate", e.is_private},
          {"location", e.location},
          {"recurrence", std::move(recurrence)},
          {"reminderMinutes", e.reminder_minutes ? json(*e.reminder_minutes) : json(nullptr)},
          {"sendInvitations", invitations},
          {"showAs", text_or_null(e.show_as)},
          {"startUtc", e.start_utc},
          {"title", e.title},
          {"url", text_or_null(e.url)}};
}

json server_contact_body(const Contact& c) {
  // Three outcomes: an absent photo stays null, an empty text is sent as "", and an image data URL
  // goes out unchanged. Any other text is sent as null too.
  json photo = nullptr;
  if (c.photo_data_url) {
    const std::string& p = *c.photo_data_url;
    if (p.empty()) {
      photo = "";
    } else if (p.size() > 10 && p.rfind("data:image/", 0) == 0) {
      photo = p;
    }
  }
  json urls = json_text_or_null(c.urls_json);
  // The single website stands in only when there is no usable list. A stored empty array is not
  // null, so it is sent as it is and the website is not added.
  if (urls.is_null()) {
    const std::string_view site = unicode::trim_whitespace(c.website);
    if (!site.empty()) urls = json::array({{{"type", "work"}, {"value", std::string(site)}}});
  }
  return {{"addresses", json_text_or_null(c.addresses_json)},
          {"anniversary", text_or_null(c.anniversary)},
          {"birthday", text_or_null(c.birthday)},
          {"categories", json_text_or_null(c.categories_json)},
          {"department", c.department},
          {"email", c.email},
          {"emails", json_text_or_null(c.emails_json)},
          {"fullName", c.display_name},
          {"hrefName", text_or_null(c.remote_href)},
          {"notes", c.notes},
          {"organization", c.organization},
          {"phone", c.phone},
          {"phones", json_text_or_null(c.phones_json)},
          {"photo", std::move(photo)},
          {"title", c.role},
          {"urls", std::move(urls)}};
}

json server_note_body(const NoteItem& n) {
  // The blank test works on a trimmed view, while a category with content is sent with its own
  // spacing.
  const bool blank = unicode::trim_whitespace(n.category).empty();
  return {{"body", n.body},
          {"category", blank ? json(nullptr) : json(n.category)},
          {"hrefName", text_or_null(n.remote_href)},
          {"title", n.title}};
}

// The event is not changed here: the caller has to keep the returned name as its remote_href, or
// the next call posts the event again as a new item instead of replacing it.
Result<std::optional<std::string>> upsert_server_calendar_event(const GroupwareServices& services,
                                                                const ServerAccount& account,
                                                                const CalendarEvent& event) {
  return upsert_server_item(services, account, "/api/mail/calendar/events", event.remote_href,
                            "event", server_event_body(event));
}

Result<std::optional<std::string>> upsert_server_contact(const GroupwareServices& services,
                                                         const ServerAccount& account,
                                                         const Contact& contact) {
  return upsert_server_item(services, account, "/api/mail/contacts", contact.remote_href,
                            "contact", server_contact_body(contact));
}

Result<std::optional<std::string>> upsert_server_task(const GroupwareServices& services,
                                                      const ServerAccount& account,
                                                      const TaskItem& task) {
  // "task" is the member searched for the name when the answer has no "hrefName" at its top level.
  return upsert_server_item(services, account, "/api/mail/tasks", task.remote_href, "task",
                            server_task_body(task));
}

Result<std::optional<std::string>> upsert_server_note(const GroupwareServices& services,
                                                      const ServerAccount& account,
                                                      const NoteItem& note) {
  // A failed request comes back as the error of the result, while a success whose answer has no
  // name comes back as an empty optional; callers need to tell the two apart.
  return upsert_server_item(services, account, "/api/mail/notes", note.remote_href, "note",
                            server_note_body(note));
}

}  // namespace corvane::groupware
