// The request proxy and the chat cache commands through the dispatcher, against the
// recording stand-in of our server: every allowed and refused (window, method, path) of
// the compose and reader lists, refusals never reaching the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "app_fixture.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "support/fake_http_server.h"

namespace corvane::app {
namespace {

using nlohmann::json;

const std::string kReader = "reader-0123456789abcdef0123456789abcdef";
const std::string kCompose = "compose-0123456789abcdef0123456789abcdef";

SetupServices services_for(const testing::FakeHttpServer& server) {
  SetupServices s;
  s.http_test = http::TestTransport{server.ca_file(), {}};
  return s;
}

class ServerCommandsTest : public ::testing::Test {
 protected:
  ServerCommandsTest() : fx_(false, services_for(server_)) {
    accounts::Account srv;
    srv.id = "srv";
    srv.kind = accounts::AccountKind::kCorvane;
    srv.display_name = "Server";
    srv.email = "me@example.org";
    srv.server_url = server_.https_base();
    srv.color = "#123456";
    EXPECT_TRUE(accounts::insert_account(*fx_.state().db, srv).ok());
    srv.id = "srv2";
    EXPECT_TRUE(accounts::insert_account(*fx_.state().db, srv).ok());
    EXPECT_TRUE(storage::vault_set_secret(*fx_.state().vault, "srv", "pw").ok());
    EXPECT_TRUE(storage::vault_set_secret(*fx_.state().vault, "srv2", "pw").ok());
    fx_.exec("INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'srv', 'in', 'In');"
             "INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES "
             "('msg-1', 'srv', 'f', 'R 1', '2026-01-01T00:00:00Z')");
    fx_.state().window_contexts->insert(kReader, ReaderContext{"msg-1"});
    fx_.state().window_contexts->insert(kCompose, ComposeContext{});
    server_.set_routes(json::array(
        {{{"method", "POST"}, {"path", "/api/auth/login"}, {"responses", {{{"status", 200}, {"body", R"({"token":"tok"})"}}}}},
         {{"path_prefix", "/api/"}, {"responses", {{{"status", 200}, {"body", R"({"answered":true})"}}}}}}));
    storage::cache_ui_language("en");
  }
  ~ServerCommandsTest() override { storage::reset_ui_language_cache_for_testing(); }

  testing::FakeHttpServer server_;
  testing::AppFixture fx_;
};

TEST_F(ServerCommandsTest, ProxyAllowListsPerWindow) {
  const std::string compose_refused = "This API endpoint is not allowed from the compose window.";
  const std::string reader_refused = "This API endpoint is not allowed from the reader window.";
  const std::string other_account = "API access to another account is not allowed from the reader window.";
  const std::string summary_refused = "AI summary in the reader window is only allowed for the open message.";
  struct Case {
    std::string window, account, method, path;
    json body;
    std::string want;  // "" when the call reaches the server
  };
  const std::vector<Case> cases = {
      {"main", "srv", "DELETE", "/api/anything/at/all?x=1", nullptr, ""},
      {"main", "srv", "get", "/api/../etc", nullptr, "Pfad-Traversal nicht zulässig."},
      {"main", "srv", "", "/api/x", nullptr, "Ungültige HTTP-Methode: "},
      {kCompose, "srv", "post", "/api/files/link?share=1", json::object(), ""},
      {kCompose, "srv2", "GET", "/api/mail/modules", nullptr, ""},
      {kCompose, "srv", "POST", "/api/files/link/", nullptr, compose_refused},
      {kCompose, "srv", "POST", "/API/files/link", nullptr, compose_refused},
      {kCompose, "srv", "PUT", "/api/mail/settings", nullptr, compose_refused},
      {kCompose, "srv", "GET", "/api/mail/messages/R%201", nullptr, compose_refused},
      {kReader, "srv", "POST", "/api/mail/messages/R%201/report-spam", nullptr, ""},
      {kReader, "srv", "POST", "/api/mail/messages/R%201/report-spam/", nullptr, reader_refused},
      {kReader, "srv", "POST", "/api/mail/messages/R%202/report-spam", nullptr, reader_refused},
      {kReader, "srv2", "POST", "/api/mail/messages/R%201/report-spam", nullptr, other_account},
      {kReader, "srv", "GET", "/api/mail/settings", nullptr, reader_refused},
      {kReader, "srv", "GET", "/api/mail/modules", nullptr, ""},
      {kReader, "srv", "POST", "/api/mail/ai-assistant/summarize", {{"messageId", "R 2"}}, summary_refused},
      {kReader, "srv", "POST", "/api/mail/ai-assistant/summarize", {{"messageId", "R 1"}}, ""},
      {kReader, "srv", "POST", "/api/mail/ai-assistant/summarize", {{"text", "t"}}, ""},
      {kReader, "srv", "POST", "/api/mail/ai-assistant/summarize", {{"messageId", 5}}, ""},
      {"meeting-1", "srv", "GET", "/api/mail/modules", nullptr, "Disallowed call from an external window."},
      {"main", "nobody", "GET", "/api/mail/modules", nullptr, "Account not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window + " " + c.method + " " + c.path);
    const std::size_t before = server_.requests().size();
    json args = {{"accountId", c.account}, {"method", c.method}, {"path", c.path}};
    if (!c.body.is_null()) args["body"] = c.body;
    CommandAnswer a = fx_.call(c.window, "cv_api_request", args);
    // Requests other than the login that reached our server for this call.
    std::size_t reached = 0;
    auto all = server_.requests();
    for (std::size_t i = before; i < all.size(); ++i) reached += all[i]["path"] != "/api/auth/login";
    if (c.want.empty()) {
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(a.value, nlohmann::ordered_json::parse(R"({"answered":true})"));
      ASSERT_EQ(reached, 1u);
      const json& last = all.back();
      std::string method = c.method;
      for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(last["method"], method);
      if (!c.body.is_null()) {
        EXPECT_EQ(json::parse(last["body"].get<std::string>()), c.body);
      }
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, c.want);
      EXPECT_EQ(reached, 0u);
    }
  }
}

TEST_F(ServerCommandsTest, ChatCacheCommands) {
  CommandAnswer cached = fx_.call("main", "cv_chat_cache_channels",
                                  {{"accountId", "srv"},
                                   {"channels", json::array({{{"id", "a"}, {"unreadCount", 2}, {"updatedAtUtc", "1"}},
                                                             {{"id", "b"}, {"unreadCount", 3}, {"updatedAtUtc", "2"}}})}});
  ASSERT_TRUE(cached.ok) << cached.error;
  EXPECT_TRUE(cached.value.is_null());
  EXPECT_EQ(fx_.call("main", "cv_chat_total_unread", json::object()).value, 5);
  EXPECT_EQ(fx_.call("main", "cv_chat_list_cached_channels", {{"accountId", "srv"}}).value.dump(),
            R"([{"id":"b","unreadCount":3,"updatedAtUtc":"2"},{"id":"a","unreadCount":2,"updatedAtUtc":"1"}])");
  ASSERT_TRUE(fx_.call("main", "cv_chat_cache_messages",
                       {{"accountId", "srv"}, {"channelId", "a"},
                        {"messages", json::array({{{"id", "m2"}, {"createdAtUtc", "2"}}, {{"id", "m1"}, {"createdAtUtc", "1"}}})}})
                  .ok);
  EXPECT_EQ(fx_.call("main", "cv_chat_list_cached_messages", {{"accountId", "srv"}, {"channelId", "a"}}).value.dump(),
            R"([{"createdAtUtc":"1","id":"m1"},{"createdAtUtc":"2","id":"m2"}])");

  CommandAnswer not_array = fx_.call("main", "cv_chat_cache_channels", {{"accountId", "srv"}, {"channels", "x"}});
  EXPECT_EQ(not_array.error, "invalid args `channels` for command `cv_chat_cache_channels`: invalid type: expected a sequence");
  CommandAnswer unknown = fx_.call("main", "cv_chat_cache_messages",
                                   {{"accountId", "nobody"}, {"channelId", "a"}, {"messages", json::array({{{"id", "x"}}})}});
  EXPECT_EQ(unknown.error, "FOREIGN KEY constraint failed");
  EXPECT_EQ(fx_.call(kReader, "cv_chat_total_unread", json::object()).error,
            "Disallowed call from a restricted window.");

  // The empty list clears the account's channels and the badge is recounted.
  ASSERT_TRUE(fx_.call("main", "cv_chat_cache_channels", {{"accountId", "srv"}, {"channels", json::array()}}).ok);
  EXPECT_EQ(fx_.call("main", "cv_chat_total_unread", json::object()).value, 0);
}

}  // namespace
}  // namespace corvane::app
