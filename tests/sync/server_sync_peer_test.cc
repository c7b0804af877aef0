// One account on our server synchronised against the scripted stand-in of its REST API
// (JMAP is not offered there, so mail takes the REST path): folders and messages with the
// mapping tables, the groupware items with photos, the chat channels, the 300 s rule on a
// manual clock, and a store locked in the middle of a pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "core/encoding.h"
#include "groupware/contacts.h"
#include "platform/keychain.h"
#include "runtime/clock.h"
#include "storage/database.h"
#include "storage/vault.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "net/http/session_pool.h"
#include "sync/server_sync.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

// A body that is plain text, such as "down" for a 500, goes out as it stands. Use ok() for JSON,
// which is serialised first.
json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
json ok(const json& body) { return answer(200, body.dump()); }
// The tests rely on the fake server using the responses in order, with the last one serving later
// requests too: the folder list is scripted once but read by both passes of the mail test.
json route(const std::string& path, json responses, const std::string& method = "GET") {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

// The eight-byte PNG signature plus filler. It is no decodable image, but enough for a check that
// looks at the leading bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

class ServerSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = storage::open_database_state(dir_.path());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
    auto vault = storage::CredentialVault::open_local({dir_.path(), platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok());
    vault_ = *vault;
    auto pool = net::http::HttpSessionPool::create(clock_, net::http::TestTransport{server_.ca_file(), {}});
    ASSERT_TRUE(pool.ok());
    pool_ = std::move(*pool);
    account_.id = "srv";
    account_.kind = accounts::AccountKind::kCorvane;
    account_.display_name = "Server";
    account_.email = "me@example.org";
    account_.server_url = server_.https_base();
    account_.color = "#abcdef";
    ASSERT_TRUE(accounts::insert_account(*db_, account_).ok());
    // The groupware throttle is process-wide and every manual clock starts at the same
    // point: each test starts an hour after the one before.
    static int tests_run = 0;
    // An hour is far beyond the 300 s throttle and the at most 300 s that a test advances its own
    // clock, so a groupware run in one test cannot suppress the first one in the next. The counter
    // is static because gtest builds a new fixture object for each test.
    clock_.advance(std::chrono::hours(1) * ++tests_run);
  }

  // Takes the routes by value and adds the login, so a test lists just the paths it cares about.
  // Paths left out, such as contacts in the mail test, must not make the pass fail.
  void script(std::vector<json> routes) {
    routes.push_back(route("/api/auth/login", {ok({{"token", "tok"}})}, "POST"));
    server_.set_routes(json(routes));
  }
  // One full synchronisation with the password handed in directly. On success the value is the
  // number of new unread inbox messages, not of all stored ones.
  Result<std::uint64_t> pass() {
    return sync_server_account(*pool_, *db_, *vault_, account_, "pw");
  }
  // Joins the first column of the result rows with newlines, so one string comparison checks both
  // content and order. No rows give an empty string. In SQL, || with a NULL operand makes the
  // whole expression NULL, which is why the queries wrap optional columns in COALESCE.
  std::string value(const std::string& sql) {
    auto v = db_->with_connection([&](storage::Connection& c) -> Result<std::string> {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
      std::string out;
      for (;;) {
        CV_ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        if (!out.empty()) out += "\n";
        out += st.column_is_null(0) ? std::string("<null>") : std::string(st.column_text(0));
      }
      return out;
    });
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text());
    // A failed query has already been recorded as a test failure; the marker also keeps it from
    // passing as an empty result.
    return v.ok() ? *v : "<error>";
  }
  // Counts from the start of the test, across passes, so later expectations are running totals.
  // The query string plays no part in the match: listings are sent with ?limit=50 and still
  // counted under the bare path.
  std::size_t sent(const std::string& path) { return server_.requests_to(path).size(); }

  // Declaration order matters: members are destroyed in reverse, so the pool goes before the clock
  // and server it was built with, and the database and vault go before their directory.
  testing::TempDir dir_;
  testing::FakeHttpServer server_;
  runtime::ManualClock clock_;
  std::shared_ptr<storage::DbState> db_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::unique_ptr<net::http::HttpSessionPool> pool_;
  accounts::Account account_;
};

TEST_F(ServerSyncTest, RestMailMapsFoldersAndMessagesAndSkipsFailedDetails) {
  // Each entry probes one rule. "sp" has no name and gets "Ordner", and its parent, a padded
  // upper-case form of its own id, is not stored. "w" has an empty name, which stays empty, and an
  // unknown use, which becomes "custom". The numeric id and the bare string leave no row.
  const json folders = json::array(
      {{{"id", "in"}, {"name", "Posteingang"}, {"specialUse", "Inbox"}},
       {{"id", "sp"}, {"specialUse", "SPAM"}, {"parentId", " SP "}},
       {{"id", "w"}, {"name", ""}, {"specialUse", "projects"}, {"parentId", "in"}},
       {{"id", 5}, {"name", "numeric id"}},
       "not an object"});
  // The literal is split because f and d are hex digits: joined, they would be read as part of the
  // \xAE escape. The character reverses the display of what follows, so the name would look like
  // "rechnungexe.pdf".
  const std::string invoice_name = "rechnung\xE2\x80\xAE" "fdp.exe";  // U+202E inside
  const json m1 = {{"id", "m1"}, {"subject", "Hallo"}, {"from", "a@x"}, {"fromName", "A"},
                   {"textBody", "Text"}, {"receivedAtUtc", "2026-02-01T00:00:00Z"},
                   {"spfResult", "PASS"}, {"dkimDomain", "x"},
                   {"attachments", json::array({"junk", {{"fileName", invoice_name},
                                                         {"contentType", "application/pdf"},
                                                         {"contentBase64", base64_encode(std::string_view("%PDF"))}}})}};
  // The listings come in three shapes: a bare array, "items" and "messages". An id may arrive as
  // "messageId", as for s1, but the entry with the numeric id 7 leaves no row despite its
  // "messageId". The 500 for folder w must cost that folder's messages and nothing else.
  script({route("/api/mail/folders", {ok({{"folders", folders}})}),
          route("/api/mail/folders/in/messages",
                {ok(json::array({{{"id", "m1"}},
                                 {{"id", "m2"}, {"seen", true}},
                                 {{"id", "m3"}},
                                 {{"id", 7}, {"messageId", "m7"}}})),
                 ok({{"items", json::array({{{"id", "m1"}, {"flagged", true}},
                                            {{"id", "m3"}, {"seen", true}}})}})}),
          route("/api/mail/folders/sp/messages", {ok({{"messages", json::array({{{"messageId", "s1"}}})}})}),
          route("/api/mail/folders/w/messages", {answer(500, "down")}),
          route("/api/mail/messages/m1", {ok(m1)}),
          route("/api/mail/messages/m2", {ok({{"id", "m2"}})}),
          // The first detail request fails; the next pass gets it.
          route("/api/mail/messages/m3", {answer(502, "gateway"), ok({{"subject", "Drei"}})}),
          route("/api/mail/messages/s1", {ok({{"subject", "Spam"}})})});

  Result<std::uint64_t> first = pass();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(*first, 1u);  // m1 only: m2 was seen, m3 failed, s1 is not in the inbox
  // The sort order follows the special use: inbox 1, junk 5, custom 50. Folder w keeps its parent
  // "in".
  EXPECT_EQ(value("SELECT remote_id || '|' || name || '|' || special_use || '|' || sort_order || '|' || "
                  "COALESCE(parent_remote_id, '-') FROM folders ORDER BY sort_order, remote_id"),
            "in|Posteingang|inbox|1|-\nsp|Ordner|junk|5|-\nw||custom|50|in");
  // m3 has no row after its failed detail request. That absence is what makes the next pass treat
  // it as new and ask again.
  EXPECT_EQ(value("SELECT remote_uid FROM messages ORDER BY remote_uid"), "m1\nm2\ns1");
  EXPECT_EQ(value("SELECT subject || '|' || from_addr || '|' || received_at_utc || '|' || size_bytes "
                  "FROM messages WHERE remote_uid = 'm1'"),
            "Hallo|a@x|2026-02-01T00:00:00Z|4");
  // A detail without subject and date is still stored, with a placeholder subject and a fallback
  // date.
  EXPECT_EQ(value("SELECT subject || '|' || received_at_utc FROM messages WHERE remote_uid = 'm2'"),
            "(Kein Betreff)|2026-01-01T00:00:00Z");
  // The "junk" entry is kept under a default name and type. The invoice loses the direction
  // character, so its real ending .exe shows, while the declared content type is stored unchanged.
  EXPECT_EQ(value("SELECT a.file_name || '|' || a.content_type FROM attachments a JOIN messages m ON "
                  "m.id = a.message_id WHERE m.remote_uid = 'm1' ORDER BY a.file_name"),
            "attachment.bin|application/octet-stream\nrechnungfdp.exe|application/pdf");
  // No retry within the same pass; one would have used up the second scripted answer and stored m3
  // already.
  EXPECT_EQ(sent("/api/mail/messages/m3"), 1u);

  // Second pass: known messages only get their flags, the failed one is fetched now.
  Result<std::uint64_t> second = pass();
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(*second, 0u);  // m3 is new but seen
  // SQL joins the two flags as text: "01" is unread and flagged, as the second listing says for
  // m1.
  EXPECT_EQ(value("SELECT is_read || is_flagged FROM messages WHERE remote_uid = 'm1'"), "01");
  EXPECT_EQ(value("SELECT subject FROM messages WHERE remote_uid = 'm3'"), "Drei");
  // Still one detail request after two passes: a stored message is not downloaded again.
  EXPECT_EQ(sent("/api/mail/messages/m1"), 1u);
  EXPECT_EQ(sent("/api/mail/messages/m3"), 2u);
  auto listing = server_.requests_to("/api/mail/folders/in/messages");
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing[0]["path"], "/api/mail/folders/in/messages?limit=50");
  auto detail = server_.requests_to("/api/mail/messages/m1");
  EXPECT_EQ(detail[0]["path"], "/api/mail/messages/m1?includeAttachmentData=true");
}

// A failed folder list fails the whole pass, unlike a failed message listing. The error text
// combines the server's own message with the status. Chat is scripted to succeed, so the zero
// count shows that the pass ended before it.
TEST_F(ServerSyncTest, AFailingFolderListEndsThePassWithItsText) {
  script({route("/api/mail/folders", {answer(503, R"({"message":"Wartung"})")}),
          route("/api/mail/chat/channels", {ok({{"channels", json::array()}})})});
  Result<std::uint64_t> r = pass();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Wartung (HTTP 503)");
  EXPECT_EQ(sent("/api/mail/chat/channels"), 0u);
  EXPECT_EQ(sent("/api/mail/calendar/events"), 0u);
}

TEST_F(ServerSyncTest, GroupwareEveryFiveMinutesChatOnEveryPass) {
  // e1 and e1b share a hrefName, and the first one wins. The series start takes precedence over
  // the start of the occurrence. 4294967311 is 2^32 + 15 and is stored as 15. An empty uid drops
  // the entry even though it has an id, whereas e2, with no uid at all, is stored under its id.
  const json events = json::array(
      {{{"uid", "e1"}, {"hrefName", "h1"}, {"summary", "Serie"}, {"seriesStartUtc", "2026-01-01T09:00:00Z"},
        {"startUtc", "2026-01-08T09:00:00Z"}, {"recurrence", {{"freq", "weekly"}, {"count", 3}}},
        {"reminderMinutes", 4294967311ll}, {"organizer", {{"name", "Org"}}}, {"attendees", json::array()}},
       {{"uid", "e1b"}, {"hrefName", "h1"}, {"title", "zweites Vorkommen"}},
       {{"uid", ""}, {"id", "x"}},
       {{"id", "e2"}, {"color", "#00ff00"}, {"url", ""}}});
  // Numeric priorities become words: 3 is high, 5 normal, 9 low. The due time is cut to its date,
  // and t2 takes its identity from hrefName because it has no uid.
  const json tasks = json::array({{{"uid", "t1"}, {"priority", 3}, {"dueUtc", "2026-03-01T12:00:00Z"}},
                                  {{"hrefName", "t2"}, {"priority", 9}},
                                  {{"uid", "t3"}, {"priority", 5}, {"title", "T"}}});
  const json notes = {{"notes", json::array({{{"uid", "n1"}, {"body", "B"}}})}};
  // The address sits under a capitalised "Value" key and must still reach the website column. The
  // empty email list is stored as NULL, not as "[]".
  const json contacts = json::array({{{"uid", "c1"}, {"hrefName", "hc1"}, {"company", "ACME"},
                                      {"urls", json::array({{{"Value", "https://acme"}}})},
                                      {"emails", json::array()}}});
  // The three chat answers belong to the three passes below: a filled list, a bare array that must
  // be ignored, and an empty list that must clear the cache.
  script({route("/api/mail/folders", {ok(json::array())}),
          route("/api/mail/calendar/events", {ok({{"events", events}})}),
          route("/api/mail/contacts", {ok(contacts)}),
          route("/api/mail/tasks", {ok({{"tasks", tasks}})}),
          route("/api/mail/notes", {ok(notes)}),
          route("/api/mail/chat/channels",
                {ok({{"channels", json::array({{{"id", "ch"}, {"unreadCount", 2}}})}}),
                 ok(json::array({{{"id", "ignored"}}})),
                 ok({{"channels", json::array()}})})});

  ASSERT_TRUE(pass().ok());
  // e2 shows the fallbacks: the title "Termin", an empty start and NULL for its empty url. It
  // keeps its own colour, while e1 takes the account's.
  EXPECT_EQ(value("SELECT id || '|' || title || '|' || start_utc || '|' || color || '|' || "
                  "COALESCE(rrule, '-') || '|' || COALESCE(reminder_minutes, '-') || '|' || "
                  "COALESCE(organizer, '-') || '|' || COALESCE(attendees_json, '-') || '|' || "
                  "COALESCE(url, '-') FROM calendar_events ORDER BY id"),
            "cv-srv-e1|Serie|2026-01-01T09:00:00Z|#abcdef|FREQ=WEEKLY;COUNT=3|15|Org|-|-\n"
            "cv-srv-e2|Termin||#00ff00|-|-|-|-|-");
  EXPECT_EQ(value("SELECT id || '|' || title || '|' || priority || '|' || COALESCE(due_date, '-') || '|' || "
                  "created_at_utc FROM tasks ORDER BY id"),
            "cv-srv-t1|Aufgabe|high|2026-03-01|2026-01-01T00:00:00Z\n"
            "cv-srv-t2|Aufgabe|low|-|2026-01-01T00:00:00Z\n"
            "cv-srv-t3|T|normal|-|2026-01-01T00:00:00Z");
  EXPECT_EQ(value("SELECT id || '|' || title || '|' || body FROM notes"), "cv-srv-n1|Notiz|B");
  EXPECT_EQ(value("SELECT organization || '|' || website || '|' || COALESCE(emails_json, '-') FROM contacts"),
            "ACME|https://acme|-");
  EXPECT_EQ(value("SELECT channel_id || '|' || unread_count FROM chat_channels"), "ch|2");

  // Within 300 s: chat again (a bare array changes nothing), groupware not.
  clock_.advance(std::chrono::seconds(299));
  ASSERT_TRUE(pass().ok());
  // The total is still one from the first pass, so 299 s is too early for groupware.
  EXPECT_EQ(sent("/api/mail/calendar/events"), 1u);
  EXPECT_EQ(sent("/api/mail/notes"), 1u);
  EXPECT_EQ(sent("/api/mail/chat/channels"), 2u);
  EXPECT_EQ(value("SELECT channel_id FROM chat_channels"), "ch");

  // At 300 s both; the empty channel list clears the cache.
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(pass().ok());
  // 299 + 1 = 300 s since the first pass: the limit is inclusive, and the skipped pass in between
  // did not restart the period.
  EXPECT_EQ(sent("/api/mail/calendar/events"), 2u);
  EXPECT_EQ(sent("/api/mail/contacts"), 2u);
  EXPECT_EQ(sent("/api/mail/chat/channels"), 3u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM chat_channels"), "0");
}

// Contacts are handled in list order, so the five special ones use downloads 1 to 5 and f0 to f114
// use 6 to 120. That leaves f115 to f117 without a photo. Rejected photos count towards the cap as
// well.
TEST_F(ServerSyncTest, ContactPhotosAreCheckedCappedAndReused) {
  json contacts = json::array();
  // The space in hrefName must be percent-encoded in the photo path; the script answers under
  // p%20ng.
  contacts.push_back({{"uid", "png"}, {"hrefName", "p ng"}, {"hasPhoto", true}});
  contacts.push_back({{"uid", "big"}, {"hrefName", "big"}, {"hasPhoto", true}});
  contacts.push_back({{"uid", "gif"}, {"hrefName", "gif"}, {"hasPhoto", true}});
  contacts.push_back({{"uid", "typed"}, {"hrefName", "typed"}, {"hasPhoto", true}});
  contacts.push_back({{"uid", "none"}, {"hrefName", "none"}, {"hasPhoto", true}});
  for (int i = 0; i < 118; ++i) {
    contacts.push_back({{"uid", "f" + std::to_string(i)}, {"hrefName", "f" + std::to_string(i)}, {"hasPhoto", true}});
  }
  // The body travels as base64 because the JSON library refuses to serialise invalid UTF-8 such as
  // the byte 0x89. The text/plain header is deliberately misleading: the leading bytes decide.
  const json png = {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body_b64", base64_encode(std::string_view(kPng))}};
  // The exact photo paths must win over the prefix route at the end, which serves f0 to f117. For
  // "big", 170667 times six bytes is 1,024,002, while one repeat fewer would be 1,023,996.
  script({route("/api/mail/folders", {ok(json::array())}),
          route("/api/mail/contacts", {ok({{"contacts", contacts}})}),
          route("/api/mail/contacts/p%20ng/photo", {png}),
          route("/api/mail/contacts/big/photo",
                {{{"status", 200}, {"body_repeat", {{"text", "GIF89a"}, {"count", 170667}}}}}),
          route("/api/mail/contacts/gif/photo", {{{"status", 200}, {"body", "GIF89a..."}}}),
          route("/api/mail/contacts/typed/photo",
                {{{"status", 200}, {"headers", {{"Content-Type", " Image/JPG; q=1"}}}, {"body", "xyz"}}}),
          route("/api/mail/contacts/none/photo", {{{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "xyz"}}}),
          {{"method", "GET"}, {"path_prefix", "/api/mail/contacts/"}, {"responses", {png}}}});

  ASSERT_TRUE(pass().ok());
  // "-" means the contact is stored without a photo. A missing contact would give an empty string,
  // so a match with "-" also proves that the row exists.
  auto photo = [&](const std::string& uid) {
    return value("SELECT COALESCE(photo_data_url, '-') FROM contacts WHERE id = 'cv-srv-" + uid + "'");
  };
  EXPECT_EQ(photo("png"), "data:image/png;base64," + base64_encode(std::string_view(kPng)));
  EXPECT_EQ(photo("big"), "-");  // a GIF of 1,024,002 bytes
  EXPECT_EQ(photo("gif"), "data:image/gif;base64," + base64_encode(std::string_view("GIF89a...")));
  // With no known signature in the body, the header decides: it is trimmed, lower-cased, stripped
  // of its parameter, and jpg becomes jpeg.
  EXPECT_EQ(photo("typed"), "data:image/jpeg;base64," + base64_encode(std::string_view("xyz")));
  // Neither the bytes nor the header name an image, so nothing is stored.
  EXPECT_EQ(photo("none"), "-");
  EXPECT_NE(photo("f114"), "-");  // the 120th download
  EXPECT_EQ(photo("f115"), "-");  // past the cap
  std::size_t downloads = 0;
  for (const json& r : server_.requests()) {
    const std::string p = r["path"];
    if (p.rfind("/api/mail/contacts/", 0) == 0 && p.size() > 6 && p.substr(p.size() - 6) == "/photo") ++downloads;
  }
  EXPECT_EQ(downloads, 120u);

  // After 300 s stored photos are reused: only the contacts still without one download.
  clock_.advance(std::chrono::seconds(300));
  ASSERT_TRUE(pass().ok());
  std::size_t again = 0;
  for (const json& r : server_.requests()) {
    const std::string p = r["path"];
    // The prefix match already guarantees more than six characters, so the subtraction cannot
    // wrap. The server's log still holds the first pass, hence the difference taken below.
    if (p.rfind("/api/mail/contacts/", 0) == 0 && p.substr(p.size() - 6) == "/photo") ++again;
  }
  EXPECT_EQ(again - downloads, 5u);  // big, none, f115..f117
  // The cap applies per pass: contacts cut off last time get their turn now.
  EXPECT_NE(photo("f117"), "-");
}

// Folder a's listing is held back until "go", which keeps the pass waiting at a known point while
// the other thread locks the store.
TEST_F(ServerSyncTest, LockingMidPassStopsAtTheNextMessageAndSkipsTheRest) {
  script({route("/api/mail/folders",
                {ok(json::array({{{"id", "a"}, {"specialUse", "inbox"}}, {{"id", "b"}}}))}),
          route("/api/mail/folders/a/messages",
                {{{"status", 200}, {"body", R"([{"id":"a1"}])"}, {"hold_until", "go"}}}),
          route("/api/mail/messages/a1", {ok({{"subject", "A1"}})}),
          route("/api/mail/chat/channels", {ok({{"channels", json::array()}})})});
  std::thread locker([&] {
    ASSERT_TRUE(server_.wait_for_requests("/api/mail/folders/a/messages", 1));
    // The flag must be set before the release; the other way round, the pass could receive the
    // listing and fetch a1 before it sees the lock.
    db_->locked.store(true);
    server_.release("go");
  });
  Result<std::uint64_t> r = pass();
  // Join before the first ASSERT: a failing one returns from the test, and destroying a joinable
  // std::thread ends the program.
  locker.join();
  // A lock is not an error: the pass ends early and reports what it has counted so far.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, 0u);  // stopped before the listed message
  EXPECT_EQ(sent("/api/mail/messages/a1"), 0u);
  EXPECT_EQ(sent("/api/mail/folders/b/messages"), 0u);
  EXPECT_EQ(sent("/api/mail/calendar/events"), 0u);
  EXPECT_EQ(sent("/api/mail/chat/channels"), 0u);
  db_->locked.store(false);
  // Folder rows are written as their turn comes, not all at once: a was stored before its listing
  // was read, and b was never reached.
  EXPECT_EQ(value("SELECT COUNT(*) FROM folders"), "1");
}

}  // namespace
}  // namespace corvane::sync
