// PST items: opening one by NID, its code page, the property getters every converter
// uses, FILETIME conversion and the classification of a message class. An opened item
// belongs to its caller; several items of one archive may be opened at the same time.
// Getters never fail: a missing, mistyped or unreadable property is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pst/archive.h"

namespace corvane::pst {

struct PstItem {
  std::uint32_t nid = 0;
  PstPropertyContext properties;  // its heap holds the node and its subnodes
  std::shared_ptr<const PstNamedPropertyMap> named_properties;
  std::uint32_t code_page = 1252;

  const PstNode& node() const { return properties.heap.node; }
};

// Time in UTC as Unix seconds and nanoseconds (FILETIMEs reach to the year 4500).
struct PstUtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const PstUtcTime&, const PstUtcTime&) = default;
};

// "PST-Element 0x{:X} nicht gefunden." when the node tree lacks the NID; reader and
// property-context errors unchanged.
[[nodiscard]] Result<PstItem> open_pst_item(const PstArchive& archive, std::uint32_t nid);
// The same on a node already found (an embedded message, a test fixture).
[[nodiscard]] Result<PstItem> open_pst_item_node(
    const PstNode& node, std::shared_ptr<const PstNamedPropertyMap> named);

std::string classify_pst_message_class(std::string_view message_class,
                                       std::string_view kind_hint);

std::optional<PstUtcTime> filetime_to_utc(std::uint16_t type, ByteView bytes);

std::optional<std::string> pst_item_string(const PstItem& item, std::uint16_t id);
std::optional<PstUtcTime> pst_item_time(const PstItem& item, std::uint16_t id);
std::optional<std::string> pst_item_trimmed_string(const PstItem& item, std::uint16_t id);

std::optional<std::int32_t> pst_named_int(const PstItem& item, const PstGuid& set,
                                          std::uint32_t lid);
std::optional<bool> pst_named_bool(const PstItem& item, const PstGuid& set, std::uint32_t lid);
std::optional<PstUtcTime> pst_named_time(const PstItem& item, const PstGuid& set,
                                         std::uint32_t lid);
std::optional<std::string> pst_named_string(const PstItem& item, const PstGuid& set,
                                            std::uint32_t lid);

// The "Keywords" named property of PS_PUBLIC_STRINGS: non-blank values as stored.
std::vector<std::string> pst_item_categories(const PstItem& item);

}  // namespace corvane::pst
