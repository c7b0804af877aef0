// The display record of one item of an open archive (pst_get_item_detail): header fields,
// both bodies, the attachment list with inline images as data URLs and the fields of its
// kind. Built from the file on every call; nothing is stored. Blocking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "pst/attachments.h"
#include "pst/groupware_items.h"
#include "pst/registry.h"
#include "runtime/clock.h"

namespace corvane::pst {

struct PstItemDetail {
  std::uint32_t nid = 0;
  std::string item_kind;
  std::string message_class;
  std::string title;
  std::string from_name, from_addr, to_addrs, cc_addrs;
  std::string date_utc;
  bool is_read = false;
  bool is_flagged = false;
  std::string html_body, text_body;
  std::vector<PstAttachmentSummary> attachments;
  PstInlineImageMap inline_data_urls;
  std::optional<PstContactFields> contact_fields;
  std::optional<PstAppointmentFields> event_fields;
  std::optional<PstTaskFields> task_fields;
  std::optional<PstNoteFields> note_fields;
};

// Fails with "PST-Archiv ist nicht geöffnet." or the error of opening the item. `clock`
// dates an item that carries no time of its own.
[[nodiscard]] Result<PstItemDetail> build_pst_item_detail(PstState& state, std::string_view archive_id,
                                                          std::uint32_t item_nid,
                                                          const runtime::Clock& clock);

nlohmann::ordered_json pst_item_detail_to_json(const PstItemDetail& detail);

}  // namespace corvane::pst
