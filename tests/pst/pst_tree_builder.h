// Archives with a folder tree for the transfer and migration tests: the message store,
// the root folder (0x122), the IPM subtree (0x8022) below it and folders below that,
// found through their nodes' parents (no hierarchy tables), each holding mail or
// groupware items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pst/groupware_items.h"
#include "pst_archive_builder.h"

namespace corvane::pst::testing {

inline constexpr std::uint32_t kIpmSubtree = 0x8022;

struct TestFolder {
  std::uint32_t nid = 0;  // a normal folder: (n << 5) | 0x02
  std::uint32_t parent = kIpmSubtree;
  std::string name;
  std::string container_class = "IPF.Note";
};

// The NID of the i-th test folder and of the i-th message.
inline std::uint32_t folder_nid(std::uint32_t i) { return ((0x500 + i) << 5) | 0x02; }
inline std::uint32_t message_nid(std::uint32_t i) { return ((0x10000 + i) << 5) | 0x04; }

struct TestMail {
  std::string subject;
  std::string body;
  bool read = false;
  bool flagged = false;
  std::string message_id;  // "": the converter makes one up
  std::int64_t unix_time = 1709593200;
  std::string attachment;  // non-empty: one attachment "a.bin" with these bytes
};

inline TestMessage test_mail(std::uint32_t nid, const TestMail& m) {
  TestMessage out{nid,
                  {{0x001A, kPtUnicode, text_value("IPM.Note")},
                   {0x0037, kPtUnicode, text_value(m.subject)},
                   {0x1000, kPtUnicode, text_value(m.body)},
                   {0x0C1A, kPtUnicode, text_value("Anna")},
                   {0x0C1F, kPtUnicode, text_value("anna@example.org")},
                   {0x0E06, kPtSysTime, time_value(filetime_of(m.unix_time))},
                   {0x0E07, kPtLong, long_value(m.read ? 1 : 0)}},
                  {{1, "Bob", "bob@example.org", "", "SMTP"}},
                  {}};
  if (m.flagged) out.props.push_back({0x1090, kPtLong, long_value(2)});
  if (!m.message_id.empty()) out.props.push_back({0x1035, kPtUnicode, text_value(m.message_id)});
  if (!m.attachment.empty()) {
    out.attachments.push_back({{{0x3705, kPtLong, long_value(1)},
                                {0x3707, kPtUnicode, text_value("a.bin")},
                                {0x370E, kPtUnicode, text_value("application/octet-stream")},
                                {0x3701, kPtBinary, Bytes(m.attachment.begin(), m.attachment.end())}}});
  }
  return out;
}

inline TestMessage test_contact(std::uint32_t nid, const std::string& name, const std::string& email) {
  return TestMessage{nid,
                     {{0x001A, kPtUnicode, text_value("IPM.Contact")},
                      {0x3001, kPtUnicode, text_value(name)},
                      {0x3A06, kPtUnicode, text_value(name)},
                      {0x39FE, kPtUnicode, text_value(email)}},
                     {},
                     {}};
}

// Writes the store with `folders` (parents before children) and `items` (folder NID,
// item) into `path`. With `tables` every folder also gets the hierarchy table of its
// subfolders and the contents table of its items, as Outlook writes them (outside
// readers find folders only through those).
inline void write_tree_archive(const std::filesystem::path& path,
                               const std::vector<TestFolder>& folders,
                               const std::vector<std::pair<std::uint32_t, TestMessage>>& items,
                               bool tables = false) {
  PstTestWriter w;
  w.add_node(0x21, w.add_block(property_context({{0x3001, 0x001F, utf16le("Testarchiv")},
                                                  {0x35E0, 0x0102, entry_id_of(kIpmSubtree)}})));
  // A named-property map with its three streams filled, as every real store has one
  // (outside readers refuse a file whose map has no entries).
  TestNamedProps named;
  named.add(kPsetidCommon, 0x8580);
  named.add_name(kPsPublicStrings, "Keywords");
  w.add_node(0x61, w.add_block(named.context()));
  w.add_node(0x122, w.add_block(property_context({{0x3001, 0x001F, utf16le("")}})), 0, 0x122);
  w.add_node(kIpmSubtree, w.add_block(property_context({{0x3001, 0x001F, utf16le("Top")}})), 0,
             0x122);
  for (const TestFolder& f : folders) {
    w.add_node(f.nid, w.add_block(property_context({{0x3001, 0x001F, text_value(f.name)},
                                                    {0x3613, 0x001F, text_value(f.container_class)}})),
               0, f.parent);
  }
  for (const auto& [folder, item] : items) add_test_message(w, item, folder);
  if (tables) {
    std::map<std::uint32_t, std::vector<std::uint32_t>> children = {{0x122, {kIpmSubtree}}};
    std::map<std::uint32_t, std::vector<TestContentRow>> contents;
    for (const TestFolder& f : folders) {
      children[f.parent].push_back(f.nid);
      contents[f.nid];
    }
    for (const auto& [folder, item] : items) contents[folder].push_back({item.nid, 0, "", 0});
    const auto table_nid = [](std::uint32_t folder, std::uint32_t type) {
      return (folder & ~std::uint32_t{0x1F}) | type;
    };
    for (const auto& [folder, nids] : children) {
      w.add_node(table_nid(folder, 0x0D), w.add_block(row_id_table(nids)));
    }
    for (const auto& [folder, rows] : contents) {
      w.add_node(table_nid(folder, 0x0E), w.add_block(contents_table(rows)));
    }
  }
  w.write(path);
}

// An archive of `count` mails dealt in turn to four folders ("Posteingang" with
// "Kunden" below it, "Ablage" with "2024" below it), each with a subject naming its
// index. Returns each folder's message NIDs in the order they were added.
inline std::map<std::uint32_t, std::vector<std::uint32_t>> write_spread_archive(
    const std::filesystem::path& path, std::uint32_t count) {
  const std::vector<TestFolder> folders = {{folder_nid(1), kIpmSubtree, "Posteingang"},
                                           {folder_nid(2), folder_nid(1), "Kunden"},
                                           {folder_nid(3), kIpmSubtree, "Ablage"},
                                           {folder_nid(4), folder_nid(3), "2024"}};
  std::map<std::uint32_t, std::vector<std::uint32_t>> placed;
  std::vector<std::pair<std::uint32_t, TestMessage>> items;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t folder = folders[i % folders.size()].nid;
    placed[folder].push_back(message_nid(i));
    TestMail mail;
    mail.subject = "Nachricht " + std::to_string(i);
    mail.body = "Text " + std::to_string(i);
    mail.read = i % 3 == 0;
    items.push_back({folder, test_mail(message_nid(i), mail)});
  }
  write_tree_archive(path, folders, items, true);
  return placed;
}

}  // namespace corvane::pst::testing
