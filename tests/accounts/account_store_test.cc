/*
 * Runs the account store against a real database in a temporary folder, opened anew for each
 * fixture test; the kind texts and the JSON conversions are tested without one. Fixture tests
 * write accounts through insert_account, then use raw SQL for states the account functions do not
 * produce, such as a blob in a text column, and read back through the store's own queries. SetUp
 * must have opened the database before a helper runs, since the helpers all go through db_. The
 * later tests move on to passwords, purging and a store without a connection.
 */
#include "accounts/account_store.h"

#include <gtest/gtest.h>

#include "mail/folders.h"
#include "mail/store.h"
#include "platform/keychain.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "support/temp_dir.h"

namespace corvane::accounts {
namespace {

using storage::Connection;

Account make_account(std::string id, AccountKind kind = AccountKind::kImapSmtp) {
  Account a;
  a.id = std::move(id);
  a.kind = kind;
  a.display_name = "Name " + a.id;
  a.email = a.id + "@example.org";
  a.color = "#2563EB";
  return a;
}

class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<storage::DbState>> opened = storage::open_database_state(dir_.path());
    // A fatal failure in SetUp makes the test framework skip the test body, so no test
    // dereferences an empty db_.
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    db_ = *opened;
  }
  // The assertion returns from this helper only. A failed statement marks the test as failed, but
  // the calling test goes on with its next line.
  void exec(const std::string& sql) {
    Status s = db_->with_connection([&](Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(s.ok()) << s.error().text();
  }
  // Gives -1 when the query fails or yields no row, a value no COUNT(*) can have, so an error
  // cannot pass for an expected 0.
  std::int64_t count(const std::string& sql) {
    Result<std::int64_t> n = db_->with_connection([&](Connection& c) -> Result<std::int64_t> {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      return row ? st.column_int64(0) : -1;
    });
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }
  // Keeps the order in which query_accounts returns the rows, because the order itself is under
  // test.
  std::vector<std::string> ids() {
    Result<std::vector<Account>> all = query_accounts(*db_);
    EXPECT_TRUE(all.ok());
    std::vector<std::string> out;
    if (all.ok()) for (const auto& a : *all) out.push_back(a.id);
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the database before the
  // folder holding it is destroyed.
  testing::TempDir dir_;
  std::shared_ptr<storage::DbState> db_;
};

TEST(AccountKind, StoredTextsReadLeniently) {
  struct Case {
    const char* text;
    AccountKind want;
    std::optional<AccountKind> want_strict;
  };
  // Matching is exact, including case. "JMAP" is no known text, so the lenient reader falls back
  // to IMAP/SMTP while the strict one gives nothing; only the stored text "imap_smtp" yields that
  // kind from both.
  const std::vector<Case> cases = {
      {"corvane", AccountKind::kCorvane, AccountKind::kCorvane},
      {"jmap", AccountKind::kJmap, AccountKind::kJmap},
      {"demo", AccountKind::kDemo, AccountKind::kDemo},
      {"imap_smtp", AccountKind::kImapSmtp, AccountKind::kImapSmtp},
      {"JMAP", AccountKind::kImapSmtp, std::nullopt},
      {"Jmap", AccountKind::kImapSmtp, std::nullopt},
      {"imap", AccountKind::kImapSmtp, std::nullopt},
      {"", AccountKind::kImapSmtp, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_account_kind(c.text), c.want);
    EXPECT_EQ(parse_account_kind_strict(c.text), c.want_strict);
  }
}

TEST(AccountJson, EveryKeyInFixedOrder) {
  Account a = make_account("a1", AccountKind::kJmap);
  a.imap_port = 993;
  a.server_url = "https://jmap.example.org";
  a.unread_count = 4;
  // The dumped text is compared, not the parsed object, so a changed key order fails as well.
  // Fields without a value must appear as null instead of being left out: imapPort is 993 here,
  // while smtpPort is null.
  EXPECT_EQ(account_to_json(a).dump(),
            R"({"id":"a1","kind":"jmap","displayName":"Name a1","email":"a1@example.org",)"
            R"("serverUrl":"https://jmap.example.org","imapHost":null,"imapPort":993,)"
            R"("imapTls":null,"smtpHost":null,"smtpPort":null,"smtpTls":null,"username":null,)"
            R"("caldavUrl":null,"carddavUrl":null,"color":"#2563EB","enabled":true,)"
            R"("lastSyncUtc":null,"lastError":null,"unreadCount":4})");
}

TEST(AccountInputJson, StrictReading) {
  // The smallest accepted input, which each case then alters. An empty display name is allowed,
  // and no server or port is needed even for imap_smtp.
  const nlohmann::json base = {{"kind", "imap_smtp"}, {"displayName", ""},
                               {"email", "e@example.org"}, {"password", "pw"}};
  struct Case {
    const char* name;
    nlohmann::json patch;  // keys to set (null value) or remove ("<remove>")
    std::string want_error;  // empty: accepted
  };
  // Range and type errors have separate texts: 70000 and -1 fail the range, while "993" and 993.5
  // fail the type. Null counts as absent for the optional port, but for the required email it is a
  // wrong type, not a missing field.
  const std::vector<Case> cases = {
      {"minimal", nlohmann::json::object(), ""},
      {"unknown keys ignored", {{"extra", 1}}, ""},
      {"port null is absent", {{"imapPort", nullptr}}, ""},
      {"port max", {{"smtpPort", 65535}}, ""},
      {"kind upper case", {{"kind", "JMAP"}}, "unknown variant for `kind`: expected one of corvane, jmap, imap_smtp, demo"},
      {"kind imap", {{"kind", "imap"}}, "unknown variant for `kind`: expected one of corvane, jmap, imap_smtp, demo"},
      {"port too large", {{"imapPort", 70000}}, "invalid value for `imapPort`: expected an integer from 0 to 65535"},
      {"port negative", {{"imapPort", -1}}, "invalid value for `imapPort`: expected an integer from 0 to 65535"},
      {"port text", {{"imapPort", "993"}}, "invalid type for `imapPort`: expected an integer"},
      {"port fraction", {{"imapPort", 993.5}}, "invalid type for `imapPort`: expected an integer"},
      {"password missing", {{"password", "<remove>"}}, "missing field `password`"},
      {"email null", {{"email", nullptr}}, "invalid type for `email`: expected a string"},
      {"kind missing", {{"kind", "<remove>"}}, "missing field `kind`"},
      {"totp wrong type", {{"totpCode", 123456}}, "invalid type for `totpCode`: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json input = base;
    for (const auto& [k, v] : c.patch.items()) {
      // Removal needs a marker of its own because null is itself a tested value: a null patch must
      // reach the parser as null.
      if (v.is_string() && v == "<remove>") {
        input.erase(k);
      } else {
        input[k] = v;
      }
    }
    Result<AccountInput> parsed = account_input_from_json(input);
    if (c.want_error.empty()) {
      EXPECT_TRUE(parsed.ok()) << parsed.error().text();
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().text(), c.want_error);
    }
  }
  nlohmann::json full = base;
  // The spaces must come back unchanged, so the parser may not trim the code.
  full["totpCode"] = " 123456 ";
  full["imapPort"] = 143;
  full["username"] = "user";
  Result<AccountInput> parsed = account_input_from_json(full);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->password.view(), "pw");
  ASSERT_TRUE(parsed->totp_code.has_value());
  EXPECT_EQ(parsed->totp_code->view(), " 123456 ");
  EXPECT_EQ(parsed->imap_port, std::uint16_t{143});
  EXPECT_EQ(parsed->username, "user");
}

TEST_F(AccountStoreTest, RoundTripOrderAndUpsert) {
  // Fills the optional connection fields and turns enabled off, so a column that is not stored or
  // is read into the wrong field shows up in the whole-record comparison below.
  Account full = make_account("a", AccountKind::kCorvane);
  full.server_url = "https://mail.example.org";
  full.imap_host = "imap.example.org";
  full.imap_port = 993;
  full.imap_tls = "tls";
  full.smtp_host = "smtp.example.org";
  full.smtp_port = 587;
  full.smtp_tls = "starttls";
  full.username = "u";
  full.caldav_url = "https://dav/cal";
  full.carddav_url = "https://dav/card";
  full.enabled = false;
  for (const Account& a : {full, make_account("b"), make_account("c")}) {
    ASSERT_TRUE(insert_account(*db_, a).ok());
  }
  Result<std::optional<Account>> loaded = load_account(*db_, "a");
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, full);
  EXPECT_EQ(load_account(*db_, "missing")->has_value(), false);

  // Sync results are set directly in the table, so that the upsert below, whose record carries
  // neither, can be seen to leave them alone.
  exec("UPDATE accounts SET last_sync_utc = '2024-01-01T00:00:00+00:00', last_error = 'x' WHERE id = 'a'");
  Account changed = make_account("a", AccountKind::kJmap);  // kind must not change
  changed.display_name = "Neu";
  changed.color = "red";
  changed.imap_port = 143;
  ASSERT_TRUE(insert_account(*db_, changed).ok());
  // Deleting and inserting again gives "b" a new place at the end, whereas the upsert of "a" keeps
  // its place. The expected order a, c, b therefore rules out sorting by id.
  exec("DELETE FROM accounts WHERE id = 'b'");
  ASSERT_TRUE(insert_account(*db_, make_account("b")).ok());

  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "b"}));
  Account after = **load_account(*db_, "a");
  EXPECT_EQ(after.kind, AccountKind::kCorvane);
  EXPECT_EQ(after.display_name, "Neu");
  EXPECT_EQ(after.color, "red");
  EXPECT_EQ(after.imap_port, std::uint16_t{143});
  // An upsert overwrites with absent values too: the server URL was set before and is now gone,
  // and enabled returns to the default. Only the kind and the sync results outlast it.
  EXPECT_EQ(after.server_url, std::nullopt);
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.last_sync_utc, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(after.last_error, "x");
}

TEST_F(AccountStoreTest, RowReadingRules) {
  ASSERT_TRUE(insert_account(*db_, make_account("a")).ok());
  exec("UPDATE accounts SET kind = 'JMAP', imap_port = 65537 WHERE id = 'a'");
  Account a = **load_account(*db_, "a");
  EXPECT_EQ(a.kind, AccountKind::kImapSmtp);
  // 65537 is 65536 + 1, so 1 remains. A stored port out of range wraps, unlike in the JSON input,
  // where it is refused.
  EXPECT_EQ(a.imap_port, std::uint16_t{1});  // the low 16 bits

  struct Case {
    const char* name;
    std::string update;
    std::string want;
  };
  // Column affinity turns numbers into text in TEXT columns, so blobs stand for the wrong
  // type there.
  const std::vector<Case> cases = {
      {"color blob", "color = x'01'", "Invalid column type Blob at index: 14, name: color"},
      {"port text", "smtp_port = 'x'", "Invalid column type Text at index: 9, name: smtp_port"},
      {"host blob", "imap_host = x'00'", "Invalid column type Blob at index: 5, name: imap_host"},
      {"enabled text", "enabled = 'yes'", "Invalid column type Text at index: 15, name: enabled"},
  };
  // This row is damaged while "a" stays readable, which shows that one unreadable row fails the
  // whole list instead of being skipped.
  ASSERT_TRUE(insert_account(*db_, make_account("b")).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE accounts SET " + c.update + " WHERE id = 'b'");
    Result<std::vector<Account>> all = query_accounts(*db_);
    ASSERT_FALSE(all.ok());
    // The index is the column's position in the query, counted from 0, so adding or reordering
    // selected columns changes these texts.
    EXPECT_EQ(all.error().text(), c.want);
    EXPECT_FALSE(list_accounts_with_unread(*db_).ok());
    EXPECT_FALSE(load_account(*db_, "b").ok());
    // A fresh row for the next case, so that its error can only come from its own column and not
    // from the one damaged before.
    exec("DELETE FROM accounts WHERE id = 'b'");
    ASSERT_TRUE(insert_account(*db_, make_account("b")).ok());
  }
}

TEST_F(AccountStoreTest, UnreadCountsOnlyUnreadInboxMessages) {
  ASSERT_TRUE(insert_account(*db_, make_account("a")).ok());
  ASSERT_TRUE(insert_account(*db_, make_account("empty")).ok());
  // For "a" the count is 3: m1 and m2 in the first inbox plus m4 in the second. m3 is read, m5
  // lies in the archive, and m6 is left out because its folder's special use is "Inbox", which
  // does not match "inbox" exactly.
  exec(R"(INSERT INTO folders (id, account_id, remote_id, name, special_use) VALUES
          ('in1','a','INBOX','Inbox','inbox'), ('in2','a','INBOX2','Inbox 2','inbox'),
          ('arc','a','Archive','Archive','archive'), ('up','a','Up','Up','Inbox');
          INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc, is_read) VALUES
          ('m1','a','in1','1','t',0), ('m2','a','in1','2','t',0), ('m3','a','in1','3','t',1),
          ('m4','a','in2','4','t',0), ('m5','a','arc','5','t',0), ('m6','a','up','6','t',0);)");
  Result<std::vector<Account>> list = list_accounts_with_unread(*db_);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].unread_count, 3);
  // An account without folders or messages must still be listed, with 0, and not drop out of the
  // result.
  EXPECT_EQ((*list)[1].unread_count, 0);
  Result<std::vector<Account>> plain = query_accounts(*db_);
  ASSERT_TRUE(plain.ok());
  // The plain query does not count: "a" has unread messages here and still reports 0.
  for (const auto& a : *plain) EXPECT_EQ(a.unread_count, 0);
}

TEST_F(AccountStoreTest, LoadAccountWithSecretOnlyForEnabledServerAccountsOnline) {
  Result<std::shared_ptr<storage::CredentialVault>> vault = storage::CredentialVault::open_local(
      {dir_.path(), platform::make_no_keychain(), "test.corvane"});
  ASSERT_TRUE(vault.ok()) << vault.error().text();
  Account server = make_account("srv", AccountKind::kCorvane);
  Account disabled = make_account("off", AccountKind::kCorvane);
  disabled.enabled = false;
  Account jmap = make_account("jm", AccountKind::kJmap);
  // All three get a password, so "off" and "jm" can only be refused for being disabled or of the
  // wrong kind.
  for (const Account& a : {server, disabled, jmap}) {
    ASSERT_TRUE(insert_account(*db_, a).ok());
    ASSERT_TRUE(storage::vault_set_secret(**vault, a.id, "pw-" + a.id).ok());
  }
  // The opposite case: enabled and of the right kind, but without a stored password.
  ASSERT_TRUE(insert_account(*db_, make_account("nopw", AccountKind::kCorvane)).ok());

  struct Case {
    const char* id;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"srv", true}, {"off", false}, {"jm", false},
                                         {"nopw", false}, {"missing", false}}) {
    SCOPED_TRACE(c.id);
    auto got = load_account_with_secret(*db_, **vault, c.id);
    // Must be fatal, because the lines below dereference the result when one is wanted.
    ASSERT_EQ(got.has_value(), c.want);
    if (c.want) {
      EXPECT_EQ(got->first.id, c.id);
      EXPECT_EQ(got->second.view(), std::string("pw-") + c.id);
    }
  }
  storage::AppSettings offline;
  offline.offline_mode = true;
  ASSERT_TRUE(storage::put_setting(*db_, "app_settings", storage::app_settings_to_text(offline)).ok());
  EXPECT_FALSE(load_account_with_secret(*db_, **vault, "srv").has_value());
  // Settings that cannot be parsed do not count as offline, so the account loads again.
  ASSERT_TRUE(storage::put_setting(*db_, "app_settings", "{not json").ok());
  EXPECT_TRUE(load_account_with_secret(*db_, **vault, "srv").has_value());
  // The flag alone is enough to refuse: the connection is still open and the settings no longer
  // say offline.
  db_->locked = true;
  EXPECT_FALSE(load_account_with_secret(*db_, **vault, "srv").has_value());
}

// Gives two accounts the same set of data, purges one, and checks both sides: nothing of "gone"
// may remain and nothing of "kept" may be missing.
TEST_F(AccountStoreTest, PurgeRemovesEveryRowAndBlobOfTheAccountOnly) {
  for (const char* id : {"gone", "kept"}) {
    ASSERT_TRUE(insert_account(*db_, make_account(id)).ok());
    Result<std::string> folder = mail::upsert_folder(*db_, id, "INBOX", "Inbox", "inbox", 0, std::nullopt);
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    mail::ParsedAttachment attachment{"a.bin", "application/octet-stream", "bytes-" + std::string(id), false, std::nullopt};
    mail::StoredMessage record;
    record.account_id = id;
    record.folder_id = *folder;
    record.remote_uid = "1";
    record.message_id_header = "<m@x>";
    // Gives each account a search word of its own, "wordgone" and "wordkept", which the full-text
    // checks below look up.
    record.subject = std::string("word") + id;
    record.from_name = "From";
    record.from_addr = "f@x.org";
    record.to_addrs = "t@x.org";
    record.snippet = "snippet";
    record.text_body = "text";
    record.labels = {"label"};
    record.received_at_utc = "2024-01-01T00:00:00+00:00";
    record.size_bytes = 10;
    record.attachments = mail::stored_attachments({attachment});
    Result<mail::StoreResult> stored = mail::build_and_store_message(*db_, record);
    ASSERT_TRUE(stored.ok()) << stored.error().text();
    const std::string a = std::string("'") + id + "'";
    // Fills the tables that storing a message does not. Most ids carry the account id to stay
    // distinct, but both accounts use channel "ch" and message "cm", so a purge that matched chat
    // rows by those ids alone would also take the kept ones.
    exec("INSERT INTO outbox (id, account_id, to_addrs, created_at_utc) VALUES ('o-" + std::string(id) + "'," + a + ",'x','t');"
         "INSERT INTO calendar_events (id, account_id, title, start_utc, end_utc) VALUES ('e-" + std::string(id) + "'," + a + ",'t','s','e');"
         "INSERT INTO contacts (id, account_id, display_name) VALUES ('c-" + std::string(id) + "'," + a + ",'n');"
         "INSERT INTO tasks (id, account_id, title, created_at_utc) VALUES ('t-" + std::string(id) + "'," + a + ",'t','c');"
         "INSERT INTO notes (id, account_id, updated_at_utc) VALUES ('n-" + std::string(id) + "'," + a + ",'u');"
         "INSERT INTO chat_channels (account_id, channel_id, payload_json, updated_at_utc) VALUES (" + a + ",'ch','{}','u');"
         "INSERT INTO chat_messages (account_id, channel_id, message_id, payload_json) VALUES (" + a + ",'ch','cm','{}');");
  }
  // Finds the files through the attachment and message rows, so it has to run before the purge
  // deletes those rows. Stored paths are relative to the blob folder.
  auto blob_paths = [&](const std::string& id) {
    std::vector<std::filesystem::path> out;
    Status s = db_->with_connection([&](Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(
          "SELECT a.blob_path FROM attachments a JOIN messages m ON m.id = a.message_id WHERE m.account_id = ?1"));
      st.bind_text(1, id);
      while (true) {
        CV_ASSIGN_OR_RETURN(bool row, st.step());
        // Running out of rows is the normal end; a failing step leaves through the macro above
        // with its error.
        if (!row) return ok_status();
        out.push_back(db_->blob_dir / std::string(st.column_text(0)));
      }
    });
    EXPECT_TRUE(s.ok());
    return out;
  };
  const auto gone_blobs = blob_paths("gone");
  const auto kept_blobs = blob_paths("kept");
  ASSERT_EQ(gone_blobs.size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(gone_blobs[0]));
  // Taken after the setup writes, so that the check below sees the purge alone: it must raise the
  // counter by exactly 1, however many tables it empties.
  const std::uint64_t counter = db_->change_counter.load();

  ASSERT_TRUE(purge_account_data(*db_, "gone").ok());

  for (const char* table : {"accounts", "folders", "messages", "outbox", "calendar_events", "contacts",
                            "tasks", "notes", "chat_channels", "chat_messages"}) {
    SCOPED_TRACE(table);
    // The accounts table is keyed by the account's own id; the others refer to it through
    // account_id.
    const std::string column = std::string(table) == "accounts" ? "id" : "account_id";
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + " = 'gone'"), 0);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + column + " = 'kept'"), 1);
  }
  // Counted as a whole, without an account filter. Each account stored one attachment, one body
  // and one label, so 2 would mean leftovers of the purged account and 0 a purge that went too
  // far.
  for (const char* table : {"attachments", "message_bodies", "message_labels"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 1);
  }
  // The search index is queried separately, since removing the message rows does not by itself
  // prove that their words are gone from it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_v3 WHERE messages_fts_v3 MATCH 'wordgone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts_v3 WHERE messages_fts_v3 MATCH 'wordkept'"), 1);
  EXPECT_FALSE(std::filesystem::exists(gone_blobs[0]));
  for (const auto& p : kept_blobs) EXPECT_TRUE(std::filesystem::exists(p));
  EXPECT_EQ(db_->change_counter.load(), counter + 1);

  // Purging an unknown account succeeds, so a caller need not check first that it exists.
  EXPECT_TRUE(purge_account_data(*db_, "no-such-account").ok());
}

TEST_F(AccountStoreTest, PurgeFailureRemovesNothing) {
  ASSERT_TRUE(insert_account(*db_, make_account("a")).ok());
  // Makes the deletion of the account row fail inside the database. RAISE(ABORT) passes its
  // message on as the error text, which is what the purge must return.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Status s = purge_account_data(*db_, "a");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "refused");
  EXPECT_EQ(ids(), std::vector<std::string>{"a"});
  // The failed purge must also have ended its transaction; one left open on this shared connection
  // would take in the statements that follow.
  EXPECT_FALSE(db_->with_connection([](Connection& c) -> Result<bool> { return c.in_transaction(); }).value());
}

TEST_F(AccountStoreTest, LockedStoreGivesTheLockedText) {
  // Takes the connection out of the slot without setting the locked flag, so the missing
  // connection alone must produce the locked text, for reading and deleting alike.
  ASSERT_TRUE(db_->with_slot([](storage::DbSlot& slot) -> Status {
    slot.connection.reset();
    return ok_status();
  }).ok());
  EXPECT_EQ(query_accounts(*db_).error().text(), storage::kDbLockedText);
  EXPECT_EQ(purge_account_data(*db_, "a").error().text(), storage::kDbLockedText);
  EXPECT_EQ(delete_setting(*db_, "k").error().text(), storage::kDbLockedText);
}

}  // namespace
}  // namespace corvane::accounts
