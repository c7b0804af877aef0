/*
 * Opens a PST file and turns it into a PstArchive with its name, its well-known folder ids and a
 * flat list of folders. open_pst_archive_file takes identity and size from the path, opens a
 * reader and passes it to read_pst_archive_contents, which sets the reader, the named properties
 * and the folder ids before walk_pst_folders, since the walk uses them. A missing message store or
 * mail subtree fails the open, while a folder that cannot be read is skipped. Messages are listed
 * later, on request. The index of node children is built only when a table cannot be read, then
 * shared through the archive under a mutex.
 */
#include "pst/archive.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/ascii.h"
#include "core/mutex.h"
#include "core/unicode.h"
#include "pst/text_decoding.h"

namespace corvane::pst {
namespace {

// Compared with the whole lowered folder name, so entries must be in lower case. A match hides the
// folder and everything below it.
constexpr std::string_view kHiddenFolders[] = {
    "files",          "yammer root",          "sync issues", "personmetadata",
    "externalcontacts", "quick step settings", "synchronisierungsprobleme",
    "conversation action settings", "social activity notifications"};

// substr stops at the end of `s`, so a text shorter than the prefix just compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The NID of an entry id: u32 at byte 20 of at least 24 bytes.
std::optional<std::uint32_t> entry_id_nid(const std::optional<Bytes>& bytes) {
  // The length test covers the read of bytes 20 to 23.
  if (!bytes || bytes->size() < 24) return std::nullopt;
  return le32(bytes->data() + 20);
}

// No value means the property is absent, which callers can tell from a text that is present but
// empty.
std::optional<std::string> pc_string(const PstPropertyContext& pc, std::uint16_t id) {
  auto v = pst_item_raw_property(pc, id);
  if (!v) return std::nullopt;
  return decode_pst_string(*v, 1252);
}

// Whether the file system holding `path` ignores case: the first component with an
// ASCII letter, counted from the end, is looked up again with its letters' case swapped;
// the same file found under both names means case does not matter there.
bool file_system_ignores_case(const std::filesystem::path& path) {
  // For "/data/Mail/2024.pst" this looks up "/data/Mail/2024.PST"; for "/data/Mail/2024" the last
  // part has no letter, so "/data/mAIL" is tried instead.
  std::filesystem::path absolute = path;
  std::vector<std::filesystem::path> parts(absolute.begin(), absolute.end());
  for (std::size_t n = parts.size(); n-- > 0;) {
    std::string name = parts[n].string();
    bool has_letter = false;
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
        has_letter = true;
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
        has_letter = true;
      }
    }
    if (!has_letter) continue;
    std::filesystem::path original, swapped;
    // Only the parts before the tested one are joined, unchanged; later parts are left out, so a
    // single name differs between the two paths.
    for (std::size_t i = 0; i < n; ++i) {
      original /= parts[i];
      swapped /= parts[i];
    }
    original /= parts[n];
    swapped /= name;
    struct stat a {}, b {};
    // A swapped name that does not exist shows that case matters. A path that cannot be looked up
    // at all gives the same answer.
    if (::stat(original.c_str(), &a) != 0 || ::stat(swapped.c_str(), &b) != 0) return false;
    // Inode numbers are unique only within one device, so both must match. Separate files "a" and
    // "A" exist side by side but differ here.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  // No part has an ASCII letter, as in "/1/2", so there was nothing to test.
  return false;
}

// The node ids of one type below `parent`: from its table when that reads, else from the
// node-children index (damaged or missing tables). Duplicates and `parent` itself are dropped.
std::vector<std::uint32_t> child_nodes_of_type(const PstArchive& archive, std::uint32_t parent,
                                               std::uint32_t table_type, std::uint32_t node_type) {
  std::vector<std::uint32_t> out;
  std::unordered_set<std::uint32_t> seen;
  // The low five bits of a node id are its type: 0x8022 & 0x1F is 2. The set only filters; `out`
  // keeps the order in which ids were first met.
  auto keep = [&](std::uint32_t nid) {
    if ((nid & 0x1F) == node_type && nid != parent && seen.insert(nid).second) out.push_back(nid);
  };
  auto node = lookup_pst_node(archive.reader, pst_table_nid(parent, table_type));
  if (node.ok() && *node) {
    auto table = read_pst_table(**node);
    if (table.ok()) {
      // A table that reads is final, even when it has no rows; the index is not asked as well.
      for (std::uint32_t nid : pst_table_row_ids(*table)) keep(nid);
      return out;
    }
  }
  auto index = build_pst_children_index(archive);
  // Failure gives an empty list, not an error, so callers cannot tell an unreadable parent from
  // one without children.
  if (!index.ok()) return out;
  auto it = (*index)->find(parent);
  if (it == (*index)->end()) return out;
  for (std::uint32_t nid : it->second) keep(nid);
  return out;
}

std::vector<std::uint32_t> folder_children(const PstArchive& archive, std::uint32_t parent) {
  return child_nodes_of_type(archive, parent, kNidTypeHierarchyTable, kNidTypeNormalFolder);
}

// Fallback for folders whose node id matches none of the archive's known ones. The name is trimmed
// and lowered first, so the literals here must be in lower case.
std::string special_use_by_name(std::string_view name) {
  const std::string n = ascii::lower(unicode::trim_whitespace(name));
  if (n == "inbox" || n == "posteingang") return "inbox";
  if (n == "sent" || n == "gesendet" || n == "sent items" || n == "gesendete elemente") return "sent";
  if (n == "drafts" || n == "entwürfe") return "drafts";
  if (n == "trash" || n == "papierkorb" || n == "deleted items" || n == "gelöschte elemente") {
    return "trash";
  }
  if (n == "spam" || n == "junk email" || n == "junk-e-mail") return "junk";
  return "custom";
}

}  // namespace

// The lock covers only the copying of the pointer. The caller's share keeps the index alive even
// if another one is stored later.
std::shared_ptr<const PstChildrenIndex> PstArchive::cached_children_index() const {
  MutexLock lock(index_mu_);
  return children_index_;
}

void PstArchive::store_children_index(std::shared_ptr<const PstChildrenIndex> index) const {
  MutexLock lock(index_mu_);
  children_index_ = std::move(index);
}

// Gives the last path component: "/data/old.pst/" becomes "old.pst". For "/", "..", and names that
// are not valid UTF-8 a fixed name stands in.
std::string pst_archive_file_name(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last == ".." || (last.empty() && slash != std::string::npos) ||
      !unicode::is_valid_utf8(last)) {
    return "archiv.pst";
  }
  return last;
}

// The id is "pst-" and the first 8 digest bytes in hex, 20 characters in all. It depends on the
// spelling of the path, not on the content, so "a.pst" and "./a.pst" differ and a moved file gets
// a new id.
std::string pst_archive_id(const std::filesystem::path& path) {
  const std::string raw = path.string();
  std::string text = decode_text(
      ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), "UTF-8", false);
  // Where case does not matter, "/Data/A.pst" and "/data/a.pst" are one file and must share an id.
  if (file_system_ignores_case(path)) text = ascii::lower(text);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string id = "pst-";
  for (int i = 0; i < 8; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

// A strict "less than" fit for sorting; names that differ only in case count as equal.
bool compare_archive_file_names(std::string_view a, std::string_view b) {
  return ascii::lower(a) < ascii::lower(b);
}

// Each PST file assigns its own property ids to named properties, so an id found here is valid
// only for the archive the map came from.
std::optional<std::uint16_t> lookup_pst_named_id(const PstNamedPropertyMap& map,
                                                 const PstGuid& set, std::uint32_t lid) {
  auto it = map.by_id.find({set, lid});
  if (it == map.by_id.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint16_t> lookup_pst_named_id(const PstNamedPropertyMap& map,
                                                 const PstGuid& set, std::string_view name) {
  auto it = map.by_name.find({set, std::string(name)});
  if (it == map.by_name.end()) return std::nullopt;
  return it->second;
}

// Never returns null and reports no error: if the map node cannot be read the result is empty, so
// the archive still opens, just without named properties.
std::shared_ptr<const PstNamedPropertyMap> read_pst_named_property_map(
    const std::shared_ptr<const PstReader>& reader) {
  auto map = std::make_shared<PstNamedPropertyMap>();
  auto node = lookup_pst_node(reader, kNidNameToIdMap);
  if (!node.ok() || !*node) return map;
  // No map is passed, since this is the node the map is built from.
  auto pc = read_pst_property_context(**node, nullptr);
  if (!pc.ok()) return map;
  // Three streams: 16-byte set GUIDs, 8-byte entries, and names with a length in front. A missing
  // one counts as empty, and without entries the loop does not run.
  const Bytes guids = pst_item_bytes(*pc, 0x0002).value_or(Bytes());
  const Bytes entries = pst_item_bytes(*pc, 0x0003).value_or(Bytes());
  const Bytes strings = pst_item_bytes(*pc, 0x0004).value_or(Bytes());
  // A cut-off entry at the end is ignored: 20 bytes give two entries.
  for (std::size_t at = 0; at + 8 <= entries.size(); at += 8) {
    const std::uint32_t property = le32(&entries[at]);
    const std::uint16_t flags = le16(&entries[at + 4]);
    const std::uint16_t prop_idx = le16(&entries[at + 6]);
    // Bit 0 tells a name from a number and the rest selects the set: flags 7 is a named entry with
    // index 3.
    const std::uint32_t guid_index = flags >> 1;
    PstGuid set;
    if (guid_index == 0) continue;
    if (guid_index == 1) {
      set = kPsMapi;
    } else if (guid_index == 2) {
      set = kPsPublicStrings;
    } else {
      // Indexes 0 to 2 are handled above, so this cannot go below zero. Index 3 is the first
      // stored GUID at byte 0, index 5 the one at byte 32.
      const std::size_t g = static_cast<std::size_t>(guid_index - 3) * 16;
      if (g + 16 > guids.size()) continue;
      std::copy(guids.begin() + static_cast<std::ptrdiff_t>(g),
                guids.begin() + static_cast<std::ptrdiff_t>(g + 16), set.begin());
    }
    // Moves the index into the range from 0x8000: 5 becomes 0x8005.
    const std::uint16_t id = static_cast<std::uint16_t>(prop_idx ^ 0x8000);
    if ((flags & 1) == 0) {
      // The first of two entries with the same key wins; try_emplace leaves it as it is.
      map->by_id.try_emplace({set, property}, id);
      continue;
    }
    // Widened to 64 bits, so adding 4 to an offset near the 32-bit maximum cannot wrap past the
    // check.
    const std::uint64_t offset = property;
    if (offset + 4 > strings.size()) continue;
    const std::uint32_t length = le32(&strings[offset]);
    // The length counts bytes. Offset 8 with length 10 reads bytes 12 to 21, so the stream must
    // hold at least 22.
    if (length > 1024 || offset + 4 + length > strings.size()) continue;
    std::string name = decode_pst_unicode(ByteView(strings).subspan(offset + 4, length));
    map->by_name.try_emplace({set, std::move(name)}, id);
  }
  return map;
}

Result<std::shared_ptr<const PstChildrenIndex>> build_pst_children_index(
    const PstArchive& archive) {
  // The lock is not held during the walk, so two threads may both build an index. Each gets a
  // usable one, and the last stored stays cached. A failed walk is not cached, so the next call
  // tries again.
  if (auto cached = archive.cached_children_index()) return cached;
  CV_ASSIGN_OR_RETURN(PstChildrenIndex index, walk_pst_children_index(*archive.reader));
  auto shared = std::make_shared<const PstChildrenIndex>(std::move(index));
  archive.store_children_index(shared);
  return shared;
}

// Walks depth-first and lists a parent before its children. `visited` and `list` are shared by the
// whole recursion, while depth and path belong to one level.
void walk_pst_folders(const PstArchive& archive, std::uint32_t parent, std::uint32_t depth,
                      const std::string& parent_path, std::unordered_set<std::uint32_t>& visited,
                      std::vector<PstFolderInfo>& list) {
  const PstReaderLimits& limits = archive.reader->limits();
  if (depth > limits.max_folder_depth || list.size() >= limits.max_folders) return;
  for (std::uint32_t c : folder_children(archive, parent)) {
    // Marked before it is read, so a loop such as A, B, A ends at the second A and a broken folder
    // is not tried again.
    if (!visited.insert(c).second) continue;
    auto node = lookup_pst_node(archive.reader, c);
    if (!node.ok() || !*node) continue;
    auto pc = read_pst_property_context(**node, archive.named_properties);
    // Skipping here also drops the subfolders, since the recursion starts only after a folder is
    // listed.
    if (!pc.ok()) continue;
    PstFolderInfo f;
    f.nid = c;
    f.parent_nid = parent;
    auto name = pc_string(*pc, 0x3001);
    if (name && !unicode::trim_whitespace(*name).empty()) {
      f.name = std::move(*name);
    } else {
      // A missing or blank name still needs something to show: node 32898 becomes "Ordner 0x8082".
      f.name = fmt::format("Ordner 0x{:X}", c);
    }
    f.container_class = pc_string(*pc, 0x3613).value_or("");
    const std::string lowered_name = ascii::lower(f.name);
    bool hidden = false;
    for (std::string_view h : kHiddenFolders) hidden = hidden || lowered_name == h;
    if (hidden) continue;
    const auto count = pst_item_int(*pc, 0x3602);
    // Absent, zero and negative counts all become 0; a negative one would otherwise turn into a
    // huge unsigned number.
    f.content_count = count && *count >= 1 ? static_cast<std::uint32_t>(*count) : 0;
    f.path = parent_path.empty() ? f.name : fmt::format("{}/{}", parent_path, f.name);
    f.depth = depth;
    const std::string cls = ascii::lower(f.container_class);
    // Either the known node id or the class decides, and the first match wins. An id that was not
    // found is empty and equals no node. The prefix test also accepts subclasses such as
    // "IPF.Contact.X".
    if (archive.contacts_nid == c || starts_with(cls, "ipf.contact")) {
      f.item_kind = "contact";
    } else if (archive.calendar_nid == c || starts_with(cls, "ipf.appointment")) {
      f.item_kind = "calendar";
    } else if (archive.tasks_nid == c || starts_with(cls, "ipf.task")) {
      f.item_kind = "task";
    } else if (archive.notes_nid == c || starts_with(cls, "ipf.stickynote")) {
      f.item_kind = "note";
    } else {
      f.item_kind = "mail";
    }
    // Node ids come before names, so a sent folder is recognised whatever its language or title.
    if (archive.sent_nid == c) {
      f.special_use = "sent";
    } else if (archive.drafts_nid == c) {
      f.special_use = "drafts";
    } else if (archive.wastebasket_nid == c) {
      f.special_use = "trash";
    } else if (archive.junk_nid == c) {
      f.special_use = "junk";
    } else if (archive.outbox_nid == c) {
      f.special_use = "outbox";
    } else {
      f.special_use = special_use_by_name(f.name);
    }
    // Copied because `f` is moved away next, and a reference into `list` would dangle once the
    // recursion makes it grow.
    const std::string path = f.path;
    list.push_back(std::move(f));
    walk_pst_folders(archive, c, depth + 1, path, visited, list);
  }
}

std::vector<std::uint32_t> list_pst_folder_messages(const PstArchive& archive,
                                                    std::uint32_t folder_nid) {
  // A message node never equals its folder's node id, so dropping `parent` changes nothing here.
  return child_nodes_of_type(archive, folder_nid, kNidTypeContentsTable, kNidTypeNormalMessage);
}

PstArchiveInfo build_pst_archive_info(const PstArchive& archive) {
  PstArchiveInfo info;
  info.id = archive.id;
  info.display_name = archive.display_name;
  info.file_name = archive.file_name;
  info.file_size_bytes = archive.file_size_bytes;
  info.is_unicode = archive.reader->unicode();
  info.folder_count = archive.folders.size();
  // Adds up the counts the folders state about themselves; no messages are read, and hidden
  // folders are not included.
  for (const auto& f : archive.folders) info.total_items += f.content_count;
  info.folders = archive.folders;
  return info;
}

Result<std::shared_ptr<PstArchive>> open_pst_archive_file(const std::filesystem::path& path) {
  struct stat st {};
  // Done first for the byte size shown to the user and for a clear error text; errno is read
  // before another call can change it.
  if (::stat(path.c_str(), &st) != 0) {
    return Error::message(
        fmt::format("PST-Datei konnte nicht geöffnet werden: {}", platform::os_error(errno).text()));
  }
  auto archive = std::make_shared<PstArchive>();
  archive->file_size_bytes = static_cast<std::uint64_t>(st.st_size);
  archive->file_name = pst_archive_file_name(path);
  archive->id = pst_archive_id(path);
  CV_ASSIGN_OR_RETURN(auto file, platform::real_file_system().open(path, platform::OpenOptions{}));
  // The reader's size comes from the opened file, not from the earlier stat, so it belongs to the
  // file being read. It must be asked before `file` is moved away.
  CV_ASSIGN_OR_RETURN(std::uint64_t size, file->size());
  CV_ASSIGN_OR_RETURN(std::shared_ptr<PstReader> reader, open_pst_reader(std::move(file), size));
  CV_RETURN_IF_ERROR(read_pst_archive_contents(*archive, std::move(reader)));
  return archive;
}

// Fills `target` step by step, so after an error it is only partly set and should be discarded, as
// open_pst_archive_file does.
Status read_pst_archive_contents(PstArchive& target, std::shared_ptr<const PstReader> reader) {
  PstArchive* archive = &target;
  archive->reader = std::move(reader);
  archive->named_properties = read_pst_named_property_map(archive->reader);

  CV_ASSIGN_OR_RETURN(auto store_node, lookup_pst_node(archive->reader, kNidMessageStore));
  if (!store_node) return pst_error("PST enthält keinen Nachrichtenspeicher (NID 0x21).");
  CV_ASSIGN_OR_RETURN(PstPropertyContext store,
                      read_pst_property_context(*store_node, archive->named_properties));
  auto display = pc_string(store, 0x3001);
  archive->display_name = display && !unicode::trim_whitespace(*display).empty()
                              ? std::move(*display)
                              : std::string("Outlook-Archiv");
  // The mail folders hang below this node. Without a usable entry id there is nothing to walk, so
  // the open fails.
  auto ipm = entry_id_nid(pst_item_bytes(store, 0x35E0));
  if (!ipm) return pst_error("PST enthält keinen IPM-Unterbaum.");
  archive->ipm_subtree_nid = *ipm;
  // Checked here because the walk would silently return an empty list for a missing node.
  CV_ASSIGN_OR_RETURN(auto ipm_node, lookup_pst_node(archive->reader, *ipm));
  if (!ipm_node) return pst_error("PST IPM-Unterbaum-Knoten fehlt.");
  // These three are optional. An empty one leaves the folder to be recognised by its name.
  archive->wastebasket_nid = entry_id_nid(pst_item_bytes(store, 0x35E3));
  archive->sent_nid = entry_id_nid(pst_item_bytes(store, 0x35E4));
  archive->outbox_nid = entry_id_nid(pst_item_bytes(store, 0x35E2));

  // The order matters: a slot is filled only while empty, so the subtree's value wins and the root
  // folder closes the gaps.
  for (std::uint32_t nid : {archive->ipm_subtree_nid, kNidRootFolder}) {
    auto node = lookup_pst_node(archive->reader, nid);
    if (!node.ok() || !*node) continue;
    auto pc = read_pst_property_context(**node, archive->named_properties);
    if (!pc.ok()) continue;
    auto set = [&](std::optional<std::uint32_t>& slot, std::uint16_t id) {
      if (!slot) slot = entry_id_nid(pst_item_bytes(*pc, id));
    };
    set(archive->drafts_nid, 0x36D7);
    set(archive->calendar_nid, 0x36D0);
    set(archive->contacts_nid, 0x36D1);
    set(archive->tasks_nid, 0x36D4);
    set(archive->notes_nid, 0x36D3);
    if (!archive->junk_nid) {
      // This property holds a list of entry ids, with the junk folder's as the fifth. The type is
      // checked before parsing, and the element needs 24 bytes for the node id at byte 20.
      auto it = pc->props.find(0x36D8);
      if (it != pc->props.end() && it->second.type == kPtMvBinary) {
        if (auto raw = pst_item_raw_property(*pc, 0x36D8)) {
          auto elements = parse_pst_multi_value(raw->bytes);
          if (elements.size() >= 5 && elements[4].size() >= 24) {
            archive->junk_nid = le32(elements[4].data() + 20);
          }
        }
      }
    }
  }
  std::unordered_set<std::uint32_t> visited;
  std::vector<PstFolderInfo> folders;
  // Starts with the subtree's children at depth 0 and an empty path, so top folders have bare
  // names as paths and the subtree itself is not listed.
  walk_pst_folders(*archive, archive->ipm_subtree_nid, 0, std::string(), visited, folders);
  archive->folders = std::move(folders);
  return ok_status();
}

}  // namespace corvane::pst
