/*
 * Parses, resolves, compares and encodes URLs, leaving the splitting to libcurl's CURLU handle.
 * parse_url copies the parts out of a short-lived handle into a ParsedUrl; same_origin compares
 * two such results and fills in missing ports with default_port. resolve_url works on a handle of
 * its own and returns the whole URL as text.
 */
#include "core/ascii.h"
#include "net/http/url.h"

#include <curl/curl.h>

#include <memory>

namespace corvane::net::http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Reads one part; an absent part is empty text.
std::string get_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  // With flags 0 libcurl does not fill in a scheme's default port, so a URL that names none gives
  // empty text here.
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::string();
  std::string text(out);
  curl_free(out);
  return text;
}

Error bad_url(std::string_view what) {
  return Error::message("invalid URL: " + std::string(what), ErrorKind::kMalformed);
}

}  // namespace

std::string_view default_port(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return {};
}

Result<ParsedUrl> parse_url(std::string_view text) {
  // libcurl reads C strings: behind a NUL it would see another URL than the one checked.
  if (text.find('\0') != std::string_view::npos) return bad_url("NUL byte");
  UrlHandle u(curl_url());
  if (!u) return Error::message("out of memory", ErrorKind::kLocal);
  const std::string copy(text);
  // Any scheme parses, so that callers can refuse a wrong scheme with their own words.
  const CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) {
    ParsedUrl parsed;
    const std::size_t colon = copy.find(':');
    parsed.scheme = ascii::lower(copy.substr(0, colon == std::string::npos ? 0 : colon));
    if (parsed.scheme.empty()) return bad_url(curl_url_strerror(rc));
    parsed.path = "/";
    return parsed;
  }
  if (rc != CURLUE_OK) return bad_url(curl_url_strerror(rc));
  ParsedUrl parsed;
  parsed.scheme = ascii::lower(get_part(u.get(), CURLUPART_SCHEME));
  parsed.host = ascii::lower(get_part(u.get(), CURLUPART_HOST));
  parsed.port = get_part(u.get(), CURLUPART_PORT);
  parsed.path = get_part(u.get(), CURLUPART_PATH);
  if (parsed.path.empty()) parsed.path = "/";
  parsed.query = get_part(u.get(), CURLUPART_QUERY);
  return parsed;
}

Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
  if (base.find('\0') != std::string_view::npos || reference.find('\0') != std::string_view::npos) {
    return bad_url("NUL byte");
  }
  UrlHandle u(curl_url());
  if (!u) return Error::message("out of memory", ErrorKind::kLocal);
  const std::string b(base);
  const std::string r(reference);
  // The base goes in first and must be absolute, as the handle is still empty. A base path /x/y
  // and the reference z then give /x/z.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return bad_url(curl_url_strerror(rc));
  // Setting a URL on a handle that holds one resolves it as a reference against it.
  rc = curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return bad_url(curl_url_strerror(rc));
  std::string out = get_part(u.get(), CURLUPART_URL);
  if (out.empty()) return bad_url("empty");
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto pa = parse_url(a);
  auto pb = parse_url(b);
  // A URL that does not parse has no origin and matches nothing, not even itself.
  if (!pa.ok() || !pb.ok()) return false;
  auto port = [](const ParsedUrl& p) {
    // For https, no port and an explicit 443 compare equal. A scheme default_port does not know
    // compares as empty text, so for ftp no port and an explicit 21 differ.
    return p.port.empty() ? std::string(default_port(p.scheme)) : p.port;
  };
  return pa->scheme == pb->scheme && pa->host == pb->host && port(*pa) == port(*pb);
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // A plain char may be negative, which would spoil the index into kHex. Byte 0xC3 gives 12 and
    // 3, written as "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace corvane::net::http
