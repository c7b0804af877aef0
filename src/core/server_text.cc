#include "core/server_text.h"

#include <vector>

#include "core/secret.h"

namespace corvane {
namespace {

std::string json_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

std::string backslash_quoted(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), kScrubbedSecret);
    at += kScrubbedSecret.size();
  }
}

}  // namespace

std::string scrub_server_text(std::string_view text, std::initializer_list<std::string_view> secrets,
                              std::size_t max_bytes) {
  std::string out(text);
  for (const std::string_view secret : secrets) {
    if (secret.empty()) continue;
    // The longer forms first, so that a shorter one does not break them up.
    std::string json = json_escaped(secret);
    std::string quoted = backslash_quoted(secret);
    replace_all(out, json);
    replace_all(out, quoted);
    replace_all(out, secret);
    wipe_string(json);
    wipe_string(quoted);
  }
  if (out.size() > max_bytes) {
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace corvane
