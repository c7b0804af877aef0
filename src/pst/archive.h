// An open PST archive: the reader, the message store's names and special folders, the
// named-property map and the folder tree below the IPM subtree, all read once at
// opening. Shared (std::shared_ptr) between the registry and every job that reads it;
// immutable after opening except for the children-index cache, which has its own lock.
//
// Opening is blocking work. Failures are German message texts; damage in the
// named-property map, single folders or their tables is left out silently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/mutex.h"
#include "pst/ltp.h"

namespace corvane::pst {

struct PstFolderInfo {
  std::uint32_t nid = 0;
  std::uint32_t parent_nid = 0;
  std::string name;
  std::string path;
  std::uint32_t depth = 0;
  std::string container_class;
  std::string item_kind;    // "mail", "contact", "calendar", "task", "note"
  std::string special_use;  // "inbox", "sent", "drafts", "trash", "junk", "outbox", "custom"
  std::uint32_t content_count = 0;
};

struct PstArchiveInfo {
  std::string id;
  std::string display_name;
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  bool is_unicode = false;
  std::size_t folder_count = 0;
  std::uint64_t total_items = 0;
  std::vector<PstFolderInfo> folders;
};

class PstArchive {
 public:
  std::string id;
  std::string file_name;
  std::string display_name;
  std::optional<std::uint32_t> wastebasket_nid, sent_nid, outbox_nid;
  std::optional<std::uint32_t> drafts_nid, junk_nid, calendar_nid, contacts_nid, tasks_nid,
      notes_nid;
  std::shared_ptr<const PstReader> reader;
  std::shared_ptr<const PstNamedPropertyMap> named_properties;
  std::uint32_t ipm_subtree_nid = 0;
  std::vector<PstFolderInfo> folders;
  std::uint64_t file_size_bytes = 0;

  // The cached children index (absent until first built).
  std::shared_ptr<const PstChildrenIndex> cached_children_index() const;
  void store_children_index(std::shared_ptr<const PstChildrenIndex> index) const;

 private:
  mutable Mutex index_mu_;
  mutable std::shared_ptr<const PstChildrenIndex> children_index_ GUARDED_BY(index_mu_);
};

// Opens the file read-only and reads everything the archive keeps (the registry's part
// of opening is the caller's).
[[nodiscard]] Result<std::shared_ptr<PstArchive>> open_pst_archive_file(
    const std::filesystem::path& path);

// The part of opening after the reader is built: the named-property map, the message
// store and its special folders, and the folder walk (fills every field but the path
// ones).
[[nodiscard]] Status read_pst_archive_contents(PstArchive& archive,
                                               std::shared_ptr<const PstReader> reader);

// "pst-" and 16 hex digits of SHA-256 over the path. ASCII case is lowered only where the
// file system holding the path ignores case, so /x/A.pst and /x/a.pst on a
// case-sensitive file system are two archives.
std::string pst_archive_id(const std::filesystem::path& path);
// The final component of the path when it is valid UTF-8, else "archiv.pst".
std::string pst_archive_file_name(const std::filesystem::path& path);

// Built once per archive, then served from its cache.
[[nodiscard]] Result<std::shared_ptr<const PstChildrenIndex>> build_pst_children_index(
    const PstArchive& archive);

// Walks the folders below `parent`; appends to `list`.
void walk_pst_folders(const PstArchive& archive, std::uint32_t parent, std::uint32_t depth,
                      const std::string& parent_path, std::unordered_set<std::uint32_t>& visited,
                      std::vector<PstFolderInfo>& list);

// Item NIDs of a folder in table order (the children index when its table is
// unreadable); never fails.
std::vector<std::uint32_t> list_pst_folder_messages(const PstArchive& archive,
                                                    std::uint32_t folder_nid);

PstArchiveInfo build_pst_archive_info(const PstArchive& archive);

// Reads node 0x61; empty maps when it is missing or damaged.
std::shared_ptr<const PstNamedPropertyMap> read_pst_named_property_map(
    const std::shared_ptr<const PstReader>& reader);

std::optional<std::uint16_t> lookup_pst_named_id(const PstNamedPropertyMap& map,
                                                 const PstGuid& set, std::uint32_t lid);
std::optional<std::uint16_t> lookup_pst_named_id(const PstNamedPropertyMap& map,
                                                 const PstGuid& set, std::string_view name);

// Byte order after lowering A-Z; a prefix sorts first.
bool compare_archive_file_names(std::string_view a, std::string_view b);

inline constexpr PstGuid kPsMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr PstGuid kPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

}  // namespace corvane::pst
