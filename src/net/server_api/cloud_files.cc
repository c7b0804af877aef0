/*
 * Helpers for putting attachments into cloud storage: they make a file name usable, pick the
 * target space from a server's answer, derive a content type and join the remote path. They hold
 * no state and do no network work. A name should be sanitized before it is joined, because the
 * path takes it over unchanged.
 */
#include "net/server_api/cloud_files.h"

#include <array>
#include <utility>

#include "core/ascii.h"
#include "core/unicode.h"
#include "net/http/url.h"
#include "net/server_api/transfers.h"

namespace corvane::net::server_api {

// Works on bytes, yet leaves other UTF-8 characters whole: "a/b", a line feed and ".txt" give
// "a_b.txt", while "../x" becomes ".._x".
std::string sanitize_cloud_file_name(std::string_view name, bool german) {
  std::string replaced;
  replaced.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b == '/' || b == '\\') {
      replaced.push_back('_');
    } else if (b < 0x20 || b == 0x7F) {
      continue;
    } else if (b == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      ++i;  // U+0080..U+009F
    } else {
      replaced.push_back(name[i]);
    }
  }
  // Trimming comes after the removals because a dropped control character may have shielded a
  // blank. The checks for empty, "." and ".." must see this final form.
  std::string out(unicode::trim_whitespace(drop_bidi_controls(replaced)));
  if (out.empty() || out == "." || out == "..") return german ? "anhang.bin" : "attachment.bin";
  return out;
}

// Accepts a bare array or an object with a "spaces" array. The first space of kind "personal"
// wins, else the first listed; if the chosen one has no string id there is no result and no second
// choice.
std::optional<std::string> choose_files_space(const nlohmann::json& answer) {
  const nlohmann::json* list = nullptr;
  if (answer.is_array()) {
    list = &answer;
  } else if (answer.is_object()) {
    auto it = answer.find("spaces");
    if (it != answer.end() && it->is_array()) list = &*it;
  }
  if (list == nullptr || list->empty()) return std::nullopt;
  const nlohmann::json* chosen = &list->front();
  for (const nlohmann::json& s : *list) {
    if (s.is_object() && s.contains("kind") && s["kind"] == "personal") {
      chosen = &s;
      break;
    }
  }
  if (!chosen->is_object()) return std::nullopt;
  auto id = chosen->find("id");
  if (id == chosen->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

std::string cloud_content_type_for_extension(std::string_view file_name) {
  // The size must equal the number of rows: unfilled rows would have an empty key, which a name
  // ending in a dot would match.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
      {"md", "text/plain; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
      {"json", "application/json"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  }};
  const std::size_t dot = file_name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".md" is octet-stream, while
  // "Bericht.PDF" yields "pdf".
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = ascii::lower(file_name.substr(dot + 1));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

// " /Docs/Mail/ " and "a.pdf" give "/Docs/Mail/a.pdf"; "/" or blanks alone mean the root,
// "/a.pdf". Slashes inside the folder stay as they are.
std::string cloud_remote_path(std::string_view folder_path, std::string_view file_name) {
  std::string_view folder = unicode::trim_whitespace(folder_path);
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return "/" + std::string(file_name);
  return "/" + std::string(folder) + "/" + std::string(file_name);
}

}  // namespace corvane::net::server_api
