// The JMAP mail synchronisation against the scripted HTTPS server, for answers a real
// server gives only by accident: a failing Email/get in a change round, endless change
// rounds, a state the server cannot calculate changes from, and a small maxObjectsInGet.
#include "sync/jmap_mail_sync.h"

#include <gtest/gtest.h>

#include "mail/folders.h"
#include "storage/database.h"
#include "support/fake_http_server.h"
#include "sync/jmap_mailboxes.h"
#include "send/outbox_fixture.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

// Wraps method responses in the body of a JMAP answer. Their order is free for a test to choose,
// but each must carry the call id the synchronisation used in its request.
std::string calls(const std::vector<json>& responses) {
  return json{{"methodResponses", responses}, {"sessionState", "x"}}.dump();
}
json ok(const std::string& body) { return {{"status", 200}, {"body", body}}; }

// Answers the Mailbox/get of a change round, whose call id is "mg_all". The full path asks under
// "m0", so tests build that answer themselves.
json mailbox_get(const std::string& state) {
  return json::array({"Mailbox/get",
                      {{"state", state},
                       {"list", json::array({{{"id", "mb-in"}, {"name", "Inbox"}, {"role", "inbox"}}})}},
                      "mg_all"});
}
// One Email/changes answer under the call id "ec0", which is the same in every round. With more
// set to true the client is told to ask again from new_state.
json changes(const std::string& old_state, const std::string& new_state, json created,
             json updated = json::array(), bool more = false) {
  return json::array({"Email/changes",
                      {{"oldState", old_state}, {"newState", new_state}, {"created", created},
                       {"updated", updated}, {"destroyed", json::array()}, {"hasMoreChanges", more}},
                      "ec0"});
}
// A complete e-mail in the inbox. The empty keywords make it unread and unflagged, so a flag seen
// later must come from another answer.
json email(const std::string& id) {
  return {{"id", id}, {"mailboxIds", {{"mb-in", true}}}, {"subject", "S " + id},
          {"receivedAt", "2026-02-01T00:00:00Z"}, {"keywords", json::object()}};
}
// One page of the walk over the server's list. The client compares total and queryState between
// pages to notice that the list has changed.
json reconcile_page(const std::vector<std::string>& ids, int total, const std::string& query_state) {
  return json::array({"Email/query", {{"ids", ids}, {"total", total}, {"queryState", query_state}}, "rq"});
}
// The state "g" must not end up as the stored one after a change round; there the newState of
// Email/changes counts.
json get(const char* call_id, json list) {
  return json::array({"Email/get", {{"state", "g"}, {"list", std::move(list)}, {"notFound", json::array()}}, call_id});
}

class JmapMailSyncFakeTest : public ::testing::Test {
 protected:
  JmapMailSyncFakeTest() : fx_(server_.ca_file()) {
    account_.id = "acc";
    account_.kind = accounts::AccountKind::kJmap;
    account_.email = "u@example.test";
    account_.username = "u";
    account_.server_url = server_.https_base();
    account_.color = "#000";
    fx_.add_account(account_, "pw", false);
  }

  // A stored account with an inbox folder and both states, so that a run takes the
  // change path.
  void seed_states(const std::string& email_state) {
    // Goes through the real mailbox code so that the folder row and its link to "mb-in" exist
    // before the first run. Without that the e-mails of a change round would have no folder to go
    // to.
    auto map = sync_jmap_mailboxes(fx_.db(), "acc",
                                   json::array({{{"id", "mb-in"}, {"name", "Inbox"}, {"role", "inbox"}}}));
    // A fatal assertion leaves only this helper and not the calling test, which would then go on
    // with an incomplete setup.
    ASSERT_TRUE(map.ok());
    store_listed_mailboxes(fx_.db(), "acc", *map);
    ASSERT_TRUE(storage::put_setting(fx_.db(), "jmap_state:email:acc", email_state).ok());
    ASSERT_TRUE(storage::put_setting(fx_.db(), "jmap_state:mailbox:acc", "ms1").ok());
  }

  // Sets up the session document and the answers to the API requests. The posts are given out in
  // order, one per request, so a test has to list them exactly as the run will ask. core_caps sets
  // the limits the server announces.
  void script(std::vector<json> posts, std::string core_caps = R"({"maxObjectsInGet":50})") {
    const std::string session =
        R"({"apiUrl":"/jmap/","primaryAccounts":{"urn:ietf:params:jmap:mail":"A1"},)"
        R"("capabilities":{"urn:ietf:params:jmap:core":)" + core_caps +
        R"(,"urn:ietf:params:jmap:mail":{}}})";
    server_.set_routes(json::array(
        {{{"method", "GET"}, {"path", "/.well-known/jmap"}, {"responses", json::array({ok(session)})}},
         {{"method", "POST"}, {"path", "/jmap/"}, {"responses", std::move(posts)}}}));
  }

  Result<std::uint64_t> sync(JmapSyncStats* stats = nullptr) {
    return sync_jmap_mail(fx_.sessions(), fx_.db(), fx_.vault(), account_, "pw", stats);
  }
  // The parsed bodies of the API requests in the order they arrived. Fetching the session uses
  // another path and is not counted.
  std::vector<json> posted() {
    std::vector<json> out;
    for (const json& r : server_.requests_to("/jmap/")) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  std::string email_state() { return fx_.one("SELECT value FROM kv_settings WHERE key = 'jmap_state:email:acc'"); }

  ::corvane::testing::FakeHttpServer server_;
  // Declared after server_ because the constructor hands it that server's CA file.
  send::testing::OutboxFixture fx_;
  accounts::Account account_;
};

// An e-mail whose Email/get failed must be asked for again: the state stays before it.
TEST_F(JmapMailSyncFakeTest, AFailedEmailGetKeepsTheStateSoTheNextRunFetchesTheEmail) {
  seed_states("s1");
  // The first round reports e1 as created, but the call that should bring its content fails. The
  // second run gets the same change again, this time with the e-mail.
  script({ok(calls({mailbox_get("ms2"), changes("s1", "s2", json::array({"e1"})),
                    json::array({"error", {{"type", "serverFail"}}, "eg_c"}), get("eg_u", json::array())})),
          ok(calls({mailbox_get("ms2"), changes("s1", "s2", json::array({"e1"})),
                    get("eg_c", json::array({email("e1")})), get("eg_u", json::array())}))});
  auto first = sync();
  // The failed call does not fail the run. It merely stores nothing and leaves the e-mail state at
  // s1.
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, 0u);
  EXPECT_EQ(email_state(), "s1");
  // The mailbox list of the same round was complete, so its state moves on independently of the
  // e-mail state.
  EXPECT_EQ(fx_.one("SELECT value FROM kv_settings WHERE key = 'jmap_state:mailbox:acc'"), "ms2");
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages"), "0");

  auto second = sync();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(email_state(), "s2");
  EXPECT_EQ(fx_.column("SELECT remote_uid FROM messages"), std::vector<std::string>{"e1"});

  const std::vector<json> bodies = posted();
  ASSERT_EQ(bodies.size(), 2u);
  for (const json& body : bodies) {
    // Index 1 because Mailbox/get comes first in the first round of a run.
    const json& ec0 = body["methodCalls"][1];
    EXPECT_EQ(ec0[0], "Email/changes");
    EXPECT_EQ(ec0[1]["sinceState"], "s1");
    EXPECT_EQ(ec0[1]["maxChanges"], 50);  // min(100, maxObjectsInGet)
    EXPECT_EQ(ec0[1]["accountId"], "A1");
    // Email/get takes its ids from the changes call of the same request, so new e-mails need no
    // second request.
    EXPECT_EQ(body["methodCalls"][2][1]["#ids"]["path"], "/created");
  }
}

// An updated e-mail without a local message is fetched whole; when that fetch fails the
// state stays too, or the e-mail would never arrive.
TEST_F(JmapMailSyncFakeTest, UpdatedEmailsWithoutLocalMessageAreFilledOrTheStateStays) {
  seed_states("s1");
  // The answer for updated e-mails carries just the id and mailboxes of e7, which is too little to
  // create a message without a subject or date.
  const json round = calls({mailbox_get("ms1"), changes("s1", "s2", json::array(), json::array({"e7"})),
                            get("eg_c", json::array()),
                            get("eg_u", json::array({{{"id", "e7"}, {"mailboxIds", {{"mb-in", true}}}}}))});
  // Each run needs two answers: the change round and the request that fills in e7. In the first
  // run the second request fails with status 500, so the whole pair is repeated.
  script({ok(round), {{"status", 500}, {"body", "down"}}, ok(round),
          ok(calls({get("eg_u_fill", json::array({email("e7")}))}))});
  auto first = sync();
  // Even an HTTP error on the extra request leaves the run successful; the unchanged state is what
  // brings e7 back.
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(email_state(), "s1");
  auto second = sync();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, 1u);
  EXPECT_EQ(email_state(), "s2");
  const std::vector<json> bodies = posted();
  ASSERT_EQ(bodies.size(), 4u);
  // The fourth request is the fill, which names e7 directly instead of referring to an earlier
  // result.
  EXPECT_EQ(bodies[3]["methodCalls"][0][1]["ids"], json::array({"e7"}));
}

TEST_F(JmapMailSyncFakeTest, AtMostTenChangeRoundsPerRun) {
  seed_states("n0");
  std::vector<json> rounds;
  // Twelve rounds are offered and each says that more follow, so nothing but the client's own
  // limit can stop the run at ten.
  for (int i = 1; i <= 12; ++i) {
    std::vector<json> r;
    // The mailboxes are asked for once per run, in the first round. Later answers therefore start
    // with Email/changes.
    if (i == 1) r.push_back(mailbox_get("ms1"));
    r.push_back(changes("n" + std::to_string(i - 1), "n" + std::to_string(i), json::array(), json::array(), true));
    r.push_back(get("eg_c", json::array()));
    r.push_back(get("eg_u", json::array()));
    rounds.push_back(ok(calls(r)));
  }
  script(rounds, R"({})");
  JmapSyncStats stats;
  auto n = sync(&stats);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(stats.requests, 10u);
  EXPECT_FALSE(stats.full_path);
  // The progress of the ten rounds is kept, so the next run continues from n10 and does not start
  // over.
  EXPECT_EQ(email_state(), "n10");
  const std::vector<json> bodies = posted();
  ASSERT_EQ(bodies.size(), 10u);
  EXPECT_EQ(bodies[0]["methodCalls"][0][0], "Mailbox/get");
  EXPECT_EQ(bodies[1]["methodCalls"][0][0], "Email/changes");
  EXPECT_EQ(bodies[9]["methodCalls"][0][1]["sinceState"], "n9");
  // The server announced no maxObjectsInGet, which leaves the client's own limit of 100.
  EXPECT_EQ(bodies[9]["methodCalls"][0][1]["maxChanges"], 100);
}

// cannotCalculateChanges: the mailboxes of the round still count, then the full path runs.
TEST_F(JmapMailSyncFakeTest, AStateTheServerCannotUseFallsBackToTheFullPath) {
  seed_states("expired");
  json mailboxes = mailbox_get("ms9");
  mailboxes[1]["list"].push_back({{"id", "mb-new"}, {"name", "Projekte"}});
  // Three requests follow each other: the change round, the full load and the walk over the server
  // list. Both Email/get calls of the first fail as well, since they refer to the result of the
  // failed changes call.
  script({ok(calls({mailboxes, json::array({"error", {{"type", "cannotCalculateChanges"}}, "ec0"}),
                    json::array({"error", {{"type", "invalidResultReference"}}, "eg_c"}),
                    json::array({"error", {{"type", "invalidResultReference"}}, "eg_u"})})),
          ok(calls({json::array({"Mailbox/get", {{"state", "ms10"}, {"list", mailboxes[1]["list"]}}, "m0"}),
                    json::array({"Email/query", {{"ids", json::array({"e1", "e2"})}}, "q0"}),
                    json::array({"Email/get", {{"state", "full"}, {"list", json::array({email("e1"), email("e2")})}}, "e0"})})),
          ok(calls({reconcile_page({"e1", "e2"}, 2, "q1"), get("rg", json::array({email("e1"), email("e2")}))}))});
  JmapSyncStats stats;
  auto n = sync(&stats);
  ASSERT_TRUE(n.ok()) << n.error().text();
  // The two e-mails come from the full load. The walk lists them again but does not count them a
  // second time.
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(stats.full_path);
  // The state comes from the Email/get of the full load, taken before the walk. Changes that
  // happen during the walk are thus reported by the next delta run.
  EXPECT_EQ(email_state(), "full");
  EXPECT_EQ(fx_.one("SELECT value FROM kv_settings WHERE key = 'jmap_state:mailbox:acc'"), "ms10");
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM folders WHERE remote_id = 'mb-new'"), "1");
  const std::vector<json> bodies = posted();
  ASSERT_EQ(bodies.size(), 3u);
  const json& query = bodies[1]["methodCalls"][1];
  EXPECT_EQ(query[0], "Email/query");
  EXPECT_EQ(query[1]["limit"], 80);
  // Newest first, so that the limit of 80 cuts off the oldest e-mails.
  EXPECT_EQ(query[1]["sort"], json::parse(R"([{"property":"receivedAt","isAscending":false}])"));
  // Without a filter the limit applies across all mailboxes together and not to the inbox alone.
  EXPECT_FALSE(query[1].contains("filter"));
}

// After the change path gave up, the whole server list is walked in pages of
// maxObjectsInGet; a list that changed between pages is walked again, flags and folders
// of every page are applied, and rows of e-mails not listed go before the state is kept.
TEST_F(JmapMailSyncFakeTest, AfterAFallbackTheServerListIsWalkedInPages) {
  auto listed = [](std::vector<std::string> ids) {
    json list = json::array();
    for (const std::string& id : ids) list.push_back(email(id));
    return list;
  };
  json flagged = email("e1");
  flagged["keywords"] = {{"$flagged", true}, {"$seen", true}};
  const json failed = json::array({"error", {{"type", "cannotCalculateChanges"}}, "ec0"});
  // The first answer fills the database with e1 to e5 and the second rejects the stored state. The
  // third is the full load, followed by five pages. The first page has query state q1 and the
  // second q2, so the walk starts again and then reads e6, e5, e3, e1 and e7 in three pages.
  script({ok(calls({json::array({"Mailbox/get", {{"state", "ms1"}, {"list", mailbox_get("x")[1]["list"]}}, "m0"}),
                    json::array({"Email/query", {{"ids", json::array()}}, "q0"}),
                    get("e0", listed({"e1", "e2", "e3", "e4", "e5"}))})),
          ok(calls({mailbox_get("ms1"), failed})),
          ok(calls({json::array({"Mailbox/get", {{"state", "ms1"}, {"list", mailbox_get("x")[1]["list"]}}, "m0"}),
                    json::array({"Email/query", {{"ids", json::array()}}, "q0"}),
                    json::array({"Email/get", {{"state", "healed"}, {"list", listed({"e5"})}}, "e0"})})),
          ok(calls({reconcile_page({"e5", "e3"}, 4, "q1"), get("rg", listed({"e5", "e3"}))})),
          // A new e-mail arrived meanwhile: the pages no longer fit together.
          ok(calls({reconcile_page({"e1", "e6"}, 5, "q2"), get("rg", listed({"e1", "e6"}))})),
          ok(calls({reconcile_page({"e6", "e5"}, 5, "q2"), get("rg", listed({"e6", "e5"}))})),
          ok(calls({reconcile_page({"e3", "e1"}, 5, "q2"), get("rg", json::array({email("e3"), flagged}))})),
          ok(calls({reconcile_page({"e7"}, 5, "q2"), get("rg", listed({"e7"}))}))},
         R"({"maxObjectsInGet":2})");
  ASSERT_TRUE(sync().ok());
  ASSERT_EQ(fx_.one("SELECT COUNT(*) FROM messages"), "5");
  // Replaces the good state so that the second run tries the change path and is refused.
  ASSERT_TRUE(storage::put_setting(fx_.db(), "jmap_state:email:acc", "expired").ok());
  JmapSyncStats stats;
  auto n = sync(&stats);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_TRUE(stats.full_path);
  // e2 and e4 are missing from the finished walk. Had the broken first walk been used, with e5,
  // e3, e1 and e6, the rows would have been judged by pages that do not belong together.
  EXPECT_EQ(stats.reconciled_removed, 2u);
  // e1 gets its flags from the walk, as the full load returned e5 alone. e6 and e7 are listed but
  // have no local row, and the walk does not create one.
  EXPECT_EQ(fx_.column("SELECT remote_uid || '|' || is_read || is_flagged FROM messages ORDER BY remote_uid"),
            (std::vector<std::string>{"e1|11", "e3|00", "e5|00"}));
  EXPECT_EQ(email_state(), "healed");
  std::vector<json> pages;
  for (const json& body : posted()) {
    // Walk requests begin with Email/query, whereas the full load and the change round begin with
    // Mailbox/get.
    if (body["methodCalls"][0][0] == "Email/query") pages.push_back(body["methodCalls"]);
  }
  ASSERT_EQ(pages.size(), 5u);
  std::vector<int> positions;
  for (const json& page : pages) {
    EXPECT_EQ(page[0][1]["limit"], 2);
    EXPECT_EQ(page[0][1]["calculateTotal"], true);
    EXPECT_EQ(page[1][1]["#ids"], json::parse(R"({"resultOf":"rq","name":"Email/query","path":"/ids"})"));
    // Flags and folders are enough to bring existing rows up to date, so no bodies are fetched for
    // the long list.
    EXPECT_EQ(page[1][1]["properties"], json::parse(R"(["id","mailboxIds","keywords"])"));
    positions.push_back(page[0][1]["position"].get<int>());
  }
  // Position 0 appears twice because of the restart. The last page, at 4, holds the fifth and
  // final e-mail.
  EXPECT_EQ(positions, (std::vector<int>{0, 2, 0, 2, 4}));
}

// A walk whose list keeps changing (or that does not advance) ends the run with an error
// and keeps the old state, so the next run tries again; nothing is removed on such a list.
TEST_F(JmapMailSyncFakeTest, AWalkOverAChangingListFailsAndKeepsTheState) {
  seed_states("expired");
  std::vector<json> posts = {
      ok(calls({mailbox_get("ms1"), json::array({"error", {{"type", "cannotCalculateChanges"}}, "ec0"})})),
      ok(calls({json::array({"Mailbox/get", {{"state", "ms1"}, {"list", mailbox_get("x")[1]["list"]}}, "m0"}),
                json::array({"Email/query", {{"ids", json::array()}}, "q0"}),
                json::array({"Email/get", {{"state", "s9"}, {"list", json::array({email("e1")})}}, "e0"})}))};
  // Two pages for each permitted attempt. The first attempt gets the same page twice and so does
  // not advance; in the others the query state changes, for example from a1 to b1.
  for (int attempt = 0; attempt < kJmapReconcileAttempts; ++attempt) {
    posts.push_back(ok(calls({reconcile_page({"e2"}, 2, "a" + std::to_string(attempt)), get("rg", json::array())})));
    if (attempt == 0) {
      // A server that ignores the position and repeats its first page.
      posts.push_back(ok(calls({reconcile_page({"e2"}, 2, "a0"), get("rg", json::array())})));
    } else {
      posts.push_back(ok(calls({reconcile_page({"e3"}, 2, "b" + std::to_string(attempt)), get("rg", json::array())})));
    }
  }
  // One e-mail per page, so a list of two cannot be finished with a single request.
  script(std::move(posts), R"({"maxObjectsInGet":1})");
  auto n = sync();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(),
            "JMAP Abgleich abgebrochen: die E-Mail-Liste des Servers änderte sich während des Abrufs");
  // The full load had already delivered s9, but it must not be stored before a walk has succeeded.
  EXPECT_EQ(email_state(), "expired");
  // e1 was stored by the full load and appears on none of the pages, which name e2 and e3. It
  // stays because removal waits for a consistent list.
  EXPECT_EQ(fx_.one("SELECT COUNT(*) FROM messages WHERE remote_uid = 'e1'"), "1");
}

// Only the older single-state key: it stands in for both states.
TEST_F(JmapMailSyncFakeTest, TheOlderStateKeyServesBothStates) {
  auto map = sync_jmap_mailboxes(fx_.db(), "acc", json::array({{{"id", "mb-in"}, {"role", "inbox"}}}));
  ASSERT_TRUE(map.ok());
  // Neither of the two newer keys is set here, so a run that ignored this one would take the full
  // path and not match the scripted change round.
  ASSERT_TRUE(storage::put_setting(fx_.db(), "jmap_state:acc", "old").ok());
  script({ok(calls({mailbox_get("ms2"), changes("old", "s2", json::array()), get("eg_c", json::array()),
                    get("eg_u", json::array())}))});
  auto n = sync();
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(posted().at(0)["methodCalls"][1][1]["sinceState"], "old");
  // The new state is written under the newer key, while the older one keeps its value.
  EXPECT_EQ(email_state(), "s2");
  EXPECT_EQ(fx_.one("SELECT value FROM kv_settings WHERE key = 'jmap_state:acc'"), "old");
}

}  // namespace
}  // namespace corvane::sync
