/*
 * Checks the message list: the SQL text built for each view and sort key, the query plans SQLite
 * chooses for it, and the rows that come back. build_message_list_statement makes the text,
 * query_message_list runs it and fills summaries, and list_messages_command adds page bounds and
 * releases due snoozes first. Parameters 1 to 3 are folder, limit and offset; label and snoozed
 * ids follow from 4 on. The tests write rows through the fixture, mostly with rising times from
 * stamp(), so the newest message is the one added last.
 */
#include "mail/message_query.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_fixture.h"
#include "storage/db_state.h"

namespace corvane::mail {
namespace {

using testing::MessageRow;
using testing::QueryFixture;

// Keeps the order of the list, so comparing the ids checks sorting as well as selection.
std::vector<std::string> ids_of(const std::vector<MessageSummary>& list) {
  std::vector<std::string> ids;
  for (const MessageSummary& s : list) ids.push_back(s.id);
  return ids;
}

// Turns a minute of the day into a time text, for example 619 into 10:19. Zero padding makes text
// order equal time order, which the sort by received_at_utc relies on. Values up to 1439 stay
// within the day.
std::string stamp(int minute) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-05-04T%02d:%02d:00+00:00", minute / 60, minute % 60);
  return buf;
}

// The default sort, limit and offset of list() ask for the newest 500 from the start, so a test
// only names what it varies.
class MessageListTest : public QueryFixture {
 protected:
  void SetUp() override {
    QueryFixture::SetUp();
    account("acc", "me@example.org", "#FF0000");
    account("acc2", "other@example.net");
    folder("inbox", "acc", "INBOX", "inbox");
    folder("work", "acc", "Arbeit", "custom");
    folder("inbox2", "acc2", "Posteingang", "inbox");
  }

  // A failed query gives the single entry <failed> instead of an empty vector; otherwise a test
  // that expects no rows would accept the failure as its result.
  std::vector<std::string> list(const std::optional<std::string>& folder, bool unified,
                                const std::string& filter,
                                const std::optional<std::string>& sort = std::nullopt,
                                int64_t limit = 500, int64_t offset = 0) {
    auto r = query_message_list(db(), folder, unified, filter, sort, limit, offset);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? ids_of(*r) : std::vector<std::string>{"<failed>"};
  }
};

// The comparison is made on the dumped text, so a renamed key, a changed order or a number in
// place of a boolean fails it.
TEST_F(MessageListTest, SummaryCarriesEveryColumnInKeyOrder) {
  MessageRow m;
  m.id = "m1";
  m.folder = "work";
  m.subject = "Grüße aus Köln";
  m.from_name = "Jörg";
  m.from_addr = "joerg@example.de";
  m.to_addrs = "Me <me@example.org>";
  m.is_read = 0;
  m.is_flagged = 1;
  m.has_attachments = 1;
  m.has_zugferd = 1;
  // Larger than 4294967295, the highest unsigned 32-bit value, so a size cut to 32 bits anywhere
  // on the way would show.
  m.size = 9876543210;
  m.labels_json = R"(["Work","Privat"])";
  message(m);
  exec("UPDATE messages SET message_id_header = '<x@y>', snippet = 'Hallo' WHERE id = 'm1'");

  auto r = query_message_list(db(), "work", false, "all", std::nullopt, 10, 0);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  const std::string one = message_summary_to_json(r->front()).dump();
  // The list form moves the texts into the JSON; it must give the same object.
  EXPECT_EQ(message_summaries_to_json(*r).dump(), "[" + one + "]");
  // This call may take the texts out of the summaries, so it has to be the last use of r. The
  // expected text in one and the call on the unmoved list come before it.
  EXPECT_EQ(message_summaries_to_json(std::move(*r)).dump(), "[" + one + "]");
  EXPECT_EQ(one,
            R"({"id":"m1","accountId":"acc","accountEmail":"me@example.org",)"
            R"("accountColor":"#FF0000","folderId":"work","folderName":"Arbeit",)"
            R"("folderSpecialUse":"custom","remoteUid":"uid-m1","messageIdHeader":"<x@y>",)"
            R"("subject":"Grüße aus Köln","fromName":"Jörg","fromAddr":"joerg@example.de",)"
            R"("toAddrs":"Me <me@example.org>","snippet":"Hallo",)"
            R"("receivedAtUtc":"2026-05-04T08:00:00+00:00","isRead":false,"isFlagged":true,)"
            R"("hasAttachments":true,"hasZugferd":true,"sizeBytes":9876543210,)"
            R"("labels":["Work","Privat"]})");
}

// Labels are an extra: a text that cannot be read costs the message its labels but not its place
// in the list. It is all or nothing, so the array with a and 1 gives no labels rather than just a.
TEST_F(MessageListTest, UnreadableLabelsGiveAnEmptyList) {
  struct Case {
    std::string name, labels_json;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"array of strings", R"(["a","b"])", {"a", "b"}},
      {"empty array", "[]", {}},
      {"not json", "Work", {}},
      {"object", R"({"a":"b"})", {}},
      {"array with a number", R"(["a",1])", {}},
      {"trailing text", R"(["a"] x)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same id is used again in each case, so the row of the case before must go.
    exec("DELETE FROM messages");
    MessageRow m;
    m.id = "m";
    m.labels_json = c.labels_json;
    message(m);
    auto r = query_message_list(db(), "inbox", false, "all", std::nullopt, 10, 0);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().labels, c.want);
  }
}

// A column of the wrong type is handled more strictly than bad label text: one such row fails the
// whole query, and no partial list is returned.
TEST_F(MessageListTest, ColumnOfTheWrongTypeFailsTheWholeList) {
  struct Case {
    std::string name, update;
  };
  // SQLite stores these values as given: text that is no number, a real with a fraction and a blob
  // are not converted by an integer or text column. The mismatch therefore comes up only while
  // reading.
  std::vector<Case> cases = {
      {"flag holds text", "UPDATE messages SET is_read = 'yes' WHERE id = 'b'"},
      {"size holds text", "UPDATE messages SET size_bytes = 'big' WHERE id = 'b'"},
      {"size holds a real", "UPDATE messages SET size_bytes = 1.5 WHERE id = 'b'"},
      {"subject holds a blob", "UPDATE messages SET subject = x'00ff' WHERE id = 'b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM messages");
    MessageRow a;
    a.id = "a";
    // At 10:00 this row is newer than b, which has the default time of 08:00. The intact row is
    // read first, so the failure must also discard a row already read.
    a.received = stamp(600);
    message(a);
    MessageRow b;
    b.id = "b";
    message(b);
    exec(c.update);
    auto r = query_message_list(db(), "inbox", false, "all", std::nullopt, 10, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("column"), std::string::npos) << r.error().text();
  }
}

// The statement texts, piece by piece, as the frontend's pages and the indexes rely on them.
TEST(MessageListStatementTest, TextForEverySortKeyAndView) {
  // In SQLite, CROSS JOIN also fixes the join order: messages is the outer loop, and accounts and
  // folders are looked up for each row. With plain joins the planner could start from another
  // table and lose the date order of the index.
  const std::string head =
      "SELECT m.id, m.account_id, a.email, a.color, m.folder_id, f.special_use,\n"
      "m.remote_uid, m.message_id_header, m.subject, m.from_name, m.from_addr,\n"
      "m.to_addrs, m.snippet, m.received_at_utc, m.is_read, m.is_flagged,\n"
      "m.has_attachments, m.has_zugferd, m.size_bytes, m.labels_json, f.name\n"
      "FROM messages m\n"
      "CROSS JOIN accounts a ON a.id = m.account_id\n"
      "CROSS JOIN folders f ON f.id = m.folder_id\n";
  // A folder counts as an inbox by its special use or by its name. The name only counts at the top
  // level, where the parent is NULL or blank, so a subfolder called inbox stays out.
  const std::string unified =
      "(f.special_use = 'inbox' OR (LOWER(TRIM(f.name)) = 'inbox' AND (f.parent_remote_id IS "
      "NULL OR TRIM(f.parent_remote_id) = '')))";
  // The label is parameter 4, the first number after folder, limit and offset. NOCASE folds ASCII
  // letters only.
  const std::string label =
      "EXISTS (SELECT 1 FROM message_labels ml WHERE ml.message_id = m.id AND ml.label = ?4 "
      "COLLATE NOCASE)";
  // where carries its own line break, so an empty one leaves ORDER BY directly after the joins.
  // extra lists the values to bind from parameter 4 on.
  struct View {
    std::string name;
    bool has_folder, unified;
    std::string filter;
    std::vector<std::string> snoozed;
    std::string where;  // "" for none
    std::vector<std::string> extra;
  };
  // The flags show which scope wins: a label or snoozed view ignores both folder and unified, and
  // unified ignores the folder. A label that is blank after trimming leaves no condition at all,
  // not even the folder. Filter names are matched exactly, so Unread with a capital adds nothing.
  // Three snoozed ids give the placeholders 4, 5 and 6.
  std::vector<View> views = {
      {"folder", true, false, "all", {}, "WHERE m.folder_id = ?1\n", {}},
      {"folder unread", true, false, "unread", {}, "WHERE m.folder_id = ?1 AND m.is_read = 0\n", {}},
      {"folder flagged", true, false, "flagged", {}, "WHERE m.folder_id = ?1 AND m.is_flagged = 1\n", {}},
      {"folder zugferd", true, false, "zugferd", {}, "WHERE m.folder_id = ?1 AND m.has_zugferd = 1\n", {}},
      {"folder attachments", true, false, "attachments", {},
       "WHERE m.folder_id = ?1 AND m.has_attachments = 1\n", {}},
      {"folder, capitalised filter", true, false, "Unread", {}, "WHERE m.folder_id = ?1\n", {}},
      {"unified inbox", false, true, "all", {}, "WHERE " + unified + "\n", {}},
      {"unified inbox over a folder", true, true, "unread", {},
       "WHERE " + unified + " AND m.is_read = 0\n", {}},
      {"all folders", false, false, "all", {}, "", {}},
      {"all folders unread", false, false, "unread", {}, "WHERE m.is_read = 0\n", {}},
      {"label", true, true, "label: Work ", {}, "WHERE " + label + "\n", {"Work"}},
      {"empty label", true, false, "label:   ", {}, "", {}},
      {"snoozed", true, true, "snoozed", {"s1", "s2", "s3"}, "WHERE m.id IN (?4,?5,?6)\n",
       {"s1", "s2", "s3"}},
  };
  // A key must match exactly; anything else falls back to newest first, and none of its text
  // reaches the statement. The other orders end with the newest first as a tie-break, which stays
  // descending even when the main key is reversed.
  const std::vector<std::pair<std::optional<std::string>, std::string>> sorts = {
      {std::nullopt, "ORDER BY m.received_at_utc DESC"},
      {"date_desc", "ORDER BY m.received_at_utc DESC"},
      {"date_asc", "ORDER BY m.received_at_utc ASC"},
      {"from_asc",
       "ORDER BY LOWER(CASE WHEN length(m.from_name) > 0 THEN m.from_name ELSE m.from_addr END) "
       "ASC, m.received_at_utc DESC"},
      {"from_desc",
       "ORDER BY LOWER(CASE WHEN length(m.from_name) > 0 THEN m.from_name ELSE m.from_addr END) "
       "DESC, m.received_at_utc DESC"},
      {"size_asc", "ORDER BY m.size_bytes ASC, m.received_at_utc DESC"},
      {"size_desc", "ORDER BY m.size_bytes DESC, m.received_at_utc DESC"},
      {"source_asc",
       "ORDER BY LOWER(a.email) ASC, CASE WHEN f.special_use = 'inbox' THEN 0 ELSE 1 END ASC, "
       "LOWER(f.name) ASC, m.received_at_utc DESC"},
      {"source_desc",
       "ORDER BY LOWER(a.email) DESC, CASE WHEN f.special_use = 'inbox' THEN 0 ELSE 1 END DESC, "
       "LOWER(f.name) DESC, m.received_at_utc DESC"},
      {"subject_asc", "ORDER BY LOWER(m.subject) ASC, m.received_at_utc DESC"},
      {"subject_desc", "ORDER BY LOWER(m.subject) DESC, m.received_at_utc DESC"},
      {"flagged_first", "ORDER BY m.is_flagged DESC, m.received_at_utc DESC"},
      {"Date_Desc", "ORDER BY m.received_at_utc DESC"},
      {"size_desc; DROP TABLE messages", "ORDER BY m.received_at_utc DESC"},
  };
  // Each of the 13 views is combined with each of the 14 sort keys, so a clause that depends on
  // both by mistake would be noticed.
  for (const View& v : views) {
    for (const auto& [sort, order_by] : sorts) {
      SCOPED_TRACE(v.name + " / " + sort.value_or("<none>"));
      ListStatement st =
          build_message_list_statement(v.has_folder, v.unified, v.filter, sort, v.snoozed);
      EXPECT_EQ(st.sql, head + v.where + order_by + "\nLIMIT ?2 OFFSET ?3");
      EXPECT_EQ(st.extra_params, v.extra);
    }
  }
}

// The test above compares text only and would accept a misspelt column if the expectation had it
// too. Here the statements are prepared and run; the rows do not matter.
TEST_F(MessageListTest, EveryStatementRunsAgainstTheSchema) {
  MessageRow m;
  m.id = "m";
  message(m);
  // One entry is enough to make the snoozed filter build a real IN list instead of stopping at an
  // empty one.
  setting("snoozed_messages_v1", R"([{"messageId":"m","untilUtc":"9999","originalFolderId":"work"}])");
  for (const char* filter : {"all", "unread", "flagged", "zugferd", "attachments", "label:x",
                             "label:", "snoozed"}) {
    for (const char* sort : {"date_desc", "date_asc", "from_asc", "from_desc", "size_asc",
                             "size_desc", "source_asc", "source_desc", "subject_asc",
                             "subject_desc", "flagged_first"}) {
      SCOPED_TRACE(std::string(filter) + " / " + sort);
      for (bool unified : {false, true}) {
        auto r = query_message_list(db(), "inbox", unified, filter, std::string(sort), 5, 0);
        EXPECT_TRUE(r.ok()) << r.error().text();
      }
    }
  }
}

class QueryPlanTest : public MessageListTest {
 protected:
  // Returns the steps of SQLite's plan for a folder page, outermost loop first. The statement is
  // built by the same function the list uses, so the plan belongs to the real text.
  std::vector<std::string> plan(const std::string& filter, const std::string& sort) {
    ListStatement st = build_message_list_statement(true, false, filter, sort, {});
    std::vector<std::string> lines;
    Status s = db().with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement stmt, c.prepare("EXPLAIN QUERY PLAN " + st.sql));
      stmt.bind_text(1, "inbox").bind_int64(2, 200).bind_int64(3, 0);
      while (true) {
        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) return ok_status();
        // Column 3 of EXPLAIN QUERY PLAN is the readable step. It is copied into a string at once
        // because SQLite may reuse the column's memory at the next step.
        lines.emplace_back(stmt.column_text(3));
      }
    });
    EXPECT_TRUE(s.ok()) << s.error().text();
    return lines;
  }
};

TEST_F(QueryPlanTest, FolderPagesUseTheFolderIndexes) {
  struct Case {
    std::string name, filter;
    std::vector<std::string> want;
  };
  // Messages come in index order (no sort step, no scan of messages); accounts and folders
  // are looked up per row.
  const std::string accounts = "SEARCH a USING INDEX sqlite_autoindex_accounts_1 (id=?)";
  const std::string folders = "SEARCH f USING INDEX sqlite_autoindex_folders_1 (id=?)";
  // The whole plan is compared, so an added sorting step fails the test just like a different
  // index. Each of the five filters is served by an index of its own.
  std::vector<Case> cases = {
      {"newest first", "all",
       {"SEARCH m USING INDEX idx_messages_folder_date (folder_id=?)", accounts, folders}},
      {"unread", "unread",
       {"SEARCH m USING INDEX idx_messages_folder_unread_date (folder_id=?)", accounts, folders}},
      {"flagged", "flagged",
       {"SEARCH m USING INDEX idx_messages_flagged (folder_id=?)", accounts, folders}},
      {"attachments", "attachments",
       {"SEARCH m USING INDEX idx_messages_attachments (folder_id=?)", accounts, folders}},
      {"invoices", "zugferd",
       {"SEARCH m USING INDEX idx_messages_zugferd (folder_id=?)", accounts, folders}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan(c.filter, "date_desc"), c.want);
  }
}

// With statistics gathered (the program runs PRAGMA optimize regularly) the views across
// folders must still walk the date index and stop at the page's end, not read and sort
// every message.
TEST_F(QueryPlanTest, ViewsAcrossFoldersWalkTheDateIndexWithStatistics) {
  folder("archive", "acc", "Archiv", "archive");
  // Makes 3000 messages: where i ends in 0 they go to inbox2 of acc2 (300), for 1 to 3 to inbox
  // (900), the rest to archive (1800). The time text only has to be distinct and rise with i; it
  // serves as a sort key.
  exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
       "INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc, is_read, "
       "from_addr) SELECT 'g' || i, CASE WHEN i % 10 = 0 THEN 'acc2' ELSE 'acc' END, "
       "CASE WHEN i % 10 = 0 THEN 'inbox2' WHEN i % 10 < 4 THEN 'inbox' ELSE 'archive' END, "
       "'u' || i, printf('2026-01-01T00:00:%05d+00:00', i), i % 3 = 0, 's' || (i % 97) || '@x' "
       "FROM n");
  exec("INSERT INTO message_labels (message_id, label) SELECT id, 'Work' FROM messages "
       "WHERE rowid % 7 = 0");
  // Creates and fills the statistics table, which does not exist before the first ANALYZE and is
  // edited next.
  exec("ANALYZE");
  // The statistics PRAGMA optimize left on a generated store of 100,000 messages in three
  // accounts (sampled, so they underestimate the messages per account).
  exec("DELETE FROM sqlite_stat1 WHERE tbl IN ('messages', 'accounts', 'folders')");
  // The first number is the count of index rows, the following ones the average rows that share
  // the first column, the first two, and so on. For example, 100000 1334 1 means about 1334
  // messages per folder and one per folder and date.
  exec("INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES "
       "('accounts', 'sqlite_autoindex_accounts_1', '3 1'), "
       "('folders', 'sqlite_autoindex_folders_1', '10 1'), "
       "('folders', 'idx_folders_special_use', '10 2 1'), "
       "('messages', 'idx_messages_received', '100000 1'), "
       "('messages', 'idx_messages_account_remote_uid', '100000 2001 1'), "
       "('messages', 'idx_messages_account_date', '100000 2001 1'), "
       "('messages', 'idx_messages_folder_date', '100000 1334 1'), "
       "('messages', 'idx_messages_folder_read', '100000 1334 1334'), "
       "('messages', 'idx_messages_unread', '27598 1334 1334'), "
       "('messages', 'idx_messages_folder_unread_date', '27598 2001 1'), "
       "('messages', 'sqlite_autoindex_messages_1', '100000 1')");
  // Makes SQLite load the edited statistics; without it the planner would go on with the figures
  // it read at the ANALYZE above.
  exec("ANALYZE sqlite_schema");
  struct Case {
    std::string name;
    bool unified;
    std::string filter;
  };
  std::vector<Case> cases = {
      {"unified inbox", true, "all"},
      {"all folders", false, "all"},
      {"all folders unread", false, "unread"},
      {"label", false, "label:work"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListStatement st = build_message_list_statement(false, c.unified, c.filter, std::nullopt, {});
    std::vector<std::string> lines;
    Status s = db().with_connection([&](storage::Connection& conn) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement stmt, conn.prepare("EXPLAIN QUERY PLAN " + st.sql));
      // None of these views has a folder condition, so parameter 1 does not occur in the text.
      // Binding it is still valid, because SQLite counts parameters up to the highest number used.
      stmt.bind_text(1, "").bind_int64(2, 200).bind_int64(3, 0);
      for (std::size_t i = 0; i < st.extra_params.size(); ++i) {
        // Parameters count from 1 and the first three are taken, so extra value 0 goes to
        // parameter 4.
        stmt.bind_text(static_cast<int>(i) + 4, st.extra_params[i]);
      }
      while (true) {
        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) return ok_status();
        lines.emplace_back(stmt.column_text(3));
      }
    });
    ASSERT_TRUE(s.ok()) << s.error().text();
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    // Walking the date index gives the rows already in order, so a page of 200 can end the query
    // early. A temporary B-tree would mean that all matches are collected and sorted before the
    // first row comes out.
    EXPECT_EQ(lines.front(), "SCAN m USING INDEX idx_messages_received");
    for (const std::string& line : lines) EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
  }
}

// With 620 messages there are more than the cap of 500, so the cap itself decides the row count
// and not the amount of data.
TEST_F(MessageListTest, PageBoundsOfTheCommand) {
  for (int i = 0; i < 620; ++i) {
    MessageRow m;
    m.id = "m" + std::to_string(i);
    m.received = stamp(i);
    message(m);
  }
  struct Case {
    std::string name;
    std::optional<int64_t> limit, offset;
    std::size_t want_rows;
    std::string want_first;
  };
  // A missing limit means 200, and a given one is brought into the range 1 to 500; a negative
  // offset counts as 0. For offset 615, the 620 rows leave 5, and counting down from m619 the
  // first of them is m4.
  std::vector<Case> cases = {
      {"defaults", std::nullopt, std::nullopt, 200, "m619"},
      {"limit 0", 0, std::nullopt, 1, "m619"},
      {"limit -5", -5, std::nullopt, 1, "m619"},
      {"limit 10000", 10000, std::nullopt, 500, "m619"},
      {"offset -3", 3, -3, 3, "m619"},
      {"offset 2", 3, 2, 3, "m617"},
      {"offset past the end", 10, 615, 5, "m4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListMessagesArgs args;
    args.folder_id = "inbox";
    args.limit = c.limit;
    args.offset = c.offset;
    auto r = list_messages_command(db(), runtime::system_clock(), args);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Stops before the first element is read, which a list of the wrong length might not have.
    ASSERT_EQ(r->size(), c.want_rows);
    EXPECT_EQ((*r)[0]["id"], c.want_first);
  }
}

TEST_F(MessageListTest, UnifiedInboxTakesInboxesOfEveryAccountOnly) {
  // These four folders separate the two ways to be an inbox. upper and spaced qualify by name,
  // after trimming and folding case, and the blank parent of spaced counts as top level. sub fails
  // because it has a parent, and german because neither its name nor its use says inbox.
  folder("upper", "acc", "INBOX", "custom");
  folder("spaced", "acc2", "  Inbox ", "archive", "  ");
  folder("sub", "acc", "inbox", "custom", "r-work");
  folder("german", "acc2", "Posteingang", "custom");
  std::vector<std::pair<std::string, std::string>> rows = {
      {"in-special", "inbox"}, {"in-special-2", "inbox2"}, {"in-upper", "upper"},
      {"in-spaced", "spaced"}, {"out-sub", "sub"},         {"out-german", "german"},
      {"out-work", "work"}};
  int minute = 0;
  for (const auto& [id, folder_id] : rows) {
    MessageRow m;
    m.id = id;
    m.folder = folder_id;
    // Keeps the message in the account that owns its folder, since the query joins both
    // separately.
    m.account = folder_id == "inbox2" || folder_id == "spaced" || folder_id == "german" ? "acc2" : "acc";
    m.received = stamp(minute++);
    message(m);
  }
  // Newest first; the folder id is ignored.
  EXPECT_EQ(list(std::string("work"), true, "all"),
            (std::vector<std::string>{"in-spaced", "in-upper", "in-special-2", "in-special"}));
}

// Each filter is tried alone and within a scope, so that a filter which dropped the scope, or a
// scope which dropped the filter, gives other ids.
TEST_F(MessageListTest, QuickFiltersAndScopes) {
  auto add = [&](const std::string& id, const std::string& folder_id, int unread, int flagged,
                 int zugferd, int attachments, int minute) {
    MessageRow m;
    m.id = id;
    m.folder = folder_id;
    m.account = folder_id == "inbox2" ? "acc2" : "acc";
    // The helper takes an unread flag while the column stores the read state, hence the reversal.
    m.is_read = unread ? 0 : 1;
    m.is_flagged = flagged;
    m.has_zugferd = zugferd;
    m.has_attachments = attachments;
    m.received = stamp(minute);
    message(m);
  };
  add("a", "inbox", 1, 0, 0, 0, 1);
  add("b", "inbox", 0, 1, 1, 0, 2);
  add("c", "work", 1, 0, 0, 1, 3);
  add("d", "inbox2", 1, 1, 0, 1, 4);
  struct Case {
    std::string name;
    std::optional<std::string> folder;
    bool unified;
    std::string filter;
    std::vector<std::string> want;
  };
  // Results are newest first, and the minutes rise from a to d. Unread over all folders gives d,
  // c, a because b is read. An unknown folder is an empty list, not an error.
  std::vector<Case> cases = {
      {"folder unread", "inbox", false, "unread", {"a"}},
      {"all folders unread", std::nullopt, false, "unread", {"d", "c", "a"}},
      {"capital U adds nothing", "inbox", false, "Unread", {"b", "a"}},
      {"unknown filter adds nothing", std::nullopt, false, "bogus", {"d", "c", "b", "a"}},
      {"flagged in the unified inbox", std::nullopt, true, "flagged", {"d", "b"}},
      {"invoices", std::nullopt, false, "zugferd", {"b"}},
      {"attachments", std::nullopt, false, "attachments", {"d", "c"}},
      {"unknown folder", std::string("nope"), false, "all", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list(c.folder, c.unified, c.filter), c.want);
  }
}

TEST_F(MessageListTest, LabelViewMatchesWithoutAsciiCaseAcrossAccounts) {
  auto add = [&](const std::string& id, const std::string& folder_id, int minute) {
    MessageRow m;
    m.id = id;
    m.folder = folder_id;
    m.account = folder_id == "inbox2" ? "acc2" : "acc";
    m.received = stamp(minute);
    message(m);
  };
  add("lower", "inbox", 1);
  label("lower", "work");
  add("upper", "inbox2", 2);
  label("upper", "WORK");
  add("exact", "work", 3);
  label("exact", "Work");
  add("other", "inbox", 4);
  label("other", "Privat");
  add("json-only", "inbox", 5);
  // This message names the label only in its JSON column and has no row in message_labels. The
  // view searches the table, so the message must not appear under Work.
  exec("UPDATE messages SET labels_json = '[\"Work\"]' WHERE id = 'json-only'");
  add("none", "work", 6);

  struct Case {
    std::string name, filter;
    std::vector<std::string> want;
  };
  // The text after the colon is trimmed, then compared as a whole without ASCII case: work finds
  // work, WORK and Work, while Wor finds nothing.
  std::vector<Case> cases = {
      {"label:Work", "label:Work", {"exact", "upper", "lower"}},
      {"spaces around the label", "label:  work\t", {"exact", "upper", "lower"}},
      {"prefix of a label is no match", "label:Wor", {}},
      {"empty label lists everything", "label:",
       {"none", "json-only", "other", "exact", "upper", "lower"}},
      {"only spaces", "label:   ", {"none", "json-only", "other", "exact", "upper", "lower"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder inbox and the unified flag are passed although a label view ignores them. Otherwise
    // exact, which lies in the folder work, would be missing.
    EXPECT_EQ(list(std::string("inbox"), true, c.filter), c.want);
  }
}

// The snoozed ids become one placeholder each, so their number is capped at 500 before the query
// is built.
TEST_F(MessageListTest, SnoozedViewReadsAtMost500Ids) {
  std::string entries = "[";
  for (int i = 0; i < 600; ++i) {
    MessageRow m;
    m.id = "s" + std::to_string(i);
    m.folder = "work";
    // Times rise with the index, so the first 500 entries are also the oldest messages. Had the
    // cap been applied after sorting, the page would start with s599.
    m.received = stamp(i);
    message(m);
    if (i > 0) entries += ",";
    entries += R"({"messageId":"s)" + std::to_string(i) +
               R"(","untilUtc":"9999-01-01T00:00:00+00:00","originalFolderId":"inbox"})";
  }
  entries += "]";
  setting("snoozed_messages_v1", entries);

  auto page = query_message_list(db(), std::nullopt, false, "snoozed", std::nullopt, 500, 0);
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->size(), 500u);
  // Only the first 500 entries are candidates; then sorted newest first.
  EXPECT_EQ(page->front().id, "s499");
  EXPECT_EQ(page->back().id, "s0");

  // Limit and offset work on the capped set as in any other view: oldest first and skipping 10
  // gives s10 and s11.
  auto second = query_message_list(db(), std::nullopt, false, "snoozed", "date_asc", 2, 10);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"s10", "s11"}));
}

// Without a usable list the view is empty; it must neither fail nor drop its condition and show
// all messages.
TEST_F(MessageListTest, SnoozedViewWithoutAReadableListIsEmpty) {
  MessageRow m;
  m.id = "m";
  message(m);
  struct Case {
    std::string name;
    std::optional<std::string> stored;
  };
  std::vector<Case> cases = {
      {"no row", std::nullopt},
      {"empty list", "[]"},
      {"not json", "snoozed"},
      {"not a list", R"({"messageId":"m"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setting outlives a case, so it is removed first; the case without a row would otherwise
    // see the previous value.
    exec("DELETE FROM kv_settings WHERE key = 'snoozed_messages_v1'");
    if (c.stored) setting("snoozed_messages_v1", *c.stored);
    EXPECT_EQ(list(std::nullopt, false, "snoozed"), std::vector<std::string>{});
  }
}

// The release happens inside the command before the query, so a message whose time has come is
// already part of this very page. It moves to its original folder and becomes unread.
TEST_F(MessageListTest, ListingReleasesDueSnoozesFirst) {
  MessageRow due;
  due.id = "due";
  due.folder = "work";
  // Starts as read, so the false for isRead at the end can only come from the release.
  due.is_read = 1;
  message(due);
  MessageRow later;
  later.id = "later";
  later.folder = "work";
  message(later);
  setting("snoozed_messages_v1",
          R"([{"messageId":"due","untilUtc":"2000-01-01T00:00:00+00:00","originalFolderId":"inbox"},)"
          R"({"messageId":"later","untilUtc":"2099-01-01T00:00:00+00:00","originalFolderId":"inbox"}])");
  ListMessagesArgs args;
  args.folder_id = "inbox";
  runtime::ManualClock clock;  // 2024-01-01: the one entry is due, the other is not
  auto r = list_messages_command(db(), clock, args);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Exactly one row: later is still snoozed and stays in work, outside the listed folder.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0]["id"], "due");
  EXPECT_EQ((*r)[0]["isRead"], false);
}

TEST_F(MessageListTest, SortOrders) {
  struct Msg {
    std::string id, from_name, from_addr, subject;
    long long size;
    int flagged;
  };
  // The rows are chosen so that the orders differ: m0 has no display name, and the subjects of m1
  // and m2 differ only in case. Times follow the position, so m2 is the newest.
  std::vector<Msg> msgs = {
      {"m0", "", "zed@example.org", "beta", 30, 0},
      {"m1", "anna", "x@example.org", "Alpha", 10, 1},
      {"m2", "Bert", "a@example.org", "alpha", 20, 0},
  };
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    MessageRow m;
    m.id = msgs[i].id;
    m.from_name = msgs[i].from_name;
    m.from_addr = msgs[i].from_addr;
    m.subject = msgs[i].subject;
    m.size = msgs[i].size;
    m.is_flagged = msgs[i].flagged;
    m.received = stamp(static_cast<int>(i));
    message(m);
  }
  struct Case {
    std::string sort;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"date_desc", {"m2", "m1", "m0"}},
      {"date_asc", {"m0", "m1", "m2"}},
      {"no such key", {"m2", "m1", "m0"}},
      // the address stands in for an empty display name
      {"from_asc", {"m1", "m2", "m0"}},
      {"from_desc", {"m0", "m2", "m1"}},
      // lower-cased subjects tie, the newer comes first
      {"subject_asc", {"m2", "m1", "m0"}},
      {"subject_desc", {"m0", "m2", "m1"}},
      {"size_asc", {"m1", "m2", "m0"}},
      {"size_desc", {"m0", "m2", "m1"}},
      {"flagged_first", {"m1", "m2", "m0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sort);
    EXPECT_EQ(list(std::string("inbox"), false, "all", c.sort), c.want);
  }
}

TEST_F(MessageListTest, SourceOrderPutsInboxesFirstAndReversesAllThreeKeys) {
  folder("archive", "acc", "Archiv", "archive");
  int minute = 0;
  for (const auto& [id, folder_id] : std::vector<std::pair<std::string, std::string>>{
           {"acc-inbox", "inbox"}, {"acc-archive", "archive"}, {"acc-work", "work"},
           {"acc2-inbox", "inbox2"}}) {
    MessageRow m;
    m.id = id;
    m.folder = folder_id;
    m.account = folder_id == "inbox2" ? "acc2" : "acc";
    m.received = stamp(minute++);
    message(m);
  }
  EXPECT_EQ(list(std::nullopt, false, "all", "source_asc"),
            (std::vector<std::string>{"acc-inbox", "acc-work", "acc-archive", "acc2-inbox"}));
  EXPECT_EQ(list(std::nullopt, false, "all", "source_desc"),
            (std::vector<std::string>{"acc2-inbox", "acc-archive", "acc-work", "acc-inbox"}));
}

// Both entry points must hand on the store's own error text unchanged. For the command this
// includes the snooze release that precedes the query: it must not hide the locked state or turn
// it into an empty list.
TEST(MessageListLockedTest, LockedStoreRefusesBeforeAnySql) {
  corvane::testing::TempDir dir;
  auto db = storage::DbState::create_locked(storage::DbPaths::in(dir.path()));
  auto r = query_message_list(*db, std::nullopt, true, "all", std::nullopt, 10, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), storage::kDbLockedText);
  auto cmd = list_messages_command(*db, runtime::system_clock(), ListMessagesArgs{});
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().text(), storage::kDbLockedText);
}

}  // namespace
}  // namespace corvane::mail
