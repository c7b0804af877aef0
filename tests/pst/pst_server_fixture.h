// A store with one account on our server, played by the scripted stand-in of its REST API
// (tests/peers/fake_http_server.py), for the PST copies of contacts, events, tasks and
// notes: the account "srv" with its password in the vault, the session pool trusting the
// stand-in's CA, the script helpers, and one PST item of each groupware kind.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "platform/keychain.h"
#include "pst_fixture.h"
#include "pst_tree_builder.h"
#include "runtime/clock.h"
#include "storage/database.h"
#include "storage/vault.h"
#include "support/fake_http_server.h"
#include "net/http/session_pool.h"

namespace corvane::pst::testing {

inline nlohmann::json answer(int status, const std::string& body) {
  return {{"status", status}, {"body", body}};
}
inline nlohmann::json route(const std::string& method, const std::string& path, nlohmann::json responses) {
  return {{"method", method}, {"path", path}, {"responses", std::move(responses)}};
}

// One groupware kind as the PST holds it and as our server takes it.
struct GroupwareKind {
  std::string kind;        // the transfer's stored kind
  std::string collection;  // the server's collection path
  std::string table;       // the local table
  std::string name_key;    // the body's key of the item's name
  TestMessage (*item)(std::uint32_t nid, const std::string& name);
};

inline const std::vector<GroupwareKind>& groupware_kinds() {
  static const std::vector<GroupwareKind> kinds = {
      {"contact", "/api/mail/contacts", "contacts", "fullName",
       [](std::uint32_t nid, const std::string& name) { return test_contact(nid, name, "x@example.org"); }},
      {"task", "/api/mail/tasks", "tasks", "title",
       [](std::uint32_t nid, const std::string& name) {
         return TestMessage{nid, {{0x001A, kPtUnicode, text_value("IPM.Task")}, {0x0037, kPtUnicode, text_value(name)}}, {}, {}};
       }},
      {"note", "/api/mail/notes", "notes", "title",
       [](std::uint32_t nid, const std::string& name) {
         return TestMessage{nid, {{0x001A, kPtUnicode, text_value("IPM.StickyNote")},
                                  {0x0037, kPtUnicode, text_value(name)}, {0x1000, kPtUnicode, text_value("Text")}}, {}, {}};
       }},
      {"calendar", "/api/mail/calendar/events", "calendar_events", "title",
       [](std::uint32_t nid, const std::string& name) {
         return TestMessage{nid, {{0x001A, kPtUnicode, text_value("IPM.Appointment")}, {0x0037, kPtUnicode, text_value(name)}}, {}, {}};
       }},
  };
  return kinds;
}

// What our server holds after the logged requests, item name -> copies: a POST to a
// kind's collection makes a copy under the next scripted name "<kind>-<n>", a PUT replaces
// the copy under its name (one to a name never handed out is a fault of its own). The
// first POST of `held_kind`, when given, was held and never answered: it made nothing and
// took no name.
inline std::map<std::string, int> server_copies(const std::vector<nlohmann::json>& requests,
                                                const std::string& held_kind = "") {
  std::map<std::string, std::string> by_href;  // "<collection>/<href>" -> item name
  std::map<std::string, int> posts;
  for (const nlohmann::json& r : requests) {
    const std::string path = r["path"];
    for (const GroupwareKind& k : groupware_kinds()) {
      const bool post = r["method"] == "POST" && path == k.collection;
      const bool put = r["method"] == "PUT" && path.rfind(k.collection + "/", 0) == 0;
      if (!post && !put) continue;
      const nlohmann::json body = nlohmann::json::parse(r["body"].get<std::string>());
      if (put) {
        EXPECT_EQ(by_href.count(path), 1u) << "PUT to a name never handed out: " << path;
        EXPECT_EQ(k.collection + "/" + body["hrefName"].get<std::string>(), path);
        by_href[path] = body[k.name_key];
        continue;
      }
      EXPECT_TRUE(body["hrefName"].is_null()) << body.dump();
      const int n = ++posts[k.kind] - (k.kind == held_kind ? 1 : 0);
      if (n > 0) by_href[k.collection + "/" + k.kind + "-" + std::to_string(n)] = body[k.name_key];
    }
  }
  std::map<std::string, int> copies;
  for (const auto& [href, name] : by_href) ++copies[name];
  return copies;
}

class PstServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::open_database_state(dir_ / "data");
    ASSERT_TRUE(db.ok());
    db_ = *db;
    auto vault = storage::CredentialVault::open_local({dir_.path(), platform::make_no_keychain(), "test.corvane"});
    ASSERT_TRUE(vault.ok());
    vault_ = *vault;
    auto pool = net::http::HttpSessionPool::create(clock_, net::http::TestTransport{server_.ca_file(), {}});
    ASSERT_TRUE(pool.ok());
    sessions_ = std::shared_ptr<net::http::HttpSessionPool>(std::move(*pool));
    account_.id = "srv";
    account_.kind = accounts::AccountKind::kCorvane;
    account_.display_name = "Server";
    account_.email = "me@example.org";
    account_.server_url = server_.https_base();
    account_.color = "#123456";
    ASSERT_TRUE(accounts::insert_account(*db_, account_).ok());
  }

  // The first value of the first row; "<null>" for NULL, "<none>" without a row.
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

  corvane::testing::TempDir dir_;
  corvane::testing::FakeHttpServer server_;
  runtime::ManualClock clock_;
  std::shared_ptr<storage::DbState> db_;
  std::shared_ptr<storage::CredentialVault> vault_;
  std::shared_ptr<net::http::HttpSessionPool> sessions_;
  accounts::Account account_;
};

}  // namespace corvane::pst::testing
