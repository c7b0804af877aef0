// The account commands through the dispatcher: listing from each kind of window and
// discovery without network; deleting with every trace of the account.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "app/window_policy.h"
#include "app_fixture.h"
#include "event_log.h"
#include "net/server_api/token_cache.h"
#include "storage/database.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "storage/vault_file.h"
#include "net/http/session_pool.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::AppFixture;
using testing::EventLog;

// Window labels are a kind prefix and 32 hex digits. The same label is the key under which a test
// registers the window's context.
const std::string kReader = "reader-0123456789abcdef0123456789abcdef";
const std::string kCompose = "compose-0123456789abcdef0123456789abcdef";

// Two accounts; b has two unread inbox messages, one read, and one unread outside the inbox.
void seed_two_accounts(AppFixture& fx) {
  // Rows go in parents first, since folders name accounts and messages name both. The only message
  // of acc-a is read, so its expected unread count is 0.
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

// Keeps the order of the answer, so a comparison also checks sorting. at() throws if a record
// lacks either key, which fails the test instead of inventing a value.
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
  // The reader case names m1, a message of acc-b, and that is how the window gets to its one
  // account. Its count is 0 although acc-b has two unread inbox messages, so the reader window is
  // not given the real number.
  const std::vector<Case> cases = {
      {"main: all, insertion order, inbox unread", "main", "", {{"acc-a", 0}, {"acc-b", 2}}},
      {"compose: all", kCompose, "", {{"acc-a", 0}, {"acc-b", 2}}},
      {"reader: its account only, count 0", kReader, "m1", {{"acc-b", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps window contexts and rows from carrying over; false means
    // that the vault is not locked.
    AppFixture fx(false);
    seed_two_accounts(fx);
    fx.state().window_contexts->insert(kCompose, ComposeContext{});
    // Only the reader case has a message to register; a reader window without a context gets an
    // error, as the next test shows.
    if (!c.reader_message.empty()) {
      fx.state().window_contexts->insert(kReader, ReaderContext{c.reader_message});
    }
    CommandAnswer answer = fx.call(c.label, "list_accounts", json::object());
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(ids_and_counts(answer.value), c.want);
  }
}

TEST(ListAccounts, RecordKeysAndFailures) {
  // The error texts compared below depend on the cached UI language, so it is fixed before the
  // first command.
  storage::cache_ui_language("en");
  AppFixture fx(false);
  seed_two_accounts(fx);
  CommandAnswer answer = fx.call("main", "list_accounts", json::object());
  ASSERT_TRUE(answer.ok) << answer.error;
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.value.at(0).items()) keys.push_back(k);
  // The expected keys are not in alphabetical order, so this pins the order in which the record is
  // written as well as the set of keys.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "kind", "displayName", "email", "serverUrl", "imapHost", "imapPort",
                      "imapTls", "smtpHost", "smtpPort", "smtpTls", "username", "caldavUrl",
                      "carddavUrl", "color", "enabled", "lastSyncUtc", "lastError",
                      "unreadCount"}));
  // Index 1 is acc-b, because accounts are listed in insertion order.
  EXPECT_EQ(answer.value.at(1).at("kind"), "jmap");

  // A row that breaks the reading rules fails the whole list with its column error.
  fx.exec("INSERT INTO accounts (id, kind, display_name, email, color, imap_port) VALUES "
          "('acc-c','jmap','C','c@x','#fff','not a port');");
  answer = fx.call("main", "list_accounts", json::object());
  EXPECT_FALSE(answer.ok);
  // Only the column name is looked for, so the rest of the wording may change.
  EXPECT_NE(answer.error.find("imap_port"), std::string::npos) << answer.error;

  // The reader window's message context is gone.
  answer = fx.call(kReader, "list_accounts", json::object());
  // kReader has not been registered in this fixture, which leaves the lookup with the same result
  // as a context that was removed. The bad row is still in the table, but it is not what gets
  // reported.
  EXPECT_EQ(answer.error, "No valid message context for this reader window.");
  // The language is cached outside the fixture, so without this reset it would carry over into
  // later tests.
  storage::reset_ui_language_cache_for_testing();
}

// Each accepted input is blank or belongs to a built-in provider, so it is answered without
// probing a host.
TEST(DiscoverAccount, BuiltInTablesAndGuards) {
  storage::cache_ui_language("en");
  AppFixture fx(false);
  struct Case {
    const char* name;
    std::string label;
    json args;
    std::string want_error;  // empty: answered with the fields below
    std::string want_kind;
    std::string want_provider;
    // Null means that the host is not compared, not that the answer has to hold null.
    json want_imap_host;
  };
  // The address with outer spaces and capitals has to match the provider table, so input is
  // trimmed and compared without regard to case.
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
      // A refused command has no result fields to read, so the checks below would not apply.
      continue;
    }
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.at("detectedKind"), c.want_kind);
    EXPECT_EQ(answer.value.at("providerName"), c.want_provider);
    if (!c.want_imap_host.is_null()) {
      EXPECT_EQ(answer.value.at("imapHost"), c.want_imap_host);
    }
    // Holds for each answered case, including blank input and the hosted JMAP provider, which have
    // no IMAP host to compare.
    EXPECT_EQ(answer.value.at("imapPort"), 993);
  }
  storage::reset_ui_language_cache_for_testing();
}

// Dereferences the state's vault pointer, so the fixture must have one and must outlive the
// reference.
storage::CredentialVault& vault_of(AppFixture& fx) { return *fx.state().vault; }

// Prefixes of settings keys; the account id is appended, as in "jmap_state:email:gone". Seeding
// and counting both walk this list, so a new prefix also changes the count of 4 that the tests
// expect.
const char* const kStateKeys[] = {"jmap_state:", "jmap_state:email:", "jmap_state:mailbox:",
                                   "jmap_mailbox_ids:"};

// The account with a row in every table that holds account data, a vault entry and its
// synchronisation state keys.
void seed_full_account(AppFixture& fx, const std::string& id) {
  // The id is pasted into the SQL text, so it must not contain a quote.
  const std::string a = "'" + id + "'";
  // Child ids are built from the account id, such as 'f-gone' and 'm-gone', so two seeded accounts
  // do not collide. rows_of relies on the 'm-' form to find attachments, which have no account
  // column of their own.
  fx.exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES (" + a +
          ",'jmap','N','n@x','#2563EB');"
          "INSERT INTO folders (id, account_id, remote_id, name, special_use) VALUES ('f-" + id +
          "'," + a + ",'INBOX','Inbox','inbox');"
          "INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES "
          "('m-" + id + "'," + a + ",'f-" + id + "','1','2024-01-01T00:00:00+00:00');"
          "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content) "
          "VALUES ('at-" + id + "','m-" + id + "','a.txt','text/plain',1,x'41');"
          "INSERT INTO outbox (id, account_id, to_addrs, created_at_utc) VALUES ('o-" + id + "'," + a + ",'x','t');"
          "INSERT INTO calendar_events (id, account_id, title, start_utc, end_utc) VALUES ('e-" + id + "'," + a + ",'t','s','e');"
          "INSERT INTO contacts (id, account_id, display_name) VALUES ('c-" + id + "'," + a + ",'n');"
          "INSERT INTO tasks (id, account_id, title, created_at_utc) VALUES ('t-" + id + "'," + a + ",'t','c');"
          "INSERT INTO notes (id, account_id, updated_at_utc) VALUES ('n-" + id + "'," + a + ",'u');"
          "INSERT INTO chat_channels (account_id, channel_id, payload_json, updated_at_utc) VALUES (" + a + ",'ch','{}','u');"
          "INSERT INTO chat_messages (account_id, channel_id, message_id, payload_json) VALUES (" + a + ",'ch','cm','{}');");
  for (const char* prefix : kStateKeys) {
    // A fatal assertion leaves only this helper. The calling test is marked as failed but goes on,
    // so later checks may fail as a consequence.
    ASSERT_TRUE(storage::put_setting(*fx.state().db, std::string(prefix) + id, "{}").ok());
  }
  ASSERT_TRUE(storage::vault_set_secret(vault_of(fx), id, "pw-" + id).ok());
}

// Rows naming the account, over every table with an account_id column (and accounts.id),
// plus the attachments of its messages.
std::int64_t rows_of(AppFixture& fx, const std::string& id) {
  // The tables come from the database catalogue instead of a fixed list, so a new table with an
  // account_id column is counted without a change here. For a seeded account that gives nine such
  // tables, plus accounts and attachments: 11 rows. An error inside the lambda is handed out as
  // the result of with_connection.
  Result<std::int64_t> n = fx.state().db->with_connection([&](storage::Connection& c) -> Result<std::int64_t> {
    std::vector<std::string> tables;
    {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(
          "SELECT DISTINCT m.name FROM sqlite_master m, pragma_table_info(m.name) p "
          "WHERE m.type = 'table' AND p.name = 'account_id'"));
      while (true) {
        CV_ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) break;
        tables.emplace_back(st.column_text(0));
      }
    }
    std::int64_t total = 0;
    // These two cannot be found by column name: accounts has the id itself, and attachments reach
    // the account only through the message id.
    std::vector<std::string> queries = {
        "SELECT COUNT(*) FROM accounts WHERE id = ?1",
        "SELECT COUNT(*) FROM attachments WHERE message_id = 'm-' || ?1"};
    // A table name cannot be a bound parameter, so it is joined into the text; the names come from
    // the catalogue. The account id stays bound as ?1 in each query.
    for (const std::string& t : tables) queries.push_back("SELECT COUNT(*) FROM " + t + " WHERE account_id = ?1");
    for (const std::string& q : queries) {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(q));
      st.bind_text(1, id);
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (row) total += st.column_int64(0);
    }
    return total;
  });
  EXPECT_TRUE(n.ok()) << n.error().text();
  // -1 cannot be mistaken for a real count, so a failed query does not look like an account with
  // no rows.
  return n.ok() ? *n : -1;
}

// Counts the prefixes that have a stored value for this account, from 0 to 4. A key that cannot be
// read is not counted.
std::size_t state_keys_of(AppFixture& fx, const std::string& id) {
  std::size_t n = 0;
  for (const char* prefix : kStateKeys) {
    auto v = storage::get_setting(*fx.state().db, std::string(prefix) + id);
    if (v.ok() && v->has_value()) ++n;
  }
  return n;
}

// True only if the vault could be read and holds an entry for the id; a read error gives false.
bool has_secret(AppFixture& fx, const std::string& id) {
  auto v = storage::vault_get_secret(vault_of(fx), id);
  return v.ok() && v->has_value();
}

TEST(DeleteAccount, RemovesEverythingOfThatAccountThenTellsTheWindows) {
  AppFixture fx(false);
  EventLog log;
  // The observer is attached before seeding. Seeding writes straight to storage and not through
  // commands, so the exact event list below also requires that it sends nothing.
  fx.shell().set_observer(&log);
  seed_full_account(fx, "gone");
  // The second account is the control: a delete that lost its account filter would empty its rows
  // too.
  seed_full_account(fx, "kept");
  const std::int64_t kept_rows = rows_of(fx, "kept");
  ASSERT_EQ(kept_rows, 11);  // one row in each of the eleven tables seeded
  net::http::HttpSessionPool& pool = *fx.state().sessions;
  // Session tokens are kept in the pool and not in a table, so rows_of cannot see them and they
  // are checked on their own. Both accounts use the same server URL, so removal has to go by
  // account and not by server.
  for (const char* id : {"gone", "kept"}) {
    net::server_api::store_session_token(pool, id, "https://srv.example", SecretString("tok"), pool.generation());
  }

  CommandAnswer answer = fx.call("main", "delete_account", {{"accountId", "gone"}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // Success carries no data, only a JSON null.
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(rows_of(fx, "gone"), 0);
  EXPECT_EQ(state_keys_of(fx, "gone"), 0u);
  EXPECT_FALSE(has_secret(fx, "gone"));
  EXPECT_FALSE(net::server_api::cached_session_token(pool, "gone", "https://srv.example").has_value());
  EXPECT_TRUE(net::server_api::cached_session_token(pool, "kept", "https://srv.example").has_value());
  // The whole list is compared, so the order matters and an extra or repeated event fails the
  // test.
  EXPECT_EQ(log.events(), (std::vector<std::string>{"accounts:changed", "mail:updated", "chat:updated"}));
  // The other account is untouched.
  EXPECT_EQ(rows_of(fx, "kept"), kept_rows);
  EXPECT_EQ(state_keys_of(fx, "kept"), 4u);
  EXPECT_TRUE(has_secret(fx, "kept"));

  // An id that names no account runs through and succeeds.
  answer = fx.call("main", "delete_account", {{"accountId", "no-such-account"}});
  EXPECT_TRUE(answer.ok) << answer.error;
  // Three events from the first delete and three from this one: the windows are told even when no
  // row was removed.
  EXPECT_EQ(log.events().size(), 6u);
}

TEST(DeleteAccount, FailedPurgeKeepsAWorkingAccount) {
  AppFixture fx(false);
  EventLog log;
  fx.shell().set_observer(&log);
  seed_full_account(fx, "acc");
  // Taken before the trigger and the command, so the comparison below is with the state as seeded.
  const std::int64_t rows = rows_of(fx, "acc");
  // The trigger refuses the removal of the account row itself. ABORT undoes only the statement
  // that fails, so deletes done earlier in the same transaction come back only if the command
  // rolls the transaction back.
  fx.exec("CREATE TRIGGER refuse BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  CommandAnswer answer = fx.call("main", "delete_account", {{"accountId", "acc"}});
  EXPECT_FALSE(answer.ok);
  // The text given to RAISE reaches the caller without any prefix.
  EXPECT_EQ(answer.error, "refused");
  EXPECT_EQ(rows_of(fx, "acc"), rows);
  // An account whose rows remain still needs its password to sign in, so the secret must not be
  // lost when the database part fails. The same goes for the synchronisation state below.
  EXPECT_TRUE(has_secret(fx, "acc"));
  EXPECT_EQ(state_keys_of(fx, "acc"), 4u);
  // Windows must not be told of a change that did not take place.
  EXPECT_TRUE(log.events().empty());
}

TEST(DeleteAccount, Guards) {
  storage::cache_ui_language("en");
  struct Case {
    const char* name;
    bool locked;
    std::string label;
    nlohmann::json args;
    std::string want;
  };
  // No account is seeded, because each case has to be turned away before the id is looked up. The
  // compose window is refused by its label, without a context having been registered here.
  const std::vector<Case> cases = {
      {"compose window", false, kCompose, {{"accountId", "acc"}}, "Disallowed call from a restricted window."},
      {"locked", true, "main", {{"accountId", "acc"}}, "Vault is locked. Please unlock first."},
      {"missing id", false, "main", json::object(), "command delete_account missing required key accountId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag decides whether the vault starts locked, so the fixture has to be built anew for
    // each case.
    AppFixture fx(c.locked);
    EventLog log;
    fx.shell().set_observer(&log);
    CommandAnswer answer = fx.call(c.label, "delete_account", c.args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.want);
    EXPECT_TRUE(log.events().empty());
  }
  storage::reset_ui_language_cache_for_testing();
}


// A well-formed input of each kind; the checks below never reach a network.
json account_input(const std::string& kind) {
  // There are no server fields, so every kind that needs a server is refused until a case adds
  // one. The password is a distinctive text that can be searched for in error messages.
  return {{"kind", kind}, {"displayName", "Me"}, {"email", "me@example.com"},
          {"password", "pw-never-stored"}};
}

std::int64_t account_rows(AppFixture& fx) {
  Result<std::int64_t> n = fx.state().db->with_connection([](storage::Connection& c) -> Result<std::int64_t> {
    CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare("SELECT COUNT(*) FROM accounts"));
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    return row ? st.column_int64(0) : 0;
  });
  // -1 marks a failed query, so a comparison with 0 cannot pass by accident.
  return n.ok() ? *n : -1;
}

TEST(AddAccount, InputErrorsAndGuardsStoreNothing) {
  const std::string bad_input = "invalid args `input` for command `add_account`: ";
  // Takes the input by value, so the shared base object stays unchanged and each case differs from
  // it in one key.
  auto with = [](json input, const char* key, json value) {
    if (value.is_discarded()) {
      input.erase(key);
    } else {
      input[key] = std::move(value);
    }
    return input;
  };
  // The discarded type serves as the mark for removing a key. Null could not do that, because a
  // null password and a null server URL are inputs under test.
  const json drop = json(json::value_t::discarded);
  struct Case {
    const char* name;
    bool locked;
    std::string label;
    std::string language;
    json args;
    std::string want;  // exact; a trailing '*' compares only the text before it
  };
  const json imap = account_input("imap_smtp");
  // A case with two faults shows the order of checks: kind "JMAP" on a locked vault is reported as
  // an unknown kind, not as locked. Port 70000 is above 65535 and -1 is below 0, so both are
  // errors of value, while "993" as text is an error of type. Absent, null and blank server fields
  // are all treated as missing.
  const std::vector<Case> cases = {
      {"compose window", false, kCompose, "en", {{"input", account_input("corvane")}},
       "Disallowed call from a restricted window."},
      {"locked", true, "main", "en", {{"input", account_input("jmap")}},
       "Vault is locked. Please unlock first."},
      {"no input", false, "main", "en", json::object(),
       "command add_account missing required key input"},
      {"input not an object", false, "main", "en", {{"input", "x"}},
       bad_input + "invalid type: string, expected a map"},
      // The input is read before any guard runs.
      {"missing kind from a compose window", false, kCompose, "en",
       {{"input", with(imap, "kind", drop)}}, bad_input + "missing field `kind`"},
      {"kind in capitals while locked", true, "main", "en", {{"input", with(imap, "kind", "JMAP")}},
       bad_input + "unknown variant for `kind`: expected one of corvane, jmap, imap_smtp, demo"},
      {"kind imap", false, "main", "en", {{"input", with(imap, "kind", "imap")}},
       bad_input + "unknown variant for `kind`: *"},
      {"missing display name", false, "main", "en", {{"input", with(imap, "displayName", drop)}},
       bad_input + "missing field `displayName`"},
      {"missing email", false, "main", "en", {{"input", with(imap, "email", drop)}},
       bad_input + "missing field `email`"},
      {"null password", false, "main", "en", {{"input", with(imap, "password", nullptr)}},
       bad_input + "invalid type for `password`: expected a string"},
      {"port too large", false, "main", "en", {{"input", with(imap, "imapPort", 70000)}},
       bad_input + "invalid value for `imapPort`: *"},
      {"negative port", false, "main", "en", {{"input", with(imap, "smtpPort", -1)}},
       bad_input + "invalid value for `smtpPort`: *"},
      {"port as text", false, "main", "en", {{"input", with(imap, "imapPort", "993")}},
       bad_input + "invalid type for `imapPort`: *"},
      {"server URL blank", false, "main", "en",
       {{"input", with(account_input("corvane"), "serverUrl", "   ")}}, "Server URL is missing"},
      {"server URL absent, German", false, "main", "de", {{"input", account_input("corvane")}},
       "Server-URL fehlt"},
      {"JMAP URL null", false, "main", "en",
       {{"input", with(account_input("jmap"), "serverUrl", nullptr)}}, "JMAP server URL is missing"},
      {"JMAP URL blank, German", false, "main", "de",
       {{"input", with(account_input("jmap"), "serverUrl", " \t")}}, "JMAP Server-URL fehlt"},
      {"IMAP host absent", false, "main", "en", {{"input", imap}}, "IMAP host is missing"},
      {"IMAP host blank, German", false, "main", "de", {{"input", with(imap, "imapHost", "  ")}},
       "IMAP-Host fehlt"},
      {"plain http to another host", false, "main", "en",
       {{"input", with(account_input("corvane"), "serverUrl", "http://example.com")}},
       "Unverschlüsseltes HTTP ist für externe Server nicht zulässig (HTTPS erforderlich)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, since the German cases would otherwise leave their language to the next
    // one.
    storage::cache_ui_language(c.language);
    AppFixture fx(c.locked);
    EventLog log;
    fx.shell().set_observer(&log);
    CommandAnswer answer = fx.call(c.label, "add_account", c.args);
    EXPECT_FALSE(answer.ok);
    // Both sides are cut to the length of the expected text without its star. An answer shorter
    // than that stays as it is and so compares unequal.
    if (c.want.ends_with('*')) {
      EXPECT_EQ(answer.error.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1))
          << answer.error;
    } else {
      EXPECT_EQ(answer.error, c.want);
    }
    // Checked for each case, because an error that quotes its input would show the password to the
    // user or write it to a log.
    EXPECT_EQ(answer.error.find("pw-never-stored"), std::string::npos);
    if (!c.locked) {
      EXPECT_EQ(account_rows(fx), 0);
      auto stored = storage::read_vault_file(fx.state().vault->vault_file_path());
      // Nothing may have been stored: a file that cannot be read is accepted as well as one
      // without entries.
      EXPECT_TRUE(!stored.ok() || stored->empty());
    }
    EXPECT_TRUE(log.events().empty());
  }
  storage::reset_ui_language_cache_for_testing();
}

// The demo kind needs no server: the account and its offline data are written locally.
TEST(AddAccount, DemoKindWritesTheOfflineDataSet) {
  AppFixture fx(false);
  EventLog log;
  fx.shell().set_observer(&log);
  CommandAnswer answer = fx.call("main", "add_account", {{"input", account_input("demo")}});
  ASSERT_TRUE(answer.ok) << answer.error;
  // The demo account has a fixed id instead of a generated one, which is what later seeding can
  // find again.
  EXPECT_EQ(answer.value["id"], "demo-account");
  EXPECT_EQ(answer.value["kind"], "demo");
  EXPECT_EQ(account_rows(fx), 1);
  // Has to be fatal, because front() on an empty vector is undefined. Only the first event is
  // pinned; others may follow it.
  ASSERT_FALSE(log.events().empty());
  EXPECT_EQ(log.events().front(), "accounts:changed");
  // Seeding again through the command changes nothing but the records' dates.
  ASSERT_TRUE(fx.call("main", "seed_demo", json::object()).ok);
  // Still one row, so seed_demo did not add a second account beside the one made by add_account.
  EXPECT_EQ(account_rows(fx), 1);
}

}  // namespace
}  // namespace corvane::app
