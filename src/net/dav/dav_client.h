// CalDAV and CardDAV access: the URL policy shared by reads and writes, the href of one
// item, and the requests on the one shared DAV HTTP client (GET, PUT, DELETE, REPORT).
//
// The collection URL an account names may be the collection itself or a place to find it
// from (the server root, a principal, a home set): dav_find_collection discovers it.
// Collection URLs must be https, or http on a loopback host; every item href must lie on
// the collection's scheme, host and port, so a server can never make us send the
// account's Basic credentials elsewhere; redirects are never followed.
//
// Knows parameters only (URLs, login, password), nothing of accounts or records. Requests
// block; every function is thread-safe. Failure texts are German only.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http/http_client.h"
#include "net/http/url.h"

namespace corvane::net::dav {

enum class DavItemKind { kEvent, kContact };

// "ics" or "vcf".
std::string_view dav_extension(DavItemKind kind);

// The trimmed URL parsed. Failures: "DAV-URL ist leer.", "Ungültige DAV-URL: <why>",
// "DAV-Verbindung erfordert HTTPS (erhalten: '<scheme>').", "DAV-URL hat keinen Hostnamen."
[[nodiscard]] Result<net::http::ParsedUrl> validate_dav_url(std::string_view url);

// The href (absolute or relative) resolved against the collection URL, as an absolute URL.
// Besides the collection URL's own failures: "Leerer DAV-Href.", "Ungültiger DAV-Href:
// <why>", "DAV-Href verweist auf einen anderen Host und wurde abgelehnt."
[[nodiscard]] Result<std::string> resolve_dav_href(std::string_view collection_url,
                                                   std::string_view href);

// Where an item lives: its stored href when that is not blank, else a new resource
// directly inside the collection named after the item id (ASCII letters, digits, "-",
// "." and "_" only, at most 96 of them, no leading or trailing dots; "item" when nothing
// is left) with the extension.
[[nodiscard]] Result<std::string> dav_item_href(std::string_view collection_url,
                                                const std::optional<std::string>& stored_href,
                                                std::string_view item_id,
                                                std::string_view extension);

// The shared client (user agent, 10 s to connect, 25 s per request, no redirects), built
// once. Tests hand in a transport of their own (their CA), which gets a client of its own.
[[nodiscard]] Result<std::shared_ptr<net::http::HttpClient>> dav_http_client(
    const net::http::TestTransport& test = {});

struct DavCredentials {
  std::string login;
  std::string_view password;  // borrowed from the caller, who wipes it
  net::http::TestTransport test;   // tests only
  // Ends every request made with these credentials (kCancelled), however long the server
  // takes to answer.
  std::stop_token stop;
};

// What a conditional PUT requires of the resource.
struct DavPrecondition {
  std::optional<std::string> if_match;  // the ETag the edit started from
  bool if_none_match_any = false;        // the resource must not exist yet
};

// PUT of the item text with its Content-Type. 2xx is success; any other status fails with
// "CalDAV PUT fehlgeschlagen: HTTP <code> <reason>" (CardDAV for contacts). Transport
// failures keep the client's text.
[[nodiscard]] Status dav_put_item(DavItemKind kind, std::string_view href,
                                  const DavCredentials& credentials, std::string_view text,
                                  const DavPrecondition& precondition = {});

// PUT as above, but every HTTP answer is returned (its status and the new ETag, when the
// server sent one) so that callers can tell 412 (changed meanwhile) and 404 (gone) from
// other refusals; only transport failures fail.
struct DavWriteAnswer {
  int status = 0;
  std::optional<std::string> etag;
};
[[nodiscard]] Result<DavWriteAnswer> dav_put_item_answer(DavItemKind kind, std::string_view href,
                                                         const DavCredentials& credentials,
                                                         std::string_view text,
                                                         const DavPrecondition& precondition);

// DELETE; 2xx, 404 and 410 are success, anything else "CalDAV DELETE fehlgeschlagen:
// HTTP <code> <reason>" (CardDAV for contacts). With `if_match` the server deletes only
// the version the caller knows: a changed item answers 412.
[[nodiscard]] Status dav_delete_item(DavItemKind kind, std::string_view href,
                                     const DavCredentials& credentials,
                                     const std::optional<std::string>& if_match = std::nullopt);
// DELETE with every HTTP answer returned; only transport failures fail.
[[nodiscard]] Result<DavWriteAnswer> dav_delete_item_answer(
    std::string_view href, const DavCredentials& credentials,
    const std::optional<std::string>& if_match);

// The item as the server holds it now: its text and ETag (none when the server sent
// none), nothing for 404/410. Other statuses fail with "DAV GET fehlgeschlagen: HTTP
// <code> <reason>".
struct DavItem {
  std::string text;
  std::optional<std::string> etag;
};
[[nodiscard]] Result<std::optional<DavItem>> dav_get_item(std::string_view href,
                                                          const DavCredentials& credentials);

// REPORT with Depth 1 and an XML body; the answer's body as valid UTF-8 (invalid
// sequences replaced). A body over kMaxMultistatusBytes fails (kMalformed); a status
// outside 2xx fails with "<CalDAV|CardDAV> REPORT fehlgeschlagen: HTTP <code>".
[[nodiscard]] Result<std::string> dav_report(DavItemKind kind, std::string_view url,
                                             const DavCredentials& credentials,
                                             std::string_view body);

// The calendar (address book) collection reached from `url`: the URL itself when it is
// one; else the first such collection inside the home set it names, or inside the home
// set of the principal it names (current-user-principal), each read with PROPFIND
// (Depth 0 for the URL and the principal, Depth 1 for the home set). Hrefs are resolved
// against the URL and must stay on its origin. A server that answers the first PROPFIND
// with anything but 207 is taken at its word: the URL is returned as given, for the
// REPORT to judge. When the URL is a collection of the other kind, or the answers show
// no such collection: kRefused, "Unter <url>
// wurde kein Kalender gefunden. Bitte die Adresse eines Kalenders (CalDAV) angeben." /
// "No calendar was found at <url>. Please give the address of a calendar (CalDAV)."
// (Adressbuch/address book, CardDAV for contacts). Transport failures keep their text.
[[nodiscard]] Result<std::string> dav_find_collection(DavItemKind kind, std::string_view url,
                                                      const DavCredentials& credentials);

// "<code> <reason phrase>", or "<code> <unknown status code>".
std::string http_status_text(int status);

}  // namespace corvane::net::dav
