// Groupware items of a PST archive copied into an account of our server, against the
// scripted stand-in of its REST API: each item written there and stored with the server's
// name as remote href; a refused write still stores the item; other kinds of account and
// offline copies store locally only.
#include "pst/transfer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/account_store.h"
#include "platform/keychain.h"
#include "pst_fixture.h"
#include "pst_tree_builder.h"
#include "runtime/clock.h"
#include "storage/database.h"
#include "storage/vault.h"
#include "support/fake_http_server.h"
#include "sync/server_api/session_pool.h"

namespace corvane::pst {
namespace {

using namespace corvane::pst::testing;
using corvane::testing::TempDir;
using nlohmann::json;

json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }
json route(const std::string& method, const std::string& path, json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

class PstServerTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::open_database_state(dir_ / "data");
    ASSERT_TRUE(db.ok());
    db_ = *db;
    auto vault = storage::CredentialVault::open_local({dir_.path(), platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok());
    vault_ = *vault;
    auto pool = server_api::HttpSessionPool::create(clock_, http::TestTransport{server_.ca_file(), {}});
    ASSERT_TRUE(pool.ok());
    sessions_ = std::shared_ptr<server_api::HttpSessionPool>(std::move(*pool));
    account_.id = "srv";
    account_.kind = accounts::AccountKind::kCorvane;
    account_.display_name = "Server";
    account_.email = "me@example.org";
    account_.server_url = server_.https_base();
    account_.color = "#123456";
    ASSERT_TRUE(accounts::insert_account(*db_, account_).ok());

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
    PstTransferServices services{db_, vault_, sessions_, nullptr, {}};
    PstTransferRequest request;
    request.nid = nid;
    request.folder_item_kind = "contact";
    return transfer_pst_item(services, archive_, {&account_, secret, offline}, request);
  }
  std::string one(const std::string& sql) {
    std::string out = "<none>";
    Status s = db_->with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (row) out = st.column_is_null(0) ? "<null>" : std::string(st.column_text(0));
      return ok_status();
    });
    EXPECT_TRUE(s.ok()) << s.error().text();
    return out;
  }

  TempDir dir_;
  corvane::testing::FakeHttpServer server_;
  runtime::ManualClock clock_;
  std::shared_ptr<storage::DbState> db_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::shared_ptr<server_api::HttpSessionPool> sessions_;
  std::shared_ptr<PstArchive> archive_;
  accounts::Account account_;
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
  };
  const std::vector<Case> cases = {
      {message_nid(1), "contact", "SELECT remote_href FROM contacts", "c-1"},
      {message_nid(2), "task", "SELECT remote_href FROM tasks", "t-1"},
      {message_nid(4), "calendar", "SELECT remote_href FROM calendar_events", "e-1"},
      // The server refused: stored all the same, without a name of the server's.
      {message_nid(3), "note", "SELECT remote_href FROM notes", "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto r = transfer(c.nid, &secret);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->kind, PstTransferOutcome::Kind::kStored);
    EXPECT_EQ(r->stored_kind, c.kind);
    EXPECT_EQ(one(c.sql), c.want_href);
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

}  // namespace
}  // namespace corvane::pst
