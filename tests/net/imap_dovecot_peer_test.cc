// The IMAP client against a real dovecot on 127.0.0.1, over implicit TLS and STARTTLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dovecot_peer.h"
#include "net/imap/folders.h"
#include "net/imap/messages.h"
#include "net/imap/pool.h"
#include "net/imap/session.h"

namespace corvane::net::imap {
namespace {

using corvane::testing::DovecotOptions;
using corvane::testing::DovecotPeer;

// Runs the client's folder, message, login and pool operations against a live dovecot and checks
// many results from a second side: doveadm, the Maildir files or the server's login and disconnect
// counts. A test starts its own peer, derives accounts from it, and then works through a pool,
// through sessions logged in directly, or both. Direct sessions bypass the pool, so they can play
// another client on the same mailbox. Errors are compared as text, where success is the empty
// string, so a failed check prints the message.
template <class T>
std::string error_text(const Result<T>& r) {
  return r.ok() ? "" : r.error().text();
}
std::string error_text(const Status& s) { return s.ok() ? "" : s.error().text(); }

// Any mode but the exact word "starttls" gets the implicit TLS port. The id contains the mode, so
// the two accounts of one peer, "acc-tls" and "acc-starttls", are separate entries for a pool.
ImapAccount account_for(const DovecotPeer& peer, const std::string& mode) {
  const int port = mode == "starttls" ? peer.starttls_port() : peer.tls_port();
  return ImapAccount{"acc-" + mode, "localhost", static_cast<std::uint16_t>(port), mode,
                     peer.user(), "someone@example.org"};
}

// The password callback holds its own copy of the password and no reference to the peer. It
// ignores its argument, so every account used with this pool gets the same password.
ImapSessionPool make_pool(const DovecotPeer& peer) {
  std::string password = peer.password();
  return ImapSessionPool(
      [password](std::string_view) -> Result<SecretString> {
        return SecretString(std::string_view(password));
      },
      ImapSessionPool::Options{nullptr, nullptr, ImapConnectOptions{nullptr, peer.ca_file().string()}});
}

// Connects and logs in without a pool. The macros return early, so an error from the parameters,
// the connection or the login reaches the caller as the error of the Result.
Result<ImapSession> login(const DovecotPeer& peer, const std::string& mode) {
  CV_ASSIGN_OR_RETURN(ImapParams params, imap_params(account_for(peer, mode)));
  CV_ASSIGN_OR_RETURN(ImapSession s,
                      imap_connect(params, ImapConnectOptions{nullptr, peer.ca_file().string()}));
  CV_RETURN_IF_ERROR(imap_login(s, params.login, peer.password()));
  return s;
}

// The newline is dropped and a final one adds no empty entry: "a\nb\n" gives two lines, and empty
// text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares whole elements, not substrings. The check after the rename relies on this: "Büro" must
// count as absent although "Büro 2" is listed under its new parent.
bool has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Looks up the encoded server id, not the display name. The pointer refers into the caller's
// vector, so that vector must outlive it unchanged; nullptr means not found.
const ImapFolder* find_folder(const std::vector<ImapFolder>& folders, const std::string& id) {
  for (const auto& f : folders) {
    if (f.remote_id == id) return &f;
  }
  return nullptr;
}

// The parameter is the hierarchy delimiter that the server is expected to use.
class DovecotFolders : public ::testing::TestWithParam<std::string> {};

TEST_P(DovecotFolders, ListCreateRenameDeleteUnderTheServersDelimiter) {
  const std::string sep = GetParam();
  // For "." the option stays empty and the peer's default applies; the delimiter check below
  // confirms that this default is ".".
  DovecotPeer peer(DovecotOptions{sep == "." ? "" : sep, ""});
  ImapSessionPool pool = make_pool(peer);
  for (const std::string mode : {"tls", "starttls"}) {
    SCOPED_TRACE(mode);
    const ImapAccount account = account_for(peer, mode);
    auto session = login(peer, mode);
    ASSERT_TRUE(session.ok()) << error_text(session);
    auto folders = imap_list_folders(*session);
    ASSERT_TRUE(folders.ok()) << error_text(folders);
    EXPECT_EQ(session->delimiter, sep);
    struct Want {
      std::string id, use, name;
    };
    // INBOX is shown under the German name "Posteingang", while the other special folders keep the
    // server's name.
    for (const auto& w : std::vector<Want>{{"INBOX", "inbox", "Posteingang"},
                                           {"Drafts", "drafts", "Drafts"},
                                           {"Sent", "sent", "Sent"},
                                           {"Trash", "trash", "Trash"},
                                           {"Junk", "junk", "Junk"},
                                           {"Archive", "archive", "Archive"}}) {
      SCOPED_TRACE(w.id);
      const ImapFolder* f = find_folder(*folders, w.id);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->special_use, w.use);
      EXPECT_EQ(f->name, w.name);
    }

    // Both modes run on the same peer, and the second round finds what the first left behind, so
    // each needs its own top folder. "Büro" can be used in both because a round renames and
    // deletes it before it ends. "Entwürfe" also puts an encoded name in the parent position,
    // while "Ablage" is plain ASCII.
    const std::string top = mode == "tls" ? "Entwürfe" : "Ablage";
    const std::string top_id = encode_imap_utf7(top);
    auto created = imap_create_mailbox(pool, account, std::nullopt, top);
    ASSERT_EQ(error_text(created), "");
    EXPECT_EQ(*created, top_id);
    auto child = imap_create_mailbox(pool, account, top_id, "Neu");
    ASSERT_EQ(error_text(child), "");
    EXPECT_EQ(*child, top_id + sep + "Neu");
    auto buero = imap_create_mailbox(pool, account, std::nullopt, "Büro");
    ASSERT_EQ(error_text(buero), "");
    // Modified UTF-7: ü is U+00FC, its UTF-16 bytes 00 FC are "APw" in base64, and "&" and "-"
    // enclose the encoded run.
    EXPECT_EQ(*buero, "B&APw-ro");
    // A typed name holding the server's delimiter would make levels: refused, nothing made,
    // at the top, under a parent and as a new name.
    const std::string with_sep = "v1" + sep + "2";
    const std::string refusal =
        "Der Ordnername darf das Trennzeichen \"" + sep + "\" des Servers nicht enthalten.";
    EXPECT_EQ(error_text(imap_create_mailbox(pool, account, std::nullopt, with_sep)), refusal);
    EXPECT_EQ(error_text(imap_create_mailbox(pool, account, top_id, with_sep)), refusal);
    EXPECT_EQ(error_text(imap_rename_mailbox(pool, account, "B&APw-ro", std::nullopt, with_sep)),
              refusal);
    // Split at the delimiter, the refused name would begin with a level "v1", so no such mailbox
    // may exist now.
    EXPECT_FALSE(has(lines_of(peer.doveadm({"mailbox", "list", "-u", peer.user()})), "v1"));

    auto listed = lines_of(peer.doveadm({"mailbox", "list", "-u", peer.user()}));
    EXPECT_TRUE(has(listed, top + sep + "Neu"));
    EXPECT_TRUE(has(listed, "Büro"));
    // With -7 doveadm prints names in modified UTF-7, to be compared with the encoded id; the
    // listing above is in UTF-8.
    EXPECT_TRUE(has(lines_of(peer.doveadm({"mailbox", "list", "-7", "-u", peer.user()})),
                    top_id + sep + "Neu"));

    // This session was opened before the pool created the folders, so the new listing must show
    // changes made over another connection.
    auto relisted = imap_list_folders(*session);
    ASSERT_TRUE(relisted.ok());
    const ImapFolder* neu = find_folder(*relisted, top_id + sep + "Neu");
    ASSERT_NE(neu, nullptr);
    EXPECT_EQ(neu->name, "Neu");
    EXPECT_EQ(neu->parent_remote_id, top_id);
    const ImapFolder* b = find_folder(*relisted, "B&APw-ro");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->name, "Büro");

    // Rename and move in one step: the folder gets a new name and goes from the top level to below
    // top_id. Only the ü is encoded, the blank and the digit stay as they are.
    auto renamed = imap_rename_mailbox(pool, account, "B&APw-ro", top_id, "Büro 2");
    ASSERT_EQ(error_text(renamed), "");
    EXPECT_EQ(*renamed, top_id + sep + "B&APw-ro 2");
    listed = lines_of(peer.doveadm({"mailbox", "list", "-u", peer.user()}));
    EXPECT_TRUE(has(listed, top + sep + "Büro 2"));
    EXPECT_FALSE(has(listed, "Büro"));

    EXPECT_EQ(error_text(imap_delete_mailbox(pool, account, *renamed)), "");
    EXPECT_FALSE(has(lines_of(peer.doveadm({"mailbox", "list", "-u", peer.user()})),
                     top + sep + "Büro 2"));
    // A mailbox the server does not have is as gone as asked; other refusals stay errors.
    EXPECT_EQ(error_text(imap_delete_mailbox(pool, account, "Gibt es nicht")), "");
    // IMAP does not allow INBOX to be deleted, which makes it a dependable refusal. Searching
    // backwards from position 0 tests for a prefix, so the server's own wording after it may vary.
    auto refused = imap_delete_mailbox(pool, account, "INBOX");
    EXPECT_EQ(error_text(refused).rfind("IMAP error (DELETE): ", 0), 0u) << error_text(refused);
  }
}

// gtest does not accept "." or "/" in the name of a parameterized test, so the delimiters are
// spelt as words.
INSTANTIATE_TEST_SUITE_P(Separators, DovecotFolders, ::testing::Values(".", "/"),
                         [](const auto& p) { return p.param == "." ? "dot" : "slash"; });

// The mailbox name is put between quotes without escaping, so it must hold no quote or backslash.
// The message goes as a literal, since line breaks and 8-bit bytes do not fit in a quoted string.
Status append(ImapSession& s, const std::string& mailbox, const std::string& message) {
  auto r = imap_command_parts(s, {{"APPEND \"" + mailbox + "\" ", false}, {message, true}});
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DovecotMessages, DeleteSparesOtherDeletedMailMoveReportsTheNewUidAndBodiesStayExact) {
  DovecotPeer peer;
  ImapSessionPool pool = make_pool(peer);
  const ImapAccount account = account_for(peer, "tls");
  auto other = login(peer, "starttls");  // another client on the same mailbox
  ASSERT_TRUE(other.ok()) << error_text(other);
  // The string is split after \xDF because the "e" that follows is a hex digit and would be read
  // as part of the escape. The body line "A0003 OK" looks like a tagged reply, so a client that
  // went by lines instead of the literal's length could stop there.
  const std::string eight_bit = "From: a@example.org\r\nSubject: bytes\r\n\r\nGr\xFC\xDF" "e \xE9\xFF\r\n"
                                "A0003 OK\r\nend\r\n";
  // The mailbox is new, so the messages get the UIDs 1, 2 and 3 in this order; the steps below use
  // these numbers directly.
  for (const std::string& m : {std::string("Subject: one\r\n\r\n1\r\n"),
                               std::string("Subject: two\r\n\r\n2\r\n"), eight_bit}) {
    ASSERT_EQ(error_text(append(*other, "INBOX", m)), "");
  }
  ASSERT_TRUE(imap_select(*other, "INBOX").ok());
  // Message 1 is now marked \Deleted but not expunged. Deleting UID 2 later must leave it in
  // place, whereas a plain EXPUNGE would remove both.
  ASSERT_EQ(error_text(imap_store_flags(*other, "1", "\\Deleted", true)), "");

  // FETCH of the 8-bit message returns the bytes dovecot stored.
  auto fetched = imap_command_raw(*other, "UID FETCH 3 BODY.PEEK[]");
  ASSERT_TRUE(fetched.ok()) << error_text(fetched);
  ASSERT_EQ(fetched->lines.size(), 1u);
  ASSERT_EQ(fetched->lines[0].literals.size(), 1u);
  std::string stored;
  // A Maildir message lies in "new" until a mail client's access moves it to "cur", so both are
  // searched.
  for (const char* sub : {"cur", "new"}) {
    for (const auto& e : std::filesystem::directory_iterator(peer.maildir() / sub)) {
      std::string content = read_file(e.path());
      if (content.find("Subject: bytes") != std::string::npos) stored = content;
    }
  }
  ASSERT_FALSE(stored.empty());
  // Maildir keeps LF line ends; dovecot sends them as CR LF.
  std::string stored_crlf;
  for (char c : stored) {
    if (c == '\n') stored_crlf.push_back('\r');
    stored_crlf.push_back(c);
  }
  EXPECT_EQ(fetched->lines[0].literal(0), stored_crlf);
  EXPECT_EQ(fetched->lines[0].literal(0), eight_bit);

  ASSERT_EQ(error_text(imap_delete_message(pool, account, "INBOX", "2")), "");
  auto uids = lines_of(peer.doveadm({"search", "-u", peer.user(), "mailbox", "INBOX", "ALL"}));
  std::vector<std::string> inbox_uids;
  // The UID is the text after the last blank of a line. Without a blank, npos + 1 wraps to 0 and
  // the whole line is kept.
  for (const auto& l : uids) inbox_uids.push_back(l.substr(l.rfind(' ') + 1));
  EXPECT_EQ(inbox_uids, (std::vector<std::string>{"1", "3"}));

  auto moved = imap_move_message(pool, account, "INBOX", "3", "Archive");
  ASSERT_TRUE(moved.ok()) << error_text(moved);
  // Two layers are checked: the Result says that the move succeeded, the optional inside says that
  // the new UID is known. Only then may **moved be read.
  ASSERT_TRUE(moved->has_value());
  auto archive = peer.doveadm({"fetch", "-u", peer.user(), "uid", "mailbox", "Archive", "ALL"});
  EXPECT_EQ(archive, "uid: " + **moved + "\n");
}

// An 8-bit password goes as a literal; dovecot takes it, in both TLS modes.
TEST(DovecotLogin, AnEightBitPasswordLogsIn) {
  DovecotPeer peer;
  const std::string password = "P\xC3\xA4sswort \xE2\x82\xAC " + peer.password();
  {
    // dovecot reads its passwd file again when it has changed.
    std::ofstream out(peer.dir() / "passwd", std::ios::app);
    // The colon ends the password field, so the password itself must not contain one. The
    // enclosing block closes the stream, which flushes the line to disk before the first login.
    out << "umlaut:{PLAIN}" << password << "::::::\n";
  }
  for (const std::string mode : {"tls", "starttls"}) {
    SCOPED_TRACE(mode);
    ImapAccount account = account_for(peer, mode);
    account.username = "umlaut";
    auto params = imap_params(account);
    ASSERT_TRUE(params.ok());
    const ImapConnectOptions options{nullptr, peer.ca_file().string()};
    auto s = imap_connect(*params, options);
    ASSERT_TRUE(s.ok()) << error_text(s);
    EXPECT_EQ(error_text(imap_login(*s, params->login, password)), "");
    EXPECT_EQ(error_text(imap_noop(*s)), "");
    // The first connection is already logged in, so the wrong password needs its own. It is the
    // beginning of the right one and still 8-bit, so the refusal covers a password of the same
    // kind.
    auto wrong = imap_connect(*params, options);
    ASSERT_TRUE(wrong.ok()) << error_text(wrong);
    const std::string refused = error_text(imap_login(*wrong, params->login, "P\xC3\xA4sswort"));
    EXPECT_EQ(refused.rfind("IMAP error (LOGIN): ", 0), 0u) << refused;
  }
}

TEST(DovecotPool, OneLoginForQuickOperationsAndLateReturnsAreClosed) {
  DovecotPeer peer;
  ImapSessionPool pool = make_pool(peer);
  const ImapAccount account = account_for(peer, "tls");
  ASSERT_EQ(error_text(imap_create_mailbox(pool, account, std::nullopt, "Eins")), "");
  ASSERT_EQ(error_text(imap_create_mailbox(pool, account, std::nullopt, "Zwei")), "");
  // The count comes from the server's log, which can lag behind the client, so the test waits for
  // the entry before comparing. Two creates with one login show that the second reused the pooled
  // connection.
  EXPECT_TRUE(peer.wait_for_logins(1)) << peer.log();
  EXPECT_EQ(peer.login_count(), 1);

  auto out = pool.checkout_imap_session(account);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->reused);
  // Read before the clear, so that the one disconnect caused by the late return can be told apart
  // from earlier ones.
  const int disconnects = peer.disconnect_count();
  // The session is checked out while the pool is cleared. Its later return must be recognised as
  // dating from before the clear: the connection is closed and not stored, so nothing is idle and
  // the server sees one more disconnect.
  pool.clear_imap_pool();
  pool.return_imap_session(account.id, std::move(*out));
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_TRUE(peer.wait_for_disconnects(disconnects + 1)) << peer.log();
  EXPECT_EQ(peer.disconnect_count(), disconnects + 1);
  // Nothing idle is left to hand out, so this checkout has to log in again and the total rises
  // from 1 to 2.
  auto fresh = pool.checkout_imap_session(account);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->reused);
  EXPECT_TRUE(peer.wait_for_logins(2)) << peer.log();
  EXPECT_EQ(peer.login_count(), 2);
}

}  // namespace
}  // namespace corvane::net::imap
