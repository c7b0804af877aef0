/*
 * Turns folder names and scripted LIST responses into folders and checks the results, with no
 * socket involved. A raw response goes through ImapResponseParser, then parse_list_response makes
 * a folder of it or drops it. Special use and parents are provisional at that point, because they
 * depend on the other folders; settle_listing corrects them once the whole listing is collected.
 * The name coding and the special-use mapping are also tested on their own, with plain strings.
 */
#include "net/imap/folders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::net::imap {
namespace {

// The raw text has to be one whole response, including literal bytes and the final CR LF, or the
// parser does not report kComplete. A mismatch is recorded with the raw text, and the test goes on
// with whatever line holds.
ImapResponseLine response(const std::string& raw) {
  ImapResponseParser p;
  p.feed(raw);
  ImapResponseLine line;
  Error e = Error::message("");
  EXPECT_EQ(p.next_response(&line, &e), ImapResponseParser::Status::kComplete) << raw;
  return line;
}

TEST(ImapUtf7, DecodeTable) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A run is Base64 over UTF-16BE. "AOQ" gives 18 bits: 0x00E4, the umlaut, and two zero pad bits.
  // "AOR" differs only in those pad bits, "AO" holds one byte and a half, and "2AA" is 0xD800,
  // half of a surrogate pair. A run that fails is kept as written, so decoding has no error
  // result.
  const std::vector<Case> cases = {
      {"umlaut", "&AOQ-", "\xC3\xA4"},
      {"ampersand", "&-", "&"},
      {"lone ampersand at the end", "a&", "a&"},
      {"ampersand without dash", "a&bc", "a&bc"},
      {"RFC example", "&ZeVnLIqe-", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {"in the middle", "Entw&APw-rfe", "Entw\xC3\xBC" "rfe"},
      {"not Base64", "&A*B-x", "&A*B-x"},
      {"odd byte count", "&AO-", "&AO-"},
      {"lone surrogate", "&2AA-", "&2AA-"},
      {"already non-ASCII", "B\xC3\xBC" "ro", "B\xC3\xBC" "ro"},
      {"slash stays", "a/b", "a/b"},
      {"control character in a run", "&AAE-", "\x01"},
      // One encoding per name: what stands for itself outside a run, NUL, or pad bits that
      // are not zero make a run that no encoder writes, and it stays as written. So no
      // server can list a second "INBOX" or "Sent".
      {"printable ASCII in a run", "&AEkATgBCAE8AWA-", "&AEkATgBCAE8AWA-"},
      {"ASCII among other characters in a run", "&AOQAYQ-", "&AOQAYQ-"},
      {"ampersand in a run", "&ACY-", "&ACY-"},
      {"NUL in a run", "&AAA-", "&AAA-"},
      {"pad bits not zero", "&AOR-", "&AOR-"},
      {"pad bits zero", "&AOQ-", "\xC3\xA4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_imap_utf7(c.in), c.want);
  }
}

TEST(ImapUtf7, EncodeTableAndRoundTrip) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Printable ASCII stands for itself, except that "&" becomes "&-". Neighbouring characters share
  // one run, as in "&APwA9g-" for 0x00FC 0x00F6. A character beyond the BMP becomes a surrogate
  // pair: U+1F600 is 0xD83D 0xDE00, written "2D3eAA".
  const std::vector<Case> cases = {
      {"umlaut", "Entw\xC3\xBC" "rfe", "Entw&APw-rfe"},
      {"ampersand", "A&B", "A&-B"},
      {"tab goes into a run", "a\tb", "a&AAk-b"},
      {"beyond the BMP", "x\xF0\x9F\x98\x80y", "x&2D3eAA-y"},
      {"run of several", "B\xC3\xBC\xC3\xB6ro", "B&APwA9g-ro"},
      {"plain", "INBOX", "INBOX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_imap_utf7(c.in), c.want);
    // The round trip starts from the readable name. The other direction is not claimed, since
    // decoding also lets malformed text such as "a&" through.
    EXPECT_EQ(decode_imap_utf7(encode_imap_utf7(c.in)), c.in);
  }
}

TEST(ImapSpecialUse, FlagsDecideAndNamesCountOnlyWhole) {
  struct Case {
    const char* name;
    std::string flags;
    // False means that the listing carries special-use flags, so names no longer decide. INBOX is
    // the exception and is recognised by name either way.
    bool names_count;
    std::string want;
    int order;
  };
  // The number is the folder's sort position: inbox 1, drafts 2, sent 3, archive 4, junk 5, trash
  // 6, and 50 for ordinary folders. Flags are compared as whole words too, so "\sentx" is not
  // "\sent", and "\flagged" names no special use here.
  const std::vector<Case> cases = {
      {"Gel\xC3\xB6schte Elemente", "", true, "trash", 6},
      {"Junk-E-Mail", "", true, "junk", 5},
      {"Spam", "", true, "junk", 5},
      {"Entw\xC3\xBCrfe", "", true, "drafts", 2},
      {"Sent Items", "", true, "sent", 3},
      {"Gesendete Objekte", "", true, "sent", 3},
      {"Archiv", "", true, "archive", 4},
      {"inbox", "", true, "inbox", 1},
      // Names that merely contain a special word are ordinary folders.
      {"Presentations", "", true, "custom", 50},
      {"Entwicklung", "", true, "custom", 50},
      {"Absent", "", true, "custom", 50},
      {"draft sent", "", true, "custom", 50},
      {"Archivierte Projekte", "", true, "custom", 50},
      // Flags decide; once a listing has them, names do not.
      {"Stuff", "\\hasnochildren \\trash", true, "trash", 6},
      {"Stuff", "\\flagged", true, "custom", 50},
      {"Sent", "", false, "custom", 50},
      {"Stuff", "\\sent", false, "sent", 3},
      {"Stuff", "\\sentx", true, "custom", 50},
      {"INBOX", "", false, "inbox", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [use, order] = map_imap_special_use(c.name, c.flags, c.names_count);
    EXPECT_EQ(use, c.want);
    EXPECT_EQ(order, c.order);
  }
}

TEST(ImapListParsing, TheWholeListingSettlesSpecialUseAndParents) {
  // Refused lines leave no gap, so the indexes below count kept folders, not input lines.
  // settle_listing runs after the loop because one flag in a late line changes what the names
  // before it mean.
  auto parse = [](const std::vector<std::string>& lines) {
    std::vector<ImapFolder> out;
    for (const std::string& l : lines) {
      if (auto f = parse_list_response(response(l))) out.push_back(*f);
    }
    settle_listing(out);
    return out;
  };
  // One flagged mailbox: "Sent" by name is an ordinary folder, "Gesendet" by flag is sent.
  auto flagged = parse({"* LIST () \"/\" INBOX\r\n", "* LIST () \"/\" Sent\r\n",
                        "* LIST (\\Sent) \"/\" Gesendet\r\n"});
  // A wrong count has to stop the test here, before the indexes are used.
  ASSERT_EQ(flagged.size(), 3u);
  EXPECT_EQ(flagged[0].special_use, "inbox");
  EXPECT_EQ(flagged[1].special_use, "custom");
  EXPECT_EQ(flagged[2].special_use, "sent");
  // Without any flag, whole names decide.
  auto named = parse({"* LIST () \"/\" Sent\r\n", "* LIST () \"/\" Presentations\r\n"});
  EXPECT_EQ(named[0].special_use, "sent");
  EXPECT_EQ(named[1].special_use, "custom");
  // Children of parents that are not listed hang under the nearest listed ancestor.
  auto nested = parse({"* LIST () \"/\" Work\r\n",
                       "* LIST (\\NonExistent) \"/\" Work/Lists\r\n",
                       "* LIST () \"/\" Work/Lists/dev\r\n",
                       "* LIST (\\NonExistent) \"/\" Gone\r\n",
                       "* LIST () \"/\" Gone/a/b\r\n", "* LIST () \"/\" Work/x\r\n"});
  // Six lines leave four folders, as the two \NonExistent ones are dropped: Work, Work/Lists/dev,
  // Gone/a/b and Work/x.
  ASSERT_EQ(nested.size(), 4u);
  EXPECT_EQ(nested[1].remote_id, "Work/Lists/dev");
  // Work/Lists is not in the result, so the search goes one level further up and finds Work.
  EXPECT_EQ(nested[1].parent_remote_id, std::optional<std::string>("Work"));
  EXPECT_EQ(nested[2].remote_id, "Gone/a/b");
  // Neither Gone/a nor Gone is kept, so this folder moves to the top level.
  EXPECT_EQ(nested[2].parent_remote_id, std::nullopt);
  EXPECT_EQ(nested[3].parent_remote_id, std::optional<std::string>("Work"));
}

// These are results for one line before settle_listing: the parent is simply the text before the
// last delimiter, whether or not such a folder was listed.
TEST(ImapListParsing, LinesToFolders) {
  struct Want {
    // remote_id keeps the server's spelling, still encoded, while name is the decoded last level
    // for display. INBOX is shown as "Posteingang" in any case, yet "Inbox" stays "Inbox" as the
    // id.
    std::string remote_id, name, special_use;
    std::optional<std::string> parent;
    int order;
    std::optional<std::string> delimiter;
  };
  struct Case {
    const char* name;
    std::string line;
    std::optional<Want> want;
  };
  // Names with CR, LF or NUL are refused; an IMAP quoted string cannot carry them. The NUL case
  // passes its length, 24, because a plain C string would end at the NUL, so the number must
  // follow any change to that text. For "Foo/" the last level is empty and the whole name is shown
  // instead. A child named Sent without a flag stays custom, while the same name at top level is
  // sent.
  const std::vector<Case> cases = {
      {"inbox", "* LIST (\\HasNoChildren) \"/\" INBOX\r\n",
       Want{"INBOX", "Posteingang", "inbox", std::nullopt, 1, "/"}},
      {"inbox in other case", "* LIST (\\HasNoChildren) \"/\" \"Inbox\"\r\n",
       Want{"Inbox", "Posteingang", "inbox", std::nullopt, 1, "/"}},
      {"drafts child", "* LIST (\\HasNoChildren \\Drafts) \".\" INBOX.Entw&APw-rfe\r\n",
       Want{"INBOX.Entw&APw-rfe", "Entw\xC3\xBC" "rfe", "drafts", "INBOX", 2, "."}},
      {"child without flag is custom", "* LIST () \".\" INBOX.Sent\r\n",
       Want{"INBOX.Sent", "Sent", "custom", "INBOX", 50, "."}},
      {"top-level sent", "* LIST () \".\" Sent\r\n",
       Want{"Sent", "Sent", "sent", std::nullopt, 3, "."}},
      {"noselect in any case", "* LIST (\\NoSelect) \"/\" Parent\r\n", std::nullopt},
      {"nonexistent", "* LIST (\\NonExistent \\HasChildren) \"/\" Gone\r\n", std::nullopt},
      {"literal name with CR LF", "* LIST () \"/\" {7}\r\nab\r\ncde\r\n", std::nullopt},
      {"literal name with a bare LF", "* LIST () \"/\" {3}\r\na\nb\r\n", std::nullopt},
      {"literal name with NUL", std::string("* LIST () \"/\" {3}\r\na\0b\r\n", 24), std::nullopt},
      {"NIL delimiter", "* LIST () NIL Archiv\r\n",
       Want{"Archiv", "Archiv", "archive", std::nullopt, 4, std::nullopt}},
      {"empty last level", "* LIST () \"/\" \"Foo/\"\r\n",
       Want{"Foo/", "Foo/", "custom", "Foo", 50, "/"}},
      {"quoted name with escapes", "* LIST () \"/\" \"a\\\"b\\\\c\"\r\n",
       Want{"a\"b\\c", "a\"b\\c", "custom", std::nullopt, 50, "/"}},
      {"escaped delimiter", "* LIST () \"\\\\\" \"a\\\\b\"\r\n",
       Want{"a\\b", "b", "custom", "a", 50, "\\"}},
      {"literal name", "* LIST () \"/\" {7}\r\nB\xC3\xBCro/x\r\n",
       Want{"B\xC3\xBCro/x", "x", "custom", "B\xC3\xBCro", 50, "/"}},
      {"not a LIST", "* LSUB () \"/\" INBOX\r\n", std::nullopt},
      {"no name", "* LIST () \"/\"\r\n", std::nullopt},
      {"empty quoted name", "* LIST () \"/\" \"\"\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_list_response(response(c.line));
    // This has to be fatal: past it, both sides hold a value or neither does, so the comparisons
    // below can dereference them.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->remote_id, c.want->remote_id);
    EXPECT_EQ(got->name, c.want->name);
    EXPECT_EQ(got->special_use, c.want->special_use);
    EXPECT_EQ(got->parent_remote_id, c.want->parent);
    EXPECT_EQ(got->sort_order, c.want->order);
    EXPECT_EQ(got->delimiter, c.want->delimiter);
  }
}

}  // namespace
}  // namespace corvane::net::imap
