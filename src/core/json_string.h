// JSON string literals written by hand, for texts that must not pass through temporary
// copies (request bodies holding passwords). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Appends `text` as a JSON string literal (quotes included): '"', '\' and control
// characters escaped ("\n", "\r", "\t", else "\u00XX"), every other byte as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace corvane
