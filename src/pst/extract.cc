/*
 * Converts an opened item into what is stored, a groupware record or an EML text, or into the
 * short title, subtitle and snippet of a list entry. Both ways run the same converters for tasks,
 * notes, contacts and appointments, and the record builders only map the converted fields to
 * columns. Storing reads attachments where the kind needs them; rendering text leaves out pictures
 * and recipients.
 */
#include "pst/extract.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/unicode.h"
#include "pst/utf8.h"

namespace corvane::pst {
namespace {

using json = nlohmann::json;  // sorted keys: the JSON columns keep their keys in byte order

// The id depends only on prefix, account and node id, so converting the same item again gives the
// same id. Prefix pst-tk, account a1 and node 0x2004 give "pst-tk-a1-2004".
std::string record_id(std::string_view prefix, std::string_view account_id, std::uint32_t nid) {
  return fmt::format("{}-{}-{:x}", prefix, account_id, nid);
}

std::optional<std::string> json_list(const std::vector<std::string>& values) {
  // An empty list leaves the column unset instead of storing "[]"; typed_list keeps the same rule.
  if (values.empty()) return std::nullopt;
  return corvane::json::write_compact(json(values));
}

std::optional<std::string> typed_list(const std::vector<std::string>& values,
                                      std::string_view first_type, std::string_view other_type) {
  if (values.empty()) return std::nullopt;
  json list = json::array();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Position alone decides the type: with "cell" and "work", three phone numbers become cell,
    // work, work.
    list.push_back({{"type", i == 0 ? first_type : other_type}, {"value", values[i]}});
  }
  return corvane::json::write_compact(list);
}

// The count is in Unicode scalars and not bytes, so an umlaut uses one place.
std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(unicode::truncate_scalars(text, n));
}

}  // namespace

std::string pst_message_class(const PstItem& item) {
  // An item without a message class is treated as an ordinary mail.
  return pst_item_string(item, 0x001A).value_or("IPM.Note");
}

groupware::TaskItem pst_task_record(const PstItem& item, const PstTaskFields& f,
                                    std::string_view account_id, const runtime::Clock& clock) {
  groupware::TaskItem t;
  t.id = record_id("pst-tk", account_id, item.nid);
  t.account_id = std::string(account_id);
  t.title = f.title;
  t.notes = f.notes;
  t.due_date = f.due_date;
  t.priority = f.priority;
  t.completed = f.completed;
  // The creation time comes from the item, or from the clock when the item has none; in that case
  // a repeated conversion changes it although the id stays.
  t.created_at_utc = format_pst_time(pst_item_time(item, 0x3007).value_or(pst_time_now(clock)));
  return t;
}

groupware::NoteItem pst_note_record(const PstItem& item, const PstNoteFields& f,
                                    std::string_view account_id) {
  groupware::NoteItem n;
  n.id = record_id("pst-nt", account_id, item.nid);
  n.account_id = std::string(account_id);
  n.title = f.title;
  n.body = f.body;
  n.category = f.category;
  // The converter has already settled the time, which is why this function needs no clock.
  n.updated_at_utc = f.updated_utc;
  return n;
}

groupware::CalendarEvent pst_event_record(const PstItem& item, const PstAppointmentFields& f,
                                          std::string_view account_id, std::string_view color) {
  groupware::CalendarEvent e;
  e.id = record_id("pst-ev", account_id, item.nid);
  e.account_id = std::string(account_id);
  e.title = f.title;
  e.description = f.description;
  e.location = f.location;
  e.start_utc = f.start_utc;
  e.end_utc = f.end_utc;
  e.all_day = f.all_day;
  // The colour is the caller's choice and is not read from the item.
  e.color = std::string(color);
  e.rrule = f.rrule;
  // Each attendee is one string and serves as both email and name. Participation and role are
  // fixed values here, not taken from the item. Without attendees the column stays unset.
  if (!f.attendees.empty()) {
    json list = json::array();
    for (const std::string& a : f.attendees) {
      list.push_back({{"email", a}, {"name", a}, {"partStat", "NEEDS-ACTION"}, {"role", "required"}});
    }
    e.attendees_json = corvane::json::write_compact(list);
  }
  e.categories_json = json_list(f.categories);
  return e;
}

groupware::Contact pst_contact_record(const PstItem& item, const PstContactFields& f,
                                      std::string_view account_id) {
  groupware::Contact c;
  c.id = record_id("pst-ct", account_id, item.nid);
  c.account_id = std::string(account_id);
  c.display_name = f.display_name;
  // The first email and phone fill the single-value columns and also stay at the head of the JSON
  // lists below, so the two must be changed together.
  c.email = f.emails.empty() ? std::string() : f.emails.front();
  c.phone = f.phones.empty() ? std::string() : f.phones.front();
  c.organization = f.company;
  c.role = f.job_title;
  c.department = f.department;
  c.notes = f.notes;
  c.website = f.web_page;
  c.birthday = f.birthday;
  c.emails_json = typed_list(f.emails, "work", "other");
  c.phones_json = typed_list(f.phones, "cell", "work");
  if (!f.addresses.empty()) {
    json list = json::array();
    // The whole address goes into the street field as one string; it is not split into its parts.
    for (const std::string& a : f.addresses) list.push_back({{"street", a}, {"type", "work"}});
    c.addresses_json = corvane::json::write_compact(list);
  }
  if (!f.web_page.empty()) {
    // One web page still becomes an array with one object, the same shape as the other typed
    // lists.
    c.urls_json = corvane::json::write_compact(json::array({{{"type", "work"}, {"value", f.web_page}}}));
  }
  c.categories_json = json_list(f.categories);
  c.photo_data_url = f.photo_data_url;
  return c;
}

Result<ExtractedPstItem> extract_pst_item(const PstArchive& archive, std::uint32_t nid,
                                          std::string_view kind_hint, std::string_view account_id,
                                          std::string_view event_color,
                                          const runtime::Clock& clock) {
  CV_ASSIGN_OR_RETURN(PstItem item, open_pst_item(archive, nid));
  // The hint comes from the caller, and the resulting kind picks the branch. Any kind other than
  // the four tested below is converted to EML.
  const std::string kind = classify_pst_message_class(pst_message_class(item), kind_hint);
  if (kind == "task") return ExtractedPstItem(pst_task_record(item, convert_pst_task(item), account_id, clock));
  if (kind == "note") {
    return ExtractedPstItem(pst_note_record(item, convert_pst_sticky_note(item, clock), account_id));
  }
  if (kind == "calendar") {
    const PstAppointmentFields f = convert_pst_appointment(item, read_pst_recipients(item), clock);
    return ExtractedPstItem(pst_event_record(item, f, account_id, event_color));
  }
  if (kind == "contact") {
    // Only the pictures of this listing are used, hence the request for them; the contact record
    // has no place for other attachments.
    const PstAttachmentListing listing = collect_pst_attachments(item, true);
    return ExtractedPstItem(pst_contact_record(item, convert_pst_contact(item, listing.pictures), account_id));
  }
  // A fresh budget for each top-level item. It starts at depth 0 and is drawn down by the message
  // and the messages nested in it, so one item cannot use up the allowance of the next.
  PstAttachmentBudget budget{kPstAttachmentByteBudget, archive.reader->limits().max_attachments};
  return ExtractedPstItem(pst_message_to_eml(item, 0, budget, clock));
}

PstItemText render_pst_item_text(const PstItem& item, std::string_view kind,
                                const runtime::Clock& clock) {
  // Mail and unknown kinds match no branch and return three empty texts; the caller must get those
  // from elsewhere.
  PstItemText t;
  if (kind == "task") {
    const PstTaskFields f = convert_pst_task(item);
    t.title = f.title;
    // Completion outranks the due date, so a finished task does not show as due; the priority
    // appears only for an open task without a date.
    if (f.completed) {
      t.subtitle = "Erledigt";
    } else if (f.due_date) {
      t.subtitle = "Fällig: " + *f.due_date;
    } else {
      t.subtitle = "Priorität: " + f.priority;
    }
    t.snippet = first_chars(f.notes, 120);
  } else if (kind == "note") {
    const PstNoteFields f = convert_pst_sticky_note(item, clock);
    t.title = f.title;
    t.subtitle = f.category;
    // Runs of white space shrink to one space: "a", two line breaks and "b" give "a b". The space
    // is written only when the next word starts, so none is left at either end.
    std::string words;
    bool in_word = false;
    for (std::size_t i = 0; i < f.body.size();) {
      const Utf8Step s = utf8_step(f.body, i);
      if (unicode::is_whitespace(s.c)) {
        in_word = false;
      } else {
        if (!in_word && !words.empty()) words += ' ';
        in_word = true;
        words.append(f.body, i, s.length);
      }
      // Advancing by the decoded length keeps multi-byte characters whole, as the append above
      // copies exactly those bytes.
      i += s.length;
    }
    // Cut after the collapsing, so blank lines do not use up the 140 characters.
    t.snippet = first_chars(words, 140);
  } else if (kind == "contact") {
    // No pictures are passed, which avoids walking the attachment table for a text that shows no
    // photo.
    const PstContactFields f = convert_pst_contact(item, {});
    t.title = f.display_name;
    if (!f.emails.empty()) {
      t.subtitle = f.emails.front();
    } else if (!f.phones.empty()) {
      t.subtitle = f.phones.front();
    }
    t.snippet = !f.company.empty() ? f.company : f.job_title;
  } else if (kind == "calendar") {
    // The recipients are left empty because the attendees are not shown here.
    const PstAppointmentFields f = convert_pst_appointment(item, {}, clock);
    t.title = f.title;
    // An all-day event shows only the first ten characters of its start; substr from 0 also
    // accepts a shorter or empty text.
    t.subtitle = f.all_day ? "Ganztägig · " + f.start_utc.substr(0, 10) : f.start_utc;
    t.snippet = f.location;
  }
  return t;
}

}  // namespace corvane::pst
