// Builds small archives for the converter, listing and registry tests: a message store
// whose IPM subtree holds one folder (0x8042) of messages with their recipient and
// attachment tables, a named-property map, and optionally a contents table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pst/ltp.h"
#include "support/pst_test_writer.h"

namespace corvane::pst::testing {

// An empty string means the column is absent from the recipient's row, not present with empty
// text. Type 1 is a To recipient in MAPI.
struct TestRecipient {
  std::uint32_t type = 1;
  std::string name, smtp, email, address_type;
};

// Declared ahead because messages hold attachments and attachments can hold messages. The vector
// makes the cycle possible, as it may name an element type that is not complete yet.
struct TestMessage;
struct TestAttachment {
  std::vector<TestProp> props;
  // An attached message (method 5): kept as the attachment's subnode, which its 0x3701
  // object value names (add_test_message writes that value).
  std::vector<TestMessage> embedded = {};  // zero or one
};

// The nid counts only for a message placed in a folder. An embedded message gets a fixed subnode
// id instead, and its nid is ignored.
struct TestMessage {
  std::uint32_t nid = 0;
  std::vector<TestProp> props;
  std::vector<TestRecipient> recipients;
  std::vector<TestAttachment> attachments;
};

// One row of the folder's contents table.
struct TestContentRow {
  std::uint32_t nid = 0;
  std::uint64_t delivery = 0;  // FILETIME, 0: absent
  std::string subject;         // "": absent
  // Written to the row even when 0, unlike the two fields above.
  std::int32_t flags = 0;
};

// UTF-16LE of any UTF-8 text.
inline Bytes text_value(const std::string& s) {
  // Decodes by the lead byte and does not validate. For "é", C3 A9 gives (3 << 6) | 0x29 = 0xE9,
  // stored as E9 00.
  Bytes out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::uint32_t c = b;
    std::size_t n = 1;
    if (b >= 0xF0) {
      c = b & 0x07, n = 4;
    } else if (b >= 0xE0) {
      c = b & 0x0F, n = 3;
    } else if (b >= 0xC0) {
      c = b & 0x1F, n = 2;
    }
    // Stops at the end of the string, so a sequence cut short is decoded from the bytes present.
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
    i += n;
    auto unit = [&](std::uint32_t u) {
      out.push_back(static_cast<std::uint8_t>(u & 0xFF));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (c >= 0x10000) {
      // Code points above 0xFFFF need two units. U+1F600 leaves 0xF600 after the subtraction,
      // which gives D83D and DE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}
inline Bytes long_value(std::int32_t v) {
  Bytes b(4);
  // The cast keeps the bit pattern, so -1 is stored as four FF bytes.
  put32(b, 0, static_cast<std::uint32_t>(v));
  return b;
}
inline Bytes time_value(std::uint64_t filetime) {
  Bytes b(8);
  put64(b, 0, filetime);
  return b;
}
// FILETIME of Unix seconds.
inline std::uint64_t filetime_of(std::int64_t unix_seconds) {
  // Moves the start from 1970 to 1601 and then counts in 100 ns steps: Unix second 0 becomes
  // 116444736000000000. The sum is made while still signed, so dates between 1601 and 1970 work
  // too.
  return static_cast<std::uint64_t>(unix_seconds + 11644473600LL) * 10000000ull;
}

// The named-property map of node 0x61, handing out ids from 0x8000 on.
class TestNamedProps {
 public:
  // Each call hands out a new id, even for a pair that was added before.
  std::uint16_t add(const PstGuid& set, std::uint32_t lid) { return entry(set, lid, false); }
  std::uint16_t add_name(const PstGuid& set, const std::string& name) {
    // Taken before anything is appended, because the map entry refers to the string by the offset
    // of its length prefix.
    const auto offset = static_cast<std::uint32_t>(strings_.size());
    const Bytes u = utf16le(name);
    // Writing at the current end extends the buffer. The length counts bytes: "abc" takes 4 + 6 =
    // 10, is padded to 12, and the next string starts at 12.
    put32(strings_, strings_.size(), static_cast<std::uint32_t>(u.size()));
    strings_.insert(strings_.end(), u.begin(), u.end());
    while (strings_.size() % 4 != 0) strings_.push_back(0);
    return entry(set, offset, true);
  }
  // A snapshot of the GUID, entry and string streams. Names added after the map was written do not
  // reach the archive.
  Bytes context() const {
    return property_context({{0x0002, 0x0102, guids_}, {0x0003, 0x0102, entries_},
                             {0x0004, 0x0102, strings_}});
  }

 private:
  std::uint16_t entry(const PstGuid& set, std::uint32_t value, bool named) {
    // 0 stands for "set not found yet", which is free to use because real indexes start at 1.
    std::uint16_t index = 0;
    static const PstGuid kMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    static const PstGuid kPublic = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    // The two well-known sets have reserved indexes and are not stored in the GUID stream. Others
    // count from 3 in the order of first use.
    if (set == kMapi) {
      index = 1;
    } else if (set == kPublic) {
      index = 2;
    } else {
      for (std::size_t i = 0; i < sets_.size(); ++i) {
        if (sets_[i] == set) index = static_cast<std::uint16_t>(3 + i);
      }
      if (index == 0) {
        sets_.push_back(set);
        guids_.insert(guids_.end(), set.begin(), set.end());
        // The set was just appended, so the first custom set has size 1 and gets index 3.
        index = static_cast<std::uint16_t>(2 + sets_.size());
      }
    }
    const auto id = static_cast<std::uint16_t>(0x8000 + count_++);
    const std::size_t at = entries_.size();
    put32(entries_, at, value);
    // The low bit tells names from numeric ids, the rest is the set index: a name in set 3 gives
    // 7.
    put16(entries_, at + 4, static_cast<std::uint16_t>((index << 1) | (named ? 1 : 0)));
    put16(entries_, at + 6, static_cast<std::uint16_t>(id - 0x8000));
    return id;
  }
  // Keeps the same order as the 16-byte groups in guids_, since a set's position here yields its
  // index.
  std::vector<PstGuid> sets_;
  Bytes guids_, entries_, strings_;
  std::uint16_t count_ = 0;
};

// The last four of the 24 bytes name the node. The flags and the store's identifier before them
// stay zero.
inline Bytes entry_id_of(std::uint32_t nid) {
  Bytes b(24, 0);
  put32(b, 20, nid);
  return b;
}

inline Bytes recipient_table(const std::vector<TestRecipient>& recipients) {
  // Each column gives id, type, offset in the row, width and its bit in the existence byte. A row
  // is six 4-byte cells plus that byte at offset 24.
  const std::vector<TestColumn> columns = {{0x67F2, 0x0003, 0, 4, 0},  {0x0C15, 0x0003, 4, 4, 1},
                                           {0x3001, 0x001F, 8, 4, 2},  {0x3003, 0x001F, 12, 4, 3},
                                           {0x3002, 0x001F, 16, 4, 4}, {0x39FE, 0x001F, 20, 4, 5}};
  std::vector<std::pair<std::uint32_t, Bytes>> rows;
  std::vector<Bytes> extras;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const TestRecipient& r = recipients[i];
    Bytes row(25, 0);
    put32(row, 0, static_cast<std::uint32_t>(i));
    put32(row, 4, r.type);
    // The row id and recipient type are present in every row, hence the first two bits.
    std::uint8_t ceb = 0xC0;
    // Must follow the order of the text columns above, because k selects both the cell and its
    // bit.
    const std::string* texts[] = {&r.name, &r.email, &r.address_type, &r.smtp};
    for (int k = 0; k < 4; ++k) {
      if (texts[k]->empty()) continue;
      extras.push_back(utf16le(*texts[k]));
      // The cell holds a heap id, the item number shifted by five. Extras are numbered after four
      // earlier heap items, so the first is item 5, or 0xA0.
      put32(row, 8 + 4 * k, static_cast<std::uint32_t>((4 + extras.size()) << 5));
      // Bits run from the top: k = 0 sets 0x20 and k = 3 sets 0x04.
      ceb |= static_cast<std::uint8_t>(0x80 >> (2 + k));
    }
    row[24] = ceb;
    rows.push_back({static_cast<std::uint32_t>(i), row});
  }
  return table_context(columns, 24, 25, rows, extras);
}

// Rows that carry nothing but their id. That is enough for listing both the attachments of a
// message and the subfolders of a folder.
inline Bytes row_id_table(const std::vector<std::uint32_t>& ids) {
  std::vector<std::pair<std::uint32_t, Bytes>> rows;
  for (std::uint32_t id : ids) {
    Bytes row(5, 0);
    put32(row, 0, id);
    row[4] = 0x80;
    rows.push_back({id, row});
  }
  return table_context({{0x67F2, 0x0003, 0, 4, 0}}, 4, 5, rows);
}

inline Bytes contents_table(const std::vector<TestContentRow>& items) {
  const std::vector<TestColumn> columns = {{0x67F2, 0x0003, 0, 4, 0}, {0x0E06, 0x0040, 4, 8, 1},
                                           {0x0037, 0x001F, 12, 4, 2}, {0x0E07, 0x0003, 16, 4, 3}};
  std::vector<std::pair<std::uint32_t, Bytes>> rows;
  std::vector<Bytes> extras;
  for (const TestContentRow& it : items) {
    Bytes row(21, 0);
    put32(row, 0, it.nid);
    // 0x80 for the node id and 0x10 for the flags. Delivery time and subject add their bits only
    // when set, so a row with both ends at 0xF0.
    std::uint8_t ceb = 0x90;
    if (it.delivery != 0) {
      put64(row, 4, it.delivery);
      ceb |= 0x40;
    }
    if (!it.subject.empty()) {
      extras.push_back(utf16le(it.subject));
      put32(row, 12, static_cast<std::uint32_t>((4 + extras.size()) << 5));
      ceb |= 0x20;
    }
    put32(row, 16, static_cast<std::uint32_t>(it.flags));
    row[20] = ceb;
    rows.push_back({it.nid, row});
  }
  return table_context(columns, 20, 21, rows, extras);
}

// The blocks of one message: (its property context, its subnode tree or 0).
inline std::pair<std::uint64_t, std::uint64_t> add_test_message_blocks(PstTestWriter& w,
                                                                       const TestMessage& m) {
  std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> subnodes;
  // A message without recipients gets no table at all, rather than an empty one.
  if (!m.recipients.empty()) subnodes.emplace_back(0x692, w.add_block(recipient_table(m.recipients)), 0);
  if (!m.attachments.empty()) {
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      // Steps of 0x20 change the index and leave the low five bits, the node type, at 5: 0x8005,
      // 0x8025, 0x8045.
      const auto id = static_cast<std::uint32_t>(0x8005 + 0x20 * i);
      ids.push_back(id);
      std::vector<TestProp> props = m.attachments[i].props;
      std::uint64_t attachment_sub = 0;
      if (!m.attachments[i].embedded.empty()) {
        // The same id can serve every attachment, because each has a subnode tree of its own.
        constexpr std::uint32_t kEmbeddedNid = 0x24;
        // Recursion builds the inner message first, as its block ids must exist before the subnode
        // block can list them.
        const auto [data, sub] = add_test_message_blocks(w, m.attachments[i].embedded.front());
        attachment_sub = w.add_block(w.slblock({{kEmbeddedNid, data, sub}}), true);
        Bytes object(8, 0);
        put32(object, 0, kEmbeddedNid);
        props.push_back({0x3701, 0x000D, object});
      }
      subnodes.emplace_back(id, w.add_block(property_context(props)), attachment_sub);
    }
    subnodes.emplace_back(0x671, w.add_block(row_id_table(ids)), 0);
  }
  // Subnode entries must ascend by id, but the attachment table 0x671 was added after the larger
  // ids.
  std::sort(subnodes.begin(), subnodes.end());
  const std::uint64_t sub = subnodes.empty() ? 0 : w.add_block(w.slblock(subnodes), true);
  return {w.add_block(property_context(m.props)), sub};
}

// Adds one message node (its subnodes included) below `parent`.
inline void add_test_message(PstTestWriter& w, const TestMessage& m, std::uint32_t parent) {
  const auto [data, sub] = add_test_message_blocks(w, m);
  w.add_node(m.nid, data, sub, parent);
}

// The store (0x21), the IPM subtree (0x8022) and the folder 0x8042 named `folder_name`
// holding `messages`; a contents table only when `rows` is given.
inline void write_test_archive(const std::filesystem::path& path, const std::vector<TestMessage>& messages,
                               const TestNamedProps& named = TestNamedProps(),
                               const std::vector<TestContentRow>* rows = nullptr,
                               const std::string& folder_name = "Posteingang",
                               const std::string& container_class = "IPF.Note") {
  PstTestWriter w;
  w.add_node(0x21, w.add_block(property_context({{0x3001, 0x001F, utf16le("Testarchiv")},
                                                  {0x35E0, 0x0102, entry_id_of(0x8022)}})));
  w.add_node(0x61, w.add_block(named.context()));
  w.add_node(0x8022, w.add_block(property_context({{0x3001, 0x001F, utf16le("Top")}})), 0, 0x122);
  // A folder's tables share its index and differ in the low five bits: 0x8022 has its subfolder
  // table at 0x802D, and 0x8042 its contents table at 0x804E.
  w.add_node(0x802D, w.add_block(row_id_table({0x8042})));
  w.add_node(0x8042, w.add_block(property_context({{0x3001, 0x001F, utf16le(folder_name)},
                                                   {0x3613, 0x001F, utf16le(container_class)}})),
             0, 0x8022);
  // Rows are written as given and not compared with the messages. Without them, only the parent id
  // ties a message to the folder.
  if (rows) w.add_node(0x804E, w.add_block(contents_table(*rows)));
  for (const TestMessage& m : messages) add_test_message(w, m, 0x8042);
  w.write(path);
}

}  // namespace corvane::pst::testing
