// A PST item with a 128 MiB attachment (the largest value the reader takes) through the
// program's line transport, with the program's peak resident memory (VmHWM) read from
// /proc before and after each step: saving the attachment streams it block by block into
// the file, and copying the item into an account holds its data once and its Base64 once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../bench/synthetic_pst.h"
#include "stdio_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::Program;
namespace sp = corvane::bench::synthetic_pst;

constexpr std::uint32_t kIpmSubtree = 0x8022;
constexpr std::uint32_t kFolderNid = (0x501u << 5) | 0x02;
constexpr std::uint32_t kMailNid = (0x10001u << 5) | 0x04;
constexpr std::size_t kBig = 134217728;

// The attachment's bytes: a counter pattern that no block boundary repeats in step.
std::uint8_t pattern_at(std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 8176) & 0xFF); }

sp::Bytes long_value(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// An archive with one folder holding one mail whose one attachment "gross.bin" holds
// `size` bytes in the subnode's data tree (an XXBLOCK over XBLOCKs at 128 MiB).
void write_big_archive(const fs::path& path, std::size_t size) {
  sp::SyntheticPst pst(path);
  using sp::heap_with_props;
  using sp::utf16;
  pst.node(0x21, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Archiv")},
                                            {0x35E0, 0x102, sp::entry_id(kIpmSubtree)}})),
           0, 0);
  pst.node(0x122, pst.block(heap_with_props({{0x3001, 0x1F, utf16("")}})), 0, 0x122);
  pst.node(kIpmSubtree, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Oberste Ebene")}})), 0, 0x122);
  pst.node(kFolderNid, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Posteingang")},
                                                  {0x3613, 0x1F, utf16("IPF.Note")}})),
           0, kIpmSubtree);
  std::uint64_t data = 0;
  {
    sp::Bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = pattern_at(i);
    data = pst.data(content);
  }
  constexpr std::uint32_t kAttachNid = 0x8005, kDataNid = 0x7F;
  const std::uint64_t inner = pst.subnodes({{kDataNid, data, 0}});
  const std::uint64_t pc = pst.block(heap_with_props({
      {0x0E20, 0x03, long_value(static_cast<std::uint32_t>(size))},
      {0x3701, 0x102, {}, kDataNid},
      {0x3705, 0x03, long_value(1)},
      {0x3707, 0x1F, utf16("gross.bin")},
      {0x370E, 0x1F, utf16("application/octet-stream")},
  }));
  const std::uint64_t table = pst.block(sp::table_with_rows({}, {{kAttachNid, {}}}));
  const std::uint64_t subs = pst.subnodes({{kAttachNid, pc, inner}, {0x671, table, 0}});
  pst.node(kMailNid,
           pst.block(heap_with_props({{0x001A, 0x1F, utf16("IPM.Note")},
                                      {0x0037, 0x1F, utf16("Gross")},
                                      {0x0C1A, 0x1F, utf16("Anna")},
                                      {0x0C1F, 0x1F, utf16("anna@example.org")},
                                      {0x0E07, 0x03, long_value(0x11)},
                                      {0x1035, 0x1F, utf16("<gross@example.org>")}})),
           subs, kFolderNid);
  pst.finish();
}

// The file holds exactly the attachment's bytes.
::testing::AssertionResult holds_the_pattern(const fs::path& path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  std::size_t at = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    for (std::size_t k = 0; k < n; ++k, ++at) {
      if (at >= size || static_cast<std::uint8_t>(buf[k]) != pattern_at(at)) {
        return ::testing::AssertionFailure() << "differs at byte " << at;
      }
    }
  }
  if (at != size) return ::testing::AssertionFailure() << at << " bytes, not " << size;
  return ::testing::AssertionSuccess();
}

// The program's peak set to what it holds now.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

TEST(StdioPstMemory, LargeAttachmentIsSavedAndCopiedInBoundedMemory) {
  corvane::testing::TempDir home;
  const fs::path archive = home.path() / "gross.pst";
  write_big_archive(archive, kBig);
  Program program(home.path(), {"--stdio"});
  ASSERT_EQ(program.next_line()["shell"], "window-opened");
  ASSERT_TRUE(program.call(1, "main", "seed_demo", json::object()).contains("ok"));

  program.send({{"id", 2}, {"window", "main"}, {"cmd", "pst_pick_and_open"}, {"args", json::object()}});
  json dialog = program.next_line();
  ASSERT_TRUE(dialog.contains("dialog")) << dialog.dump();
  program.send({{"dialogAnswer", dialog["dialog"]}, {"paths", {archive.string()}}});
  json opened = program.answer(2);
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const std::string archive_id = opened["ok"]["id"];

  // Saving: the data goes to the file block by block; the program's peak grows by a few
  // blocks and the file's write buffers, not by the attachment.
  const fs::path saved = home.path() / "gespeichert.bin";
  reset_peak(program.pid());
  const long before_save = testing::proc_status(program.pid(), "VmHWM");
  program.send({{"id", 3}, {"window", "main"}, {"cmd", "pst_pick_and_save_attachment"},
                {"args", {{"archiveId", archive_id}, {"itemNid", kMailNid}, {"attachIndex", 0}}}});
  dialog = program.next_line();
  ASSERT_TRUE(dialog.contains("dialog")) << dialog.dump();
  program.send({{"dialogAnswer", dialog["dialog"]}, {"paths", {saved.string()}}});
  json save = program.answer(3);
  ASSERT_EQ(save["ok"], saved.string()) << save.dump();
  const long after_save = testing::proc_status(program.pid(), "VmHWM");
  EXPECT_TRUE(holds_the_pattern(saved, kBig));
  ASSERT_GT(before_save, 0);
  EXPECT_LT(after_save - before_save, 32 * 1024) << "KiB";

  // Copying into the demo account: the data once (it goes into the local record) and its
  // Base64 once (the message text), each read or encoded into a buffer of its final size.
  reset_peak(program.pid());
  const long before_copy = testing::proc_status(program.pid(), "VmHWM");
  json copied = program.call(4, "main", "pst_migrate_items",
                             {{"archiveId", archive_id}, {"itemNids", {kMailNid}},
                              {"targetAccountId", "demo-account"}});
  ASSERT_TRUE(copied.contains("ok")) << copied.dump();
  EXPECT_EQ(copied["ok"]["emails"], 1) << copied.dump();
  EXPECT_EQ(copied["ok"]["errors"], 0) << copied.dump();
  const long after_copy = testing::proc_status(program.pid(), "VmHWM");
  ASSERT_GT(before_copy, 0);
  const long data_kib = static_cast<long>(kBig / 1024);
  EXPECT_LT(after_copy - before_copy, data_kib + data_kib * 4 / 3 + 64 * 1024) << "KiB";
  std::printf("peak growth: save %ld KiB, copy %ld KiB\n", after_save - before_save,
              after_copy - before_copy);
}

}  // namespace
}  // namespace corvane::app
