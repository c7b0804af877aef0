/*
 * Checks how mail folders are stored, listed and looked up, in a test database with the accounts
 * "a1" and "a2". Folders go in through upsert_folder and messages through store_messages, and many
 * results are compared with plain SQL on the same tables, so that those expectations do not rest
 * on the listing code. Lookups are asked for absent rows as well, since an absent row is an empty
 * answer and not an error. The last test drives the list command with window labels, a requested
 * account and a lock state, and checks which rule answers first.
 */
#include "mail/folders.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mail/store.h"
#include "mail_fixture.h"

namespace corvane::mail {
namespace {

class FoldersTest : public testing::MailStoreFixture {
 protected:
  void SetUp() override {
    MailStoreFixture::SetUp();
    add_account("a1", "imap_smtp");
    add_account("a2", "jmap");
  }
  std::string upsert(const std::string& account, const std::string& remote, const std::string& name,
                     std::optional<std::string> parent = std::nullopt, int sort = 50,
                     const std::string& use = "custom") {
    auto id = upsert_folder(db(), account, remote, name, use, sort, parent);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and does not compile
    // in a function that returns a string. A failed upsert gives "" instead.
    EXPECT_TRUE(id.ok()) << id.error().text();
    return id.ok() ? *id : "";
  }
  void add_message(const std::string& account, const std::string& folder, const std::string& uid,
                   bool read) {
    StoredMessage m;
    m.account_id = account;
    m.folder_id = folder;
    m.remote_uid = uid;
    m.is_read = read;
    ASSERT_TRUE(store_messages(db(), {m}).ok());
  }
};

TEST_F(FoldersTest, UpsertKeepsTheIdAndNormalisesTheParent) {
  std::string id = upsert("a1", "INBOX", "Posteingang");
  // Account and remote id identify the folder; name, use and sort order are replaced. The id has
  // to survive, since messages refer to their folder by it.
  EXPECT_EQ(upsert("a1", "INBOX", "Inbox", std::nullopt, 1, "inbox"), id);
  EXPECT_EQ(one("SELECT name || special_use || sort_order FROM folders"), "Inboxinbox1");
  EXPECT_EQ(upsert("a1", "INBOX", "Inbox", std::nullopt, 1, "custom"), id);
  EXPECT_EQ(one("SELECT special_use FROM folders"), "custom");

  struct Case {
    const char* name;
    std::optional<std::string> parent;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "<null>"},
      {"spaces only", "  \u3000 ", "<null>"},
      {"own remote id", "child", "<null>"},
      {"trimmed", " Archive ", "Archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upsert("a1", "child", "Kind", c.parent);
    EXPECT_EQ(one("SELECT COALESCE(parent_remote_id, '<null>') FROM folders WHERE "
                  "remote_id = 'child'"),
              c.want);
    auto loaded = load_folder(db(), one("SELECT id FROM folders WHERE remote_id = 'child'"));
    ASSERT_TRUE(loaded.ok() && loaded->has_value());
    EXPECT_EQ((*loaded)->parent_remote_id.value_or("<null>"), c.want);
  }
}

TEST_F(FoldersTest, ListWithCountsEqualsAGroupByOverMessages) {
  // The three folders with sort order 10 are stored in the reverse of their expected order, so
  // insertion order cannot produce the right list.
  std::string zahl = upsert("a1", "Z", "Zahlungen", std::nullopt, 10);
  std::string bel = upsert("a1", "B", "Belege", std::nullopt, 10);
  std::string arch = upsert("a1", "A", "archiv", std::nullopt, 10);
  std::string inbox = upsert("a1", "INBOX", "Posteingang", std::nullopt, 1, "inbox");
  std::string other = upsert("a2", "X", "Anderes", std::nullopt, 1);
  add_message("a1", bel, "1", false);
  add_message("a1", bel, "2", true);
  add_message("a1", bel, "3", true);
  add_message("a1", inbox, "4", false);
  add_message("a2", other, "5", false);

  auto all = list_folders_with_counts(db(), std::nullopt);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> order;
  for (const MailFolder& f : *all) order.push_back(f.name);
  // Account comes first, then sort order, then name regardless of case: "Anderes" is last in spite
  // of its sort order 1, and "archiv" precedes "Belege", which a byte comparison would reverse.
  EXPECT_EQ(order, (std::vector<std::string>{"Posteingang", "archiv", "Belege", "Zahlungen",
                                             "Anderes"}));
  for (const MailFolder& f : *all) {
    SCOPED_TRACE(f.name);
    // SUM over no rows is NULL, so COALESCE is needed for folders without messages, which give
    // "0/0". "Belege" gives "1/3".
    EXPECT_EQ(std::to_string(f.unread_count) + "/" + std::to_string(f.total_count),
              one("SELECT COALESCE(SUM(is_read = 0), 0) || '/' || count(*) FROM messages "
                  "WHERE folder_id = '" + f.id + "'"));
  }
  auto one_account = list_folders_with_counts(db(), std::string("a2"));
  ASSERT_TRUE(one_account.ok());
  ASSERT_EQ(one_account->size(), 1u);
  EXPECT_EQ(mail_folder_to_json(one_account->front()).dump(),
            R"({"id":")" + other + R"(","accountId":"a2","remoteId":"X","parentRemoteId":null,)"
            R"("name":"Anderes","specialUse":"custom","unreadCount":1,"totalCount":1,)"
            R"("sortOrder":1})");
  EXPECT_TRUE(list_folders_with_counts(db(), std::string("nobody"))->empty());
  (void)zahl;
  (void)arch;
}

TEST_F(FoldersTest, LookupsAnswerNothingWithoutFailing) {
  upsert("a1", "T2", "Papierkorb alt", std::nullopt, 20, "trash");
  std::string trash = upsert("a1", "T1", "Papierkorb", std::nullopt, 5, "trash");
  // Two folders have the use "trash"; the one with sort order 5 wins over the one with 20,
  // although it was stored later. The use is matched with its exact case, so "Trash" below finds
  // nothing.
  auto found = find_special_folder(db(), "a1", "trash");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->id, trash);
  EXPECT_EQ((*found)->unread_count, 0);
  EXPECT_FALSE(find_special_folder(db(), "a1", "Trash")->has_value());
  EXPECT_FALSE(load_folder(db(), "nope")->has_value());
  EXPECT_EQ(find_folder_remote_id(db(), trash)->value_or(""), "T1");
  EXPECT_FALSE(find_folder_remote_id(db(), "nope")->has_value());
  add_message("a1", trash, "77", true);
  std::string mid = one("SELECT id FROM messages");
  auto located = find_message_account_and_uid(db(), mid);
  ASSERT_TRUE(located.ok() && located->has_value());
  EXPECT_EQ(**located, (std::pair<std::string, std::string>("a1", "77")));
  EXPECT_FALSE(find_message_account_and_uid(db(), "nope")->has_value());

  // A locked store has to answer with an error, unlike the unknown ids above, or a caller would
  // take "locked" for "no such folder".
  auto locked = storage::DbState::create_locked(storage::DbPaths::in(dir_.path() / "x"));
  auto refused = load_folder(*locked, trash);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), storage::kDbLockedText);
}

TEST_F(FoldersTest, ListFoldersCommandGuards) {
  std::string f1 = upsert("a1", "INBOX", "Posteingang");
  upsert("a2", "INBOX", "Inbox");
  bool locked = false;
  auto make_call = [&](std::string label) {
    FolderListCall call;
    call.window_label = std::move(label);
    call.require_unlocked = [&]() -> Status {
      if (locked) return Error::localized("Tresor ist gesperrt. Bitte zuerst entsperren.",
                                          "Vault is locked. Please unlock first.");
      return ok_status();
    };
    // Only "reader-1" shows a message, one of account "a1". For other reader windows this error
    // has to reach the caller unchanged.
    call.reader_window_account = [](const std::string& l) -> Result<std::string> {
      if (l == "reader-1") return std::string("a1");
      return Error::localized("Nachricht nicht gefunden.", "Message not found.");
    };
    return call;
  };
  struct Case {
    const char* name;
    std::string label;
    std::optional<std::string> account;
    bool locked;
    std::string want;  // account ids of the listed folders, or the English error
  };
  // An unknown account in the main window gives an empty list, not an error. "reader" without the
  // dash does not count as a reader window. The last case breaks two rules at once, and its text
  // shows that the lock is checked before the label.
  const std::vector<Case> cases = {
      {"main, all", "main", std::nullopt, false, "a1,a2"},
      {"main, one", "main", "a2", false, "a2"},
      {"main, unknown account", "main", "zz", false, ""},
      {"reader, implicit account", "reader-1", std::nullopt, false, "a1"},
      {"reader, same account", "reader-1", "a1", false, "a1"},
      {"reader, other account", "reader-1", "a2", false,
       "Access to folders of another account is not allowed in this window."},
      {"reader without message", "reader-2", std::nullopt, false, "Message not found."},
      {"label reader without dash", "reader", std::nullopt, false,
       "Disallowed call from a restricted window."},
      {"compose", "compose-1", std::nullopt, false, "Disallowed call from a restricted window."},
      {"locked comes first", "compose-1", std::nullopt, true,
       "Vault is locked. Please unlock first."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    locked = c.locked;
    auto r = list_folders_command(db(), make_call(c.label), c.account);
    std::string got;
    if (!r.ok()) {
      got = r.error().text(false);
    } else {
      for (const auto& f : *r) got += (got.empty() ? "" : ",") + f["accountId"].get<std::string>();
    }
    EXPECT_EQ(got, c.want);
  }
  (void)f1;
}

}  // namespace
}  // namespace corvane::mail
