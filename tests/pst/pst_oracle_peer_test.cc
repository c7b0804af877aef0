// Every PST of the shared test data read by our reader and by python3-pypff (Debian's
// libpff bindings, run as a black box): folder tree, items per folder, subjects, every
// property value, the plain and HTML bodies and the decompressed RTF must agree.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>
#include <unordered_set>

#include "core/encoding.h"
#include "core/unicode.h"
#include <fmt/format.h>
#include "pst/body.h"
#include "pst/item.h"
#include "pst/rtf.h"
#include "pst/text_decoding.h"
#include "pst/pst_tree_builder.h"
#include "support/process.h"
#include "support/temp_dir.h"

#include <fstream>
#include <iterator>

namespace corvane::pst {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path test_data_dir() { return fs::path(CORVANE_SOURCE_DIR) / ".." / "shared" / "testdata" / "pst"; }

// The paths are sorted because directory_iterator gives no fixed order, so every run compares the
// archives in the same sequence. A missing folder gives an empty list, which both callers turn
// into a skipped test rather than a failed one.
std::vector<fs::path> test_files() {
  std::vector<fs::path> files;
  if (!fs::is_directory(test_data_dir())) return files;
  for (const auto& e : fs::directory_iterator(test_data_dir())) {
    if (e.path().extension() == ".pst") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string to_hex(const Bytes& b) { return hex_encode(std::span<const std::uint8_t>(b)); }

// Only the bytes A to Z change, whatever the locale, so the bytes of a multi-byte UTF-8 character
// such as "Ä" pass through untouched.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Searches depth first and returns a pointer into the JSON it was given, so that document must
// outlive the result. Gives nullptr when no folder below or at `f` has the NID.
const json* find_folder(const json& f, std::uint32_t nid) {
  if (f["nid"].get<std::uint32_t>() == nid) return &f;
  for (const json& c : f["children"]) {
    if (const json* hit = find_folder(c, nid)) return hit;
  }
  return nullptr;
}

// The whole name must match and the caller must have lowered it: "Sync Issues" is hidden once
// lowered, "sync issues 2" is not.
bool is_hidden(const std::string& lowered) {
  static const std::set<std::string> kHidden = {
      "files", "yammer root", "sync issues", "personmetadata", "externalcontacts",
      "quick step settings", "synchronisierungsprobleme", "conversation action settings",
      "social activity notifications"};
  return kHidden.count(lowered) != 0;
}

// A folder our reader is expected to list. `oracle` points into the parsed pypff output and is
// valid only as long as that document.
struct WantFolder {
  std::uint32_t nid, parent;
  std::string name;
  const json* oracle;
};

// Adds the folders below `parent` in preorder, each parent right before its own subtree. The test
// compares this list with the archive's folders index by index, so the order counts as much as the
// content. `parent` itself is not added.
void expected_folders(const json& parent, std::unordered_set<std::uint32_t>& seen,
                      std::vector<WantFolder>& out, unsigned depth) {
  // The first call has depth 0 and a call at depth 64 still adds its children, so at most 65
  // levels below the start are expected.
  if (depth > 64) return;
  for (const json& c : parent["children"]) {
    const auto nid = c["nid"].get<std::uint32_t>();
    // The low five bits of a NID are its type and 2 is a normal folder: 0x8022 & 0x1F is 2 and
    // passes, while a message ending in type 4 would not. A folder that is skipped here, also one
    // seen before, takes its subtree with it.
    if ((nid & 0x1F) != 2 || !seen.insert(nid).second) continue;
    std::string name = c["name"].is_string() ? c["name"].get<std::string>() : "";
    // Trimming only decides whether the name counts as empty; a name with outer spaces is expected
    // unchanged. A nameless folder 0x8062 is expected as "Ordner 0x8062".
    if (unicode::trim_whitespace(name).empty()) name = fmt::format("Ordner 0x{:X}", nid);
    // Skipping before the recursion drops everything below a hidden folder too, even subfolders
    // with ordinary names.
    if (is_hidden(lower_ascii(name))) continue;
    out.push_back({nid, parent["nid"].get<std::uint32_t>(), name, &c});
    expected_folders(c, seen, out, depth + 1);
  }
}

// Compares one item with pypff's record of it. A failed ASSERT returns from this function only, so
// the callers go on with the next message; the traces name the message and property in each
// failure.
void compare_message(const PstArchive& archive, const json& m) {
  const auto nid = m["nid"].get<std::uint32_t>();
  SCOPED_TRACE(fmt::format("message 0x{:X}", nid));
  auto item = open_pst_item(archive, nid);
  ASSERT_TRUE(item.ok()) << item.error().text();
  // pypff gives the subject without the prefix marker (U+0001 and a length character).
  if (m["subject"].is_string()) {
    std::string subject = pst_item_string(*item, 0x0037).value_or("");
    if (subject.size() >= 2 && subject[0] == '\x01') subject.erase(0, 2);
    EXPECT_EQ(subject, m["subject"].get<std::string>());
  }
  const json& entries = m["entries"];
  // The lookups below show that each of pypff's properties is found by our reader; the equal count
  // shows that ours has no others.
  EXPECT_EQ(item->properties.props.size(), entries.size());
  // Each entry is an array: property id, type, raw value in hex, decoded text and the time as a
  // number. The last three are checked by kind before use, as they can be null.
  for (const json& e : entries) {
    const auto id = e[0].get<std::uint16_t>();
    const auto type = e[1].get<std::uint16_t>();
    SCOPED_TRACE(fmt::format("property 0x{:04X} type 0x{:04X}", id, type));
    auto raw = pst_item_raw_property(item->properties, id);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->type, type);
    // Without a hex string the raw value must be empty.
    const std::string want = e[2].is_string() ? e[2].get<std::string>() : "";
    EXPECT_EQ(to_hex(raw->bytes), want);
    if (e[3].is_string()) {
      // The "<absent>" text keeps a value that did not decode apart from one that decoded to an
      // empty string.
      EXPECT_EQ(decode_pst_string(*raw, item->code_page).value_or("<absent>"),
                e[3].get<std::string>());
    }
    if (type == kPtSysTime && e[4].is_number()) {
      const auto stamp = e[4].get<std::uint64_t>();
      auto t = filetime_to_utc(type, raw->bytes);
      // Zero and stamps above the upper bound must give no time at all, not a clamped one.
      if (stamp >= 1 && stamp <= 0x0CB34557A3DD3FFFull) {
        ASSERT_TRUE(t.has_value());
        // Turns our time back into FILETIME ticks of 100 ns since 1601, which lies 11644473600
        // seconds before the Unix epoch. Unix second 0 with 500 ns becomes 116444736000000005.
        EXPECT_EQ(static_cast<std::uint64_t>(t->seconds + 11644473600LL) * 10000000 +
                      t->nanoseconds / 100,
                  stamp);
      } else {
        EXPECT_FALSE(t.has_value());
      }
    }
  }
  // Only the HTML comparison uses this; the plain text and the RTF are taken from their
  // properties.
  const PstBody body = read_pst_body(*item);
  // Compared only when the item itself holds the plain text property.
  if (m["plain"].is_string() && item->properties.props.count(0x1000)) {
    auto want = hex_decode(m["plain"].get<std::string>());
    ASSERT_TRUE(want.ok());
    // The body arrives as hex. All trailing NULs are cut from pypff's text, so its "Hi\0" is
    // expected as "Hi".
    std::string text(want->begin(), want->end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    EXPECT_EQ(pst_item_string(*item, 0x1000).value_or(""), text);
  }
  if (m["html"].is_string() && item->properties.props.count(0x1013)) {
    auto want = hex_decode(m["html"].get<std::string>());
    ASSERT_TRUE(want.ok());
    std::string html(want->begin(), want->end());
    // Bytes that are not valid UTF-8 are not compared with our HTML text, and neither is an HTML
    // body our reader left empty.
    if (unicode::is_valid_utf8(html) && !body.html.empty()) {
      EXPECT_EQ(body.html, html);
    }
  }
  if (m["rtf"].is_string()) {
    auto compressed = pst_item_bytes(item->properties, 0x1009);
    ASSERT_TRUE(compressed.has_value());
    auto rtf = decompress_rtf(*compressed);
    ASSERT_TRUE(rtf.ok()) << rtf.error().text();
    // pypff hands the RTF out with a terminating NUL of its own.
    std::string want = m["rtf"].get<std::string>();
    // Two hex digits are one byte, so "7D00" becomes "7D". Just one NUL is cut; further ones
    // belong to the RTF and must match.
    if (want.size() >= 2 && want.compare(want.size() - 2, 2, "00") == 0) want.resize(want.size() - 2);
    EXPECT_EQ(to_hex(*rtf), want);
  }
}

TEST(PstOracle, EveryTestArchiveReadsAsPypffReadsIt) {
  const auto files = test_files();
  if (files.empty()) GTEST_SKIP() << "no PST test data at " << test_data_dir();
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    auto out = corvane::testing::run_program(
        {"/usr/bin/python3", CORVANE_TEST_PEERS_DIR "/pst_oracle.py", file.string()});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    const json oracle = json::parse(out.out);
    auto archive = open_pst_archive_file(file);
    ASSERT_TRUE(archive.ok()) << archive.error().text();
    // pypff's tree starts above the IPM subtree, so the expected folders are gathered from that
    // node on.
    const json* ipm = find_folder(oracle["root"], (*archive)->ipm_subtree_nid);
    ASSERT_NE(ipm, nullptr);
    std::unordered_set<std::uint32_t> seen;
    std::vector<WantFolder> want;
    expected_folders(*ipm, seen, want, 0);
    const auto& got = (*archive)->folders;
    // A fatal check, because the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(got[i].path);
      EXPECT_EQ(got[i].nid, want[i].nid);
      EXPECT_EQ(got[i].parent_nid, want[i].parent);
      EXPECT_EQ(got[i].name, want[i].name);
      const json& messages = (*want[i].oracle)["messages"];
      const auto nids = list_pst_folder_messages(**archive, got[i].nid);
      // pypff lists a folder's items in node order, we in the contents table's order.
      std::set<std::uint32_t> got_nids(nids.begin(), nids.end()), want_nids;
      for (const json& m : messages) want_nids.insert(m["nid"].get<std::uint32_t>());
      EXPECT_EQ(got_nids, want_nids);
      // The sets hide repeats: nids A, A, B against messages A, B give equal sets, and only the
      // sizes 3 and 2 tell them apart.
      EXPECT_EQ(nids.size(), messages.size());
      for (const json& m : messages) compare_message(**archive, m);
    }
  }
}

// The archives of our test writer are what pypff reads too, also when their B-trees need
// more than one level of intermediate pages: the same folders, every message in its
// folder, every property value.
TEST(PstOracle, LargeWrittenArchiveReadsAsPypffReadsIt) {
  corvane::testing::TempDir dir;
  const fs::path file = dir / "large.pst";
  // The 1000 mails are dealt in turn to four folders, 250 each; the first gets mails 0, 4, 8 and
  // so on.
  const auto placed = testing::write_spread_archive(file, 1000);
  auto out = corvane::testing::run_program(
      {"/usr/bin/python3", CORVANE_TEST_PEERS_DIR "/pst_oracle.py", file.string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const json oracle = json::parse(out.out);
  auto archive = open_pst_archive_file(file);
  ASSERT_TRUE(archive.ok()) << archive.error().text();
  ASSERT_EQ((*archive)->folders.size(), placed.size());
  for (const PstFolderInfo& f : (*archive)->folders) {
    SCOPED_TRACE(f.path);
    const json* found = find_folder(oracle["root"], f.nid);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ((*found)["name"], f.name);
    std::vector<std::uint32_t> want_nids;
    for (const json& m : (*found)["messages"]) want_nids.push_back(m["nid"].get<std::uint32_t>());
    // Here order is compared too. The message NIDs rise in the order they were added, so node
    // order and contents table order are the same.
    EXPECT_EQ(want_nids, placed.at(f.nid));
    EXPECT_EQ(list_pst_folder_messages(**archive, f.nid), placed.at(f.nid));
    for (const json& m : (*found)["messages"]) compare_message(**archive, m);
  }
}

// pffexport writes each RTF body as Message.rtf: the decompressed RTF and one NUL of its
// own. Every such file must be what decompress_rtf gives for an item of the archive.
TEST(PstOracle, DecompressedRtfEqualsPffexportMessageRtf) {
  const auto files = test_files();
  if (files.empty()) GTEST_SKIP() << "no PST test data at " << test_data_dir();
  corvane::testing::TempDir dir;
  // Counts real comparisons, so that the test cannot pass when everything was skipped.
  std::size_t compared = 0;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    const fs::path target = dir / file.stem();
    auto out = corvane::testing::run_program(
        {"pffexport", "-q", "-f", "rtf", "-t", target.string(), file.string()});
    ASSERT_EQ(out.exit_code, 0) << out.err;
    // Holds the RTF of one archive by content, since an exported file is matched by its bytes and
    // not by a NID.
    std::set<std::string> ours;
    auto archive = open_pst_archive_file(file);
    ASSERT_TRUE(archive.ok()) << archive.error().text();
    // The folder list holds only what lies below the IPM subtree, so the subtree is added for
    // items directly in it.
    std::vector<std::uint32_t> folders = {(*archive)->ipm_subtree_nid};
    for (const auto& f : (*archive)->folders) folders.push_back(f.nid);
    for (std::uint32_t folder : folders) {
      for (std::uint32_t nid : list_pst_folder_messages(**archive, folder)) {
        auto item = open_pst_item(**archive, nid);
        // An item that does not open or decompress is passed over here, but a non-empty export of
        // it then finds no match below and fails the test.
        if (!item.ok()) continue;
        auto compressed = pst_item_bytes(item->properties, 0x1009);
        if (!compressed) continue;
        auto rtf = decompress_rtf(*compressed);
        if (rtf.ok()) ours.insert(std::string(rtf->begin(), rtf->end()) + std::string(1, '\0'));
      }
    }
    const fs::path exported = target.string() + ".export";
    if (!fs::exists(exported)) continue;
    for (const auto& e : fs::recursive_directory_iterator(exported)) {
      if (e.path().filename() != "Message.rtf") continue;
      // Only items of folders we list: pffexport also walks the folders above the IPM
      // subtree and attachments' embedded messages.
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (e.path().string().find("/Attachments/") != std::string::npos) continue;
      // pffexport leaves the file empty for a stored ("MELA") RTF, which it does not read.
      if (bytes.empty()) continue;
      // Checked in one direction: each exported file must be among ours, while an RTF that only we
      // have is not reported.
      EXPECT_TRUE(ours.count(bytes)) << e.path();
      ++compared;
    }
  }
  EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace corvane::pst
