/*
 * Checks how notes are read from and written to JSON, how a text query selects and orders them,
 * and what saving and deleting do to the stored row. The fixture hands out services with a
 * database and a settable clock but no vault or session pool, so saves stay local. Tests seed rows
 * directly through upsert_note, which keeps the given times, then call the service functions and
 * compare both the returned note and the row read back by SQL. The two can differ, because a save
 * keeps some stored columns that the caller tried to change.
 */
#include "groupware/notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "groupware_fixture.h"
#include "runtime/clock.h"

namespace corvane::groupware {
namespace {

using nlohmann::json;

NoteItem note(std::string id, std::string account, std::string title, std::string body,
              std::string category, std::string updated) {
  return {std::move(id), std::move(account), std::nullopt, std::move(title),
          std::move(body), std::move(category), std::move(updated)};
}

class NotesTest : public testing::GroupwareStoreTest {
 protected:
  GroupwareServices services() { return {db_, nullptr, nullptr, &clock_}; }
  // Writes the row without save_note, so the update time stays as given and the order tests can
  // choose it. A failed ASSERT here leaves this helper but not the calling test.
  void upsert(const NoteItem& n) {
    Status s = upsert_note(*db_, n);
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  std::vector<std::string> ids(std::optional<std::string> query) {
    auto listed = list_notes(services(), std::move(query));
    EXPECT_TRUE(listed.ok());
    std::vector<std::string> out;
    if (listed.ok()) for (const auto& n : *listed) out.push_back(n["id"].get<std::string>());
    return out;
  }
  runtime::ManualClock clock_;
};

TEST(NoteJson, KeysInOrderAndRefusals) {
  auto n = note_from_json(json::parse(
      R"({"id":"n","accountId":"a","title":"t","body":"b","category":"c","updatedAtUtc":"u"})"));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(corvane::json::write_compact(note_to_json(*n)),
            R"({"id":"n","accountId":"a","remoteHref":null,"title":"t","body":"b",)"
            R"("category":"c","updatedAtUtc":"u"})");
  // Both category and updatedAtUtc are absent; the error names category, the earlier of the two in
  // key order.
  auto missing = note_from_json(json::parse(R"({"id":"n","accountId":"a","title":"t","body":"b"})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "missing field `category`");
  auto null_title = note_from_json(json::parse(
      R"({"id":"n","accountId":"a","title":null,"body":"b","category":"c","updatedAtUtc":"u"})"));
  ASSERT_FALSE(null_title.ok());
  EXPECT_EQ(null_title.error().text(), "invalid type for `title`: expected a string");
}

TEST_F(NotesTest, SearchAndOrder) {
  // The word sits in the title here and in the body of the next note, under another account, so
  // one query has to look through both columns and both accounts.
  upsert(note("plan", "a1", "Sprint PLAN", "", "", "2024-01-03T00:00:00+00:00"));
  upsert(note("planning", "a2", "x", "we are planning", "", "2024-01-02T00:00:00+00:00"));
  upsert(note("umlaut", "a1", "Übersicht", "", "Arbeit", "2024-01-04T00:00:00+00:00"));
  upsert(note("abc", "a1", "abc", "50 Euro", "", "2024-01-01T00:00:00+00:00"));
  struct Case {
    std::string name;
    std::optional<std::string> query;
    std::vector<std::string> want;
  };
  const std::vector<std::string> all = {"umlaut", "plan", "planning", "abc"};
  // Blanks around the query are dropped and a blank query filters nothing. Wildcards are not
  // escaped: "a_c" matches "abc", and "50%" matches "50 Euro" although the text has no percent
  // sign.
  const std::vector<Case> cases = {
      {"no query", std::nullopt, all},
      {"empty", "", all},
      {"blanks", "  \t", all},
      {"ASCII case and blanks ignored", " Plan ", {"plan", "planning"}},
      // The query keeps a non-ASCII capital, as the database keeps the stored one.
      {"capital umlaut finds its own spelling", "Übersicht", {"umlaut"}},
      {"small umlaut does not find the capital", "übersicht", {}},
      {"category searched", "arbeit", {"umlaut"}},
      {"underscore is one character", "a_c", {"abc"}},
      {"percent is any run", "50%", {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.query), c.want);
  }
}

TEST_F(NotesTest, SaveStampsTheChangeTimeAndKeepsTheStoredHref) {
  NoteItem stored = note("n1", "a1", "t", "b", "c", "2024-01-01T00:00:00+00:00");
  stored.remote_href = "srv-n1";
  upsert(stored);
  upsert(note("n2", "a1", "t", "b", "c", "2025-01-01T00:00:00+00:00"));
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)));
  auto saved = save_note(services(), note("n1", "a2", "new", "b", "c", "1999-01-01T00:00:00Z"));
  ASSERT_TRUE(saved.ok()) << saved.error().text();
  // The caller's 1999 time is ignored: 1800000000 seconds after the epoch is 2027-01-15 08:00 UTC.
  EXPECT_EQ(saved->updated_at_utc, "2027-01-15T08:00:00+00:00");
  EXPECT_FALSE(saved->remote_href.has_value());
  // The row keeps account a1 and its href, though the save passed a2 and no href. A lost href
  // would make the whole concatenation NULL.
  EXPECT_EQ(value("SELECT account_id || remote_href || updated_at_utc FROM notes WHERE id = 'n1'"),
            "a1srv-n12027-01-15T08:00:00+00:00");
  EXPECT_EQ(ids(std::nullopt), std::vector<std::string>({"n1", "n2"}));

  auto fresh = save_note(services(), note("", "a1", "", "", "", ""));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->id.size(), 36u);
  auto orphan = save_note(services(), note("n3", "ghost", "", "", "", ""));
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
  // The second pass deletes a row that is already gone and must still succeed.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(delete_note(services(), "n1").ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 2);
}

}  // namespace
}  // namespace corvane::groupware
