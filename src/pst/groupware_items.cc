/*
 * Turns the raw properties of one PST item into a flat field set of titles, texts, formatted times
 * and lists. The small helpers trim a value and treat a blank one as absent, so that a converter
 * can chain fallbacks from one property to the next and end at a fixed default. The appointment
 * converter passes its binary recurrence to the RRULE translation, which checks bounds as it walks
 * the bytes and gives up on truncated data or an unknown pattern type. Order matters where one
 * field falls back to another: a contact's name may come from the e-mail addresses collected
 * before it.
 */
#include "pst/groupware_items.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/unicode.h"
#include "pst/utf8.h"

namespace corvane::pst {
namespace {

// In bytes, 2 MiB. A larger contact picture is passed over and the search goes on to the next
// attachment.
constexpr std::size_t kPictureMax = 2097152;
constexpr std::uint32_t kMaxRecurrenceMinutes = 1525252319;  // 4500-12-31 23:59
constexpr std::uint32_t kMaxOccurrences = 100000;

std::string trimmed(std::string_view s) { return std::string(unicode::trim_whitespace(s)); }

// The body with CRLF turned into LF and the ends trimmed. A CR that no LF follows stays:
// "a\r\nb\rc" becomes "a\nb\rc".
std::string lf_body(const PstItem& item) {
  std::string text = pst_item_string(item, 0x1000).value_or("");
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return trimmed(out);
}

// A text property trimmed, absent when blank.
std::optional<std::string> text_of(const PstItem& item, std::uint16_t id) {
  return pst_item_trimmed_string(item, id);
}

// A blank value comes back as absent, like a missing one, so callers can test the optional alone
// before trying their next source.
std::optional<std::string> address_text(const PstItem& item, std::uint32_t lid) {
  auto s = pst_named_string(item, kPsetidAddress, lid);
  if (!s) return std::nullopt;
  std::string t = trimmed(*s);
  if (t.empty()) return std::nullopt;
  return t;
}

bool before(PstUtcTime a, PstUtcTime b) {
  return a.seconds < b.seconds || (a.seconds == b.seconds && a.nanoseconds < b.nanoseconds);
}

// Day 0 is Sunday. The modulo keeps the table index in range for a number read straight from the
// archive.
std::string day_code(std::uint32_t day) {
  static const char* kCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  return kCodes[day % 7];
}

// Minutes since 1601-01-01 to a UTC date text "%Y%m%d" or a month "%m".
PstUtcTime minutes_to_time(std::uint32_t minutes) {
  PstUtcTime t;
  // Widened to 64 bits before the multiplication, which would overflow 32 bits. The constant is
  // the seconds from 1601 to 1970: 194074560 minutes give exactly 0, the Unix epoch.
  t.seconds = static_cast<std::int64_t>(std::min(minutes, kMaxRecurrenceMinutes)) * 60 - 11644473600LL;
  return t;
}

}  // namespace

// Bit 0 is Sunday, so 0x3E gives "MO,TU,WE,TH,FR". A mask without any of the seven bits gives an
// empty text, for which the callers leave BYDAY out.
std::string rrule_weekday_list(std::uint32_t mask) {
  std::string out;
  for (std::uint32_t bit = 0; bit < 7; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    if (!out.empty()) out += ',';
    out += day_code(bit);
  }
  return out;
}

// The layout has a fixed head, a part whose length depends on the pattern type, then two counted
// lists that must be skipped to reach the start and end dates. All offsets are therefore worked
// out first and the rule text is built afterwards, when every field is known to be present.
std::optional<std::string> pst_recurrence_to_rrule(ByteView b) {
  // The 40 bytes cover the reads at fixed offsets below, the furthest of which ends at byte 30.
  // Everything later goes through the bounds-checked `field`.
  if (b.size() < 40 || le16(b.data()) != 0x3004) return std::nullopt;
  const std::uint16_t frequency = le16(b.data() + 4);
  std::uint16_t pattern = le16(b.data() + 6);
  const std::uint32_t period = le32(b.data() + 14);
  std::uint32_t day_value = 0, week = 0;
  // `a` is where the pattern-specific part ends: 22 without one, 26 after a day value, 30 after a
  // day value and a week number.
  std::size_t a = 22;
  if (pattern == 1 || pattern == 2 || pattern == 4 || pattern == 10 || pattern == 12) {
    day_value = le32(b.data() + 22);
    a = 26;
  } else if (pattern == 3 || pattern == 11) {
    day_value = le32(b.data() + 22);
    week = le32(b.data() + 26);
    a = 30;
  } else if (pattern != 0) {
    return std::nullopt;
  }
  // Types 10, 11 and 12 have the same layout as 2, 3 and 4 and are folded onto them, so the
  // branches below deal with 0 to 4 only.
  if (pattern >= 10) pattern = static_cast<std::uint16_t>(pattern - 8);
  // The offset is 64 bits wide because it is built from counts in the data. A huge count then
  // fails the bounds check instead of wrapping round to a valid position.
  auto field = [&](std::uint64_t at) -> std::optional<std::uint32_t> {
    if (at + 4 > b.size()) return std::nullopt;
    return le32(b.data() + at);
  };
  auto end_type = field(a), count = field(a + 4), first_dow = field(a + 8), deleted = field(a + 12);
  if (!end_type || !count || !first_dow || !deleted) return std::nullopt;
  // Both lists hold four bytes per entry. For a weekly pattern (a = 26) with two deleted and one
  // modified date, the modified count is at 26 + 16 + 8 = 50, the start date at 50 + 4 + 4 = 58
  // and the end date at 62.
  const std::uint64_t modified_at = a + 16 + 4ull * *deleted;
  auto modified = field(modified_at);
  if (!modified) return std::nullopt;
  const std::uint64_t start_at = modified_at + 4 + 4ull * *modified;
  auto start_date = field(start_at), end_date = field(start_at + 4);
  if (!start_date || !end_date) return std::nullopt;

  std::vector<std::string> parts;
  if (pattern == 0) {
    parts.push_back("FREQ=DAILY");
    // A daily period is in minutes: 4320 gives INTERVAL=3. Below two days the part is left out,
    // which an RRULE reads as 1.
    if (period >= 2880) parts.push_back(fmt::format("INTERVAL={}", period / 1440));
  } else if (pattern == 1) {
    parts.push_back("FREQ=WEEKLY");
    if (period >= 2) parts.push_back(fmt::format("INTERVAL={}", period));
    const std::string days = rrule_weekday_list(day_value);
    if (!days.empty()) parts.push_back("BYDAY=" + days);
    // The week start decides which weeks count once the interval is 2 or more, so it is written
    // out rather than left to the RRULE default of Monday.
    parts.push_back("WKST=" + day_code(*first_dow % 7));
  } else {
    const bool yearly = frequency == 0x200D;
    parts.push_back(yearly ? "FREQ=YEARLY" : "FREQ=MONTHLY");
    // The period is in months for both kinds. A yearly one of 12 becomes 1 and needs no INTERVAL,
    // while 24 becomes INTERVAL=2.
    const std::uint32_t f = yearly ? period / 12 : period;
    if (f >= 2) parts.push_back(fmt::format("INTERVAL={}", f));
    if (yearly) {
      // The pattern itself names no month, so it is taken from the start date: characters 5 and 6
      // of "2024-03-01" give BYMONTH=03.
      const std::string date = format_pst_date(minutes_to_time(*start_date));
      parts.push_back("BYMONTH=" + date.substr(5, 2));
    }
    if (pattern == 3) {
      const std::string days = rrule_weekday_list(day_value);
      if (!days.empty()) parts.push_back("BYDAY=" + days);
      // BYSETPOS picks from the days BYDAY names within the month: mask 0x04 with week 2 is the
      // second Tuesday. Week 0 counts as the first, and 5 or more as the last.
      const int position = week >= 1 && week <= 4 ? static_cast<int>(week) : (week == 0 ? 1 : -1);
      parts.push_back(fmt::format("BYSETPOS={}", position));
    } else if (pattern == 4 || day_value > 30) {
      // Day 31 is written as the last day too, because an RRULE skips months that lack the day it
      // names.
      parts.push_back("BYMONTHDAY=-1");
    } else {
      parts.push_back(fmt::format("BYMONTHDAY={}", day_value == 0 ? 1 : day_value));
    }
  }
  // An end type other than these two, or a count of zero, adds no limit, and the rule runs on
  // without end.
  if (*end_type == 0x2021) {
    // The dashes go and the end of the day is added, so that an occurrence during the last day (in
    // UTC) still counts: 2024-06-30 becomes UNTIL=20240630T235959Z.
    std::string date = format_pst_date(minutes_to_time(*end_date));
    date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
    parts.push_back("UNTIL=" + date + "T235959Z");
  } else if (*end_type == 0x2022 && *count != 0) {
    parts.push_back(fmt::format("COUNT={}", std::min(*count, kMaxOccurrences)));
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ';';
    out += p;
  }
  return out;
}

PstTaskFields convert_pst_task(const PstItem& item) {
  PstTaskFields f;
  f.title = clean_pst_subject(pst_item_string(item, 0x0037).value_or(""));
  if (f.title.empty()) f.title = "Aufgabe";
  f.notes = lf_body(item);
  const auto importance = pst_item_int(item.properties, 0x0017);
  // An absent importance equals neither number and so ends as "normal".
  f.priority = importance == 0 ? "low" : importance == 2 ? "high" : "normal";
  // Either sign is enough: the status value 2 or the separate completion flag.
  f.completed = pst_named_int(item, kPsetidTask, 0x8101) == 2 ||
                pst_named_bool(item, kPsetidTask, 0x811C).value_or(false);
  if (auto due = pst_named_time(item, kPsetidTask, 0x8105)) f.due_date = format_pst_date(*due);
  f.categories = pst_item_categories(item);
  return f;
}

PstNoteFields convert_pst_sticky_note(const PstItem& item, const runtime::Clock& clock) {
  PstNoteFields f;
  f.body = lf_body(item);
  f.title = clean_pst_subject(pst_item_string(item, 0x0037).value_or(""));
  if (f.title.empty()) {
    // The body is trimmed already, so its first line is blank only if the whole body is. Without a
    // line break, substr takes all of it.
    const std::string first_line = trimmed(std::string_view(f.body).substr(0, f.body.find('\n')));
    // Cut by Unicode scalars rather than bytes, so that a multi-byte character is not split.
    f.title = std::string(unicode::truncate_scalars(first_line, 80));
  }
  if (f.title.empty()) f.title = "Notiz";
  static const char* kColours[] = {"Blau", "Grün", "Rosa", "Gelb", "Weiß"};
  const auto colour = pst_named_int(item, kPsetidNote, 0x8B00);
  const std::vector<std::string> categories = pst_item_categories(item);
  // A category set on the note wins over its colour. The colour indexes the table above, hence the
  // range check; outside 0 to 4 the category stays empty.
  if (!categories.empty()) {
    f.category = categories.front();
  } else if (colour && *colour >= 0 && *colour <= 4) {
    f.category = kColours[*colour];
  }
  // The last modification is preferred, then the creation time, then the clock.
  auto updated = pst_item_time(item, 0x3008);
  if (!updated) updated = pst_item_time(item, 0x3007);
  f.updated_utc = format_pst_time(updated.value_or(pst_time_now(clock)));
  return f;
}

PstAppointmentFields convert_pst_appointment(const PstItem& item,
                                             const std::vector<PstRecipient>& recipients,
                                             const runtime::Clock& clock) {
  PstAppointmentFields f;
  f.title = clean_pst_subject(pst_item_string(item, 0x0037).value_or(""));
  if (f.title.empty()) f.title = "Termin";
  // The start is looked for in the appointment's own property, then the common one, then the
  // creation time, and at last the clock.
  auto start = pst_named_time(item, kPsetidAppointment, 0x820D);
  if (!start) start = pst_named_time(item, kPsetidCommon, 0x8516);
  if (!start) start = pst_item_time(item, 0x3007);
  const PstUtcTime s = start.value_or(pst_time_now(clock));
  auto end = pst_named_time(item, kPsetidAppointment, 0x820E);
  if (!end) end = pst_named_time(item, kPsetidCommon, 0x8517);
  // Without an end the appointment lasts 30 minutes. An end before the start is raised to the
  // start, giving a length of zero instead of a negative one.
  PstUtcTime e = end.value_or(PstUtcTime{s.seconds + 1800, s.nanoseconds});
  if (before(e, s)) e = s;
  f.start_utc = format_pst_time(s);
  f.end_utc = format_pst_time(e);
  f.all_day = pst_named_bool(item, kPsetidAppointment, 0x8215).value_or(false);
  // The pattern is read only when the item is flagged as recurring. A named property has its id
  // assigned per archive, so the id must be looked up before the bytes can be fetched. A pattern
  // that cannot be translated leaves `rrule` absent, and the event stands as a single one.
  if (pst_named_bool(item, kPsetidAppointment, 0x8223).value_or(false) && item.named_properties) {
    if (auto id = lookup_pst_named_id(*item.named_properties, kPsetidAppointment, 0x8216)) {
      if (auto bytes = pst_item_bytes(item.properties, *id)) f.rrule = pst_recurrence_to_rrule(*bytes);
    }
  }
  f.location = pst_named_string(item, kPsetidAppointment, 0x8208).value_or("");
  f.description = trimmed(pst_item_string(item, 0x1000).value_or(""));
  for (const PstRecipient& r : recipients) {
    const PstParty p = format_pst_address(r.display_name, r.smtp_address, r.email_address, r.address_type);
    // "Name <address>", or the bare address when there is no name.
    f.attendees.push_back(p.name.empty() ? p.address : fmt::format("{} <{}>", p.name, p.address));
  }
  f.categories = pst_item_categories(item);
  return f;
}

PstContactFields convert_pst_contact(const PstItem& item, const std::vector<PstAttachment>& pictures) {
  PstContactFields f;
  // Pairs of an address property and the property holding its address type.
  static const std::pair<std::uint32_t, std::uint32_t> kEmailSlots[] = {
      {0x8083, 0x8082}, {0x8093, 0x8092}, {0x80A3, 0x80A2}};
  for (const auto& [address_lid, type_lid] : kEmailSlots) {
    auto address = address_text(item, address_lid);
    if (!address) continue;
    std::string a = *address;
    if (a.size() > 4 && ascii::istarts_with(a, "smtp:")) a = a.substr(5);
    if (a.find('@') == std::string::npos) continue;
    auto type = address_text(item, type_lid);
    if (type && ascii::iequals(*type, "EX")) continue;
    bool duplicate = false;
    for (const std::string& e : f.emails) duplicate = duplicate || ascii::iequals(e, a);
    if (!duplicate) f.emails.push_back(std::move(a));
  }
  // The order sets the priority: the first number found is stored bare, later ones with their
  // label in brackets.
  static const std::pair<std::uint16_t, const char*> kPhones[] = {
      {0x3A1C, "Mobil"},  {0x3A08, "Geschäftlich"}, {0x3A1B, "Geschäftlich 2"}, {0x3A09, "Privat"},
      {0x3A2F, "Privat 2"}, {0x3A1A, "Hauptnummer"}, {0x3A24, "Fax"}};
  for (const auto& [id, label] : kPhones) {
    auto number = text_of(item, id);
    if (!number) continue;
    bool contained = false;
    // Substring search, because stored entries may end in a label. It compares text, so the same
    // number spelled with other spacing counts as a different one.
    for (const std::string& p : f.phones) contained = contained || p.find(*number) != std::string::npos;
    if (contained) continue;
    f.phones.push_back(f.phones.empty() ? *number : fmt::format("{} ({})", *number, label));
  }
  std::string name = text_of(item, 0x3001).value_or("");
  if (name.empty()) {
    // The trim removes the stray space when either the given name or the surname is missing.
    name = trimmed(fmt::format("{} {}", text_of(item, 0x3A06).value_or(""), text_of(item, 0x3A11).value_or("")));
  }
  if (name.empty()) name = address_text(item, 0x8005).value_or("");
  if (name.empty()) name = text_of(item, 0x3A16).value_or("");
  if (name.empty() && !f.emails.empty()) name = f.emails.front();
  f.display_name = name.empty() ? "Kontakt" : name;

  auto join_present = [](const std::vector<std::optional<std::string>>& parts) {
    std::string out;
    for (const auto& p : parts) {
      if (!p) continue;
      if (!out.empty()) out += ", ";
      out += *p;
    }
    return out;
  };
  // The address part from the contact's named property, or the standard property when that one is
  // absent or blank.
  auto either = [&](std::uint32_t lid, std::uint16_t id) {
    auto v = address_text(item, lid);
    return v ? v : text_of(item, id);
  };
  // Many archives hold an address only as one text of several lines (the work, home and
  // other address, or the mailing address alone), without its parts: that text, its
  // lines joined the same way, stands in for the parts.
  auto one_line = [](const std::optional<std::string>& text) {
    std::string out;
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
      // CR and LF both end a line. The empty piece between them in a CRLF is dropped, so "Weg
      // 1\r\n12345 Ort" gives "Weg 1, 12345 Ort".
      const std::size_t end = rest.find_first_of("\r\n");
      const std::string line = trimmed(std::string(rest.substr(0, end)));
      if (!line.empty()) out += (out.empty() ? "" : ", ") + line;
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
  };
  std::string business = join_present({either(0x8045, 0x3A29), either(0x8048, 0x3A2A),
                                       either(0x8046, 0x3A27), either(0x8049, 0x3A26)});
  if (business.empty()) business = one_line(address_text(item, 0x801B));
  std::string home = join_present({text_of(item, 0x3A5D), text_of(item, 0x3A5B),
                                   text_of(item, 0x3A59), text_of(item, 0x3A5A)});
  if (home.empty()) home = one_line(address_text(item, 0x801A));
  std::string other = one_line(address_text(item, 0x801C));
  if (business.empty() && home.empty() && other.empty()) {
    // The mailing address says by PidLidPostalAddressId which of the three it is.
    const std::string postal = one_line(text_of(item, 0x3A15));
    // 1 means home and 3 other; a missing value or any other number files the address as business.
    const std::int32_t which = pst_named_int(item, kPsetidAddress, 0x8022).value_or(0);
    (which == 1 ? home : which == 3 ? other : business) = postal;
  }
  if (!business.empty()) f.addresses.push_back("Geschäftlich: " + business);
  if (!home.empty()) f.addresses.push_back("Privat: " + home);
  if (!other.empty()) f.addresses.push_back("Weitere: " + other);
  f.company = text_of(item, 0x3A16).value_or("");
  f.department = text_of(item, 0x3A18).value_or("");
  f.job_title = text_of(item, 0x3A17).value_or("");
  f.notes = trimmed(pst_item_string(item, 0x1000).value_or(""));
  auto web = address_text(item, 0x802B);
  if (!web) web = text_of(item, 0x3A51);
  if (!web) web = text_of(item, 0x3A50);
  f.web_page = web.value_or("");
  if (auto birthday = pst_item_time(item, 0x3A42)) {
    // A birthday is commonly stored as local midnight in UTC, which can fall on the day before.
    // Twelve hours more bring it back: 1980-05-03 22:00 UTC becomes 10:00 on 1980-05-04, while
    // midnight UTC stays on its day.
    f.birthday = format_pst_date(PstUtcTime{birthday->seconds + 43200, birthday->nanoseconds});
  }
  f.categories = pst_item_categories(item);
  for (const PstAttachment& p : pictures) {
    // The first attachment that is small enough and has "contactpicture" in its name, in any case,
    // becomes the photo.
    if (p.data.size() > kPictureMax ||
        unicode::to_lower(p.file_name).find("contactpicture") == std::string::npos) {
      continue;
    }
    // Labelled by what the bytes are: Outlook stores PNG and GIF pictures too.
    f.photo_data_url = fmt::format("data:{};base64,{}", image_mime_type_by_signature(p.data),
                                   base64_encode(p.data));
    break;
  }
  return f;
}

}  // namespace corvane::pst
