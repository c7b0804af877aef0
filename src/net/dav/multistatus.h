// Reading the multistatus answer of a CalDAV or CardDAV REPORT: one item per <response>
// that carries an href and a non-blank data element (calendar-data or address-data), with
// the getetag it names.
//
// The body is outside input from a server we only partly trust, so the reader is a
// streaming one (libxml2's xmlReader) that never loads anything from the network or the
// disk, never substitutes entities and never switches to its "huge" mode. A body larger
// than kMaxMultistatusBytes is refused (no items); a document type declaration, nesting
// deeper than kMaxMultistatusDepth or more than kMaxMultistatusElements elements ends the
// reading: the items completed before that point are returned. A reader error (a body
// that is not XML or breaks off) does the same. An item whose data is larger than
// kMaxDavItemBytes is left out and counted. read_dav_multistatus says whether the whole
// body was read, so that a refresh never takes a cut answer for the whole collection.
//
// The caps fit real collections: an address book of a few thousand cards with photos of
// a few hundred kB each, or tens of thousands of events.
//
// Element names are compared by local name (after the last ":", ASCII lower-cased), so
// prefixes of any form, no prefix and upper-case names all read alike.
//
// Pure apart from the process-wide refusal of external entities (see
// dav_external_entity_requests); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::net::dav {

inline constexpr std::size_t kMaxMultistatusBytes = std::size_t{256} << 20;  // 256 MiB
// Below libxml2's own limit on one text node (10 MB without its "huge" mode), so that an
// item too large is left out and counted rather than ending the reading.
inline constexpr std::size_t kMaxDavItemBytes = std::size_t{8} << 20;  // 8 MiB
inline constexpr int kMaxMultistatusDepth = 64;             // the root element is depth 1
inline constexpr std::size_t kMaxMultistatusElements = 4'000'000;

struct DavResponseItem {
  std::string href;  // trimmed, never empty
  std::string data;  // entity and character references resolved, untrimmed, never blank
  std::optional<std::string> etag;  // trimmed; nothing when absent or blank

  friend bool operator==(const DavResponseItem&, const DavResponseItem&) = default;
};

struct DavMultistatusRead {
  std::vector<DavResponseItem> items;
  // False when the body was refused or its reading ended early (size, depth or element
  // cap, document type, not XML, cut off): `items` is then only a part of the answer.
  bool complete = false;
  std::size_t oversized = 0;  // items left out for data over kMaxDavItemBytes
};
DavMultistatusRead read_dav_multistatus(std::string_view body, std::string_view data_element);

// The items in document order. `data_element` is the local name in lower case
// ("calendar-data", "address-data"); a name with upper-case letters never matches.
std::vector<DavResponseItem> parse_dav_multistatus(std::string_view body,
                                                   std::string_view data_element);

// One <response> of a PROPFIND answer, as collection discovery needs it: its href, the
// local names of the elements inside its resourcetype, the href inside
// current-user-principal and those inside calendar-home-set or addressbook-home-set (all
// trimmed, blank ones left out). Read with the same reader and caps as above; a body
// that is refused or cannot be read whole gives the responses completed before.
struct DavPropResponse {
  std::string href;
  std::vector<std::string> resource_types;
  std::optional<std::string> principal;
  std::vector<std::string> home_sets;
};
std::vector<DavPropResponse> read_dav_propfind(std::string_view body);

// The local name of a qualified element name: read as UTF-8 (invalid sequences become
// U+FFFD), the part after the last ":", ASCII letters lower-cased.
std::string xml_local_name(std::string_view qualified);

// How often libxml2 asked, process-wide, to load an external entity or DTD. Every such
// request is refused; the count lets tests prove that no file or URL was opened.
std::uint64_t dav_external_entity_requests();

}  // namespace corvane::net::dav
