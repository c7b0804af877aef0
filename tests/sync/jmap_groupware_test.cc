/*
 * Turns single calendar and contact entries, written as JSON literals, into local records for one
 * fixed JMAP account and compares the resulting fields. An entry without a usable id or start must
 * give an empty result. No server or database takes part, so the cases do not depend on each
 * other.
 */
#include "sync/jmap_groupware.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::sync {
namespace {

using nlohmann::json;

accounts::Account jmap_account() {
  accounts::Account a;
  a.id = "j1";
  a.kind = accounts::AccountKind::kJmap;
  a.color = "#00ff00";
  return a;
}

TEST(JmapGroupware, EventTimesAndFields) {
  struct Case {
    std::string name;
    json entry;
    std::string start, end;
  };
  // Berlin is two hours ahead of UTC in July, so 10:00 becomes 08:00Z and PT30M ends it at 08:30.
  // Without a duration the end is one hour after the start. Times are compared as text, so the Z
  // and +00:00 endings matter.
  const std::vector<Case> cases = {
      {"local time in its zone, summer", {{"id", "e1"}, {"start", "2024-07-01T10:00:00"},
                                          {"timeZone", "Europe/Berlin"}, {"duration", "PT30M"}},
       "2024-07-01T08:00:00Z", "2024-07-01T08:30:00+00:00"},
      {"local time without zone", {{"id", "e1"}, {"start", "2024-07-01T10:00:00"}},
       "2024-07-01T10:00:00Z", "2024-07-01T11:00:00+00:00"},
      {"numeric offset", {{"id", "e1"}, {"start", "2024-07-01T10:00:00+02:00"}, {"duration", "PT2H"}},
       "2024-07-01T08:00:00Z", "2024-07-01T10:00:00+00:00"},
      {"utc", {{"id", "e1"}, {"start", "2024-07-01T10:00:00Z"}, {"timeZone", "Europe/Berlin"}},
       "2024-07-01T10:00:00Z", "2024-07-01T11:00:00+00:00"},
      {"whole days", {{"id", "e1"}, {"start", "2024-07-01T00:00:00"}, {"showWithoutTime", true},
                      {"duration", "P2D"}},
       "2024-07-01T09:00:00Z", "2024-07-03T09:00:00Z"},
      {"unreadable kept", {{"id", "e1"}, {"start", "next week"}}, "next weekZ", "next weekZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = jmap_event_record(c.entry, jmap_account());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->start_utc, c.start);
    EXPECT_EQ(e->end_utc, c.end);
  }
  // Without an id the uid takes its place. JSON objects iterate in key order, so "a" (Hall) comes
  // before "b" although it is written second.
  auto e = jmap_event_record({{"uid", "u7"}, {"start", "2024-07-01T10:00:00Z"},
                              {"locations", {{"b", {{"name", "Second"}}}, {"a", {{"name", "Hall"}}}}}},
                             jmap_account());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, "jmap-j1-u7");
  EXPECT_EQ(e->remote_href, "u7");
  EXPECT_EQ(e->title, "Termin");
  EXPECT_EQ(e->location, "Hall");
  EXPECT_EQ(e->color, "#00ff00");
  // A numeric id rejects the entry even though a uid is present.
  EXPECT_FALSE(jmap_event_record({{"id", 5}, {"uid", "u"}, {"start", "2024-07-01T10:00:00Z"}},
                                 jmap_account()));
  EXPECT_FALSE(jmap_event_record({{"id", "x"}}, jmap_account()));
  EXPECT_FALSE(jmap_event_record({{"id", "x"}, {"start", ""}}, jmap_account()));
}

TEST(JmapGroupware, ContactCards) {
  // The address under key "a" wins over "z" despite the latter's pref, and it also replaces the
  // empty full name.
  auto c = jmap_contact_record(
      {{"id", "c1"},
       {"name", {{"full", ""}}},
       {"emails", {{"z", {{"address", "late@x.org"}, {"pref", 1}}}, {"a", {{"address", "first@x.org"}}}}},
       {"phones", {{"p", {{"number", "+49 1"}}}}},
       {"organizations", {{"o", {{"name", "ACME"}}}}},
       {"titles", {{"t", {{"name", "Chief"}}}}},
       {"notes", {{"n", {{"note", "hello"}}}}}},
      jmap_account());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "jmap-j1-c1");
  EXPECT_EQ(c->email, "first@x.org");
  EXPECT_EQ(c->display_name, "first@x.org");
  EXPECT_EQ(c->phone, "+49 1");
  EXPECT_EQ(c->organization, "ACME");
  EXPECT_EQ(c->role, "Chief");
  EXPECT_EQ(c->notes, "hello");
  EXPECT_FALSE(jmap_contact_record({{"name", {{"full", "No id"}}}}, jmap_account()));
}

}  // namespace
}  // namespace corvane::sync
