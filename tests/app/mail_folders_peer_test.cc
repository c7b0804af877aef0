// Folder creation, renaming, re-parenting and deletion through the dispatcher against a
// real dovecot, under both hierarchy delimiters: what the server gets, which remote ids the
// rows carry afterwards (subfolders included), and the refusals that touch nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "mail_server_fixture.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::DovecotOptions;
using testing::MailServerFixture;

// Runs both tests once per delimiter and checks folder commands from two sides: the local row,
// read by row(), and the mailboxes dovecot itself reports, read by mailboxes(). In the first test
// the steps depend on their order, because ids returned by the creations feed the later renames,
// moves and deletion, and each expected path builds on the one before. The second test begins with
// no folder rows and collects the refusals and the folders that exist on one side only.
class MailFolders : public ::testing::TestWithParam<std::string> {
 protected:
  MailFolders() : srv_(DovecotOptions{GetParam() == "." ? "" : GetParam(), ""}) {}

  // Asks doveadm rather than the app, so a wrong row cannot hide a wrong server state. The result
  // is sorted, so expectations must be written in byte order.
  std::vector<std::string> mailboxes() {
    std::vector<std::string> out;
    std::istringstream in(srv_.peer().doveadm({"mailbox", "list", "-u", srv_.peer().user()}));
    // The special mailboxes the test server makes for every user are not of interest here.
    const std::vector<std::string> standard = {"Archive", "Drafts", "Junk", "Sent", "Trash"};
    for (std::string line; std::getline(in, line);) {
      // Only whole names are dropped, so INBOX stays in the list, and so would a subfolder of a
      // standard mailbox.
      if (!line.empty() && std::find(standard.begin(), standard.end(), line) == standard.end()) {
        out.push_back(line);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives "remote id|parent remote id|name". COALESCE is needed because joining a NULL parent
  // would make the whole string NULL; a top-level folder reads "Alt|-|Alt".
  std::string row(const std::string& id) {
    return srv_.one("SELECT remote_id || '|' || COALESCE(parent_remote_id, '-') || '|' || name "
                    "FROM folders WHERE id = '" + id + "'");
  }
  // A failed creation is recorded and yields an empty id, without reading an id from an answer
  // that has none. The test then carries on with that empty id.
  std::string created_id(const app::CommandAnswer& answer) {
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.ok ? answer.value["id"].get<std::string>() : "";
  }

  MailServerFixture srv_;
};

TEST_P(MailFolders, CreateRenameMoveAndDeleteReachTheServerAndKeepTheRowsTrue) {
  const std::string d = GetParam();
  srv_.add_folder("f-inbox", "INBOX", "inbox");
  // The spaces around the name are trimmed before it reaches the server, and a null parent means
  // the top level.
  auto top = srv_.call("create_folder", {{"accountId", MailServerFixture::kAccount},
                                         {"name", "  Projekte  "}, {"parentFolderId", nullptr}});
  const std::string projekte = created_id(top);
  EXPECT_EQ(top.value["remoteId"], "Projekte");
  EXPECT_EQ(top.value["specialUse"], "custom");
  EXPECT_EQ(top.value["sortOrder"], 50);
  EXPECT_EQ(top.value["totalCount"], 0);
  const std::string child = created_id(srv_.call(
      "create_folder", {{"accountId", MailServerFixture::kAccount}, {"name", "B\xC3\xBCro"},
                        {"parentFolderId", projekte}}));
  // Remote ids keep IMAP's modified UTF-7 while the name column holds UTF-8. The u-umlaut is
  // U+00FC, whose bits in groups of six are 0, 15 and 48, hence "&APw-". The doveadm list further
  // down shows the same folder in UTF-8.
  EXPECT_EQ(row(child), "Projekte" + d + "B&APw-ro|Projekte|B\xC3\xBCro");
  const std::string grandchild = created_id(srv_.call(
      "create_folder", {{"accountId", MailServerFixture::kAccount}, {"name", "2025"},
                        {"parentFolderId", child}}));
  // The parent column holds the parent's full remote path, not just its last part.
  EXPECT_EQ(row(grandchild), "Projekte" + d + "B&APw-ro" + d + "2025|Projekte" + d + "B&APw-ro|2025");
  EXPECT_EQ(mailboxes(), (std::vector<std::string>{"INBOX", "Projekte",
                                                   "Projekte" + d + "B\xC3\xBCro",
                                                   "Projekte" + d + "B\xC3\xBCro" + d + "2025"}));

  // Renaming the middle folder renames its subtree on the server; the rows follow.
  ASSERT_TRUE(srv_.call("rename_folder", {{"folderId", child}, {"newName", "Alt"}}).ok);
  EXPECT_EQ(row(child), "Projekte" + d + "Alt|Projekte|Alt");
  // The grandchild was not named in the call, yet both its paths must change: with "." its remote
  // id goes from "Projekte.B&APw-ro.2025" to "Projekte.Alt.2025". Its own name stays.
  EXPECT_EQ(row(grandchild), "Projekte" + d + "Alt" + d + "2025|Projekte" + d + "Alt|2025");
  EXPECT_EQ(mailboxes(), (std::vector<std::string>{"INBOX", "Projekte", "Projekte" + d + "Alt",
                                                   "Projekte" + d + "Alt" + d + "2025"}));

  // To the top level, and the subtree with it.
  ASSERT_TRUE(srv_.call("move_folder_parent", {{"folderId", child}, {"newParentFolderId", " "}}).ok);
  EXPECT_EQ(row(child), "Alt|-|Alt");
  EXPECT_EQ(row(grandchild), "Alt" + d + "2025|Alt|2025");
  // Folder "2025" lies below "Alt", so this move would close a loop. It has its own message,
  // distinct from the one for moving a folder into itself.
  auto into_own = srv_.call("move_folder_parent", {{"folderId", child}, {"newParentFolderId", grandchild}});
  EXPECT_EQ(into_own.error, "Ein Ordner kann nicht in seinen eigenen Unterordner verschoben werden.");
  auto into_itself = srv_.call("move_folder_parent", {{"folderId", child}, {"newParentFolderId", child}});
  EXPECT_EQ(into_itself.error, "Ein Ordner kann nicht in sich selbst verschoben werden.");
  // Starts from the top-level position, which the two refused moves must have left as it was.
  ASSERT_TRUE(srv_.call("move_folder_parent", {{"folderId", child}, {"newParentFolderId", projekte}}).ok);
  EXPECT_EQ(row(child), "Projekte" + d + "Alt|Projekte|Alt");

  // The row was added as "inbox", which makes it a system folder for both refusals.
  auto system = srv_.call("delete_folder", {{"folderId", "f-inbox"}});
  EXPECT_EQ(system.error, "Systemordner können nicht gelöscht werden.");
  auto inbox_rename = srv_.call("rename_folder", {{"folderId", "f-inbox"}, {"newName", "x"}});
  EXPECT_EQ(inbox_rename.error, "Systemordner können nicht umbenannt werden.");

  // The message gives the deletion something to clear, as removing the folder must also remove the
  // messages stored under it.
  srv_.add_message("m-g", grandchild, "1");
  ASSERT_TRUE(srv_.call("delete_folder", {{"folderId", grandchild}}).ok);
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM folders WHERE id = '" + grandchild + "'"), "0");
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM messages WHERE id = 'm-g'"), "0");
  EXPECT_EQ(mailboxes(), (std::vector<std::string>{"INBOX", "Projekte", "Projekte" + d + "Alt"}));
}

TEST_P(MailFolders, ServerRefusalsLeaveTheRowsGhostsGoAndLocalFoldersNeverConnect) {
  // The mailbox exists on the server but has no local row, so the refusal has to come from the
  // server's CREATE.
  srv_.create_mailbox("Taken");
  auto taken = srv_.call("create_folder", {{"accountId", MailServerFixture::kAccount}, {"name", "Taken"}});
  ASSERT_FALSE(taken.ok);
  // Only the prefix is compared, since the rest is the server's own wording.
  EXPECT_EQ(taken.error.rfind("IMAP error (CREATE): ", 0), 0u) << taken.error;
  // Counting the whole table works only while no folder has been added in this test.
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM folders"), "0");
  // A folder the server no longer has is as gone as the user wants it: it can be deleted.
  srv_.add_folder("f-gone", "Gibt es nicht");
  auto gone = srv_.call("delete_folder", {{"folderId", "f-gone"}});
  ASSERT_TRUE(gone.ok) << gone.error;
  EXPECT_EQ(srv_.one("SELECT COUNT(*) FROM folders WHERE id = 'f-gone'"), "0");

  {
    testing::NoServerFor no_server(srv_);
    // Creating while offline yields a local folder. The switch is then turned back before the
    // rename and deletion, so the zero count shows that they do without the server even when
    // online.
    srv_.set_offline(true);
    const std::string local = created_id(
        srv_.call("create_folder", {{"accountId", MailServerFixture::kAccount}, {"name", "Lokal"}}));
    EXPECT_EQ(row(local).rfind("local-folder-", 0), 0u);
    srv_.set_offline(false);
    ASSERT_TRUE(srv_.call("rename_folder", {{"folderId", local}, {"newName", "Lokal2"}}).ok);
    ASSERT_TRUE(srv_.call("delete_folder", {{"folderId", local}}).ok);
    EXPECT_EQ(no_server.connections(), 0);
  }

  struct Case {
    std::string name;
    json args;
    std::string want;
  };
  // Three spaces leave nothing after trimming. An inner line feed survives trimming and gets a
  // different message from a blank or overlong name.
  const std::vector<Case> refusals = {
      {"blank name", {{"accountId", MailServerFixture::kAccount}, {"name", "   "}},
       "Bitte einen gültigen Ordnernamen angeben."},
      {"121 bytes", {{"accountId", MailServerFixture::kAccount}, {"name", std::string(121, 'x')}},
       "Bitte einen gültigen Ordnernamen angeben."},
      {"inner line feed", {{"accountId", MailServerFixture::kAccount}, {"name", "a\nb"}},
       "Ungültige Zeichen im Ordnernamen."},
      {"unknown account", {{"accountId", "nope"}, {"name", "x"}}, "Konto nicht gefunden"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(srv_.call("create_folder", c.args).error, c.want);
  }
  // The second account exists to own a folder that is a real row but not a valid parent for the
  // first account.
  srv_.app().exec("INSERT INTO accounts (id, kind, display_name, email) VALUES "
                  "('acc-other', 'demo', 'Demo', 'demo@example.org')");
  srv_.add_folder("f-other", "Fremd", "custom", "acc-other");
  EXPECT_EQ(srv_.call("create_folder", {{"accountId", MailServerFixture::kAccount},
                                        {"name", "x"}, {"parentFolderId", "f-other"}})
                .error,
            "Ordner gehört zu einem anderen Konto.");
  // The folder is unknown too, yet the error concerns the name: the name is checked before the
  // folder is looked up.
  EXPECT_EQ(srv_.call("rename_folder", {{"folderId", "nope"}, {"newName", " \n"}}).error,
            "Ungültiger Ordnername.");
  EXPECT_EQ(srv_.call("move_folder_parent", {{"folderId", "nope"}}).error, "Ordner nicht gefunden.");
  EXPECT_EQ(srv_.call("rename_folder", {{"folderId", "nope"}, {"newName", "x"}}).error,
            "Ordner nicht gefunden");
}

// Test names may not contain "." or "/", so the delimiters are spelled out.
INSTANTIATE_TEST_SUITE_P(Delimiters, MailFolders, ::testing::Values(".", "/"),
                         [](const auto& p) { return p.param == "." ? "dot" : "slash"; });

}  // namespace
}  // namespace corvane::app
