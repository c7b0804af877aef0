// The four groupware kinds of a PST archive (tasks, sticky notes, appointments, contacts)
// read into intermediate field sets, and the translation of an appointment's binary
// recurrence pattern into an RRULE. The converters never fail: a missing or unreadable
// property takes its default ("Aufgabe", "Termin", "Notiz", "Kontakt", empty texts,
// absent options, the current time). Pure apart from the archive reads; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pst/attachments.h"
#include "pst/item.h"
#include "pst/message.h"
#include "runtime/clock.h"

namespace corvane::pst {

inline constexpr PstGuid kPsetidTask = {0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr PstGuid kPsetidAppointment = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr PstGuid kPsetidCommon = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr PstGuid kPsetidAddress = {0x04, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                           0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr PstGuid kPsetidNote = {0x0E, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

struct PstTaskFields {
  std::string title;
  std::string notes;
  std::string priority;  // "low", "normal", "high"
  std::vector<std::string> categories;
  std::optional<std::string> due_date;  // "%Y-%m-%d"
  bool completed = false;
};

struct PstNoteFields {
  std::string title;
  std::string body;
  std::string category;
  std::string updated_utc;
};

struct PstAppointmentFields {
  std::string title;
  std::string start_utc;
  std::string end_utc;
  std::string location;
  std::string description;
  bool all_day = false;
  std::optional<std::string> rrule;  // parts joined with ";", no "RRULE:" prefix
  std::vector<std::string> attendees;
  std::vector<std::string> categories;
};

struct PstContactFields {
  std::string display_name;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::string company;
  std::string department;
  std::string job_title;
  std::vector<std::string> addresses;
  std::string web_page;
  std::vector<std::string> categories;
  std::string notes;
  std::optional<std::string> birthday;
  std::optional<std::string> photo_data_url;
};

PstTaskFields convert_pst_task(const PstItem& item);
PstNoteFields convert_pst_sticky_note(const PstItem& item, const runtime::Clock& clock);
// `clock` stands in for a note's or an appointment's missing time.
PstAppointmentFields convert_pst_appointment(const PstItem& item,
                                             const std::vector<PstRecipient>& recipients,
                                             const runtime::Clock& clock);
// `pictures`: the contact-picture attachments with data (collect_pst_attachments).
PstContactFields convert_pst_contact(const PstItem& item, const std::vector<PstAttachment>& pictures);

std::optional<std::string> pst_recurrence_to_rrule(ByteView pattern);
// "SU,MO,..." of the bits 0 to 6 of a day mask.
std::string rrule_weekday_list(std::uint32_t mask);

}  // namespace corvane::pst
