// Saving one attachment of an item of an open archive to a file the user picks
// (pst_pick_and_save_attachment): the attachment's data, or an attached message written
// as RFC 822 text. The index counts the item's listed attachments (collect_pst_attachments)
// and is checked before the dialog opens. The file is written beside the target under a
// temporary name and renamed over it, so a failed write leaves an existing file as it was.
// Blocking; the dialog waits for the user on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_replace.h"
#include "pst/ltp.h"
#include "pst/registry.h"
#include "runtime/clock.h"
#include "runtime/desktop_services.h"

namespace corvane::pst {

// The suggested name of listed attachment `index`, or "Anhang-Index {} außerhalb des
// Bereichs.".
[[nodiscard]] Result<std::string> pst_attachment_file_name(PstState& state, std::string_view archive_id,
                                                           std::uint32_t item_nid, std::uint64_t index);

// What listed attachment `index` holds, found before anything is written: an attached
// message written as EML, or the attachment's own property context, whose data is read
// only as it goes to the file.
struct PstAttachmentContent {
  std::optional<std::string> message;
  std::optional<PstPropertyContext> data;
};
[[nodiscard]] Result<PstAttachmentContent> open_pst_attachment_content(PstState& state,
                                                                       std::string_view archive_id,
                                                                       std::uint32_t item_nid,
                                                                       std::uint64_t index,
                                                                       const runtime::Clock& clock);
// Hands the content to `sink`: the data block by block as the archive holds it, so a large
// attachment is never held whole. "Anhangdaten nicht lesbar." when the data cannot be read
// (possibly after some blocks went out); an error of `sink` is returned as it is.
[[nodiscard]] Status write_pst_attachment_content(const PstAttachmentContent& content,
                                                  const platform::ByteSink& sink);

// The bytes of listed attachment `index` (an attached message as EML).
[[nodiscard]] Result<std::string> read_pst_attachment_content(PstState& state, std::string_view archive_id,
                                                              std::uint32_t item_nid, std::uint64_t index,
                                                              const runtime::Clock& clock);

// Writes `bytes` to a new temporary file beside `target` (mode 0666 before the umask),
// syncs it and renames it over `target` (platform::replace_user_file, whose texts a
// failure carries).
[[nodiscard]] Status write_file_replacing(const std::filesystem::path& target, std::string_view bytes);

// The whole command: the written path, or nothing when the dialog was cancelled.
[[nodiscard]] Result<std::optional<std::string>> pick_and_save_pst_attachment(
    PstState& state, runtime::DesktopServices& desktop, bool german, std::string_view archive_id,
    std::uint32_t item_nid, std::uint64_t index, const runtime::Clock& clock);

}  // namespace corvane::pst
