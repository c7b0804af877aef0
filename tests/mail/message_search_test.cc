/*
 * Checks mail search in layers: first how a typed word becomes a quoted prefix term and how terms
 * are joined, then which stored messages a query returns, in what order and how many. The database
 * tests share a fixture that seeds one account with two folders, store messages through the real
 * storing code and compare result subjects in order. Some tests then damage the tables, to see
 * which failures are bridged by the substring search and which reach the caller. The paging tests
 * compare the search with one plain SQL statement, so their expected rows are computed and not
 * listed.
 */
#include "mail/message_search.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_store.h"
#include "mail/folder_changes.h"
#include "mail/store.h"
#include "query_fixture.h"
#include "support/recording_desktop.h"

namespace corvane::mail {
namespace {

using testing::QueryFixture;

// The cases pin an order of steps: drop foreign characters, cut to 64, then trim marks at the
// edges. Take 63 letters a followed by "--b": the cut leaves the 63 letters and one dash, and the
// trim removes that dash. Trimming before the cut would leave the dash at the end.
TEST(FtsPrefixTermTest, CleansOneWord) {
  struct Case {
    std::string name, word;
    // nullopt means the word yields no term at all, which is different from a term with empty
    // text.
    std::optional<std::string> want;
  };
  // The invalid UTF-8 literal is split in two because a \x escape takes in every hex digit after
  // it; unsplit, the c and d would become part of the escape.
  std::vector<Case> cases = {
      {"plain word", "Rechnung", "\"Rechnung\"*"},
      {"digits", "2024", "\"2024\"*"},
      {"colon dropped, halves close up", "re:invoice", "\"reinvoice\"*"},
      {"marks trimmed at the edges", "--report--", "\"report\"*"},
      {"address keeps its marks", "anna.k_x@example.org", "\"anna.k_x@example.org\"*"},
      {"edge marks after dropped characters", "(_x-)", "\"x\"*"},
      {"quotes dropped", "\"zitat\"", "\"zitat\"*"},
      {"only punctuation", "?!:;", std::nullopt},
      {"only kept marks", "-._@", std::nullopt},
      {"umlauts", "Grüße", "\"Grüße\"*"},
      {"cyrillic", "Привет", "\"Привет\"*"},
      {"greek", "λόγος", "\"λόγος\"*"},
      {"cjk", "東京都", "\"東京都\"*"},
      {"arabic-indic digits", "٢٠٢٤", "\"٢٠٢٤\"*"},
      {"roman numeral (Nl)", "Ⅻ", "\"Ⅻ\"*"},
      {"vulgar fraction (No)", "½", "\"½\"*"},
      {"emoji dropped", "🙂ok🙂", "\"ok\"*"},
      {"fts syntax dropped", "NEAR(a*b)", "\"NEARab\"*"},
      {"invalid utf-8 dropped", std::string("ab\xff\xfe" "cd"), "\"abcd\"*"},
      {"70 letters cut to 64", std::string(70, 'x'), "\"" + std::string(64, 'x') + "\"*"},
      {"cut then trimmed", std::string(63, 'a') + "--b", "\"" + std::string(63, 'a') + "\"*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fts_prefix_term(c.word), c.want);
  }
  // Characters count, not bytes: 64 two-byte letters survive whole.
  std::string umlauts;
  // 70 of these letters are 140 bytes, so a cut at 64 bytes would leave 32 letters where 64 are
  // wanted.
  for (int i = 0; i < 70; ++i) umlauts += "ü";
  std::string want = "\"";
  for (int i = 0; i < 64; ++i) want += "ü";
  EXPECT_EQ(fts_prefix_term(umlauts), want + "\"*");
}

// Words are cleaned one by one and those without a term vanish together with their AND, so
// "Rechnung - 2024" gives two terms and no dangling operator. If no word yields a term the result
// is an empty string and not an error.
TEST(FtsMatchExpressionTest, JoinsTermsOfTheWords) {
  struct Case {
    std::string name, query, want;
  };
  std::vector<Case> cases = {
      {"two words", "Rechnung 2024", "\"Rechnung\"* AND \"2024\"*"},
      {"runs of white space", "  Rechnung \t\n 2024  ", "\"Rechnung\"* AND \"2024\"*"},
      {"no-break and ideographic spaces split", "a\u00a0b\u3000c", "\"a\"* AND \"b\"* AND \"c\"*"},
      {"words without a term are skipped", "Rechnung - 2024", "\"Rechnung\"* AND \"2024\"*"},
      {"nothing searchable", " ... ", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fts_match_expression(c.query), c.want);
  }
}

// Two folders of different kinds let a test tell a search over all folders from the inbox listing,
// which leaves out the custom one.
class MessageSearchTest : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    account("acc", "me@example.org");
    folder("inbox", "acc", "INBOX", "inbox");
    folder("work", "acc", "Arbeit", "custom");
  }

  // minute counts from midnight of one fixed day, so a larger number is a newer message; 62
  // becomes 01:02. Keep it below 1440, or the hour passes 23. A failed ASSERT here leaves only
  // this helper, and the calling test runs on.
  void store(const std::string& uid, const std::string& folder_id, const std::string& subject,
             const std::string& from_name, const std::string& text, int minute) {
    StoredMessage m;
    m.account_id = "acc";
    m.folder_id = folder_id;
    // Give each message of a folder its own uid: storing the same account, folder and uid again
    // updates the existing message and adds no second one.
    m.remote_uid = uid;
    m.subject = subject;
    m.from_name = from_name;
    m.from_addr = "sender@example.org";
    m.to_addrs = "me@example.org";
    m.text_body = text;
    char buf[40];
    std::snprintf(buf, sizeof buf, "2026-05-04T%02d:%02d:00+00:00", minute / 60, minute % 60);
    m.received_at_utc = buf;
    auto r = store_messages(db(), {m});
    ASSERT_TRUE(r.ok()) << r.error().text();
  }

  // Keeps the order of the search result, so comparisons check the sorting too. An error is
  // recorded as a test failure and gives an empty list; a case that expects no rows therefore
  // can't pass because the search broke.
  std::vector<std::string> subjects(const std::string& query,
                                    std::optional<int64_t> limit = std::nullopt) {
    auto r = run_message_search(db(), query, limit);
    EXPECT_TRUE(r.ok()) << r.error().text();
    std::vector<std::string> out;
    if (r.ok()) {
      for (const MessageSummary& s : *r) out.push_back(s.subject);
    }
    return out;
  }
};

// Wanted lists run newest first. For "Rechnung 2024", message 3 matches by its body alone, where
// "Rechnungsprüfung" satisfies the prefix, and message 1 by its subject; message 2 has the first
// word but only 2023, so it is left out.
TEST_F(MessageSearchTest, FullTextMatchesEveryWordAsPrefix) {
  store("1", "work", "Ihre Rechnung 2024", "Buchhaltung", "Anbei die Rechnung.", 1);
  store("2", "work", "Rechnung", "Buchhaltung", "Für das Jahr 2023.", 2);
  store("3", "inbox", "Jahresbericht", "Jörg Müller", "Zahlen für 2024 und die Rechnungsprüfung", 3);
  store("4", "inbox", "Treffen", "Anna", "Kein Bezug", 4);
  struct Case {
    std::string name, query;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"both words in any column", "Rechnung 2024", {"Jahresbericht", "Ihre Rechnung 2024"}},
      {"prefix of a word", "rechn", {"Jahresbericht", "Rechnung", "Ihre Rechnung 2024"}},
      {"diacritics removed", "Muller", {"Jahresbericht"}},
      {"diacritics in the query", "Müll", {"Jahresbericht"}},
      {"two-letter prefix", "tr", {"Treffen"}},
      {"punctuation inside a word", "Treff:en", {"Treffen"}},
      {"no match", "Urlaub", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subjects(c.query), c.want);
  }
}

TEST_F(MessageSearchTest, QueryWithoutTermsShowsTheUnifiedInbox) {
  store("1", "work", "Arbeit alt", "A", "x", 1);
  store("2", "inbox", "Eingang alt", "A", "x", 2);
  store("3", "inbox", "Eingang neu", "A", "x", 3);
  // Three ways to have no term: no text, no words, and words made up of punctuation alone.
  for (const std::string query : {"", "   ", " ?! ... "}) {
    SCOPED_TRACE("query '" + query + "'");
    EXPECT_EQ(subjects(query), (std::vector<std::string>{"Eingang neu", "Eingang alt"}));
    // A limit of 0 is raised to 1 on this path as well, so the newest inbox message still comes
    // back.
    EXPECT_EQ(subjects(query, 0), (std::vector<std::string>{"Eingang neu"}));
  }
}

TEST_F(MessageSearchTest, LimitIsClamped) {
  std::vector<StoredMessage> batch;
  // 520 is more than the cap of 500, so the case asking for 1000 shows the clamp at work and not a
  // store that ran out of messages.
  for (int i = 0; i < 520; ++i) {
    StoredMessage m;
    m.account_id = "acc";
    m.folder_id = "inbox";
    m.remote_uid = std::to_string(i);
    m.subject = "Newsletter " + std::to_string(i);
    m.received_at_utc = "2026-05-04T08:00:00+00:00";
    batch.push_back(m);
  }
  ASSERT_TRUE(store_messages(db(), batch).ok());
  struct Case {
    std::string name;
    std::optional<int64_t> limit;
    std::size_t want;
  };
  // The limit is held between 1 and 500, and a missing one counts as 150: 0 and -4 both give one
  // row, while 7 passes unchanged.
  std::vector<Case> cases = {
      {"default", std::nullopt, 150}, {"0", 0, 1}, {"-4", -4, 1}, {"7", 7, 7}, {"1000", 1000, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_message_search(db(), "newsletter", c.limit);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->size(), c.want);
  }
}

TEST_F(MessageSearchTest, FailingFullTextFallsBackToSubstringSearch) {
  store("1", "work", "Ihre Rechnung", "Buchhaltung", "Anbei", 1);
  store("2", "inbox", "Hallo", "Müller", "Die Rechnung folgt", 2);
  store("3", "inbox", "Re_ung", "x", "nichts", 3);
  store("4", "inbox", "Treffen", "y", "nichts", 4);
  // The index is gone: the full-text statement cannot even be prepared.
  exec("DROP TABLE messages_fts_v3");
  struct Case {
    std::string name, query;
    std::vector<std::string> want;
  };
  // The trimmed query is used as one pattern. "Re%ung" matches "Rechnung" as well as "Re_ung",
  // since % spans any run of characters; "Re_ung" misses "Rechnung", because _ stands for exactly
  // one character and "chn" is three.
  std::vector<Case> cases = {
      {"subject and body", "  rechnung ", {"Hallo", "Ihre Rechnung"}},
      {"sender name", "müller", {"Hallo"}},
      {"percent is a wildcard here", "Re%ung", {"Re_ung", "Hallo", "Ihre Rechnung"}},
      {"underscore is a wildcard here", "Re_ung", {"Re_ung"}},
      {"whole query, not its words", "Ihre Rechnung", {"Ihre Rechnung"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subjects(c.query), c.want);
  }
  // The command answers as well.
  auto cmd = search_messages_command(db(), "treffen", std::nullopt);
  ASSERT_TRUE(cmd.ok()) << cmd.error().text();
  // Must stop the test on a wrong count, since the next line indexes the first row.
  ASSERT_EQ(cmd->size(), 1u);
  EXPECT_EQ((*cmd)[0]["subject"], "Treffen");
}

TEST_F(MessageSearchTest, FailingFallbackIsTheSearchError) {
  store("1", "work", "Ihre Rechnung", "Buchhaltung", "Anbei", 1);
  exec("DROP TABLE messages_fts_v3");
  exec("PRAGMA foreign_keys = OFF; DROP TABLE message_bodies; PRAGMA foreign_keys = ON;");
  auto r = run_message_search(db(), "rechnung", std::nullopt);
  ASSERT_FALSE(r.ok());
  // The table name tells which error came back: a failure of the full-text statement would name
  // messages_fts_v3, so finding message_bodies shows that the substring search ran and its own
  // error was returned.
  EXPECT_NE(r.error().text().find("message_bodies"), std::string::npos) << r.error().text();
}

// A re-store that carries no text body (a header-only refresh of a synchronisation) may
// still change the stored subject; the full-text row must follow what is stored, or a
// search finds the message by words it no longer has and misses the new ones. Sender and
// recipients stay as first stored (a message's own header does not change), and so do
// their words in the index.
TEST_F(MessageSearchTest, ReStoringRewritesTheFullTextRowOfEveryChangedField) {
  // Builds a fresh record per call, so a change made in one case can't leak into the next. The
  // five fields searched for hold different words, and a hit or miss on a word points to one
  // field.
  auto original = [] {
    StoredMessage m;
    m.account_id = "acc";
    m.folder_id = "inbox";
    m.remote_uid = "7";
    m.subject = "Altbetreff";
    m.from_name = "Zacharias";
    m.from_addr = "zorro@alt.example";
    m.to_addrs = "quentin@alt.example";
    m.text_body = "Altertext";
    m.received_at_utc = "2026-05-04T08:00:00+00:00";
    return m;
  };
  struct Case {
    std::string name;
    std::function<void(StoredMessage&)> change;
    std::string subject;            // the stored subject afterwards
    std::vector<std::string> found;  // words that find the message afterwards
    std::vector<std::string> gone;   // words that no longer do
  };
  // One word per indexed field: subject, sender name, sender address, recipients, body. The
  // addresses are found by their first part, as the search matches prefixes.
  const std::vector<std::string> old_words = {"Altbetreff", "Zacharias", "zorro", "quentin", "Altertext"};
  // In the subject case "Altertext" must still be found although the second store brings no body:
  // the rewritten index row has to take the body from what is stored. An empty subject likewise
  // means "not supplied" and doesn't erase the old one.
  const std::vector<Case> cases = {
      {"subject", [](StoredMessage& m) { m.subject = "Neubetreff"; }, "Neubetreff",
       {"Neubetreff", "Zacharias", "zorro", "quentin", "Altertext"}, {"Altbetreff"}},
      {"subject and body text",
       [](StoredMessage& m) {
         m.subject = "Neubetreff";
         m.text_body = "Neutext";
       },
       "Neubetreff", {"Neubetreff", "Neutext", "Zacharias"}, {"Altbetreff", "Altertext"}},
      {"body text", [](StoredMessage& m) { m.text_body = "Neutext"; }, "Altbetreff",
       {"Altbetreff", "Neutext", "zorro"}, {"Altertext"}},
      {"sender name, kept as stored", [](StoredMessage& m) { m.from_name = "Yvonne"; }, "Altbetreff",
       old_words, {"Yvonne"}},
      {"sender address, kept as stored", [](StoredMessage& m) { m.from_addr = "xaver@neu.example"; },
       "Altbetreff", old_words, {"xaver"}},
      {"recipients, kept as stored", [](StoredMessage& m) { m.to_addrs = "walter@neu.example"; },
       "Altbetreff", old_words, {"walter"}},
      {"no subject in the record: the stored one stays", [](StoredMessage& m) { m.subject.clear(); },
       "Altbetreff", old_words, {}},
      {"nothing", [](StoredMessage&) {}, "Altbetreff", old_words, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse one uid, so both tables are emptied first; otherwise the first store of a
    // case would already be a re-store. 'delete-all' is the FTS5 command that empties a
    // contentless index without being given the old text.
    exec("DELETE FROM messages; INSERT INTO messages_fts_v3(messages_fts_v3) VALUES('delete-all');");
    ASSERT_TRUE(store_messages(db(), {original()}).ok());
    StoredMessage again = original();
    // Cleared before the case's change is applied, so that the cases about the body can put a new
    // text in.
    again.text_body.clear();  // a refresh without the body
    c.change(again);
    auto stored = store_messages(db(), {again});
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    // Guards the premise: if the record counted as new, the checks below would test an insert and
    // not a rewrite.
    ASSERT_FALSE(stored->front().is_new);
    for (const std::string& word : c.found) {
      // Comparing the whole list also catches a message that is returned twice.
      EXPECT_EQ(subjects(word), std::vector<std::string>{c.subject}) << word;
    }
    for (const std::string& word : c.gone) {
      EXPECT_EQ(subjects(word), std::vector<std::string>{}) << word;
    }
  }
}

// Removing an account or a folder removes its messages' full-text rows with them: the
// index is contentless and has no foreign key, so a row left behind would match the
// words of a message that no longer exists (and of a later one that reuses its rowid).
TEST_F(MessageSearchTest, DeletingAnAccountOrAFolderRemovesItsFullTextRows) {
  // Counts in the index itself, without joining messages. A leftover row would stay hidden from
  // subjects(), because the search doesn't list index rows that have no message.
  auto fts_rows = [&](const std::string& word) {
    return one("SELECT count(*) FROM messages_fts_v3 WHERE messages_fts_v3 MATCH '\"" + word + "\"*'");
  };
  store("1", "work", "Ordnerwort", "A", "x", 1);
  store("2", "inbox", "Kontowort", "A", "x", 2);
  account("other", "other@example.org");
  folder("other-inbox", "other", "INBOX", "inbox");
  // Built by hand because store() puts everything into "acc"; this message has to survive the
  // purge of that account.
  StoredMessage kept;
  kept.account_id = "other";
  kept.folder_id = "other-inbox";
  kept.remote_uid = "9";
  kept.subject = "Bleibt";
  kept.received_at_utc = "2026-05-04T08:00:00+00:00";
  ASSERT_TRUE(store_messages(db(), {kept}).ok());

  // A folder made locally is deleted without a server round.
  exec("UPDATE folders SET remote_id = 'local-work' WHERE id = 'work'");
  MailServices services;
  services.db = db_;
  corvane::testing::RecordingDesktop desktop;
  services.desktop = &desktop;
  // Runs the task at once on the calling thread, so any work the command spawns is finished when
  // the command returns and the checks below need no waiting.
  services.spawn = [](std::string, MailServices::Task task) { task({}); };
  ASSERT_TRUE(delete_folder_command(services, "work").ok());
  EXPECT_EQ(subjects("Ordnerwort"), std::vector<std::string>{});
  EXPECT_EQ(fts_rows("Ordnerwort"), "0");
  // Shows that deleting one folder spares the other, and that the message is still findable just
  // before the purge, so its absence afterwards is due to the purge.
  EXPECT_EQ(subjects("Kontowort"), std::vector<std::string>{"Kontowort"});

  ASSERT_TRUE(accounts::purge_account_data(db(), "acc").ok());
  EXPECT_EQ(subjects("Kontowort"), std::vector<std::string>{});
  EXPECT_EQ(fts_rows("Kontowort"), "0");
  EXPECT_EQ(subjects("Bleibt"), std::vector<std::string>{"Bleibt"});
}


// The rows and order of the plain full-text statement (newest first, among equal times the
// earlier stored first), which every faster path must reproduce.
class SearchPagingTest : public MessageSearchTest {
 protected:
  // The inner joins drop index rows that lack a message, account or folder. Pass only queries that
  // yield a term: without one, run_message_search lists the inbox, which this statement doesn't
  // reproduce.
  std::vector<std::string> plain_statement(const std::string& query, int64_t limit) {
    return column(
        "SELECT m.subject FROM messages_fts_v3 fts JOIN messages m ON m.rowid = fts.rowid "
        "JOIN accounts a ON a.id = m.account_id JOIN folders f ON f.id = m.folder_id "
        "WHERE messages_fts_v3 MATCH " + q(fts_match_expression(query)) +
        " ORDER BY m.received_at_utc DESC, m.rowid ASC LIMIT " + std::to_string(limit));
  }

  void expect_plain_statements_pages(const std::vector<std::string>& queries) {
    for (const std::string& query : queries) {
      // 500 is the most run_message_search returns. A larger limit here would make the two sides
      // differ, since the plain statement isn't clamped.
      for (int64_t limit : {1, 50, 500}) {
        SCOPED_TRACE(query + " / " + std::to_string(limit));
        EXPECT_EQ(subjects(query, limit), plain_statement(query, limit));
      }
    }
  }
};

// Common terms fill the first page by walking the messages newest first, rare ones (and
// rare intersections of common ones) are sorted; several terms are intersected. Densities
// from every message down to a few, two-letter prefixes served by the prefix index, a
// prefix that covers two words, terms that each match but not together, a message whose
// folder row is gone (not listed) and an index row without its message (not listed).
TEST_F(SearchPagingTest, FirstPageHasThePlainStatementsRowsAndOrder) {
  folder("gone", "acc", "Weg", "custom");
  std::vector<StoredMessage> batch;
  for (int i = 0; i < 1200; ++i) {
    StoredMessage m;
    m.account_id = "acc";
    m.folder_id = i >= 1190 ? "gone" : (i % 2 ? "inbox" : "work");
    m.remote_uid = std::to_string(i);
    m.subject = "Nachricht " + std::to_string(i);
    // Resulting densities: "gemein" is in 960 messages, "paar" in 480, "drei" in 400, "dreissig"
    // in 40 and "selten" in 4. The prefix "drei" also matches "dreissig", so "drei dreissig" finds
    // those 40 although no message holds both words.
    m.text_body = std::string(i % 5 ? "gemein " : "") + (i % 300 == 0 ? "selten " : "") +
                  (i % 5 < 2 ? "paar " : "") + (i % 3 == 0 ? "drei " : "") +
                  (i % 30 == 7 ? "dreissig " : "") + (i % 2 ? "ungerade " : "gerade ") + "text";
    // 7919 shares no factor with 600, so messages i and i + 600 get the same minute and others
    // don't: 1 and 601 both fall on 01:59. Equal times exercise the rowid tie-break, and
    // neighbouring rowids lie 119 minutes apart, so rowid order can't pass for time order.
    int minute = (i * 7919) % 600;  // two messages in most minutes
    // Minute 700 is later than the highest regular one, 599. A walk from the newest message meets
    // these ten first and must skip them without counting them towards the limit.
    if (i >= 1190) minute = 700;   // the newest ones lose their folder below
    char buf[40];
    std::snprintf(buf, sizeof buf, "2026-05-04T%02d:%02d:00+00:00", minute / 60, minute % 60);
    m.received_at_utc = buf;
    batch.push_back(m);
  }
  ASSERT_TRUE(store_messages(db(), batch).ok());
  // Enforcement is off so that the messages stay behind when their folder row goes.
  exec("PRAGMA foreign_keys = OFF; DELETE FROM folders WHERE id = 'gone'; PRAGMA foreign_keys = ON;");
  // "selten" falls on multiples of 300, where "gemein" is absent, so this row is the only one with
  // both words and "gemein selten" must come back empty.
  exec("INSERT INTO messages_fts_v3 (rowid, subject, text_body) "
       "VALUES (5000, 'verwaist', 'gemein selten paar drei text')");
  // Makes sure the reference statement finds something, as two empty lists would also compare
  // equal.
  ASSERT_FALSE(plain_statement("selten", 500).empty());
  // "Nachricht 1199" matches just a message whose folder is gone, so nothing is listed. "Nachricht
  // 11" covers 11, 110 to 119 and 1100 to 1199, less the ten without a folder.
  expect_plain_statements_pages({
      "gemein", "selten", "paar", "dreissig", "Nachricht", "text", "verwaist", "fehlt",
      "gemein paar", "gemein selten", "paar drei", "drei dreissig", "dreissig selten",
      "gerade ungerade", "selten fehlt", "fehlt gemein", "Nachricht 11", "ge pa", "Nachricht 1199",
  });
}

// Rowids far apart (a store whose rowids were set by hand or by an old import) must not
// change the answer, whether they still fit the match bitmap or not.
TEST_F(SearchPagingTest, SpreadOutRowidsGiveThePlainStatementsRowsAndOrder) {
  std::vector<StoredMessage> batch;
  for (int i = 0; i < 300; ++i) {
    StoredMessage m;
    m.account_id = "acc";
    m.folder_id = "inbox";
    m.remote_uid = std::to_string(i);
    m.subject = "Betreff " + std::to_string(i);
    m.text_body = std::string(i % 4 ? "oft " : "") + (i % 50 == 0 ? "rar " : "") + "alles";
    char buf[40];
    // The times repeat every 120 messages: 5, 125 and 245 all get 17:05. Moving 5 to a high rowid
    // therefore puts it behind the other two, so the moves change the expected order as well as
    // the rowids.
    std::snprintf(buf, sizeof buf, "2026-05-04T%02d:%02d:00+00:00", (i * 37) % 24, i % 60);
    m.received_at_utc = buf;
    batch.push_back(m);
  }
  ASSERT_TRUE(store_messages(db(), batch).ok());
  // Moves a message and its index row to another rowid.
  auto move_rowid = [&](int i, const std::string& to) {
    // The id stays the same through the move, so the later statements use it to find the message.
    // The old rowid has to be read before the update, or the old index row could no longer be
    // addressed.
    const std::string id = column("SELECT id FROM messages WHERE remote_uid = '" +
                                  std::to_string(i) + "'")[0];
    const std::string from = column("SELECT rowid FROM messages WHERE id = " + q(id))[0];
    exec("DELETE FROM messages_fts_v3 WHERE rowid = " + from);
    exec("UPDATE messages SET rowid = " + to + " WHERE id = " + q(id));
    // A contentless index can't give its text back, so the body is rebuilt with the formula used
    // when storing. The two expressions must stay identical, or the moved messages would match
    // other words.
    exec("INSERT INTO messages_fts_v3 (rowid, subject, text_body) SELECT rowid, subject, " +
         q(std::string(i % 4 ? "oft " : "") + (i % 50 == 0 ? "rar " : "") + "alles") +
         " FROM messages WHERE id = " + q(id));
  };
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> moves;
  };
  // Moves are not undone between cases, and each case picks messages no earlier one moved. In the
  // last case message 150 still sits at the highest 64-bit rowid while 9 goes to nearly the
  // lowest, so the distance between them exceeds a signed 64-bit integer.
  std::vector<Case> cases = {
      {"negative rowids", {{1, "-1"}, {2, "-64"}, {3, "-65"}, {50, "-1000"}}},
      {"a wide but bounded gap", {{5, "1000000"}, {100, "30000000"}}},
      {"too far apart for the bitmap", {{7, "1099511627776"}, {150, "9223372036854775807"}}},
      {"both ends of the range", {{9, "-9223372036854775807"}, {200, "4611686018427387904"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [i, to] : c.moves) move_rowid(i, to);
    expect_plain_statements_pages({"oft", "rar", "alles", "oft rar", "rar oft", "Betreff 1"});
  }
}

TEST(MessageSearchLockedTest, LockedStoreFailsWithoutFallback) {
  // Declared before the database so that it is destroyed after it.
  corvane::testing::TempDir dir;
  auto db = storage::DbState::create_locked(storage::DbPaths::in(dir.path()));
  // One query takes the full-text path and the other the inbox path; both must report the lock.
  for (const std::string query : {"rechnung", ""}) {
    auto r = run_message_search(*db, query, std::nullopt);
    ASSERT_FALSE(r.ok());
    // The exact text shows that the lock error is passed on unchanged and not replaced by an error
    // from the substring search.
    EXPECT_EQ(r.error().text(), storage::kDbLockedText);
  }
}

}  // namespace
}  // namespace corvane::mail
