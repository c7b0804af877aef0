// Contact photos: choosing an image file as a data URL (the form a contact's photoDataUrl
// holds) and the map from every known address of a contact with a photo to that photo.
//
// Thread-safety: both block (a dialog, file or database work) and belong on a worker
// thread, never the shell's main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/file_system.h"
#include "runtime/desktop_services.h"
#include "storage/db_state.h"

namespace corvane::groupware {

// Accepted files are 1 to this many bytes.
inline constexpr std::uint64_t kMaxPhotoBytes = 4 * 1024 * 1024;

// The media type the first bytes show: "image/png", "image/jpeg" or "image/webp" (tested
// in that order); nothing for any other content. The file name is never looked at.
std::optional<std::string_view> photo_media_type(std::span<const std::uint8_t> bytes);

// Asks an open dialog for one image (its title names an image to insert when
// `for_compose`, else a contact photo) and returns "data:<type>;base64,<file>", or
// nothing when the dialog was cancelled. The size is checked before the content is read
// (and the read stops past the limit, should the file grow meanwhile). Failures:
// "Ausgewählte Datei ist ungültig." / "Selected file is invalid." for an unusable path,
// the system's text for metadata and read errors, "Bild darf maximal 4 MB groß sein." /
// "Image must be at most 4 MB." for an empty or too large file, "Nur PNG-, JPEG- oder
// WebP-Bilder werden unterstützt." / "Only PNG, JPEG, or WebP images are supported."
[[nodiscard]] Result<std::optional<std::string>> pick_contact_photo(
    runtime::DesktopServices& desktop, bool german, bool for_compose,
    platform::FileSystem& fs = platform::real_file_system());

// An object from address (trimmed, ASCII letters lower-cased) to photo data URL, built
// from the primary email and the "value" members of emails_json of every contact with a
// non-empty photo; the first contact to name an address wins.
[[nodiscard]] Result<nlohmann::ordered_json> list_contact_photo_map(storage::DbState& db);

}  // namespace corvane::groupware
