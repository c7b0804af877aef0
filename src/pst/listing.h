// One page of the items of a folder of an open archive (pst_list_items): a summary per
// item, newest first, optionally searched and without the items hidden after an earlier
// transfer. The common case reads only the folder's contents table; items are opened for
// the returned page, and for every non-mail item while a search is active. Reads nothing
// but the archive and the migration state; blocking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pst/registry.h"
#include "runtime/clock.h"

namespace corvane::pst {

struct PstItemSummary {
  std::uint32_t nid = 0;
  std::uint32_t folder_nid = 0;
  std::string item_kind;
  std::string message_class;
  std::string title;
  std::string subtitle;
  std::string snippet;
  std::string date_utc;
  bool is_read = false;
  bool is_flagged = false;
  bool has_attachments = false;
  std::int64_t size_bytes = 0;
  bool migrated = false;
};

struct PstItemListRequest {
  std::string archive_id;
  std::uint32_t folder_nid = 0;
  std::string query;
  std::uint64_t limit = 200;  // normalised to 1..2000
  std::uint64_t offset = 0;
  bool show_hidden = false;
};

struct PstItemPage {
  std::vector<PstItemSummary> items;
  std::uint64_t total = 0;
};

inline constexpr std::uint64_t kPstListDefaultLimit = 200;
inline constexpr std::uint64_t kPstListMaxLimit = 2000;

// `clock` dates the items that carry no time of their own.
[[nodiscard]] Result<PstItemPage> list_pst_items(PstState& state, storage::DbState& db,
                                                 const PstItemListRequest& request,
                                                 const runtime::Clock& clock);

// Newest first by dateUtc text (stable), the total, and the page at `offset` of at most
// `limit` (normalised to 1..2000) summaries.
PstItemPage page_pst_items(std::vector<PstItemSummary> all, std::uint64_t offset, std::uint64_t limit);

nlohmann::ordered_json pst_item_page_to_json(const PstItemPage& page);

}  // namespace corvane::pst
