// Archives with a folder tree for the transfer and migration tests: the message store,
// the IPM subtree (0x8022) and folders below it found through their nodes' parents (no
// hierarchy tables), each holding mail or groupware items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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
// item) into `path`.
inline void write_tree_archive(const std::filesystem::path& path,
                               const std::vector<TestFolder>& folders,
                               const std::vector<std::pair<std::uint32_t, TestMessage>>& items) {
  PstTestWriter w;
  w.add_node(0x21, w.add_block(property_context({{0x3001, 0x001F, utf16le("Testarchiv")},
                                                  {0x35E0, 0x0102, entry_id_of(kIpmSubtree)}})));
  w.add_node(0x61, w.add_block(TestNamedProps().context()));
  w.add_node(kIpmSubtree, w.add_block(property_context({{0x3001, 0x001F, utf16le("Top")}})), 0,
             0x122);
  for (const TestFolder& f : folders) {
    w.add_node(f.nid, w.add_block(property_context({{0x3001, 0x001F, text_value(f.name)},
                                                    {0x3613, 0x001F, text_value(f.container_class)}})),
               0, f.parent);
  }
  for (const auto& [folder, item] : items) add_test_message(w, item, folder);
  w.write(path);
}

}  // namespace corvane::pst::testing
