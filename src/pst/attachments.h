// Attachments of a PST message: the rows of its attachment table (subnode 0x671), read
// either with their data for the EML writer (embedded messages become nested EML texts,
// under a byte and count budget shared by the whole nesting) or as a listing without data
// for the item detail, the attachment saving and contacts (data only for inline images and
// contact pictures). Also the naming, MIME typing and content-id rules of both.
//
// Nothing here fails: a missing table, an unreadable row or value, a value of another
// type and data beyond a budget all make that attachment disappear. Runs on the caller's
// thread; reads go through the archive reader (thread-safe).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pst/item.h"
#include "runtime/clock.h"

namespace corvane::pst {

struct PstAttachment {
  std::string file_name;  // sanitized
  std::string mime_type;  // normalized
  std::string data;       // the file's bytes, or an embedded message's EML text
  std::optional<std::string> content_id;
  bool is_inline = false;
  bool is_embedded_message = false;
};

struct PstAttachmentSummary {
  std::string file_name;
  std::string mime_type;  // "message/rfc822" for embedded messages
  std::optional<std::string> content_id;
  std::uint64_t index = 0;  // position among the listed attachments
  std::uint64_t size = 0;   // PidTagAttachSize when at least 1, else 0
  bool is_inline = false;
  bool is_embedded_message = false;
};

// Shared by a message and every message embedded in it.
struct PstAttachmentBudget {
  std::uint64_t bytes_left = 0;
  std::uint64_t count_left = 0;
};

inline constexpr std::uint64_t kPstAttachmentByteBudget = 134217728;  // 128 MiB

// Lower-cased content id to "data:{mime};base64,{data}".
using PstInlineImageMap = std::map<std::string, std::string>;

struct PstAttachmentListing {
  std::vector<PstAttachmentSummary> summaries;
  PstInlineImageMap inline_images;
  std::vector<PstAttachment> pictures;  // contact pictures with their data
};

// The listing way; pictures only when `want_contact_picture`.
PstAttachmentListing collect_pst_attachments(const PstItem& item, bool want_contact_picture);

// One listed attachment's own property context: the same walk as collect_pst_attachments,
// stopped at entry `index`; nothing when the list is shorter.
struct PstListedAttachment {
  PstPropertyContext properties;
  bool is_embedded_message = false;
};
std::optional<PstListedAttachment> find_listed_pst_attachment(const PstItem& item,
                                                              std::uint64_t index);

// The conversion way: the attachments with their data, in table order. Embedded
// messages are converted by pst_message_to_eml with depth + 1 and the same budget.
std::vector<PstAttachment> read_pst_attachments(const PstItem& item, std::uint32_t depth,
                                                PstAttachmentBudget& budget,
                                                const runtime::Clock& clock);

// At most 180 characters; control characters and "*/:<>?\| become "_"; bidirectional
// formatting characters are dropped (so a name cannot show its extension reversed);
// white space and dots trimmed at both ends; "anhang.bin" when nothing remains.
std::string sanitize_attachment_file_name(std::string_view name);
std::string normalize_attachment_mime_type(std::string_view stored, std::string_view file_name);
std::string pst_mime_type_for_extension(std::string_view file_name);
std::optional<std::string> normalize_content_id(std::string_view text);

// The MIME type of an image by its first bytes: PNG, GIF or JPEG; image/jpeg otherwise.
std::string_view image_mime_type_by_signature(std::string_view data);

}  // namespace corvane::pst
