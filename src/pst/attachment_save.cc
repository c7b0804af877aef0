/*
 * Turns an attachment index into content and passes it to a sink, a string or a file the user
 * chooses. Name lookup and content opening each open the item anew from archive id and node id, so
 * no archive handle is held here while the dialog waits. Content is either finished EML text or a
 * property context whose data is still to be read, and one writer serves both. Saving keeps a
 * fixed order: name, dialog, content, replacing the target.
 */
#include "pst/attachment_save.h"

#include <fmt/format.h>

#include "groupware/file_dialogs.h"
#include "platform/file_replace.h"
#include "pst/attachments.h"
#include "pst/message.h"

namespace corvane::pst {
namespace {

Error index_error(std::uint64_t index) {
  return Error::message(fmt::format("Anhang-Index {} außerhalb des Bereichs.", index));
}

// The last component of `name` read as a "/"-separated path; none for ".." or "/..".
std::string last_component(std::string_view name) {
  // "a/b.pdf" gives "b.pdf" and "a/" gives an empty string, which the caller answers with its
  // default name.
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == ".." || last == ".") return std::string();
  return std::string(last);
}

}  // namespace

Result<std::string> pst_attachment_file_name(PstState& state, std::string_view archive_id,
                                             std::uint32_t item_nid, std::uint64_t index) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<const PstArchive> archive, find_open_archive(state, archive_id));
  CV_ASSIGN_OR_RETURN(PstItem item, open_pst_item(*archive, item_nid));
  const PstAttachmentListing listing = collect_pst_attachments(item, false);
  // Valid indexes run from 0 to size - 1, so an item with an empty listing rejects every index.
  if (index >= listing.summaries.size()) return index_error(index);
  return listing.summaries[index].file_name;
}

Result<PstAttachmentContent> open_pst_attachment_content(PstState& state,
                                                          std::string_view archive_id,
                                                          std::uint32_t item_nid,
                                                          std::uint64_t index,
                                                          const runtime::Clock& clock) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<const PstArchive> archive, find_open_archive(state, archive_id));
  CV_ASSIGN_OR_RETURN(PstItem item, open_pst_item(*archive, item_nid));
  // Counts rows by the same filter as collect_pst_attachments, so the index means the attachment
  // whose name was listed.
  std::optional<PstListedAttachment> found = find_listed_pst_attachment(item, index);
  if (!found) return index_error(index);
  PstAttachmentContent content;
  if (found->is_embedded_message) {
    auto node = open_pst_embedded_message(found->properties);
    if (!node.ok() || !*node) return Error::message("Eingebettete Nachricht konnte nicht gelesen werden.");
    auto nested = open_pst_item_node(**node, item.named_properties);
    if (!nested.ok()) return Error::message("Eingebettete Nachricht konnte nicht gelesen werden.");
    // Both copies are needed: the attachment walk reads the item's code page, while string
    // decoding reads the one in the property context.
    nested->code_page = item.code_page;
    nested->properties.code_page = item.code_page;
    // The message gets a fresh budget of its own. Depth 1 is what read_pst_attachments would hand
    // on for a message attached to an item at depth 0, so the nesting limit counts this level.
    PstAttachmentBudget budget{kPstAttachmentByteBudget, archive->reader->limits().max_attachments};
    content.message = pst_message_to_eml(*nested, 1, budget, clock).eml;
    return content;
  }
  // Checking for the property here makes the error come before replace_user_file is called; the
  // bytes themselves are read in write_pst_attachment_content.
  if (found->properties.props.count(0x3701) == 0) return Error::message("Anhangdaten nicht lesbar.");
  content.data = std::move(found->properties);
  return content;
}

Status write_pst_attachment_content(const PstAttachmentContent& content,
                                    const platform::ByteSink& sink) {
  // Without a message, data must be set, since it is dereferenced below without a check.
  if (content.message) return sink(*content.message);
  // The file's blocks go to the sink as they are read; a failure of the sink (the file)
  // is its own, one of the archive means the data cannot be read.
  std::optional<Error> sink_error;
  auto streamed = stream_pst_item_bytes(*content.data, 0x3701, [&](ByteView piece) -> Status {
    Status written = sink(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
    // The streaming result alone cannot tell a failed sink from unreadable archive data, so the
    // sink's error is kept aside.
    if (!written.ok()) sink_error = written.error();
    return written;
  });
  // Must come before the check of streamed, or a write error would be reported as unreadable
  // attachment data.
  if (sink_error) return *sink_error;
  if (!streamed.ok() || !*streamed) return Error::message("Anhangdaten nicht lesbar.");
  return ok_status();
}

Result<std::string> read_pst_attachment_content(PstState& state, std::string_view archive_id,
                                                std::uint32_t item_nid, std::uint64_t index,
                                                const runtime::Clock& clock) {
  CV_ASSIGN_OR_RETURN(PstAttachmentContent content,
                      open_pst_attachment_content(state, archive_id, item_nid, index, clock));
  if (content.message) return std::move(*content.message);
  std::string out;
  // This sink cannot return an error, so a failure here comes from reading the archive. Unlike the
  // save path, the whole attachment ends up in memory.
  CV_RETURN_IF_ERROR(write_pst_attachment_content(content, [&](std::string_view piece) -> Status {
    out.append(piece);
    return ok_status();
  }));
  return out;
}

Status write_file_replacing(const std::filesystem::path& target, std::string_view bytes) {
  return platform::replace_user_file(target, bytes);
}

Result<std::optional<std::string>> pick_and_save_pst_attachment(PstState& state,
                                                                runtime::DesktopServices& desktop,
                                                                bool german, std::string_view archive_id,
                                                                std::uint32_t item_nid,
                                                                std::uint64_t index,
                                                                const runtime::Clock& clock) {
  CV_ASSIGN_OR_RETURN(std::string listed, pst_attachment_file_name(state, archive_id, item_nid, index));
  std::string suggested = last_component(listed);
  if (suggested.empty()) suggested = german ? "anhang.bin" : "attachment.bin";
  runtime::DialogRequest dialog;
  dialog.kind = runtime::DialogKind::kSave;
  dialog.title = german ? "PST-Anhang speichern" : "Save PST Attachment";
  dialog.suggested_name = suggested;
  CV_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> target,
                      groupware::ask_for_one_path(desktop, dialog, groupware::invalid_save_path_error()));
  // Cancelling is a success with an empty value, not an error.
  if (!target) return std::optional<std::string>();
  // The archive is looked up by id again, so one closed while the dialog was open ends in an error
  // before the target is touched.
  CV_ASSIGN_OR_RETURN(PstAttachmentContent content,
                      open_pst_attachment_content(state, archive_id, item_nid, index, clock));
  CV_RETURN_IF_ERROR(platform::replace_user_file(
      *target, [&](const platform::ByteSink& sink) { return write_pst_attachment_content(content, sink); }));
  return std::optional<std::string>(target->string());
}

}  // namespace corvane::pst
