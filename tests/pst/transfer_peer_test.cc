// Groupware items of a PST archive copied into an account of our server, against the
// scripted stand-in of its REST API: each item written there and stored with the server's
// name as remote href; a refused write still stores the item; other kinds of account and
// offline copies store locally only; a copy an earlier run made is updated in place, and
// the server's name is told before the local row is written.
#include "pst/transfer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "pst_server_fixture.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using nlohmann::json;

class PstServerTransfer : public PstServerFixture {
 protected:
  void SetUp() override {
    PstServerFixture::SetUp();
    set_pst_test_time(clock_);
    const std::vector<std::pair<std::uint32_t, TestMessage>> items = {
        {folder_nid(1), test_contact(message_nid(1), "Anna", "anna@example.org")},
        {folder_nid(1), TestMessage{message_nid(2), {{0x001A, kPtUnicode, text_value("IPM.Task")},
                                                     {0x0037, kPtUnicode, text_value("Zahlen")}}, {}, {}}},
        {folder_nid(1), TestMessage{message_nid(3), {{0x001A, kPtUnicode, text_value("IPM.StickyNote")},
                                                     {0x1000, kPtUnicode, text_value("Merken")}}, {}, {}}},
        {folder_nid(1), TestMessage{message_nid(4), {{0x001A, kPtUnicode, text_value("IPM.Appointment")},
                                                     {0x0037, kPtUnicode, text_value("Treffen")}}, {}, {}}},
    };
    write_tree_archive(dir_ / "g.pst", {{folder_nid(1), kIpmSubtree, "Kontakte", "IPF.Contact"}}, items);
    auto opened = open_pst_archive_file(dir_ / "g.pst");
    ASSERT_TRUE(opened.ok()) << error_text(opened);
    archive_ = *opened;
  }

  Result<PstTransferOutcome> transfer(std::uint32_t nid, const SecretString* secret, bool offline = false) {
    PstTransferRequest request;
    request.nid = nid;
    request.folder_item_kind = "contact";
    return transfer(request, secret, offline);
  }
  Result<PstTransferOutcome> transfer(const PstTransferRequest& request, const SecretString* secret,
                                      bool offline = false) {
    PstTransferServices services{db_, vault_, sessions_, nullptr, {}, &clock_};
    return transfer_pst_item(services, archive_, {&account_, secret, offline}, request);
  }

  std::shared_ptr<PstArchive> archive_;
  runtime::ManualClock clock_;
};

TEST_F(PstServerTransfer, EachKindIsWrittenAndKeepsTheServersName) {
  server_.set_routes(json::array(
      {route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")}),
       route("POST", "/api/mail/contacts", {answer(201, R"({"contact":{"hrefName":"c-1"}})")}),
       route("POST", "/api/mail/tasks", {answer(201, R"({"task":{"hrefName":"t-1"}})")}),
       route("POST", "/api/mail/calendar/events", {answer(201, R"({"hrefName":"e-1"})")}),
       route("POST", "/api/mail/notes", {answer(500, "boom")})}));
  const SecretString secret("pw");
  struct Case {
    std::uint32_t nid;
    std::string kind, sql, want_href;
    std::string date_sql;  // the item has no time of its own: the clock's is stored
  };
  const std::vector<Case> cases = {
      {message_nid(1), "contact", "SELECT remote_href FROM contacts", "c-1", ""},
      {message_nid(2), "task", "SELECT remote_href FROM tasks", "t-1", "SELECT created_at_utc FROM tasks"},
      {message_nid(4), "calendar", "SELECT remote_href FROM calendar_events", "e-1",
       "SELECT start_utc FROM calendar_events"},
      // The server refused: stored all the same, without a name of the server's.
      {message_nid(3), "note", "SELECT remote_href FROM notes", "<null>", "SELECT updated_at_utc FROM notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = transfer(c.nid, &secret);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->kind, PstTransferOutcome::Kind::kStored);
    EXPECT_EQ(r->stored_kind, c.kind);
    EXPECT_EQ(one(c.sql), c.want_href);
    if (!c.date_sql.empty()) EXPECT_EQ(one(c.date_sql), kPstClockTime);
  }
  const auto contacts = server_.requests_to("/api/mail/contacts");
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(json::parse(contacts[0]["body"].get<std::string>())["fullName"], "Anna");
  EXPECT_EQ(one("SELECT id FROM contacts"), fmt::format("pst-ct-srv-{:x}", message_nid(1)));
}

TEST_F(PstServerTransfer, OfflineOrWithoutSecretStaysLocal) {
  server_.set_routes(json::array({route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")})}));
  const SecretString secret("pw");
  auto offline = transfer(message_nid(1), &secret, true);
  ASSERT_TRUE(offline.ok()) << error_text(offline);
  auto no_secret = transfer(message_nid(2), nullptr);
  ASSERT_TRUE(no_secret.ok()) << error_text(no_secret);
  account_.kind = accounts::AccountKind::kJmap;
  auto jmap = transfer(message_nid(3), &secret);
  ASSERT_TRUE(jmap.ok()) << error_text(jmap);
  EXPECT_TRUE(server_.requests_to("/api/auth/login").empty());
  EXPECT_EQ(one("SELECT count(*) FROM contacts") + one("SELECT count(*) FROM tasks") +
                one("SELECT count(*) FROM notes"),
            "111");
}

// A first copy is a POST whose answer is told before the item's row exists, so that a
// run dying in between knows the server's copy. Given the name of a copy an earlier run
// made, the item goes to that name as a PUT and keeps it, also when the answer names none.
TEST_F(PstServerTransfer, EarlierCopyIsUpdatedAndItsNameToldBeforeTheRow) {
  server_.set_routes(json::array(
      {route("POST", "/api/auth/login", {answer(200, R"({"token":"tok"})")}),
       route("POST", "/api/mail/contacts", {answer(201, R"({"contact":{"hrefName":"c-1"}})")}),
       route("POST", "/api/mail/tasks", {answer(201, R"({"hrefName":"t-1"})")}),
       route("POST", "/api/mail/notes", {answer(201, R"({"note":{"hrefName":"n-1"}})")}),
       route("POST", "/api/mail/calendar/events", {answer(201, R"({"hrefName":"e-1"})")}),
       route("PUT", "/api/mail/contacts/c-1", {answer(200, R"({"contact":{"hrefName":"c-1"}})")}),
       route("PUT", "/api/mail/tasks/t-1", {answer(200, "{}")}),
       route("PUT", "/api/mail/notes/n-1", {answer(200, R"({"hrefName":"n-1"})")}),
       route("PUT", "/api/mail/calendar/events/e-1", {answer(200, R"({"event":{"hrefName":"e-1"}})")})}));
  const SecretString secret("pw");
  struct Case {
    std::uint32_t nid;
    std::string kind, table, collection, href;
  };
  const std::vector<Case> cases = {
      {message_nid(1), "contact", "contacts", "/api/mail/contacts", "c-1"},
      {message_nid(2), "task", "tasks", "/api/mail/tasks", "t-1"},
      {message_nid(3), "note", "notes", "/api/mail/notes", "n-1"},
      {message_nid(4), "calendar", "calendar_events", "/api/mail/calendar/events", "e-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string rows = "SELECT count(*) FROM " + c.table;
    PstTransferRequest first;
    first.nid = c.nid;
    first.folder_item_kind = "contact";
    std::vector<std::string> told;
    first.note_written = [&](const std::string& href) { told.push_back(href + " rows " + one(rows)); };
    auto created = transfer(first, &secret);
    ASSERT_TRUE(created.ok()) << error_text(created);
    EXPECT_EQ(told, std::vector<std::string>{c.href + " rows 0"});
    EXPECT_EQ(one("SELECT remote_href FROM " + c.table), c.href);

    PstTransferRequest again;
    again.nid = c.nid;
    again.folder_item_kind = "contact";
    again.already_sent = std::make_pair(PstMailTarget{}, c.href);
    auto updated = transfer(again, &secret);
    ASSERT_TRUE(updated.ok()) << error_text(updated);
    EXPECT_EQ(updated->stored_kind, c.kind);
    EXPECT_EQ(server_.requests_to(c.collection).size(), 1u);
    const auto puts = server_.requests_to(c.collection + "/" + c.href);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["method"], "PUT");
    EXPECT_EQ(json::parse(puts[0]["body"].get<std::string>())["hrefName"], c.href);
    EXPECT_EQ(one(rows), "1");
    EXPECT_EQ(one("SELECT remote_href FROM " + c.table), c.href);
  }
}

}  // namespace
}  // namespace corvane::pst
