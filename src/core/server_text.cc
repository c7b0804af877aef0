/*
 * Replaces secrets in text received from a server and then shortens it. Each non-empty secret is
 * searched for in its JSON-escaped, backslash-quoted and plain form, in that order.
 * quote_server_body scrubs the whole body first and measures it afterwards, so its limit applies
 * to the scrubbed length.
 */
#include "core/server_text.h"

#include <vector>

#include "core/json_string.h"
#include "core/secret.h"

namespace corvane {
namespace {

// The form a server that quotes a JSON request body writes: without the quotes.
std::string json_escaped(std::string_view text) {
  std::string literal;
  append_json_string(literal, text);
  std::string inner = literal.substr(1, literal.size() - 2);
  wipe_string(literal);
  return inner;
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
    // Going on behind the inserted text keeps it from being searched again; a secret of "*" would
    // otherwise match its own replacement without end.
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
    // out[cut] is the first byte dropped. For "a€" with a limit of 3 it is the last byte of the
    // sign, so cut steps back from 3 to 1 and "a" remains.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::string quote_server_body(std::string_view body, std::initializer_list<std::string_view> secrets) {
  std::string out = scrub_server_text(body, secrets, std::string::npos);
  if (out.size() <= kServerTextMaxBytes) return out;
  std::string cut = scrub_server_text(out, {}, kServerTextMaxBytes);
  wipe_string(out);
  // The mark comes on top of the limit: three more bytes in UTF-8.
  cut += "\u2026";
  return cut;
}

}  // namespace corvane
