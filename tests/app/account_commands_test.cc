// The account commands through the dispatcher: listing from each kind of window and
// discovery without network.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/ui_language.h"
#include "app/window_policy.h"
#include "app_fixture.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::AppFixture;

const std::string kReader = "reader-0123456789abcdef0123456789abcdef";
const std::string kCompose = "compose-0123456789abcdef0123456789abcdef";

// Two accounts; b has two unread inbox messages, one read, and one unread outside the inbox.
void seed_two_accounts(AppFixture& fx) {
  fx.exec(
      "INSERT INTO accounts (id, kind, display_name, email, color) VALUES "
      "('acc-a','imap_smtp','A','a@x','#2563EB'),('acc-b','jmap','B','b@x','#059669');"
      "INSERT INTO folders (id, account_id, remote_id, name, special_use) VALUES "
      "('in-b','acc-b','INBOX','Inbox','inbox'),('arc-b','acc-b','Archive','Archive','archive'),"
      "('in-a','acc-a','INBOX','Inbox','inbox');"
      "INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc, is_read) VALUES "
      "('m1','acc-b','in-b','1','2024-01-01T00:00:00+00:00',0),"
      "('m2','acc-b','in-b','2','2024-01-01T00:00:00+00:00',0),"
      "('m3','acc-b','in-b','3','2024-01-01T00:00:00+00:00',1),"
      "('m4','acc-b','arc-b','4','2024-01-01T00:00:00+00:00',0),"
      "('m5','acc-a','in-a','5','2024-01-01T00:00:00+00:00',1);");
}

std::vector<std::pair<std::string, std::int64_t>> ids_and_counts(const json& list) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const json& a : list) out.emplace_back(a.at("id"), a.at("unreadCount"));
  return out;
}

TEST(ListAccounts, EachWindowSeesItsAccounts) {
  using Rows = std::vector<std::pair<std::string, std::int64_t>>;
  struct Case {
    const char* name;
    std::string label;
    std::string reader_message;  // the reader window's message
    Rows want;
  };
  const std::vector<Case> cases = {
      {"main: all, insertion order, inbox unread", "main", "", {{"acc-a", 0}, {"acc-b", 2}}},
      {"compose: all", kCompose, "", {{"acc-a", 0}, {"acc-b", 2}}},
      {"reader: its account only, count 0", kReader, "m1", {{"acc-b", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture fx(false);
    seed_two_accounts(fx);
    fx.state().window_contexts->insert(kCompose, ComposeContext{});
    if (!c.reader_message.empty()) {
      fx.state().window_contexts->insert(kReader, ReaderContext{c.reader_message});
    }
    CommandAnswer answer = fx.call(c.label, "list_accounts", json::object());
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(ids_and_counts(answer.value), c.want);
  }
}

TEST(ListAccounts, RecordKeysAndFailures) {
  cache_ui_language("en");
  AppFixture fx(false);
  seed_two_accounts(fx);
  CommandAnswer answer = fx.call("main", "list_accounts", json::object());
  ASSERT_TRUE(answer.ok) << answer.error;
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.value.at(0).items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "kind", "displayName", "email", "serverUrl", "imapHost", "imapPort",
                      "imapTls", "smtpHost", "smtpPort", "smtpTls", "username", "caldavUrl",
                      "carddavUrl", "color", "enabled", "lastSyncUtc", "lastError",
                      "unreadCount"}));
  EXPECT_EQ(answer.value.at(1).at("kind"), "jmap");

  // A row that breaks the reading rules fails the whole list with its column error.
  fx.exec("INSERT INTO accounts (id, kind, display_name, email, color, imap_port) VALUES "
          "('acc-c','jmap','C','c@x','#fff','not a port');");
  answer = fx.call("main", "list_accounts", json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.error.find("imap_port"), std::string::npos) << answer.error;

  // The reader window's message context is gone.
  answer = fx.call(kReader, "list_accounts", json::object());
  EXPECT_EQ(answer.error, "No valid message context for this reader window.");
  reset_ui_language_cache_for_testing();
}

TEST(DiscoverAccount, BuiltInTablesAndGuards) {
  cache_ui_language("en");
  AppFixture fx(false);
  struct Case {
    const char* name;
    std::string label;
    json args;
    std::string want_error;  // empty: answered with the fields below
    std::string want_kind;
    std::string want_provider;
    json want_imap_host;
  };
  const std::vector<Case> cases = {
      {"blank input asks for input", "main", {{"emailOrHost", "   "}}, "", "corvane",
       "corvane / JMAP", nullptr},
      {"provider table by address", "main", {{"emailOrHost", " Someone@GMAIL.com "}}, "",
       "imap_smtp", "Google Mail (IMAP/SMTP)", "imap.gmail.com"},
      {"hosted JMAP provider", "main", {{"emailOrHost", "x@fastmail.com"}}, "", "jmap",
       "Fastmail (JMAP RFC 8620/8621)", nullptr},
      {"compose window refused", kCompose, {{"emailOrHost", "x@gmail.com"}},
       "Disallowed call from a restricted window.", "", "", nullptr},
      {"missing argument", "main", json::object(),
       "command discover_account missing required key emailOrHost", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandAnswer answer = fx.call(c.label, "discover_account", c.args);
    if (!c.want_error.empty()) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error, c.want_error);
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.at("detectedKind"), c.want_kind);
    EXPECT_EQ(answer.value.at("providerName"), c.want_provider);
    if (!c.want_imap_host.is_null()) {
      EXPECT_EQ(answer.value.at("imapHost"), c.want_imap_host);
    }
    EXPECT_EQ(answer.value.at("imapPort"), 993);
  }
  reset_ui_language_cache_for_testing();
}

}  // namespace
}  // namespace corvane::app
