/*
 * Turns the XML answers of a DAV server into plain structs with a streaming reader, in two forms:
 * items with their data and ETag, and the properties that collection discovery needs. Both readers
 * install the refusing entity loader before they create their XML reader, apply the same size,
 * depth and element caps, and hand back what was finished when they have to stop. The item reader
 * steers text with flags, the property reader with a stack of open names. Only the loader and its
 * counter outlive a call.
 */
#include "net/dav/multistatus.h"

#include <atomic>
#include <memory>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include "core/ascii.h"
#include "core/unicode.h"

namespace corvane::net::dav {
namespace {

std::atomic<std::uint64_t> g_external_requests{0};

// libxml2's loader is process-wide. Nothing in this program reads XML that may name
// outside resources, so every request is refused here and counted, whatever options a
// parse was started with.
xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) {
  g_external_requests.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

// The loader is a global of libxml2, so it is set exactly once, and both readers call this before
// xmlReaderForMemory so that no parse can start with the default loader.
void install_refusing_loader() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(refuse_external_entity);
  });
}

// Swallows libxml2's messages; a parse failure still shows as a negative return of
// xmlTextReaderRead.
void ignore_errors(void*, xmlErrorPtr) {}

// Maps libxml2's null to an empty view. The view borrows the reader's memory, so copy the text
// before the reader advances.
std::string_view as_view(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

struct ReaderDeleter {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

}  // namespace

// For example "C:Calendar-Data" has its last colon at index 1, so two characters are erased and
// "calendar-data" is left.
std::string xml_local_name(std::string_view qualified) {
  std::string name = unicode::to_valid_utf8(qualified);
  if (const std::size_t colon = name.rfind(':'); colon != std::string::npos) {
    name.erase(0, colon + 1);
  }
  return ascii::lower(name);
}

std::uint64_t dav_external_entity_requests() {
  return g_external_requests.load(std::memory_order_relaxed);
}

std::vector<DavResponseItem> parse_dav_multistatus(std::string_view body,
                                                   std::string_view data_element) {
  return read_dav_multistatus(body, data_element).items;
}

DavMultistatusRead read_dav_multistatus(std::string_view body, std::string_view data_element) {
  DavMultistatusRead read;
  std::vector<DavResponseItem>& items = read.items;
  // The cap also keeps the cast to int below in range: 256 MiB is 268,435,456, well under the
  // largest 32-bit int. Returning here leaves `complete` false.
  if (body.empty() || body.size() > kMaxMultistatusBytes) return read;
  install_refusing_loader();
  // No NOENT (entities stay references), no DTDLOAD/DTDATTR/DTDVALID, no HUGE.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
      xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, options));
  if (!reader) return read;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), ignore_errors, nullptr);

  bool in_response = false, in_href = false, in_data = false, in_etag = false;
  bool too_big = false;
  std::string href, data, etag;
  std::size_t elements = 0;
  auto append = [&](std::string_view text) {
    if (in_href) {
      href.append(text);
    } else if (in_etag) {
      etag.append(text);
    } else if (in_data) {
      if (data.size() + text.size() > kMaxDavItemBytes) {
        // The flag stays set until the next response starts. Without it, pieces arriving after the
        // clear would fit again and the tail of an oversized item would pass for the whole.
        too_big = true;
        data.clear();
      } else if (!too_big) {
        data.append(text);
      }
    }
  };
  int status = 0;
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    switch (type) {
      case XML_READER_TYPE_ELEMENT: {
        if (++elements > kMaxMultistatusElements) return read;
        // The reader counts depth from 0, hence the + 1: an element at reader depth 63 is level 64
        // and passes, one at 64 ends the reading.
        if (xmlTextReaderDepth(reader.get()) + 1 > kMaxMultistatusDepth) return read;
        // A self-closing element has no end event, so a flag set for it would stay on and catch
        // text that belongs to later elements. It still counts towards both caps above.
        if (xmlTextReaderIsEmptyElement(reader.get()) == 1) break;
        const std::string name = xml_local_name(as_view(xmlTextReaderConstName(reader.get())));
        if (name == "response") {
          href.clear();
          data.clear();
          etag.clear();
          too_big = false;
          in_response = true;
        } else if (in_response && name == "href") {
          in_href = true;
        } else if (in_response && name == "getetag") {
          in_etag = true;
        } else if (in_response && name == data_element) {
          in_data = true;
        }
        break;
      }
      case XML_READER_TYPE_END_ELEMENT: {
        const std::string name = xml_local_name(as_view(xmlTextReaderConstName(reader.get())));
        if (name == "response") {
          const std::string_view h = unicode::trim_whitespace(href);
          // An oversized item counts only if it has an href; its data was cleared, so the branch
          // below could not report it.
          if (too_big && !h.empty()) {
            ++read.oversized;
          } else if (!h.empty() && !unicode::trim_whitespace(data).empty()) {
            const std::string_view t = unicode::trim_whitespace(etag);
            items.push_back(DavResponseItem{
                std::string(h), data,
                t.empty() ? std::nullopt : std::optional<std::string>(std::string(t))});
          }
          // Closing the response drops every flag, so text between responses is collected nowhere.
          in_response = in_href = in_data = in_etag = false;
        } else if (name == "href") {
          in_href = false;
        } else if (name == "getetag") {
          in_etag = false;
        } else if (name == data_element) {
          in_data = false;
        }
        break;
      }
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        append(as_view(xmlTextReaderConstValue(reader.get())));
        break;
      case XML_READER_TYPE_CDATA:
        append(unicode::to_valid_utf8(as_view(xmlTextReaderConstValue(reader.get()))));
        break;
      case XML_READER_TYPE_DOCUMENT_TYPE:
        // A multistatus never declares a document type; one that does is where entity
        // expansion attacks live, so reading ends before any of its entities is used.
        return read;
      default:
        // Entity references (never substituted), comments, processing instructions.
        break;
    }
  }
  // 0 is the end of a well-formed document; -1 a reader error (not XML, cut off).
  read.complete = status == 0;
  return read;
}

// The same element name, href, means different things here depending on what encloses it, so the
// reader keeps the path of open elements instead of flags. Text is judged when its element closes.
std::vector<DavPropResponse> read_dav_propfind(std::string_view body) {
  std::vector<DavPropResponse> out;
  if (body.empty() || body.size() > kMaxMultistatusBytes) return out;
  install_refusing_loader();
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
      xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, options));
  if (!reader) return out;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), ignore_errors, nullptr);
  std::vector<std::string> open;  // local names from the root down
  std::optional<DavPropResponse> current;
  std::string text;
  std::size_t elements = 0;
  // Looks `up` levels above the innermost open element. With multistatus, response and href open,
  // parent(1) is "response"; beyond the root it is empty.
  auto parent = [&](std::size_t up) -> std::string_view {
    return open.size() > up ? std::string_view(open[open.size() - 1 - up]) : std::string_view();
  };
  while (xmlTextReaderRead(reader.get()) == 1) {
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT: {
        if (++elements > kMaxMultistatusElements) return out;
        if (xmlTextReaderDepth(reader.get()) + 1 > kMaxMultistatusDepth) return out;
        const std::string name = xml_local_name(as_view(xmlTextReaderConstName(reader.get())));
        // Runs before the push, so parent(0) is the enclosing element, and before the
        // empty-element check, because types are usually written self-closing, as in <calendar/>.
        if (current && parent(0) == "resourcetype") current->resource_types.push_back(name);
        if (xmlTextReaderIsEmptyElement(reader.get()) == 1) break;
        open.push_back(name);
        if (name == "response") current = DavPropResponse{};
        // Cleared at every start and end tag, so `text` holds only what followed the latest tag
        // and indentation never leaks into an href.
        text.clear();
        break;
      }
      case XML_READER_TYPE_END_ELEMENT: {
        if (open.empty()) break;
        const std::string name = open.back();
        if (current && name == "href") {
          std::string h(unicode::trim_whitespace(text));
          // The closing href is still on the stack at this point, so its holder is one level up.
          const std::string_view holder = parent(1);
          if (h.empty()) {
          } else if (holder == "response") {
            current->href = std::move(h);
          } else if (holder == "current-user-principal") {
            current->principal = std::move(h);
          } else if (holder == "calendar-home-set" || holder == "addressbook-home-set") {
            current->home_sets.push_back(std::move(h));
          }
        }
        if (current && name == "response") {
          if (!current->href.empty()) out.push_back(std::move(*current));
          current.reset();
        }
        open.pop_back();
        text.clear();
        break;
      }
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        // The length is tested before appending, so one piece may carry the text past 8192; the
        // check stops further build-up in elements whose text is not needed.
        if (text.size() < 8192) text.append(unicode::to_valid_utf8(as_view(xmlTextReaderConstValue(reader.get()))));
        break;
      case XML_READER_TYPE_DOCUMENT_TYPE:
        return out;
      default:
        break;
    }
  }
  return out;
}

}  // namespace corvane::net::dav
