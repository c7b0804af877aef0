#include "net/dav/dav_client.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/encoding.h"
#include "core/mutex.h"
#include "core/unicode.h"
#include "net/dav/multistatus.h"
#include "net/http/http_policy.h"

namespace corvane::net::dav {
namespace {

Error dav_error(std::string text) { return Error::message(std::move(text), ErrorKind::kRefused); }

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string effective_port(const net::http::ParsedUrl& u) {
  return u.port.empty() ? std::string(net::http::default_port(u.scheme)) : u.port;
}

std::string_view protocol_name(DavItemKind kind) {
  return kind == DavItemKind::kEvent ? "CalDAV" : "CardDAV";
}

std::string_view content_type(DavItemKind kind) {
  return kind == DavItemKind::kEvent ? "text/calendar; charset=utf-8"
                                     : "text/vcard; charset=utf-8";
}

bool same_transport(const net::http::TestTransport& a, const net::http::TestTransport& b) {
  return a.extra_ca_file == b.extra_ca_file && a.resolve == b.resolve &&
         a.connect_to == b.connect_to && a.allowed_addresses == b.allowed_addresses;
}

net::http::HttpRequest authed(std::string method, std::string_view url, const DavCredentials& c) {
  net::http::HttpRequest r(std::move(method), std::string(url));
  std::string pair = c.login;
  pair.push_back(':');
  pair.append(c.password);
  r.headers.push_back({"Authorization", "Basic " + base64_encode(pair)});
  std::fill(pair.begin(), pair.end(), '\0');
  r.stop = c.stop;
  return r;
}

Result<net::http::HttpResponse> send(const net::http::HttpRequest& request, const DavCredentials& c) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> client, dav_http_client(c.test));
  return client->send(request);
}

}  // namespace

std::string_view dav_extension(DavItemKind kind) {
  return kind == DavItemKind::kEvent ? "ics" : "vcf";
}

std::string http_status_text(int status) {
  static const std::vector<std::pair<int, const char*>> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
      {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
      {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {422, "Unprocessable Entity"},
      {423, "Locked"}, {424, "Failed Dependency"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + reason;
  }
  return std::to_string(status) + " <unknown status code>";
}

Result<net::http::ParsedUrl> validate_dav_url(std::string_view url) {
  const std::string_view trimmed = unicode::trim_whitespace(url);
  if (trimmed.empty()) return dav_error("DAV-URL ist leer.");
  Result<net::http::ParsedUrl> parsed = net::http::parse_url(trimmed);
  if (!parsed.ok()) return dav_error("Ungültige DAV-URL: " + parsed.error().text());
  const bool https = parsed->scheme == "https";
  const bool local_http = parsed->scheme == "http" && is_loopback_host(parsed->host);
  if (!https && !local_http) {
    return dav_error("DAV-Verbindung erfordert HTTPS (erhalten: '" + parsed->scheme + "').");
  }
  if (parsed->host.empty()) return dav_error("DAV-URL hat keinen Hostnamen.");
  return parsed;
}

Result<std::string> resolve_dav_href(std::string_view collection_url, std::string_view href) {
  CV_ASSIGN_OR_RETURN(net::http::ParsedUrl base, validate_dav_url(collection_url));
  const std::string_view h = unicode::trim_whitespace(href);
  if (h.empty()) return dav_error("Leerer DAV-Href.");
  Result<std::string> resolved =
      net::http::resolve_url(unicode::trim_whitespace(collection_url), h);
  if (!resolved.ok()) return dav_error("Ungültiger DAV-Href: " + resolved.error().text());
  Result<net::http::ParsedUrl> target = net::http::parse_url(*resolved);
  if (!target.ok()) return dav_error("Ungültiger DAV-Href: " + target.error().text());
  if (target->scheme != base.scheme || target->host != base.host ||
      effective_port(*target) != effective_port(base)) {
    return dav_error("DAV-Href verweist auf einen anderen Host und wurde abgelehnt.");
  }
  return std::move(resolved).value();
}

Result<std::string> dav_item_href(std::string_view collection_url,
                                  const std::optional<std::string>& stored_href,
                                  std::string_view item_id, std::string_view extension) {
  if (stored_href && !unicode::trim_whitespace(*stored_href).empty()) {
    return resolve_dav_href(collection_url, unicode::trim_whitespace(*stored_href));
  }
  CV_RETURN_IF_ERROR(validate_dav_url(collection_url));
  std::string base(unicode::trim_whitespace(collection_url));
  // The collection as the URL parser writes it, so that the file name joins its path.
  if (Result<std::string> canonical = net::http::resolve_url(base, base); canonical.ok()) {
    base = std::move(canonical).value();
  }
  if (base.empty() || base.back() != '/') base.push_back('/');
  std::string name;
  for (char c : item_id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (!keep) continue;
    name.push_back(c);
    if (name.size() == 96) break;
  }
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) name = "item";
  name.push_back('.');
  name.append(extension);
  return resolve_dav_href(base, name);
}

Result<std::shared_ptr<net::http::HttpClient>> dav_http_client(const net::http::TestTransport& test) {
  struct Built {
    net::http::TestTransport test;
    std::shared_ptr<net::http::HttpClient> client;
  };
  struct Clients {
    Mutex mu;
    std::vector<Built> built GUARDED_BY(mu);
  };
  static Clients* clients = new Clients();
  MutexLock lock(clients->mu);
  for (const Built& b : clients->built) {
    if (same_transport(b.test, test)) return b.client;
  }
  net::http::HttpClientOptions options = net::http::dav_client_options();
  options.test_transport = test;
  // A failed build stores nothing, so the next request tries again.
  CV_ASSIGN_OR_RETURN(std::shared_ptr<net::http::HttpClient> client, net::http::HttpClient::create(options));
  clients->built.push_back(Built{test, client});
  return client;
}

Result<DavWriteAnswer> dav_put_item_answer(DavItemKind kind, std::string_view href,
                                           const DavCredentials& credentials,
                                           std::string_view text,
                                           const DavPrecondition& precondition) {
  net::http::HttpRequest r = authed("PUT", href, credentials);
  r.headers.push_back({"Content-Type", std::string(content_type(kind))});
  if (precondition.if_match) r.headers.push_back({"If-Match", *precondition.if_match});
  if (precondition.if_none_match_any) r.headers.push_back({"If-None-Match", "*"});
  r.body = std::string(text);
  CV_ASSIGN_OR_RETURN(net::http::HttpResponse answer, send(r, credentials));
  return DavWriteAnswer{answer.status, answer.header("ETag")};
}

Status dav_put_item(DavItemKind kind, std::string_view href, const DavCredentials& credentials,
                    std::string_view text, const DavPrecondition& precondition) {
  CV_ASSIGN_OR_RETURN(DavWriteAnswer answer,
                      dav_put_item_answer(kind, href, credentials, text, precondition));
  if (answer.status >= 200 && answer.status <= 299) return ok_status();
  return dav_error(std::string(protocol_name(kind)) + " PUT fehlgeschlagen: HTTP " +
                   http_status_text(answer.status));
}

Result<DavWriteAnswer> dav_delete_item_answer(std::string_view href,
                                              const DavCredentials& credentials,
                                              const std::optional<std::string>& if_match) {
  net::http::HttpRequest r = authed("DELETE", href, credentials);
  if (if_match) r.headers.push_back({"If-Match", *if_match});
  CV_ASSIGN_OR_RETURN(net::http::HttpResponse answer, send(r, credentials));
  return DavWriteAnswer{answer.status, answer.header("ETag")};
}

Status dav_delete_item(DavItemKind kind, std::string_view href,
                       const DavCredentials& credentials,
                       const std::optional<std::string>& if_match) {
  CV_ASSIGN_OR_RETURN(DavWriteAnswer answer, dav_delete_item_answer(href, credentials, if_match));
  const int s = answer.status;
  if ((s >= 200 && s <= 299) || s == 404 || s == 410) return ok_status();
  return dav_error(std::string(protocol_name(kind)) + " DELETE fehlgeschlagen: HTTP " +
                   http_status_text(s));
}

Result<std::optional<DavItem>> dav_get_item(std::string_view href,
                                            const DavCredentials& credentials) {
  net::http::HttpRequest r = authed("GET", href, credentials);
  r.max_body_bytes = kMaxDavItemBytes;
  CV_ASSIGN_OR_RETURN(net::http::HttpResponse answer, send(r, credentials));
  if (answer.status == 404 || answer.status == 410) return std::optional<DavItem>();
  if (answer.status < 200 || answer.status > 299) {
    return dav_error("DAV GET fehlgeschlagen: HTTP " + http_status_text(answer.status));
  }
  DavItem item{unicode::to_valid_utf8(answer.body), answer.header("ETag")};
  return std::optional<DavItem>(std::move(item));
}

Result<std::string> dav_report(DavItemKind kind, std::string_view url,
                               const DavCredentials& credentials, std::string_view body) {
  net::http::HttpRequest r = authed("REPORT", url, credentials);
  r.headers.push_back({"Depth", "1"});
  r.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
  r.body = std::string(body);
  r.max_body_bytes = kMaxMultistatusBytes;
  CV_ASSIGN_OR_RETURN(net::http::HttpResponse answer, send(r, credentials));
  if (answer.status < 200 || answer.status > 299) {
    return dav_error(std::string(protocol_name(kind)) + " REPORT fehlgeschlagen: HTTP " +
                     std::to_string(answer.status));
  }
  return unicode::to_valid_utf8(answer.body);
}

namespace {

constexpr std::string_view kFindBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
    "xmlns:A=\"urn:ietf:params:xml:ns:carddav\">\n"
    "  <D:prop>\n"
    "    <D:resourcetype/>\n"
    "    <D:current-user-principal/>\n"
    "    <C:calendar-home-set/>\n"
    "    <A:addressbook-home-set/>\n"
    "  </D:prop>\n"
    "</D:propfind>\n";

struct Propfind {
  int status = 0;
  std::vector<DavPropResponse> responses;
};

Result<Propfind> propfind(std::string_view url, const DavCredentials& credentials, int depth) {
  net::http::HttpRequest r = authed("PROPFIND", url, credentials);
  r.headers.push_back({"Depth", std::to_string(depth)});
  r.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
  r.body = std::string(kFindBody);
  r.max_body_bytes = std::size_t{16} << 20;
  CV_ASSIGN_OR_RETURN(net::http::HttpResponse answer, send(r, credentials));
  Propfind out;
  out.status = answer.status;
  if (answer.status == 207) out.responses = read_dav_propfind(answer.body);
  return out;
}

bool is_collection_of(const DavPropResponse& r, DavItemKind kind) {
  const std::string_view type = kind == DavItemKind::kEvent ? "calendar" : "addressbook";
  return std::find(r.resource_types.begin(), r.resource_types.end(), type) != r.resource_types.end();
}

// The response that describes `url` itself (its href resolves to the same URL, ignoring
// a trailing "/"), else the first one.
const DavPropResponse* self_of(const std::vector<DavPropResponse>& responses, std::string_view url) {
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  const std::string want = strip(std::string(unicode::trim_whitespace(url)));
  for (const DavPropResponse& r : responses) {
    Result<std::string> h = resolve_dav_href(url, r.href);
    if (h.ok() && strip(*h) == want) return &r;
  }
  return responses.empty() ? nullptr : &responses.front();
}

}  // namespace

Result<std::string> dav_find_collection(DavItemKind kind, std::string_view url,
                                        const DavCredentials& credentials) {
  CV_RETURN_IF_ERROR(validate_dav_url(url));
  const std::string given(unicode::trim_whitespace(url));
  const bool events = kind == DavItemKind::kEvent;
  const Error none = Error::localized(
      "Unter " + given + " wurde kein " + (events ? "Kalender" : "Adressbuch") +
          " gefunden. Bitte die Adresse eines " + (events ? "Kalenders (CalDAV)" : "Adressbuchs (CardDAV)") +
          " angeben.",
      "No " + std::string(events ? "calendar" : "address book") + " was found at " + given +
          ". Please give the address of " + (events ? "a calendar (CalDAV)." : "an address book (CardDAV)."),
      ErrorKind::kRefused);
  CV_ASSIGN_OR_RETURN(Propfind first, propfind(given, credentials, 0));
  if (first.status != 207) return given;
  const DavPropResponse* self = self_of(first.responses, given);
  if (self == nullptr) return none;
  if (is_collection_of(*self, kind)) return given;
  // The other kind of collection is a mistake to tell, not a place to start looking from.
  if (is_collection_of(*self, events ? DavItemKind::kContact : DavItemKind::kEvent)) return none;
  // A home set named here, else the one of the principal named here.
  std::vector<std::string> homes;
  for (const std::string& h : self->home_sets) {
    if (Result<std::string> u = resolve_dav_href(given, h); u.ok()) homes.push_back(*u);
  }
  if (homes.empty() && self->principal) {
    if (Result<std::string> principal = resolve_dav_href(given, *self->principal); principal.ok()) {
      CV_ASSIGN_OR_RETURN(Propfind p, propfind(*principal, credentials, 0));
      if (const DavPropResponse* me = self_of(p.responses, *principal)) {
        for (const std::string& h : me->home_sets) {
          if (Result<std::string> u = resolve_dav_href(given, h); u.ok()) homes.push_back(*u);
        }
      }
    }
  }
  // A home set's first collection of the kind (in the server's order) is the default one.
  for (const std::string& home : homes) {
    CV_ASSIGN_OR_RETURN(Propfind listing, propfind(home, credentials, 1));
    for (const DavPropResponse& r : listing.responses) {
      if (!is_collection_of(r, kind)) continue;
      if (Result<std::string> u = resolve_dav_href(given, r.href); u.ok()) return *u;
    }
  }
  return none;
}

}  // namespace corvane::net::dav
