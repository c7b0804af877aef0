// PST archives through the program's line transport: opened from the file dialog, listed
// again after a restart, closed; the folder paths are those python3-pypff (libpff, run
// as a black box) reads below the IPM subtree, without the hidden system folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "stdio_program.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::Program;

// Checks the PST commands against an independent reading of the same files. open_with_dialog opens
// three archives in a first program run, and two more runs on the same home directory show what
// was remembered. In the second run each listed folder tree is compared with the JSON that a
// Python script prints: find_folder picks the start node and oracle_paths turns it into the
// expected paths. The runs build on each other: the second closes one archive, and the third
// counts on two being left.
fs::path shared_pst(const std::string& name) {
  return fs::path(CORVANE_SOURCE_DIR) / ".." / "shared" / "testdata" / "pst" / name;
}

// Searches depth first and tests a node before its children. The returned pointer refers into the
// tree passed in, so that tree must outlive it; nullptr means that no node has this nid.
const json* find_folder(const json& f, std::uint32_t nid) {
  if (f["nid"].get<std::uint32_t>() == nid) return &f;
  for (const json& c : f["children"]) {
    if (const json* hit = find_folder(c, nid)) return hit;
  }
  return nullptr;
}

// Appends paths in pre-order, each folder before its subfolders. A skipped folder takes its whole
// subtree with it, because the recursion comes last in the loop. The set `seen` is shared by all
// levels, so a nid that turns up twice is listed once and a cycle ends.
void oracle_paths(const json& folder, const std::string& parent, std::set<std::uint32_t>& seen,
                  std::vector<std::string>& out) {
  static const std::set<std::string> kHidden = {
      "files", "yammer root", "sync issues", "personmetadata", "externalcontacts",
      "quick step settings", "synchronisierungsprobleme", "conversation action settings",
      "social activity notifications"};
  for (const json& c : folder["children"]) {
    const auto nid = c["nid"].get<std::uint32_t>();
    if (!seen.insert(nid).second) continue;
    std::string name = c["name"].is_string() ? c["name"].get<std::string>() : "";
    std::string lower = name;
    // Lowers ASCII letters only and leaves the bytes of umlauts alone; the entries of kHidden are
    // therefore written in lower case.
    for (char& ch : lower) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    if (kHidden.count(lower)) continue;
    // An empty name also gives npos here, so null, empty and blank names all get the substitute:
    // nid 32802 becomes "Ordner 0x8022". This must come before the path is built, since the
    // subfolders inherit it as their parent.
    if (name.find_first_not_of(" \t\r\n") == std::string::npos) name = fmt::format("Ordner 0x{:X}", nid);
    const std::string path = parent.empty() ? name : parent + "/" + name;
    out.push_back(path);
    oracle_paths(c, path, seen, out);
  }
}

// The command is answered only after its dialog is, so this takes two exchanges. If the first line
// back is no dialog, it is returned as the result and *dialog keeps its old value.
json open_with_dialog(Program& program, int id, const json& paths, json* dialog) {
  program.send({{"id", id}, {"window", "main"}, {"cmd", "pst_pick_and_open"}, {"args", json::object()}});
  json line = program.next_line();
  if (!line.contains("dialog")) return line;
  *dialog = line;
  // Sends the dialog's own identifier back, so that the answer is matched to that dialog and not
  // to the command's id.
  program.send({{"dialogAnswer", line["dialog"]}, {"paths", paths}});
  return program.answer(id);
}

TEST(StdioPst, OpenListAfterRestartAndClose) {
  const std::vector<std::string> names = {"hughbe_Outlook2007Backup.pst", "farnulfo_pst-exp_test_unicode.pst",
                                          "aspose-email_Aspose_Email-for-Java_SampleContacts.pst"};
  for (const std::string& n : names) {
    if (!fs::exists(shared_pst(n))) GTEST_SKIP() << "shared PST test data missing";
  }
  corvane::testing::TempDir home;
  std::vector<std::string> ids;
  {
    // The braces end this Program object before the next one starts on the same home directory.
    Program program(home.path(), {"--stdio"});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    json dialog;
    // Null instead of an array of paths stands for a cancelled dialog.
    json cancelled = open_with_dialog(program, 1, nullptr, &dialog);
    EXPECT_EQ(cancelled["ok"], nullptr) << cancelled.dump();
    // The language setting starts as German.
    EXPECT_NE(dialog.dump().find("Outlook-Datendatei öffnen (.pst / .ost)"), std::string::npos) << dialog.dump();
    int id = 2;
    for (const std::string& n : names) {
      json opened = open_with_dialog(program, id++, json::array({shared_pst(n).string()}), &dialog);
      ASSERT_TRUE(opened.contains("ok")) << opened.dump();
      EXPECT_EQ(opened["ok"]["fileName"], n);
      // The ids keep the order of `names`, so ids[1] is the farnulfo archive that the next run
      // closes.
      ids.push_back(opened["ok"]["id"].get<std::string>());
    }
    // The archive is open and only the folder number is wrong: -1 does not fit an unsigned 32-bit
    // integer.
    json bad = program.call(id++, "main", "pst_list_items", {{"archiveId", ids[0]}, {"folderNid", -1}});
    EXPECT_EQ(bad["error"], "invalid args `folderNid` for command `pst_list_items`: invalid value: integer, "
                            "expected u32");
    json refused = program.call(id++, "reader-0123456789abcdef0123456789abcdef", "pst_list_archives",
                                json::object());
    EXPECT_EQ(refused["error"], "Unzulässiger Aufruf aus einem eingeschränkten Fenster.");
  }
  {
    // After a restart the first listing opens the remembered files again.
    Program program(home.path(), {"--stdio"});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    json listed = program.call(1, "main", "pst_list_archives", json::object());
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    ASSERT_EQ(listed["ok"].size(), 3u);
    std::vector<std::string> listed_names;
    for (const json& a : listed["ok"]) listed_names.push_back(a["fileName"]);
    // The expected order is by file name, not the order of opening, which was hughbe, farnulfo,
    // aspose.
    EXPECT_EQ(listed_names, (std::vector<std::string>{"aspose-email_Aspose_Email-for-Java_SampleContacts.pst",
                                                      "farnulfo_pst-exp_test_unicode.pst",
                                                      "hughbe_Outlook2007Backup.pst"}));
    for (const json& a : listed["ok"]) {
      SCOPED_TRACE(a["fileName"].get<std::string>());
      const auto oracle = corvane::testing::run_program(
          {"/usr/bin/python3", std::string(CORVANE_TEST_PEERS_DIR) + "/pst_oracle.py",
           shared_pst(a["fileName"]).string()});
      ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
      const json tree = json::parse(oracle.out);
      ASSERT_FALSE(a["folders"].empty());
      // Takes the start node from the program's own listing: the parent of the first folder. This
      // relies on that folder lying directly below the IPM subtree.
      const auto ipm = a["folders"][0]["parentNid"].get<std::uint32_t>();
      const json* top = find_folder(tree["root"], ipm);
      ASSERT_NE(top, nullptr);
      std::vector<std::string> want, got;
      // Starting with the top nid in the set keeps a folder that points back to it out of the
      // expected list.
      std::set<std::uint32_t> seen = {ipm};
      // With an empty parent the paths begin below the top folder and leave out its own name.
      oracle_paths(*top, "", seen, want);
      for (const json& f : a["folders"]) got.push_back(f["path"]);
      // Comparing vectors checks the order too, so the program has to list folders in the same
      // pre-order.
      EXPECT_EQ(got, want);
      EXPECT_EQ(a["folderCount"], a["folders"].size());
    }
    // The id comes from the first run, so this also needs archive ids to stay the same across a
    // restart.
    json closed = program.call(2, "main", "pst_close_archive", {{"archiveId", ids[1]}});
    EXPECT_EQ(closed["ok"], nullptr) << closed.dump();
    json after = program.call(3, "main", "pst_list_items", {{"archiveId", ids[1]}, {"folderNid", 0x8022}});
    EXPECT_EQ(after["error"], "PST-Archiv ist nicht geöffnet.");
  }
  {
    Program program(home.path(), {"--stdio"});
    ASSERT_EQ(program.next_line()["shell"], "window-opened");
    json listed = program.call(1, "main", "pst_list_archives", json::object());
    // Two are left because the close in the previous run was remembered. The contacts archive
    // sorts first, which the index 0 below depends on.
    ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
    // A folder listing and an item detail of the contacts archive.
    const json& contacts = listed["ok"][0];
    json page;
    std::uint32_t folder = 0;
    for (const json& f : contacts["folders"]) {
      json p = program.call(2, "main", "pst_list_items",
                            {{"archiveId", contacts["id"]}, {"folderNid", f["nid"]}, {"limit", 5}});
      ASSERT_TRUE(p.contains("ok")) << p.dump();
      // Stops at the first folder that has items. If none has any, `page` stays null and the
      // assertion after the loop ends the test.
      if (p["ok"]["total"].get<int>() > 0) {
        page = p["ok"];
        folder = f["nid"];
        break;
      }
    }
    ASSERT_FALSE(page.is_null());
    EXPECT_LE(page["items"].size(), 5u);
    EXPECT_EQ(page["items"][0]["folderNid"], folder);
    json detail = program.call(3, "main", "pst_get_item_detail",
                               {{"archiveId", contacts["id"]}, {"itemNid", page["items"][0]["nid"]}});
    ASSERT_TRUE(detail.contains("ok")) << detail.dump();
    EXPECT_EQ(detail["ok"]["nid"], page["items"][0]["nid"]);
    // An index beyond the item's attachments fails before any dialog opens.
    json save = program.call(4, "main", "pst_pick_and_save_attachment",
                             {{"archiveId", contacts["id"]}, {"itemNid", page["items"][0]["nid"]},
                              {"attachIndex", 999}});
    EXPECT_EQ(save["error"], "Anhang-Index 999 außerhalb des Bereichs.");
  }
}

}  // namespace
}  // namespace corvane::app
