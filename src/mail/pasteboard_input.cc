/*
 * Turns what a PasteboardSource prints into compose attachments or a PNG data URL. For files, the
 * printed JSON is reduced to path entries, and each path is checked by its metadata before its
 * bytes are read, with one running total across the paste. An unsuccessful or blank printout gives
 * an empty result, while a failing source call, file read or Base64 decoding comes back as an
 * error.
 */
#include "mail/pasteboard_input.h"

#include <filesystem>
#include <limits>
#include <utility>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/json.h"
#include "core/unicode.h"
#include "mail/attachment_files.h"
#include "storage/ui_language.h"

namespace corvane::mail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// The entries of the printed list: a JSON array (only its texts that are not blank, kept
// untrimmed), else a single JSON text when it is not blank, else none.
std::vector<std::string> listed_entries(std::string_view printed) {
  std::vector<std::string> out;
  const std::string text = unicode::to_valid_utf8(printed);
  const std::string_view trimmed = unicode::trim_whitespace(text);
  if (trimmed.empty()) return out;
  Result<nlohmann::json> parsed = json::parse_strict(trimmed);
  if (!parsed.ok()) return out;
  if (parsed->is_array()) {
    bool all_texts = true;
    // One item that is not a text drops the whole array: ["/a", 1] yields no entries, not just
    // "/a".
    for (const nlohmann::json& item : *parsed) all_texts = all_texts && item.is_string();
    if (all_texts) {
      for (const nlohmann::json& item : *parsed) {
        const std::string& entry = item.get_ref<const std::string&>();
        if (!unicode::trim_whitespace(entry).empty()) out.push_back(entry);
      }
      return out;
    }
  }
  if (parsed->is_string()) {
    const std::string& entry = parsed->get_ref<const std::string&>();
    if (!unicode::trim_whitespace(entry).empty()) out.push_back(entry);
  }
  return out;
}

Error paste_too_large_error() {
  return Error::localized("Die eingefügten Dateien überschreiten zusammen 50 MB.",
                          "The pasted files together exceed 50 MB.", ErrorKind::kMalformed);
}

}  // namespace

bool pasteboard_messages_german() {
  // 0 means that no language is cached, so the locale decides; 1 is German and any other value is
  // not.
  const std::uint8_t cached = storage::ui_language_cache();
  if (cached != 0) return cached == 1;
  return storage::env_locale_is_german();
}

Result<std::vector<ComposeAttachment>> read_pasteboard_files(platform::PasteboardSource& source,
                                                             bool german) {
  std::vector<ComposeAttachment> out;
  CV_ASSIGN_OR_RETURN(platform::PasteboardOutput printed, source.file_list());
  if (!printed.success) return out;
  const std::vector<std::string> entries = listed_entries(printed.text);
  std::uint64_t total = 0;
  // The cap counts entries looked at, not files taken, so a skipped entry uses up a place too.
  for (std::size_t i = 0; i < entries.size() && i < kMaxPastedEntries; ++i) {
    const std::string& entry = entries[i];
    // On Windows such a path names a network share, where even the metadata query below could
    // contact another host.
    if (entry.starts_with("//") || entry.starts_with("\\\\")) continue;
    const fs::path path(entry);
    Result<LocalFileInfo> info = local_file_info(path);
    if (!info.ok() || !info->regular) continue;
    if (info->size > kMaxAttachmentFileBytes) return attachment_too_large_error(path);
    // Tested before the read, so a file over the limit is not loaded. The saturating sum keeps a
    // huge size from wrapping round to a small total.
    if (ascii::saturating_add(info->size, total) > kMaxPastedBytes) return paste_too_large_error();
    CV_ASSIGN_OR_RETURN(std::string bytes, read_local_file(path, kMaxAttachmentFileBytes));
    // A file that grew after its size was looked at is held to the same limits.
    if (bytes.size() > kMaxAttachmentFileBytes) return attachment_too_large_error(path);
    // Counts the bytes really read, not the size reported earlier, so the next file is measured
    // against the true total.
    total = ascii::saturating_add(total, bytes.size());
    if (total > kMaxPastedBytes) return paste_too_large_error();
    out.push_back(compose_attachment_from_file(path, bytes, german));
  }
  return out;
}

Result<std::optional<std::string>> read_pasteboard_image(platform::PasteboardSource& source) {
  CV_ASSIGN_OR_RETURN(platform::PasteboardOutput printed, source.png_base64());
  if (!printed.success) return std::optional<std::string>();
  const std::string text = unicode::to_valid_utf8(printed.text);
  const std::string_view trimmed = unicode::trim_whitespace(text);
  if (trimmed.empty()) return std::optional<std::string>();
  CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> png, base64_decode(trimmed));
  // The lower bound has to be tested first, because the signature comparison below reads that many
  // bytes from png.data().
  if (png.size() < kPngSignature.size() || png.size() > kMaxPastedImageBytes) {
    return std::optional<std::string>();
  }
  if (std::string_view(reinterpret_cast<const char*>(png.data()), kPngSignature.size()) != kPngSignature) {
    return std::optional<std::string>();
  }
  // The trimmed Base64 text is reused as it came; the decoded bytes serve only the size and
  // signature checks.
  return std::optional<std::string>("data:image/png;base64," + std::string(trimmed));
}

}  // namespace corvane::mail
