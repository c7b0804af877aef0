/*
 * Turns a request URL into the reply for an embedded web page: body, content type, allowed origin
 * and, for HTML, a content security policy. get_asset drives it: asset_key_of maps the URL to a
 * store key, a chain of fallbacks picks the asset, and content_type_of names its type. For an HTML
 * asset, fill_nonces then puts random numbers into the body, and page_policy lists the same
 * numbers in the policy. Body and policy of one reply therefore belong together. The code keeps no
 * state between calls.
 */
#include "app/shell/web_pages.h"

#include <fmt/format.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/log.h"
#include "core/random.h"

namespace corvane::app::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is cut short or has a non-hex digit is copied as it stands: "a%20b" gives "a b",
// while "50%" and "%zz" come back unchanged. The result can be any bytes, so asset_key_of passes
// it through valid_utf8.
std::string percent_decoded(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// The round trip through UTF-16 replaces each malformed sequence with U+FFFD. The size is cast to
// int32_t, so the input must stay below 2 GiB.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
      .toUTF8String(out);
  return out;
}

// Empty pieces are kept, so "a;;b" gives "a", "", "b" and empty text gives one empty piece;
// page_policy drops them. The pieces point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(at, start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// `words` is one directive with its name first, so it must not be empty: the search for 'self'
// starts at the second word. With nothing to add, the directive stays untouched.
void add_sources(std::vector<std::string>& words, const std::vector<std::string>& nonces,
                 const std::vector<std::string_view>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  if (std::find(words.begin() + 1, words.end(), "'self'") == words.end()) {
    words.emplace_back("'self'");
  }
  for (const std::string& n : nonces) words.push_back("'nonce-" + n + "'");
  for (std::string_view h : hashes) words.emplace_back(h);
}

// Leading bytes of the binary formats a web interface may carry. Text formats are left to
// the extension, so a script that happens to begin like HTML stays a script.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};
// The first match wins. Entries containing a NUL byte give their length, since a plain literal
// would end at that byte.
constexpr Signature kSignatures[] = {
    {0, "\x89PNG\r\n\x1a\n", "image/png"},
    {0, "\xff\xd8\xff", "image/jpeg"},
    {0, "GIF87a", "image/gif"},
    {0, "GIF89a", "image/gif"},
    {8, "WEBP", "image/webp"},
    {0, "BM", "image/bmp"},
    {0, std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
    {4, "ftypavif", "image/avif"},
    {0, "wOFF", "font/woff"},
    {0, "wOF2", "font/woff2"},
    {0, std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
    {0, "OTTO", "font/otf"},
    {0, "%PDF-", "application/pdf"},
    {0, std::string_view("\x00" "asm", 4), "application/wasm"},
    {0, "PK\x03\x04", "application/zip"},
    {0, "\x1f\x8b", "application/gzip"},
    {4, "ftypisom", "video/mp4"},
    {4, "ftypmp42", "video/mp4"},
    {0, "\x1a\x45\xdf\xa3", "video/webm"},
    {0, "OggS", "audio/ogg"},
    {0, "ID3", "audio/mpeg"},
    {0, "fLaC", "audio/flac"},
};

}  // namespace

// Each occurrence gets its own number, returned in page order. `placeholder` must not be empty: it
// would match at every position and the loop would never end.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    std::array<std::uint8_t, 8> bytes;
    random_bytes(bytes);
    std::uint64_t n;
    std::memcpy(&n, bytes.data(), sizeof n);
    std::string nonce = std::to_string(n);
    page.replace(at, placeholder.size(), nonce);
    // Resumes after the inserted digits, so they are not searched again.
    at += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

// Only directives already in the policy are extended; none is created. With script nonce 7,
// "default-src 'self';script-src https:" becomes "default-src 'self'; script-src https: 'self'
// 'nonce-7'".
std::string page_policy(std::string_view policy, const std::vector<std::string>& script_nonces,
                        const std::vector<config::CspHash>& hashes,
                        const std::vector<std::string>& style_nonces) {
  std::vector<std::string_view> script_hashes, style_hashes;
  for (const config::CspHash& h : hashes) {
    (h.kind == config::CspHashKind::kScript ? script_hashes : style_hashes).push_back(h.source);
  }
  std::string out;
  for (std::string_view raw : split(policy, ';')) {
    std::vector<std::string> words;
    for (std::string_view w : split(raw, ' ')) {
      if (!w.empty()) words.emplace_back(w);
    }
    if (words.empty()) continue;
    if (words.front() == "script-src") add_sources(words, script_nonces, script_hashes);
    if (words.front() == "style-src") add_sources(words, style_nonces, style_hashes);
    std::string joined;
    for (const std::string& w : words) joined += (joined.empty() ? "" : " ") + w;
    out += (out.empty() ? "" : "; ") + joined;
  }
  return out;
}

std::string asset_key_of(std::string_view url, std::string_view origin) {
  // Cut before decoding, so an escaped "%3F" stays part of the path instead of starting a query.
  url = url.substr(0, url.find_first_of("?#"));
  // A URL outside `origin` leaves an empty path and so ends up as "/index.html", like the root.
  // With a matching origin, "/a%20b/?q=1" becomes "/a b".
  std::string_view raw = url.starts_with(origin) ? url.substr(origin.size()) : std::string_view();
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = valid_utf8(percent_decoded(raw));
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  return "/" + path;
}

std::string content_type_of(std::string_view key, std::string_view bytes) {
  if (!key.ends_with(".svg")) {
    for (const Signature& s : kSignatures) {
      // The size test comes first because substr throws when the offset lies past the end.
      if (bytes.size() >= s.offset + s.magic.size() &&
          bytes.substr(s.offset, s.magic.size()) == s.magic) {
        return std::string(s.type);
      }
    }
  }
  std::size_t dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext kByExtension[] = {
      {"html", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},     {"css", "text/css"},
      {"less", "text/css"},           {"sass", "text/css"},
      {"styl", "text/css"},           {"json", "application/json"},
      {"jsonld", "application/ld+json"}, {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"}, {"csv", "text/csv"},
      {"txt", "text/plain"},          {"rtf", "application/rtf"},
      {"mp4", "video/mp4"},           {"bin", "application/octet-stream"},
  };
  for (const Ext& e : kByExtension) {
    if (e.ext == ext) return std::string(e.type);
  }
  // A key with no extension or an unlisted one counts as HTML. The comparison is case-sensitive,
  // so "JS" is unlisted.
  return "text/html";
}

PageReply get_asset(const config::AssetSource& assets, std::string_view url,
                    std::string_view origin, std::string_view policy) {
  const std::string key = asset_key_of(url, origin);
  const std::string path = key.substr(1);
  std::optional<std::string> body = assets.get(key);
  // Follows the key that actually matched, since type and page hashes must come from that asset.
  // For "/docs" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html".
  std::string served = key;
  if (!body) {
    spdlog::debug("Asset `{}` not found; fallback to {}.html", path, path);
    served = key + ".html";
    body = assets.get(served);
  }
  if (!body) {
    spdlog::debug("Asset `{}` not found; fallback to {}/index.html", path, path);
    served = key + "/index.html";
    body = assets.get(served);
  }
  if (!body) {
    spdlog::debug("Asset `{}` not found; fallback to index.html", path);
    served = "/index.html";
    body = assets.get(served);
  }
  PageReply reply;
  reply.allow_origin = std::string(origin);
  if (!body) {
    std::string text = fmt::format("asset not found: {}", path);
    spdlog::error("{}", text);
    reply.status = 500;
    reply.content_type = "text/plain";
    reply.body = std::move(text);
    return reply;
  }
  reply.content_type = content_type_of(served, *body);
  if (served.ends_with(".html")) {
    reply.body = valid_utf8(*body);
    std::vector<std::string> script_nonces = fill_nonces(reply.body, kScriptNoncePlaceholder);
    std::vector<std::string> style_nonces = fill_nonces(reply.body, kStyleNoncePlaceholder);
    // Runs after both fills, because the policy has to name the numbers now in the body.
    reply.csp = page_policy(policy, script_nonces, assets.page_hashes(served), style_nonces);
  } else {
    reply.body = std::move(*body);
  }
  return reply;
}

}  // namespace corvane::app::shell
