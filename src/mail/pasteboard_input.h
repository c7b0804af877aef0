// What the compose window's paste reads from the clipboard: copied files as compose
// attachments (read_pasteboard_files) and a copied image as a PNG data URL
// (read_pasteboard_image), over any PasteboardSource.
//
// Limits: the first 25 listed entries are looked at; each file at most 25 MiB, all files
// of one paste together at most 50 MiB; an image 8 bytes to 15 MiB that starts with the
// PNG signature. A failure discards every file read before it. Nothing is stored.
// Thread-safe; blocks while the source reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "mail/outgoing/compose_attachment.h"
#include "platform/pasteboard.h"

namespace corvane::mail {

inline constexpr std::size_t kMaxPastedEntries = 25;
inline constexpr std::uint64_t kMaxPastedBytes = 52428800;
inline constexpr std::size_t kMaxPastedImageBytes = 15728640;

// The language of the paste's messages: the UI-language cache when it is set, else the
// process environment (the settings are not read).
bool pasteboard_messages_german();

// The copied files. An unsuccessful read, empty output or output that is neither a JSON
// array of texts nor one JSON text gives an empty list. Entries that are blank, network
// paths ("//", two backslashes), missing or not regular files are skipped (and count
// toward the 25). Failures: the source's start failure; attachment_too_large_error; "Die
// eingefügten Dateien überschreiten zusammen 50 MB." / "The pasted files together exceed
// 50 MB."; the system's text for a file that cannot be read.
[[nodiscard]] Result<std::vector<ComposeAttachment>> read_pasteboard_files(
    platform::PasteboardSource& source, bool german);

// "data:image/png;base64,..." or nothing (no image, not PNG, too small or too large).
// Failures: the source's start failure; the Base64 decoder's text.
[[nodiscard]] Result<std::optional<std::string>> read_pasteboard_image(
    platform::PasteboardSource& source);

}  // namespace corvane::mail
