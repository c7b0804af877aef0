// Small rules of the cloud file commands: the name a file gets on the server, the space an
// attachment goes to, and the content type of a picked file by its extension.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::net::server_api {

// "/" and "\" become "_", control characters and bidi controls go, white space around is
// trimmed; an empty result, "." or ".." becomes "anhang.bin" / "attachment.bin".
std::string sanitize_cloud_file_name(std::string_view name, bool german);

// The first space of kind "personal" in the answer of "/api/files/spaces" (an array, or
// its member "spaces"), else the first listed one; its "id" when that is a string.
std::optional<std::string> choose_files_space(const nlohmann::json& answer);

// By the lower-cased text after the last dot of the name (a leading dot alone is none);
// "application/octet-stream" for anything not in the table.
std::string cloud_content_type_for_extension(std::string_view file_name);

// The trimmed folder path without leading and trailing "/", joined with the file name:
// "/<folder>/<name>", or "/<name>" for an empty folder.
std::string cloud_remote_path(std::string_view folder_path, std::string_view file_name);

}  // namespace corvane::net::server_api
