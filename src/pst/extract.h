// One PST item as a record the rest of the system knows: a converted message for mail, or
// a Contact, CalendarEvent, TaskItem or NoteItem for the groupware kinds, with ids derived
// from the target account and the item's NID ("pst-ct-{account}-{nid hex}", ...), so that
// converting the same item again overwrites the earlier copy. Also the three short texts
// the archive browser shows for non-mail items.
//
// Blocking; runs on the caller's (blocking-pool) thread. Only opening the item fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "groupware/calendar_events.h"
#include "groupware/contacts.h"
#include "groupware/notes.h"
#include "groupware/tasks.h"
#include "pst/archive.h"
#include "pst/groupware_items.h"
#include "pst/message.h"
#include "runtime/clock.h"

namespace corvane::pst {

using ExtractedPstItem =
    std::variant<PstMessage, groupware::Contact, groupware::CalendarEvent, groupware::TaskItem,
                 groupware::NoteItem>;

// The message class of an item, "IPM.Note" when it has none.
std::string pst_message_class(const PstItem& item);

[[nodiscard]] Result<ExtractedPstItem> extract_pst_item(const PstArchive& archive, std::uint32_t nid,
                                                        std::string_view kind_hint,
                                                        std::string_view account_id,
                                                        std::string_view event_color,
                                                        const runtime::Clock& clock);

// The record assembly of the groupware kinds (JSON columns compact, keys in byte order).
// `clock` dates a task that carries no creation time.
groupware::TaskItem pst_task_record(const PstItem& item, const PstTaskFields& f,
                                    std::string_view account_id, const runtime::Clock& clock);
groupware::NoteItem pst_note_record(const PstItem& item, const PstNoteFields& f,
                                    std::string_view account_id);
groupware::CalendarEvent pst_event_record(const PstItem& item, const PstAppointmentFields& f,
                                          std::string_view account_id, std::string_view color);
groupware::Contact pst_contact_record(const PstItem& item, const PstContactFields& f,
                                      std::string_view account_id);

struct PstItemText {
  std::string title, subtitle, snippet;
};
// Empty texts for mail and for kinds not listed; never fails.
PstItemText render_pst_item_text(const PstItem& item, std::string_view kind,
                                const runtime::Clock& clock);

}  // namespace corvane::pst
