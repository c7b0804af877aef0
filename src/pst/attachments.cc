/*
 * Lists, finds and reads the attachments of a message item, and cleans their names, MIME types and
 * content ids on the way out. Listing, finding and reading share one row walk and differ in the
 * visitor they pass. Listing and finding accept the same rows in the same order, which is what
 * makes a listed index usable later; a change to one filter needs the same change in the other.
 * Reading fills in the data under a budget shared with nested messages, which it turns into EML
 * through pst_message_to_eml at depth + 1.
 */
#include "pst/attachments.h"

#include <fmt/format.h>

#include <unordered_set>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/unicode.h"
#include "pst/message.h"
#include "pst/text_decoding.h"
#include "pst/utf8.h"

namespace corvane::pst {
namespace {

constexpr std::uint16_t kAttachMethod = 0x3705;
constexpr std::uint16_t kAttachLongFilename = 0x3707;
constexpr std::uint16_t kAttachFilename = 0x3704;
constexpr std::uint16_t kDisplayName = 0x3001;
constexpr std::uint16_t kAttachContentId = 0x3712;
constexpr std::uint16_t kAttachmentHidden = 0x7FFE;
constexpr std::uint16_t kAttachMimeTag = 0x370E;
constexpr std::uint16_t kAttachSize = 0x0E20;
constexpr std::uint16_t kAttachData = 0x3701;
constexpr std::int32_t kMethodEmbeddedMessage = 5;

// Limits in bytes: 5 MiB for one inline image, 20 MiB for the inline images of one listing (four
// of full size), 2 MiB for a contact picture.
constexpr std::uint64_t kInlineImageMax = 5242880;
constexpr std::uint64_t kInlineImageBudget = 20971520;
constexpr std::uint64_t kContactPictureMax = 2097152;
// Counts Unicode scalars, not bytes: 180 of them can take up to 720 bytes in UTF-8.
constexpr std::size_t kMaxFileNameScalars = 180;
constexpr std::size_t kMaxContentIdChars = 200;

// Walks the attachment rows of `item` in row-index order and hands each row's property
// context to `visit`, which returns false to stop. A row id met again ends the walk when
// `stop_on_repeat`, else it is passed over; unreadable rows are passed over.
template <class Visit>
void walk_attachment_rows(const PstItem& item, bool stop_on_repeat, Visit&& visit) {
  // A missing or unreadable table ends the walk without a visit, so callers see an item without
  // attachments rather than an error.
  auto table_node = load_pst_subnodes(item.node(), kNidAttachmentTable);
  if (!table_node.ok() || !*table_node) return;
  auto table = read_pst_table(**table_node);
  if (!table.ok()) return;
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t row_id : pst_table_row_ids(*table)) {
    // For row ids A, B, A, C the walk visits A, B, C when repeats are passed over, but only A, B
    // when it stops on a repeat.
    if (!seen.insert(row_id).second) {
      if (stop_on_repeat) return;
      continue;
    }
    // The row id doubles as the id of the subnode that holds the attachment's properties.
    auto node = load_pst_subnodes(item.node(), row_id);
    if (!node.ok() || !*node) continue;
    auto pc = read_pst_property_context(**node, item.named_properties);
    if (!pc.ok()) continue;
    // Attachments are read in the code page of the message that holds them.
    pc->code_page = item.code_page;
    if (!visit(std::move(*pc))) return;
  }
}

std::optional<std::string> pc_string(const PstPropertyContext& pc, std::uint16_t id) {
  // The context's code page must be set before this is called; walk_attachment_rows does so before
  // each visit.
  auto v = pst_item_raw_property(pc, id);
  if (!v) return std::nullopt;
  return decode_pst_string(*v, pc.code_page);
}

std::string attachment_name(const PstPropertyContext& pc, std::size_t taken) {
  // Long file name, short file name, then display name; the first that is not blank wins. The
  // fallback counts from one, so with nothing taken yet it is "anhang_1.bin".
  auto name = first_nonblank_text({pc_string(pc, kAttachLongFilename), pc_string(pc, kAttachFilename),
                                   pc_string(pc, kDisplayName)});
  return name ? *name : fmt::format("anhang_{}.bin", taken + 1);
}

std::string embedded_name(std::string name) {
  // The test ignores case, so "Note.EML" stays as it is. Sanitizing comes last so that the result
  // obeys the file name rules.
  if (!ascii_iends_with(name, ".eml")) name += ".eml";
  return sanitize_attachment_file_name(name);
}

std::string data_mime_type(const PstPropertyContext& pc, const std::string& file_name) {
  auto stored = pc_string(pc, kAttachMimeTag);
  return stored ? normalize_attachment_mime_type(*stored, file_name)
                : pst_mime_type_for_extension(file_name);
}

std::uint64_t attachment_size(const PstPropertyContext& pc) {
  auto size = pst_item_int(pc, kAttachSize);
  // Missing, zero and negative sizes become 0; casting a negative one would give a huge number. A
  // size of 0 passes the listing's first size checks, so the listing measures the data again once
  // read.
  return size && *size >= 1 ? static_cast<std::uint64_t>(*size) : 0;
}

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string to_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::string sanitize_attachment_file_name(std::string_view name) {
  // Cutting before the loop bounds the work and the output; replacing and dropping characters
  // never adds scalars.
  const std::string_view cut = unicode::truncate_scalars(name, kMaxFileNameScalars);
  std::string out;
  out.reserve(cut.size());
  for (std::size_t i = 0; i < cut.size();) {
    const Utf8Step step = utf8_step(cut, i);
    const char32_t c = step.c;
    if (is_bidi_control(c)) {
      // Dropped: a right-to-left override would show "fdp.exe" as "exe.pdf".
    } else if (c < 32 || (c >= 127 && c <= 159) || c == '"' || c == '*' || c == '/' ||
               c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|') {
      // Control characters and those that separate paths or are reserved in Windows file names
      // become "_": "a/b:c.txt" turns into "a_b_c.txt".
      out += '_';
    } else {
      out.append(cut.substr(i, step.length));
    }
    i += step.length;
  }
  // Edge dots go after the whitespace: "../x.txt" is ".._x.txt" by now and ends as "_x.txt", while
  // ".." becomes empty and gets the default name.
  std::string_view t = unicode::trim_whitespace(out);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return t.empty() ? std::string("anhang.bin") : std::string(t);
}

std::string pst_mime_type_for_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // Without a dot the whole name is taken as the extension, so "pdf" gives application/pdf. For
  // "a.tar.gz" only "gz" counts, which is not in the table and gives the generic type.
  const std::string ext =
      ascii::lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"txt", "text/plain"},
      {"csv", "text/plain"},
      {"log", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"eml", "message/rfc822"},
      {"ics", "text/calendar"},
      {"vcf", "text/vcard"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

std::string normalize_attachment_mime_type(std::string_view stored, std::string_view file_name) {
  // Parameters are cut off, so "Text/HTML; charset=utf-8" ends as "text/html".
  std::string_view t = stored.substr(0, stored.find(';'));
  t = unicode::trim_whitespace(t);
  const std::size_t slash = t.find('/');
  auto valid = [](std::string_view part) {
    if (part.empty() || part.size() > 64) return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.' || c == '_';
      if (!ok) return false;
    }
    return true;
  };
  // A second slash lands in the subtype and is refused by valid, so "image/png/x" falls back to
  // the type for the file's extension.
  if (slash != std::string_view::npos && valid(t.substr(0, slash)) && valid(t.substr(slash + 1))) {
    return ascii::lower(t);
  }
  return pst_mime_type_for_extension(file_name);
}

std::optional<std::string> normalize_content_id(std::string_view text) {
  std::string_view t = unicode::trim_whitespace(text);
  while (!t.empty() && (t.front() == '<' || t.front() == '>')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '<' || t.back() == '>')) t.remove_suffix(1);
  std::string out;
  for (char ch : t) {
    const auto c = static_cast<unsigned char>(ch);
    // Unwanted characters are dropped, not replaced: "<a b@host>" becomes "ab@host". What remains
    // is printable ASCII, so the length limit below counts characters and bytes alike.
    if (c < 33 || c > 126 || c == '"' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '<' || c == '>' || c == '\\') {
      continue;
    }
    if (out.size() == kMaxContentIdChars) break;
    out += ch;
  }
  // An id such as "<>" counts as no id, so it does not mark the attachment as inline.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string_view image_mime_type_by_signature(std::string_view data) {
  if (data.size() >= 8 && data.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return "image/png";
  }
  if (data.size() >= 6 && (data.substr(0, 6) == "GIF87a" || data.substr(0, 6) == "GIF89a")) {
    return "image/gif";
  }
  // Anything that is neither PNG nor GIF, even empty data, is called JPEG, so the answer means
  // something only for data already known to be an image.
  return "image/jpeg";
}

PstAttachmentListing collect_pst_attachments(const PstItem& item, bool want_contact_picture) {
  PstAttachmentListing out;
  const std::uint32_t limit = item.node().reader->limits().max_attachments;
  std::uint64_t image_budget = kInlineImageBudget;
  walk_attachment_rows(item, false, [&](PstPropertyContext pc) {
    // The limit applies to listed attachments; rows that are passed over do not use it up.
    if (out.summaries.size() >= limit) return false;
    PstAttachmentSummary s;
    s.index = out.summaries.size();
    s.size = attachment_size(pc);
    const std::string name = attachment_name(pc, out.summaries.size());
    // Tested before the data type, because an attached message is listed whatever type its data
    // has. A missing method compares unequal and goes on as an ordinary attachment.
    if (pst_item_int(pc, kAttachMethod) == kMethodEmbeddedMessage) {
      s.file_name = embedded_name(name);
      s.mime_type = "message/rfc822";
      s.is_embedded_message = true;
      out.summaries.push_back(std::move(s));
      return true;
    }
    // Rows whose data is not binary are left out and take no index.
    if (pst_attachment_data_type(pc) != kPtBinary) return true;
    auto cid_text = pc_string(pc, kAttachContentId);
    s.content_id = cid_text ? normalize_content_id(*cid_text) : std::nullopt;
    s.file_name = sanitize_attachment_file_name(name);
    s.mime_type = data_mime_type(pc, s.file_name);
    s.is_inline = pst_item_bool(pc, kAttachmentHidden).value_or(false) || s.content_id.has_value();
    const std::string mime_lower = unicode::to_lower(s.mime_type);
    // The content id is required because it is the key of the image map. The stored size is
    // checked first so that data declared too large is not read at all.
    const bool inline_image =
        s.content_id && s.size <= kInlineImageMax &&
        (mime_lower == "image/jpeg" || mime_lower == "image/jpg" || mime_lower == "image/png" ||
         mime_lower == "image/gif" || mime_lower == "image/webp");
    const bool picture = want_contact_picture && s.size <= kContactPictureMax &&
                         unicode::to_lower(s.file_name).find("contactpicture") != std::string::npos;
    // One read serves both uses, and an attachment can be inline image and contact picture at
    // once. A budget of exactly 0 stops both.
    if (image_budget > 0 && (inline_image || picture)) {
      if (auto data = pst_item_bytes(pc, kAttachData)) {
        // The stored size may be missing or wrong, so the real size decides. An image larger than
        // the remaining budget is left out, yet a smaller one after it can still fit.
        if (inline_image && data->size() <= kInlineImageMax && data->size() <= image_budget) {
          image_budget -= data->size();
          // The key is lowered so that lookups can ignore case; a later attachment with the same
          // id replaces the earlier one. The budget counts raw bytes, while base64 makes the text
          // about a third longer.
          out.inline_images[ascii::lower(*s.content_id)] =
              fmt::format("data:{};base64,{}", s.mime_type, base64_encode(ByteView(*data)));
        }
        if (picture && data->size() <= kContactPictureMax) {
          PstAttachment a;
          a.file_name = s.file_name;
          a.mime_type = s.mime_type;
          a.data = to_text(*data);
          a.content_id = s.content_id;
          a.is_inline = s.is_inline;
          out.pictures.push_back(std::move(a));
        }
      }
    }
    // Moved last, since the image and picture steps above still read the summary.
    out.summaries.push_back(std::move(s));
    return true;
  });
  return out;
}

std::optional<PstListedAttachment> find_listed_pst_attachment(const PstItem& item,
                                                              std::uint64_t index) {
  const std::uint32_t limit = item.node().reader->limits().max_attachments;
  std::optional<PstListedAttachment> found;
  std::uint64_t listed = 0;
  walk_attachment_rows(item, false, [&](PstPropertyContext pc) {
    if (listed >= limit) return false;
    const bool embedded = pst_item_int(pc, kAttachMethod) == kMethodEmbeddedMessage;
    // Must accept the same rows as collect_pst_attachments, or indexes would point to different
    // attachments.
    if (!embedded && pst_attachment_data_type(pc) != kPtBinary) return true;
    // Compares before counting: for index 1 the first accepted row compares 0 and the second 1. An
    // index past the end leaves found empty.
    if (listed++ == index) {
      found = PstListedAttachment{std::move(pc), embedded};
      return false;
    }
    return true;
  });
  return found;
}

std::vector<PstAttachment> read_pst_attachments(const PstItem& item, std::uint32_t depth,
                                                PstAttachmentBudget& budget,
                                                const runtime::Clock& clock) {
  std::vector<PstAttachment> out;
  const PstReaderLimits& limits = item.node().reader->limits();
  walk_attachment_rows(item, true, [&](PstPropertyContext pc) {
    // Stops at the item's own limit or once either part of the shared budget is used up, which
    // nested messages may have done.
    if (out.size() >= limits.max_attachments || budget.count_left == 0 || budget.bytes_left == 0) {
      return false;
    }
    const std::string name = attachment_name(pc, out.size());
    auto cid_text = pc_string(pc, kAttachContentId);
    const std::optional<std::string> cid = cid_text ? normalize_content_id(*cid_text) : std::nullopt;
    const bool hidden = pst_item_bool(pc, kAttachmentHidden).value_or(false);
    // With a limit of 2, messages attached at depths 0 and 1 are expanded. Deeper ones fall
    // through to the binary check below and are passed over unless their data is binary.
    if (pst_item_int(pc, kAttachMethod) == kMethodEmbeddedMessage &&
        depth < limits.max_embedded_depth) {
      auto node = open_pst_embedded_message(pc);
      if (!node.ok() || !*node) return true;
      auto nested_item = open_pst_item_node(**node, item.named_properties);
      if (!nested_item.ok()) return true;
      nested_item->code_page = item.code_page;
      nested_item->properties.code_page = item.code_page;
      PstMessage nested = pst_message_to_eml(*nested_item, depth + 1, budget, clock);
      // Checked after the nested call because that call works on the same budget. The check keeps
      // the subtractions below from going under zero; a message that no longer fits is dropped and
      // the walk goes on.
      if (budget.count_left == 0 || budget.bytes_left < nested.eml.size()) return true;
      budget.count_left -= 1;
      budget.bytes_left -= nested.eml.size();
      PstAttachment a;
      a.file_name = embedded_name(name);
      a.mime_type = "message/rfc822";
      a.data = std::move(nested.eml);
      a.is_embedded_message = true;
      out.push_back(std::move(a));
      return true;
    }
    if (pst_attachment_data_type(pc) != kPtBinary) return true;
    auto data = pst_item_data(pc, kAttachData);
    // An attachment that is too large does not end the walk: with 1000 bytes left, one of 1200 is
    // passed over and a following one of 400 is taken, leaving 600.
    if (!data || budget.bytes_left < data->size()) return true;
    budget.count_left -= 1;
    // The size has to be taken before the data is moved into the attachment.
    budget.bytes_left -= data->size();
    PstAttachment a;
    a.file_name = sanitize_attachment_file_name(name);
    // Uses the sanitized name, as the listing does, so both give the same MIME type for an
    // attachment with a stored name.
    a.mime_type = data_mime_type(pc, a.file_name);
    a.data = std::move(*data);
    a.content_id = cid;
    a.is_inline = hidden || cid.has_value();
    out.push_back(std::move(a));
    return true;
  });
  return out;
}

}  // namespace corvane::pst
