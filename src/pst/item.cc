/*
 * Turns a node of the archive into a PstItem and reads typed values out of it. Opening goes from
 * NID to node to property context, and there the code page is settled that the string getters use
 * afterwards. The getters for named properties first resolve set and lid to a property id through
 * the item's map, then take the same way as the plain getters. A step that finds nothing ends in
 * nullopt, so callers need no error handling once the item is open.
 */
#include "pst/item.h"

#include <fmt/format.h>

#include "core/unicode.h"
#include "pst/text_decoding.h"

namespace corvane::pst {
namespace {

// Inclusive upper bound: filetime_to_utc treats a larger value as an absent date.
constexpr std::uint64_t kMaxFiletime = 0x0CB34557A3DD3FFFull;

// An item opened without a map has no named properties, so the getters built on this report absent
// instead of following a null pointer.
std::optional<std::uint16_t> named_id(const PstItem& item, const PstGuid& set,
                                      std::uint32_t lid) {
  if (!item.named_properties) return std::nullopt;
  return lookup_pst_named_id(*item.named_properties, set, lid);
}

}  // namespace

Result<PstItem> open_pst_item_node(const PstNode& node,
                                   std::shared_ptr<const PstNamedPropertyMap> named) {
  PstItem item;
  item.nid = node.nid;
  // `named` is still needed here; the move into the item has to come after, or the property
  // context would be read with an emptied pointer.
  CV_ASSIGN_OR_RETURN(item.properties, read_pst_property_context(node, named));
  item.named_properties = std::move(named);
  std::optional<std::int32_t> cp = pst_item_int(item.properties, 0x3FDE);
  // The second property is asked only when the first is absent. Zero or a negative number falls
  // back to 1252.
  if (!cp) cp = pst_item_int(item.properties, 0x3FFD);
  item.code_page = cp && *cp > 0 ? static_cast<std::uint32_t>(*cp) : 1252;
  // Held in both places, so that code given only the property context finds the same code page as
  // code given the item.
  item.properties.code_page = item.code_page;
  return item;
}

Result<PstItem> open_pst_item(const PstArchive& archive, std::uint32_t nid) {
  CV_ASSIGN_OR_RETURN(auto node, lookup_pst_node(archive.reader, nid));
  // A failed lookup has already returned its own error above; an empty result means the tree was
  // readable but lacks the NID. 2097188 is shown as 0x200024.
  if (!node) return pst_error(fmt::format("PST-Element 0x{:X} nicht gefunden.", nid));
  return open_pst_item_node(*node, archive.named_properties);
}

std::string classify_pst_message_class(std::string_view message_class,
                                       std::string_view kind_hint) {
  std::string c(message_class);
  for (char& ch : c) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  // Prefixes are compared in ASCII lower case, so "IPM.Schedule.Meeting.Request" becomes
  // "calendar".
  auto starts = [&](std::string_view p) { return std::string_view(c).substr(0, p.size()) == p; };
  if (starts("ipm.contact") || starts("ipm.distlist")) return "contact";
  if (starts("ipm.appointment") || starts("ipm.schedule.meeting")) return "calendar";
  if (starts("ipm.task")) return "task";
  if (starts("ipm.stickynote")) return "note";
  if (kind_hint.empty()) return "mail";
  // The hint decides only for an empty class. "IPM.Note" in a folder of kind "contact" is still
  // "mail".
  if (c.empty() && kind_hint != "mail") return std::string(kind_hint);
  return "mail";
}

std::optional<PstUtcTime> filetime_to_utc(std::uint16_t type, ByteView bytes) {
  if (bytes.size() < 8 || (type != kPtSysTime && type != kPtI8)) return std::nullopt;
  const std::uint64_t v = le64(bytes.data());
  if (v < 1 || v > kMaxFiletime) return std::nullopt;
  PstUtcTime t;
  // FILETIME counts 100 ns steps from 1601; 11644473600 is the number of seconds from there to
  // 1970. 116444736012345678 gives 1 second and 234567800 nanoseconds. Dates before 1970 get
  // negative seconds, with the nanoseconds still counting forward.
  t.seconds = static_cast<std::int64_t>(v / 10000000) - 11644473600LL;
  t.nanoseconds = static_cast<std::uint32_t>((v % 10000000) * 100);
  return t;
}

std::optional<std::string> pst_item_string(const PstItem& item, std::uint16_t id) {
  auto v = pst_item_raw_property(item.properties, id);
  if (!v) return std::nullopt;
  return decode_pst_string(*v, item.code_page);
}

std::optional<PstUtcTime> pst_item_time(const PstItem& item, std::uint16_t id) {
  auto v = pst_item_raw_property(item.properties, id);
  if (!v) return std::nullopt;
  return filetime_to_utc(v->type, v->bytes);
}

std::optional<std::string> pst_item_trimmed_string(const PstItem& item, std::uint16_t id) {
  auto s = pst_item_string(item, id);
  if (!s) return std::nullopt;
  std::string_view t = unicode::trim_whitespace(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::int32_t> pst_named_int(const PstItem& item, const PstGuid& set,
                                          std::uint32_t lid) {
  auto id = named_id(item, set, lid);
  if (!id) return std::nullopt;
  return pst_item_int(item.properties, *id);
}

std::optional<bool> pst_named_bool(const PstItem& item, const PstGuid& set, std::uint32_t lid) {
  auto id = named_id(item, set, lid);
  if (!id) return std::nullopt;
  return pst_item_bool(item.properties, *id);
}

std::optional<PstUtcTime> pst_named_time(const PstItem& item, const PstGuid& set,
                                         std::uint32_t lid) {
  auto id = named_id(item, set, lid);
  if (!id) return std::nullopt;
  return pst_item_time(item, *id);
}

std::optional<std::string> pst_named_string(const PstItem& item, const PstGuid& set,
                                            std::uint32_t lid) {
  auto id = named_id(item, set, lid);
  if (!id) return std::nullopt;
  return pst_item_string(item, *id);
}

std::vector<std::string> pst_item_categories(const PstItem& item) {
  std::vector<std::string> out;
  if (!item.named_properties) return out;
  auto id = lookup_pst_named_id(*item.named_properties, kPsPublicStrings, "Keywords");
  if (!id) return out;
  auto v = pst_item_raw_property(item.properties, *id);
  if (!v) return out;
  // Trimming serves only the blank test; the value itself is kept with its spaces.
  auto keep = [&](std::string s) {
    if (!unicode::trim_whitespace(s).empty()) out.push_back(std::move(s));
  };
  // Categories may be stored as a list or as one string, each in Unicode or in the item's code
  // page. Another type gives an empty result.
  if (v->type == kPtMvUnicode || v->type == kPtMvString8) {
    for (const Bytes& e : parse_pst_multi_value(v->bytes)) {
      keep(v->type == kPtMvUnicode ? decode_pst_unicode(e) : decode_pst_string8(e, item.code_page));
    }
  } else if (v->type == kPtUnicode) {
    keep(decode_pst_unicode(v->bytes));
  } else if (v->type == kPtString8) {
    keep(decode_pst_string8(v->bytes, item.code_page));
  }
  return out;
}

}  // namespace corvane::pst
