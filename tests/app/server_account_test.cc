// The server-account guard as the commands see it: through the dispatcher, over the
// account rows, the settings and the credential vault that setup built.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/commands/settings.h"
#include "app/server_account.h"
#include "app_fixture.h"
#include "storage/ui_language.h"
#include "storage/vault.h"

namespace corvane::app {
namespace {

using testing::AppFixture;

// Seeds an app with accounts of several kinds and checks what the server-account guard answers for
// them. Refusals travel through the dispatcher as a front end would see them, while passing rows
// run the guards alone, so no command body goes looking for the server. The offline flag lives in
// the app's database and the UI language in a cache outside the fixture, so each case of the
// refusal table sets both before its call. The other tests take the guard's result and look at the
// account, the password and the activity time it leaves behind.
class ServerAccountGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows go in parent first, since messages refer to folders and attachments to messages.
    // The chain a-srv, m-srv, srv lets an attachment id lead to an account, and a-imap leads the
    // same way to one that must be refused.
    fx_.exec(
        "INSERT INTO accounts (id, kind, display_name, email, server_url, username) VALUES "
        "('srv','corvane','S','s@x','https://cv.example','s-user'),"
        "('srv-nopw','corvane','N','n@x','https://cv.example',NULL),"
        "('imap','imap_smtp','I','i@x',NULL,NULL),"
        "('jmap','jmap','J','j@x','https://j.example',NULL),"
        "('srv-case','Corvane','C','c@x','https://cv.example',NULL);"
        "INSERT INTO folders (id, account_id, remote_id, name) VALUES "
        "('f-srv','srv','INBOX','Inbox'),('f-imap','imap','INBOX','Inbox');"
        "INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES "
        "('m-srv','srv','f-srv','1','2024-01-01T00:00:00+00:00'),"
        "('m-imap','imap','f-imap','2','2024-01-01T00:00:00+00:00');"
        "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content) "
        "VALUES ('a-srv','m-srv','a.txt','text/plain',1,x'41'),"
        "('a-imap','m-imap','b.txt','text/plain',1,x'42');");
    // srv-nopw is left out on purpose: it is the account with no password. srv-case does get one,
    // so its refusal can only come from the capital letter in its kind. Each password carries its
    // account's id, which shows whose secret the guard fetched.
    for (const char* id : {"srv", "imap", "jmap", "srv-case"}) {
      ASSERT_TRUE(storage::vault_set_secret(*fx_.state().vault, id, "pw-of-" + std::string(id)).ok());
    }
  }
  // The cached language outlives the fixture object, so a German row would otherwise colour the
  // texts of a later test in the same process.
  void TearDown() override { storage::reset_ui_language_cache_for_testing(); }

  // Saves the default settings with one field changed, so a call also puts the other settings back
  // to their defaults. A failed assertion here leaves only this helper, and the calling loop goes
  // on.
  void set_offline(bool offline) {
    storage::AppSettings settings = storage::default_app_settings();
    settings.offline_mode = offline;
    ASSERT_TRUE(save_settings_command(*fx_.state().db, settings, {}).ok());
  }

  AppFixture fx_{false};
};

// A missing id, an id of the wrong type and an unknown id share one text, so a caller sees no
// argument error for the number 7. The unknown account in offline mode pins the order: were the
// lookup first, that row would answer that the account was not found.
TEST_F(ServerAccountGuard, RefusesWhatIsNoUsableServerAccount) {
  struct Case {
    const char* name;
    std::string command;
    nlohmann::json args;
    bool offline;
    bool german;
    std::string want;  // empty: the guard passes
  } cases[] = {
      {"server account with password", "cv_upload_bytes_base64", {{"accountId", "srv"}}, false, false, ""},
      {"unknown account", "cv_upload_bytes_base64", {{"accountId", "nobody"}}, false, false,
       "Account not found."},
      {"unknown account, German", "pick_and_upload_space_files", {{"accountId", "nobody"}}, false, true,
       "Konto nicht gefunden."},
      {"no account id at all", "cv_download_base64", nlohmann::json::object(), false, false,
       "Account not found."},
      {"account id of the wrong type", "cv_api_request", {{"accountId", 7}}, false, false,
       "Account not found."},
      {"IMAP account", "cv_api_request", {{"accountId", "imap"}}, false, false,
       "This feature requires a connected corvane server account."},
      {"JMAP account, German", "cv_api_request", {{"accountId", "jmap"}}, false, true,
       "Diese Funktion erfordert ein verbundenes corvane-Server-Konto."},
      {"kind compared byte for byte", "cv_api_request", {{"accountId", "srv-case"}}, false, false,
       "This feature requires a connected corvane server account."},
      {"no password in the vault", "cv_api_request", {{"accountId", "srv-nopw"}}, false, false,
       "Credentials not found in vault. Please reconnect the account."},
      {"no password in the vault, German", "cv_download_base64", {{"accountId", "srv-nopw"}}, false,
       true, "Zugangsdaten nicht im Tresor gefunden. Bitte Konto neu verbinden."},
      {"offline mode", "cv_upload_bytes_base64", {{"accountId", "srv"}}, true, false,
       "Offline mode is active. Please go back online first."},
      {"offline mode before the account lookup", "cv_upload_bytes_base64", {{"accountId", "nobody"}},
       true, true, "Offline-Modus aktiv. Bitte zuerst wieder online gehen."},
      {"attachment of a server account's message", "save_attachment_to_cloud_files",
       {{"attachmentId", "a-srv"}}, false, false, ""},
      {"attachment of an IMAP account's message", "save_attachment_to_cloud_files",
       {{"attachmentId", "a-imap"}}, false, false,
       "This feature requires a connected corvane server account."},
      {"unknown attachment", "save_attachment_to_cloud_files", {{"attachmentId", "a-none"}}, false,
       true, "Anhang nicht gefunden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every row, also when false, because the value saved for the row before would still
    // be in the database.
    set_offline(c.offline);
    storage::cache_ui_language(c.german ? "de" : "en");
    if (c.want.empty()) {
      // Past the guard the bodies would talk to the (unreachable) server: the guards alone.
      const CommandSpec* spec = find_command(c.command);
      // Must stop the test here, as the next statement dereferences the pointer.
      ASSERT_NE(spec, nullptr);
      Result<GuardFindings> findings = run_command_guards(*spec, fx_.app(), fx_.state(), "main", c.args);
      ASSERT_TRUE(findings.ok()) << findings.error().text();
      // A good result only says that no guard refused; the filled account shows that this guard
      // ran for the command.
      EXPECT_TRUE(findings->server_account.has_value());
      continue;
    }
    CommandAnswer answer = fx_.call("main", c.command, c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.want);
  }
}

// The body receives the account the guard resolved and the password stored under its id.
TEST_F(ServerAccountGuard, HandsTheAccountAndItsPasswordToTheBody) {
  // Both rows end at the same account: the second starts from a-srv, whose message m-srv belongs
  // to srv, so the checks below can be shared.
  struct Case {
    const char* name;
    std::string command;
    nlohmann::json args;
    std::string want_id;
  } cases[] = {
      {"by account id", "cv_upload_bytes_base64", {{"accountId", "srv"}}, "srv"},
      {"by attachment", "save_attachment_to_cloud_files", {{"attachmentId", "a-srv"}}, "srv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandSpec* spec = find_command(c.command);
    ASSERT_NE(spec, nullptr);
    Result<GuardFindings> findings = run_command_guards(*spec, fx_.app(), fx_.state(), "main", c.args);
    ASSERT_TRUE(findings.ok()) << findings.error().text();
    ASSERT_TRUE(findings->server_account.has_value());
    // Refers into findings, so it may be used only while that result lives, which is until the end
    // of this pass of the loop.
    const net::server_api::ServerAccountAccess& access = *findings->server_account;
    EXPECT_EQ(access.account.id, c.want_id);
    EXPECT_EQ(access.account.kind, "corvane");
    EXPECT_EQ(access.account.email, "s@x");
    EXPECT_EQ(access.account.server_url, std::optional<std::string>("https://cv.example"));
    EXPECT_EQ(access.account.username, "s-user");
    EXPECT_EQ(access.password.view(), "pw-of-srv");
  }
}

TEST_F(ServerAccountGuard, PassingCountsAsUserActivity) {
  // Zeroed first, because setup may already have stored a time; after that, a value above zero
  // must come from the call below. The guard is called directly, so nothing else in a dispatch can
  // have written it.
  fx_.state().last_user_activity->store(0);
  Result<net::server_api::ServerAccountAccess> access = require_server_account(fx_.state(), "srv");
  ASSERT_TRUE(access.ok()) << access.error().text();
  EXPECT_GT(fx_.state().last_user_activity->load(), 0u);
}

}  // namespace
}  // namespace corvane::app
