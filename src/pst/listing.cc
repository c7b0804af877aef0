/*
 * Lists one page of a folder's items, newest first, with an optional text search. The folder's
 * contents table is the quick source; without a usable one every message is opened instead. Both
 * routes fill the common fields through Cells and base_summary and drop hidden and unmatched items
 * while collecting, so the total counts just what the user can page through. The list is then
 * marked with the migration state, sorted and cut. Only after that does complete_page open items
 * of the table route whose rows say too little, which limits the cost to one page.
 */
#include "pst/listing.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "core/ascii.h"
#include "core/unicode.h"
#include "pst/extract.h"
#include "pst/message.h"
#include "pst/migration_state.h"
#include "pst/utf8.h"

namespace corvane::pst {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t kMaxContentRows = 200000;
// 32 MiB, handed to the table reader together with the row limit.
constexpr std::size_t kContentBytes = 33554432;
// Applies to the recipients alone; the prefix "An: " comes on top.
constexpr std::size_t kRecipientLineChars = 120;

// The columns requested from the table reader. A property newly read from a row below has to be
// added here as well. The list is static, so the pointer passed to the reader stays valid.
const std::vector<std::uint16_t>& listing_columns() {
  static const std::vector<std::uint16_t> kColumns = {
      0x001A, 0x0037, 0x0042, 0x0C1A, 0x0065, 0x0C1F, 0x5D02, 0x5D01,
      0x0E04, 0x0E07, 0x1090, 0x0E08, 0x0E06, 0x0039, 0x3008, 0x3007};
  return kColumns;
}

// The item state the listing reads from a table row or from the item itself.
struct Cells {
  // The functions capture the current row or item by reference, so a Cells object must not outlive
  // the loop pass that built it.
  std::function<std::optional<std::string>(std::uint16_t)> text;
  std::function<std::optional<std::int32_t>(std::uint16_t)> integer;
  std::function<std::optional<PstUtcTime>(std::uint16_t)> time;
};

PstItemSummary base_summary(std::uint32_t nid, std::uint32_t folder_nid, std::string_view folder_kind,
                            const Cells& cells, const runtime::Clock& clock) {
  PstItemSummary s;
  s.nid = nid;
  s.folder_nid = folder_nid;
  // A missing class becomes "IPM.Note" and therefore "mail" whatever the folder's kind. The
  // folder's kind counts only for a class stored as an empty string.
  s.message_class = cells.text(0x001A).value_or("IPM.Note");
  s.item_kind = classify_pst_message_class(s.message_class, folder_kind);
  // Bit 0x01 means read and bit 0x10 means attachments: 0x11 sets both, and a missing value sets
  // neither.
  const std::int32_t flags = cells.integer(0x0E07).value_or(0);
  s.is_read = (flags & 0x01) != 0;
  s.has_attachments = (flags & 0x10) != 0;
  s.is_flagged = cells.integer(0x1090) == 2;
  const auto size = cells.integer(0x0E08);
  s.size_bytes = size && *size > 0 ? *size : 0;
  std::optional<PstUtcTime> date;
  // The order of kPstDateProperties is the order of preference; the first readable date wins.
  for (std::uint16_t id : kPstDateProperties) {
    if ((date = cells.time(id))) break;
  }
  // An item without a date gets the present time and so sorts among the newest.
  s.date_utc = format_pst_time(date.value_or(pst_time_now(clock)));
  return s;
}

bool matches(const PstItemSummary& s, const std::string& search) {
  if (search.empty()) return true;
  // `search` must already be in lower case. The fields are joined with spaces, so a search can run
  // across them: "rechnung anna" finds the title "Rechnung" with the subtitle "Anna".
  return ascii::lower(s.title + " " + s.subtitle + " " + s.snippet).find(search) != std::string::npos;
}

void apply_rendered(PstItemSummary& s, const PstItem& item, const runtime::Clock& clock) {
  // Rendering depends on item_kind, so base_summary has to run first.
  PstItemText t = render_pst_item_text(item, s.item_kind, clock);
  s.title = std::move(t.title);
  s.subtitle = std::move(t.subtitle);
  s.snippet = std::move(t.snippet);
}

// The contents-table path; nothing when the folder has no usable contents table.
std::optional<std::vector<PstItemSummary>> list_from_contents_table(
    const PstArchive& archive, const PstItemListRequest& request, std::string_view folder_kind,
    const std::unordered_set<std::uint32_t>& hidden, const std::string& search,
    const runtime::Clock& clock) {
  auto node = lookup_pst_node(archive.reader, pst_table_nid(request.folder_nid, kNidTypeContentsTable));
  // nullopt sends the caller to the slower route. An empty vector would mean a usable table with
  // no matching items.
  if (!node.ok() || !*node || (*node)->data_bid == 0) return std::nullopt;
  auto table = read_pst_table(**node);
  if (!table.ok()) return std::nullopt;
  std::vector<PstItemSummary> out;
  std::unordered_set<std::uint32_t> listed;
  for (const PstTableRow& row :
       read_pst_table_rows(*table, 1252, &listing_columns(), kMaxContentRows, kContentBytes)) {
    const std::uint32_t nid = row.row_id;
    // The low five bits of a NID are its type. The insert stands last, so only rows that pass the
    // other tests are remembered, and a NID listed twice appears once.
    if ((nid & 0x1F) != kNidTypeNormalMessage || hidden.count(nid) != 0 || !listed.insert(nid).second) {
      continue;
    }
    Cells cells{[&](std::uint16_t id) { return pst_row_string(row, id); },
                [&](std::uint16_t id) { return pst_row_int(row, id); },
                [&](std::uint16_t id) -> std::optional<PstUtcTime> {
                  auto it = row.properties.find(id);
                  if (it == row.properties.end()) return std::nullopt;
                  return filetime_to_utc(it->second.type, it->second.bytes);
                }};
    PstItemSummary s = base_summary(nid, request.folder_nid, folder_kind, cells, clock);
    const std::string subject = clean_pst_subject(pst_row_string(row, 0x0037).value_or(""));
    // The first non-blank candidate is taken. If all are blank the subtitle stays empty, which
    // complete_page reads as a sign to open the item.
    const std::string sender =
        first_nonblank_text({pst_row_string(row, 0x0042), pst_row_string(row, 0x0C1A),
                             pst_row_string(row, 0x5D02), pst_row_string(row, 0x5D01),
                             pst_row_string(row, 0x0065), pst_row_string(row, 0x0C1F)})
            .value_or("");
    std::string snippet;
    if (s.item_kind == "mail") {
      const std::string display_to(unicode::trim_whitespace(pst_row_string(row, 0x0E04).value_or("")));
      if (!display_to.empty()) {
        snippet = "An: " + std::string(unicode::truncate_scalars(display_to, kRecipientLineChars));
      }
    }
    // For kinds other than mail the searchable text comes from rendering, so a search has to open
    // each such item here. Without a search the row's text is enough for now and complete_page
    // renders the items shown.
    if (!search.empty() && s.item_kind != "mail") {
      auto item = open_pst_item(archive, nid);
      if (item.ok()) {
        apply_rendered(s, *item, clock);
      } else {
        // The item cannot be opened, so it is listed and searched by what its row holds.
        s.title = subject.empty() ? "(Ohne Titel)" : subject;
        s.subtitle = sender;
      }
    } else {
      // complete_page compares with this exact placeholder; the two must change together.
      s.title = subject.empty() ? "(Kein Betreff)" : subject;
      s.subtitle = sender;
      s.snippet = std::move(snippet);
    }
    if (!matches(s, search)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<PstItemSummary> list_from_items(const PstArchive& archive, const PstItemListRequest& request,
                                            std::string_view folder_kind,
                                            const std::unordered_set<std::uint32_t>& hidden,
                                            const std::string& search, const runtime::Clock& clock) {
  std::vector<PstItemSummary> out;
  // Each message is opened in full, so time grows with the folder and not with the page. One that
  // cannot be opened is left out of the list and the total.
  for (std::uint32_t nid : list_pst_folder_messages(archive, request.folder_nid)) {
    if (hidden.count(nid) != 0) continue;
    auto item = open_pst_item(archive, nid);
    if (!item.ok()) continue;
    Cells cells{[&](std::uint16_t id) { return pst_item_string(*item, id); },
                [&](std::uint16_t id) { return pst_item_int(item->properties, id); },
                [&](std::uint16_t id) { return pst_item_time(*item, id); }};
    PstItemSummary s = base_summary(nid, request.folder_nid, folder_kind, cells, clock);
    if (s.item_kind == "mail") {
      const std::string subject = clean_pst_subject(pst_item_string(*item, 0x0037).value_or(""));
      // Title and sender come from the item itself, so this route needs no complete_page. Mail
      // gets no recipient line here.
      s.title = subject.empty() ? "(Kein Betreff)" : subject;
      const PstParty sender = read_pst_sender(*item);
      s.subtitle = !sender.name.empty() ? sender.name : sender.address;
    } else {
      apply_rendered(s, *item, clock);
    }
    if (!matches(s, search)) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Opens the page's items whose row could not show what the page needs.
void complete_page(const PstArchive& archive, std::vector<PstItemSummary>& page,
                   const runtime::Clock& clock) {
  for (PstItemSummary& s : page) {
    const bool mail = s.item_kind == "mail";
    // Mail is opened only when subject and sender are both missing; one of them is enough to leave
    // the row as it is.
    if (mail && !(s.title == "(Kein Betreff)" && s.subtitle.empty())) continue;
    auto item = open_pst_item(archive, s.nid);
    // An item that cannot be opened keeps the text from its row.
    if (!item.ok()) continue;
    if (!mail) {
      apply_rendered(s, *item, clock);
      continue;
    }
    const std::string subject = clean_pst_subject(pst_item_string(*item, 0x0037).value_or(""));
    // Only a value found replaces the row's, so the placeholder survives when the item has no
    // subject either.
    if (!subject.empty()) s.title = subject;
    const PstParty sender = read_pst_sender(*item);
    const std::string& who = !sender.name.empty() ? sender.name : sender.address;
    if (!who.empty()) s.subtitle = who;
  }
}

}  // namespace

PstItemPage page_pst_items(std::vector<PstItemSummary> all, std::uint64_t offset, std::uint64_t limit) {
  std::stable_sort(all.begin(), all.end(), [](const PstItemSummary& a, const PstItemSummary& b) {
    // Dates are compared as text, so the order relies on format_pst_time writing them in a form
    // that sorts by time. The stable sort keeps items of equal date in their incoming order, so
    // that they do not change places between pages.
    return a.date_utc > b.date_utc;
  });
  PstItemPage page;
  page.total = all.size();
  // A limit of 0 becomes 1.
  limit = std::clamp<std::uint64_t>(limit, 1, kPstListMaxLimit);
  // An offset past the end gives an empty page that still carries the total. The check also keeps
  // `begin` within the list. Of 60 items, offset 40 with a limit of 50 gives the last 20.
  if (offset < all.size()) {
    const auto begin = all.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto end =
        all.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(all.size(), offset + limit));
    page.items.assign(std::make_move_iterator(begin), std::make_move_iterator(end));
  }
  return page;
}

Result<PstItemPage> list_pst_items(PstState& state, storage::DbState& db, const PstItemListRequest& request,
                                   const runtime::Clock& clock) {
  CV_ASSIGN_OR_RETURN(std::shared_ptr<const PstArchive> archive, find_open_archive(state, request.archive_id));
  // Stays "mail" when the archive has no folder with this NID.
  std::string folder_kind = "mail";
  for (const PstFolderInfo& f : archive->folders) {
    if (f.nid == request.folder_nid) {
      folder_kind = f.item_kind;
      break;
    }
  }
  const ArchiveMigrationState migration = load_archive_migration_state(db, archive->id);
  const std::unordered_set<std::uint32_t> no_hidden;
  const auto& hidden = request.show_hidden ? no_hidden : migration.hidden;
  // A query of blanks becomes empty and so counts as no search.
  const std::string search = ascii::lower(unicode::trim_whitespace(request.query));

  auto from_table = list_from_contents_table(*archive, request, folder_kind, hidden, search, clock);
  const bool table_path = from_table.has_value();
  std::vector<PstItemSummary> all =
      table_path ? std::move(*from_table) : list_from_items(*archive, request, folder_kind, hidden, search, clock);
  for (PstItemSummary& s : all) s.migrated = migration.migrated.count(s.nid) != 0;
  PstItemPage page = page_pst_items(std::move(all), request.offset, request.limit);
  // Runs after the cut and changes only texts, so total and order stay as they are. An item may
  // therefore show a title that the search did not see.
  if (table_path) complete_page(*archive, page.items, clock);
  return page;
}

ojson pst_item_page_to_json(const PstItemPage& page) {
  ojson items = ojson::array();
  for (const PstItemSummary& s : page.items) {
    items.push_back({{"nid", s.nid},
                     {"folderNid", s.folder_nid},
                     {"itemKind", s.item_kind},
                     {"messageClass", s.message_class},
                     {"title", s.title},
                     {"subtitle", s.subtitle},
                     {"snippet", s.snippet},
                     {"dateUtc", s.date_utc},
                     {"isRead", s.is_read},
                     {"isFlagged", s.is_flagged},
                     {"hasAttachments", s.has_attachments},
                     {"sizeBytes", s.size_bytes},
                     {"migrated", s.migrated}});
  }
  // `total` is the number of matches in the folder, not the length of `items`.
  return ojson{{"items", std::move(items)}, {"total", page.total}};
}

}  // namespace corvane::pst
