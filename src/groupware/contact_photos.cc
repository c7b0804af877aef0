/*
 * Turns an image file chosen by the user into a data URL, and collects the stored photos into one
 * lookup object keyed by mail address. Picking runs from dialog to size check, bounded read, type
 * check and encoding, and each step can end it early. The lookup walks the contacts that have a
 * photo and adds the primary address before the further ones. Nothing here writes to the database;
 * saving a picked photo is up to the caller.
 */
#include "groupware/contact_photos.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/encoding.h"
#include "core/unicode.h"
#include "groupware/file_dialogs.h"
#include "groupware/record_fields.h"

namespace corvane::groupware {
namespace {

// Content too short for the prefix at that offset is simply no match. Both sides are compared as
// unsigned bytes because char may be signed: 0x89 would then be -119 and never equal the byte 137.
bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view prefix,
                       std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Shared by the check before the read and the one after it, so both report the same text.
Error size_error() {
  return Error::localized("Bild darf maximal 4 MB groß sein.", "Image must be at most 4 MB.",
                          ErrorKind::kMalformed);
}

// The address as a map key: trimmed, ASCII letters lower-cased.
std::string address_key(std::string_view address) {
  return detail::fold_ascii_search_text(address);
}

}  // namespace

std::optional<std::string_view> photo_media_type(std::span<const std::uint8_t> bytes) {
  if (starts_with_bytes(bytes, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  // Bytes 4 to 7 hold the RIFF chunk's length, which differs from file to file and is not
  // compared. "RIFF" alone is not enough, as WAV and AVI files begin with it too.
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8)) {
    return "image/webp";
  }
  return std::nullopt;
}

Result<std::optional<std::string>> pick_contact_photo(runtime::DesktopServices& desktop,
                                                      bool german, bool for_compose,
                                                      platform::FileSystem& fs) {
  runtime::DialogRequest request;
  request.kind = runtime::DialogKind::kOpen;
  if (for_compose) {
    request.title = german ? "Bild einfügen (PNG, JPEG oder WebP, max. 4 MB)"
                           : "Insert Image (PNG, JPEG, or WebP, max. 4 MB)";
  } else {
    request.title = german ? "Kontaktfoto wählen (PNG, JPEG oder WebP, max. 4 MB)"
                           : "Choose Contact Photo (PNG, JPEG, or WebP, max. 4 MB)";
  }
  // The filter just narrows what the dialog offers. Acceptance rests on the content, so a JPEG
  // named .png passes and is labelled image/jpeg.
  request.filters.push_back({german ? "Bilder" : "Images", {"png", "jpg", "jpeg", "webp"}});
  CV_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> path,
                      ask_for_one_path(desktop, request, invalid_file_error()));
  if (!path) return std::optional<std::string>();
  CV_ASSIGN_OR_RETURN(std::uint64_t size, fs.file_size(*path));
  if (size == 0 || size > kMaxPhotoBytes) return size_error();
  CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, read_at_most(fs, *path, kMaxPhotoBytes));
  // The file may have changed since its size was read.
  if (bytes.empty() || bytes.size() > kMaxPhotoBytes) return size_error();
  std::optional<std::string_view> type = photo_media_type(bytes);
  if (!type) {
    return Error::localized("Nur PNG-, JPEG- oder WebP-Bilder werden unterstützt.",
                            "Only PNG, JPEG, or WebP images are supported.",
                            ErrorKind::kMalformed);
  }
  // Base64 writes 4 characters for 3 bytes, so a file at the 4 MB limit becomes about 5.6 million
  // characters.
  return std::optional<std::string>("data:" + std::string(*type) + ";base64," +
                                    base64_encode(std::span<const std::uint8_t>(bytes)));
}

Result<nlohmann::ordered_json> list_contact_photo_map(storage::DbState& db) {
  return db.with_connection([&](storage::Connection& conn) -> Result<nlohmann::ordered_json> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("SELECT email, emails_json, photo_data_url FROM "
                                            "contacts WHERE photo_data_url IS NOT NULL AND "
                                            "length(photo_data_url) > 0"));
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    // Makes the first contact win: map[key] on its own would overwrite an earlier photo.
    std::unordered_set<std::string> seen;
    auto add = [&](std::string_view address, std::string_view photo) {
      std::string key = address_key(address);
      if (key.empty() || !seen.insert(key).second) return;
      map[key] = std::string(photo);
    };
    while (true) {
      CV_ASSIGN_OR_RETURN(bool has_row, stmt.step());
      if (!has_row) break;
      // Each new address gets its own copy of the photo, so a contact with three addresses puts it
      // into the map three times.
      const std::string photo(stmt.column_text(2));
      add(stmt.column_text(0), photo);
      if (stmt.column_is_null(1)) continue;
      // Only an array of objects with a text "value" names addresses; anything else
      // (a damaged text included) adds nothing.
      const nlohmann::json parsed =
          nlohmann::json::parse(stmt.column_text(1), nullptr, /*allow_exceptions=*/false);
      // With exceptions off, a failed parse gives a discarded value, for which is_array() is
      // false, so damaged text ends here as well.
      if (!parsed.is_array()) continue;
      for (const nlohmann::json& element : parsed) {
        if (!element.is_object()) continue;
        auto value = element.find("value");
        if (value != element.end() && value->is_string()) add(value->get_ref<const std::string&>(), photo);
      }
    }
    return map;
  });
}

}  // namespace corvane::groupware
