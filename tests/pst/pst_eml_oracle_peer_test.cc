// Every mail item of the shared test archives written as EML by us and by readpst -e (run
// as a black box), both parsed by Python's email package: subject, addresses, date and the
// attachments (count, names, bytes) must agree. Every EML we write is APPENDed to a real
// dovecot, and the bytes of every saved attachment equal what python3-pypff (libpff, the
// library behind pffexport) reads for it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/encoding.h"
#include "core/time.h"
#include "pst/attachment_save.h"
#include "pst/extract.h"
#include "pst/message.h"
#include "pst/registry.h"
#include "pst_fixture.h"
#include "storage/database.h"
#include "support/dovecot_peer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::pst {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using corvane::testing::run_program;
using corvane::testing::TempDir;

// Returns an empty list when the directory is missing, which the tests turn into a skip.
// Subdirectories are not searched. Sorting gives a fixed order, since directory iteration promises
// none.
std::vector<fs::path> test_files() {
  std::vector<fs::path> files;
  const fs::path dir = corvane::pst::testing::shared_pst_dir();
  if (!fs::is_directory(dir)) return files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".pst") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string peer_script(const std::string& name) { return std::string(CORVANE_TEST_PEERS_DIR) + "/" + name; }

// Both members grow together, one entry per written mail: the manifest feeds the comparison with
// readpst, the plain paths feed the IMAP upload.
struct Written {
  json manifest = json::array();
  std::vector<std::string> files;
};

// Our EML of every mail item, one file per item, with the folder path of each.
Written write_ours(const PstArchive& archive, const fs::path& out) {
  Written w;
  fs::create_directories(out);
  for (const PstFolderInfo& folder : archive.folders) {
    for (std::uint32_t nid : list_pst_folder_messages(archive, folder.nid)) {
      auto extracted = extract_pst_item(archive, nid, folder.item_kind, "acc", "", runtime::system_clock());
      // Contacts, appointments and items that fail to extract are passed over without a failure,
      // so the tests below see only mails that were written.
      if (!extracted.ok() || !std::holds_alternative<PstMessage>(*extracted)) continue;
      // Node ids are unique within an archive, so mails from different folders can share one
      // directory.
      const fs::path file = out / (std::to_string(nid) + ".eml");
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // another program reads it. Binary mode keeps the line ends as they are.
      std::ofstream(file, std::ios::binary) << std::get<PstMessage>(*extracted).eml;
      // Lists the seconds of whichever date properties the item carries. It stays empty if the
      // item cannot be opened again, and the mail is still compared.
      json alt_dates = json::array();
      if (auto item = open_pst_item(archive, nid); item.ok()) {
        for (std::uint16_t id : kPstDateProperties) {
          if (auto t = pst_item_time(*item, id)) alt_dates.push_back(t->seconds);
        }
      }
      w.manifest.push_back({{"folder", folder.path}, {"file", file.string()}, {"alt_dates", alt_dates}});
      w.files.push_back(file.string());
    }
  }
  return w;
}

// For each archive the mails are written once, compared with readpst's output and then uploaded.
// Differences in content are collected as failures, while a helper program that exits with an
// error ends the whole test.
TEST(PstEmlOracle, OurEmlAgreesWithReadpstAndDovecotTakesIt) {
  const auto files = test_files();
  if (files.empty()) GTEST_SKIP() << "shared PST test data missing";
  // One server takes the mails of all archives.
  corvane::testing::DovecotPeer dovecot;
  std::size_t compared = 0, appended = 0;
  for (const fs::path& pst : files) {
    SCOPED_TRACE(pst.filename().string());
    auto archive = open_pst_archive_file(pst);
    if (!archive.ok()) continue;  // the reader's own oracle test covers the files it refuses
    TempDir dir;
    const Written ours = write_ours(**archive, dir / "ours");
    // An archive without mail has nothing to compare or upload.
    if (ours.files.empty()) continue;
    std::ofstream(dir / "manifest.json") << ours.manifest.dump();
    // readpst now and then writes one item of a folder less (seen once in many runs, not
    // again on the same file); a message of ours without a counterpart is asked of a second
    // readpst run before it counts. A real difference stays in both.
    json result;
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Each attempt gets its own directory, so files of the first run cannot stand in for ones
      // missing from the second.
      const fs::path theirs = dir / ("theirs-" + std::to_string(attempt));
      fs::create_directories(theirs);
      // Separate files with extensions, UTF-8 bodies, no RTF body attachments, and mail items
      // only.
      const auto rp = run_program({"readpst", "-e", "-b", "-8", "-q", "-t", "e", "-o",
                                   theirs.string(), pst.string()});
      ASSERT_EQ(rp.exit_code, 0) << rp.err;
      const auto cmp = run_program({"/usr/bin/python3", peer_script("pst_eml_compare.py"),
                                    (dir / "manifest.json").string(), theirs.string()});
      ASSERT_EQ(cmp.exit_code, 0) << cmp.err;
      // A second attempt replaces the first result completely, mismatches included.
      result = json::parse(cmp.out);
      if (result["unmatched"].empty()) break;
    }
    // Added after the loop, so a repeated attempt is not counted twice.
    compared += result["compared"].get<std::size_t>();
    EXPECT_TRUE(result["unmatched"].empty()) << result["unmatched"].dump();
    for (const json& m : result["mismatches"]) ADD_FAILURE() << m.dump();

    std::vector<std::string> argv = {"/usr/bin/python3", peer_script("imap_append.py"),
                                     std::to_string(dovecot.starttls_port()), dovecot.ca_file().string(),
                                     dovecot.user(), dovecot.password()};
    argv.insert(argv.end(), ours.files.begin(), ours.files.end());
    const auto append = run_program(argv);
    ASSERT_EQ(append.exit_code, 0) << append.err;
    std::istringstream lines(append.out);
    // The script answers in lines. One starting with OK counts as an accepted mail, and any other
    // line is reported as a failure with its text.
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("OK ", 0) == 0) {
        ++appended;
      } else {
        ADD_FAILURE() << line;
      }
    }
  }
  // Archives that do not open are skipped above, so without these two checks a run that compared
  // nothing would pass.
  EXPECT_GT(compared, 0u);
  EXPECT_GT(appended, 0u);
}

// Reads each attachment through the registry, by archive id, item and index, and looks for its
// SHA-256 among the hashes libpff gives for the same item. Names and order play no part in the
// match.
TEST(PstAttachmentOracle, SavedBytesEqualLibpff) {
  const auto files = test_files();
  if (files.empty()) GTEST_SKIP() << "shared PST test data missing";
  TempDir data;
  auto db = storage::open_database_state(data / "data");
  ASSERT_TRUE(db.ok());
  std::size_t checked = 0;
  for (const fs::path& pst : files) {
    SCOPED_TRACE(pst.filename().string());
    // New for each archive, while the database is shared by the whole test.
    PstState state;
    auto info = open_pst_archive(state, **db, pst);
    if (!info.ok()) continue;
    const auto oracle = run_program({"/usr/bin/python3", peer_script("pst_attachment_oracle.py"), pst.string()});
    if (oracle.exit_code != 0) continue;  // libpff refuses some of the files
    const json theirs = json::parse(oracle.out);
    auto archive = find_open_archive(state, info->id);
    ASSERT_TRUE(archive.ok());
    for (const PstFolderInfo& folder : (*archive)->folders) {
      for (std::uint32_t nid : list_pst_folder_messages(**archive, folder.nid)) {
        auto item = open_pst_item(**archive, nid);
        // Items that only one side can read are left out, since there is nothing to hold them
        // against.
        if (!item.ok() || !theirs.contains(std::to_string(nid))) continue;
        const PstAttachmentListing listing = collect_pst_attachments(*item, false);
        // Entries without a hash string are dropped, so an attachment libpff has no bytes for
        // cannot match by accident.
        std::multiset<std::string> hashes;
        for (const json& e : theirs[std::to_string(nid)]) {
          if (e[1].is_string()) hashes.insert(e[1].get<std::string>());
        }
        for (const PstAttachmentSummary& s : listing.summaries) {
          // An attached message has no stored file bytes to hash.
          if (s.is_embedded_message) continue;
          // Uses the index from the listing, not a loop counter, because that is what the read
          // call expects.
          auto bytes = read_pst_attachment_content(state, info->id, nid, s.index, runtime::system_clock());
          ASSERT_TRUE(bytes.ok()) << corvane::pst::testing::error_text(bytes);
          unsigned char md[SHA256_DIGEST_LENGTH];
          SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), md);
          const std::string hex = hex_encode(std::span<const std::uint8_t>(md, sizeof md));
          EXPECT_TRUE(hashes.count(hex) != 0) << "item " << nid << " attachment " << s.index << " "
                                              << s.file_name;
          ++checked;
        }
      }
    }
  }
  // Guards against a pass in which every archive or item was skipped.
  EXPECT_GT(checked, 0u);
}


// Text that does not parse becomes -1, so it shows up as a differing time and the remaining items
// are still checked.
std::int64_t seconds_of(const std::string& rfc3339) {
  auto t = parse_rfc3339_unix_seconds(rfc3339);
  return t.ok() ? *t : -1;
}

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 characters stay intact.
std::string ascii_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Splits at spaces and commas and forgets the order: "B, A" and "A B" both give A and B. A
// repeated word still counts twice.
std::multiset<std::string> name_words(const std::string& name) {
  std::multiset<std::string> out;
  std::string word;
  // The added space closes the last word, which would otherwise be lost.
  for (char c : name + " ") {
    if (c == ' ' || c == ',') {
      if (!word.empty()) out.insert(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// Compares rules regardless of the order of their parts: "FREQ=WEEKLY;WKST=SU;BYDAY=MO" becomes
// BYDAY=MO and FREQ=WEEKLY.
std::set<std::string> rule_parts(const std::string& rule) {
  std::set<std::string> out;
  std::istringstream in(rule);
  for (std::string part; std::getline(in, part, ';');) {
    if (part.rfind("WKST=", 0) != 0) out.insert(part);
  }
  return out;
}

// Pairs each of our contacts and events with one that readpst wrote for the same folder. Items
// without a partner are skipped, so this checks agreement on shared items and not completeness.
TEST(PstGroupwareOracle, ContactsAndAppointmentsAgreeWithReadpst) {
  const auto files = test_files();
  if (files.empty()) GTEST_SKIP() << "shared PST test data missing";
  std::size_t contacts = 0, events = 0;
  for (const fs::path& pst : files) {
    SCOPED_TRACE(pst.filename().string());
    auto archive = open_pst_archive_file(pst);
    if (!archive.ok()) continue;
    TempDir dir;
    // No type filter here, unlike the mail test, because contacts and appointments are wanted too.
    const auto rp = run_program({"readpst", "-e", "-b", "-8", "-q", "-o", dir.path().string(), pst.string()});
    ASSERT_EQ(rp.exit_code, 0) << rp.err;
    const auto oracle = run_program({"/usr/bin/python3", peer_script("pst_card_oracle.py"), dir.path().string()});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    const json theirs = json::parse(oracle.out);
    for (const PstFolderInfo& folder : (*archive)->folders) {
      for (std::uint32_t nid : list_pst_folder_messages(**archive, folder.nid)) {
        auto extracted = extract_pst_item(**archive, nid, folder.item_kind, "acc", "", runtime::system_clock());
        if (!extracted.ok()) continue;
        if (const auto* c = std::get_if<groupware::Contact>(&*extracted)) {
          // The card of the same folder that shares an address (or the name) with ours.
          std::set<std::string> ours;
          // A contact without addresses leaves the set empty and can then be matched by its name
          // alone.
          if (c->emails_json) {
            for (const json& e : json::parse(*c->emails_json)) ours.insert(ascii_lower(e["value"]));
          }
          const json* match = nullptr;
          for (const json& card : theirs["cards"]) {
            if (card["folder"] != folder.path) continue;
            bool shared = card["fn"] == c->display_name;
            for (const json& e : card["emails"]) shared = shared || ours.count(ascii_lower(e)) != 0;
            if (shared) {
              // Points into theirs, which outlives the loop. The first fitting card wins.
              match = &card;
              break;
            }
          }
          if (match == nullptr) continue;  // readpst writes no card for some contact kinds
          ++contacts;
          // readpst writes "Surname, Given" where we keep the display name: the same words.
          if ((*match)["fn"] != "(null)" && !(*match)["fn"].get<std::string>().empty()) {
            EXPECT_EQ(name_words(c->display_name), name_words((*match)["fn"])) << nid;
          }
          for (const json& e : (*match)["emails"]) {
            // Checked in one direction only: each address readpst reports must be among ours, and
            // we may have more.
            EXPECT_TRUE(ours.count(ascii_lower(e)) != 0) << nid << " " << e;
          }
          // Each number is searched for in the JSON text as a whole, so its position and label do
          // not matter. With no phones on our side, any number on the card fails.
          std::string phones = c->phones_json.value_or("");
          for (const json& t : (*match)["tels"]) {
            EXPECT_NE(phones.find(t.get<std::string>()), std::string::npos) << nid << " " << t;
          }
        } else if (const auto* e = std::get_if<groupware::CalendarEvent>(&*extracted)) {
          const json* match = nullptr;
          for (const json& ev : theirs["events"]) {
            // Folder and title together identify an event, so times can differ and be reported
            // instead of preventing the match.
            if (ev["folder"] == folder.path && ev["summary"] == e->title) {
              match = &ev;
              break;
            }
          }
          if (match == nullptr) continue;
          ++events;
          // Start and end are compared as Unix seconds, and only where the script delivered a
          // number.
          if ((*match)["start"].is_number()) {
            EXPECT_EQ(seconds_of(e->start_utc), (*match)["start"]) << nid;
          }
          if ((*match)["end"].is_number()) {
            EXPECT_EQ(seconds_of(e->end_utc), (*match)["end"]) << nid;
          }
          if ((*match)["rrule"].is_string()) {
            // WKST changes nothing for these rules; readpst leaves it out.
            EXPECT_EQ(rule_parts(e->rrule.value_or("")), rule_parts((*match)["rrule"])) << nid;
          }
        }
      }
    }
  }
  // Both kinds must have been paired at least once, since unmatched items are skipped without a
  // failure.
  EXPECT_GT(contacts, 0u);
  EXPECT_GT(events, 0u);
}

}  // namespace
}  // namespace corvane::pst
