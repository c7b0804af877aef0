// The request proxy and the chat cache commands through the dispatcher, against the
// recording stand-in of our server: every allowed and refused (window, method, path) of
// the compose and reader lists, refusals never reaching the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>

#include "accounts/account_store.h"
#include "app/meeting_windows.h"
#include "app_fixture.h"
#include "core/encoding.h"
#include "storage/ui_language.h"
#include "storage/vault.h"
#include "support/fake_http_server.h"

namespace corvane::app {
namespace {

using nlohmann::json;

// Runs commands through the dispatcher with a chosen window label and compares two things: the
// answer, and the requests a scripted HTTPS server recorded. The label decides which rules apply,
// so the fixture registers a context for the reader and the compose label before any call. The
// fixture also stores two accounts on the same server and one message, and its default routes
// answer whatever gets through. Tests that need particular replies swap the routes, and the one
// with file dialogs scripts the user's choice. The meeting test looks at the shell's windows
// instead of at requests.
const std::string kReader = "reader-0123456789abcdef0123456789abcdef";
// Both labels are also the keys under which the fixture stores the window contexts, so a call made
// with a label finds the context belonging to it.
const std::string kCompose = "compose-0123456789abcdef0123456789abcdef";

// Answers every dialog with the paths it was given (nothing: cancelled) and keeps the
// requests it saw.
class ScriptedDialogs : public shell::DialogProvider {
 public:
  // The answer is copied and not used up: it serves every later dialog until a test sets another.
  // The lock covers calls arriving from other threads; tests touch the fields without it, before a
  // command starts or after it has answered.
  shell::DialogAnswer answer(const shell::DialogRequest& request) override {
    std::lock_guard lock(mu_);
    seen.push_back(request);
    return next;
  }
  std::mutex mu_;
  shell::DialogAnswer next;
  std::vector<shell::DialogRequest> seen;
};

// Hands the HTTP client the test server's certificate authority, without which its TLS certificate
// would not be accepted.
SetupServices services_for(const testing::FakeHttpServer& server) {
  SetupServices s;
  s.http_test = net::http::TestTransport{server.ca_file(), {}};
  return s;
}

class ServerCommandsTest : public ::testing::Test {
 protected:
  // Uses EXPECT checks because the fatal ASSERT macros return from the function, which a
  // constructor does not allow. A failed insert is therefore reported and the setup carries on.
  ServerCommandsTest() : fx_(false, services_for(server_)) {
    accounts::Account srv;
    srv.id = "srv";
    srv.kind = accounts::AccountKind::kCorvane;
    srv.display_name = "Server";
    srv.email = "me@example.org";
    srv.server_url = server_.https_base();
    srv.color = "#123456";
    EXPECT_TRUE(accounts::insert_account(*fx_.state().db, srv).ok());
    // Only the id changes, so both accounts share host and password. When a reader call for srv2
    // is refused, the account itself is the reason and not a difference in its server.
    srv.id = "srv2";
    EXPECT_TRUE(accounts::insert_account(*fx_.state().db, srv).ok());
    EXPECT_TRUE(storage::vault_set_secret(*fx_.state().vault, "srv", "pw").ok());
    EXPECT_TRUE(storage::vault_set_secret(*fx_.state().vault, "srv2", "pw").ok());
    // The remote id holds a space, so a path naming this message must carry it encoded, as R%201.
    // That makes the path rules compare an encoded segment with the stored id.
    fx_.exec("INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'srv', 'in', 'In');"
             "INSERT INTO messages (id, account_id, folder_id, remote_uid, received_at_utc) VALUES "
             "('msg-1', 'srv', 'f', 'R 1', '2026-01-01T00:00:00Z')");
    // Ties the reader window to msg-1, and through it to account srv and remote id "R 1". The
    // compose context names no message, and the compose rows below may use either account.
    fx_.state().window_contexts->insert(kReader, ReaderContext{"msg-1"});
    fx_.state().window_contexts->insert(kCompose, ComposeContext{});
    // The second route names no method and no exact path, so anything below /api/ gets an answer.
    // A call that should have been refused but slipped through would thus succeed and be noticed.
    server_.set_routes(json::array(
        {{{"method", "POST"}, {"path", "/api/auth/login"}, {"responses", {{{"status", 200}, {"body", R"({"token":"tok"})"}}}}},
         {{"path_prefix", "/api/"}, {"responses", {{{"status", 200}, {"body", R"({"answered":true})"}}}}}}));
    storage::cache_ui_language("en");
  }
  // A dialog provider sits on the stack of its test and is gone by now, so the shell has to drop
  // its pointer before fx_ is torn down, which happens after this body.
  ~ServerCommandsTest() override {
    fx_.shell().set_dialog_provider(nullptr);
    storage::reset_ui_language_cache_for_testing();
  }
  // Builds a complete list: the login, which the account needs for its token, and then the given
  // routes. The constructor's catch-all is not in it, so a test using this helper must script
  // every path it expects to be called.
  void add_routes(json extra) {
    json routes = json::array({{{"method", "POST"}, {"path", "/api/auth/login"},
                                {"responses", {{{"status", 200}, {"body", R"({"token":"tok"})"}}}}}});
    for (json& r : extra) routes.push_back(std::move(r));
    server_.set_routes(routes);
  }
  // Counts from the start of the test and not from the last call, so callers compare it with an
  // earlier count. Requests with a query are found by their bare path.
  std::size_t reached(const std::string& path) { return server_.requests_to(path).size(); }

  // Declared before fx_ because members are built in this order and the app's services need the
  // server's certificate file. Destruction runs in reverse, so the app ends while its server still
  // exists.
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
  // Most refused rows are near misses of an allowed one: a trailing slash, other letter case,
  // another method, or R%202 in place of the open message's R%201. The path and method refusals
  // are in German although the cached language is "en", and the rows pin that.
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
    // The server keeps the requests of earlier rows, so only those from this index on belong to
    // the current call.
    const std::size_t before = server_.requests().size();
    json args = {{"accountId", c.account}, {"method", c.method}, {"path", c.path}};
    // A null body leaves the argument out altogether, whereas an empty object is passed on and
    // compared at the server. The two are different cases.
    if (!c.body.is_null()) args["body"] = c.body;
    CommandAnswer a = fx_.call(c.window, "cv_api_request", args);
    // Requests other than the login that reached our server for this call.
    std::size_t reached = 0;
    std::string seen;  // what reached the server, for the message of a failure
    auto all = server_.requests();
    for (std::size_t i = before; i < all.size(); ++i) {
      // Adds one for every request that is no login. A row therefore need not know whether its
      // call had to log in first or could go on with a token from before.
      reached += all[i]["path"] != "/api/auth/login";
      seen += " " + all[i]["method"].get<std::string>() + " " + all[i]["path"].get<std::string>();
    }
    if (c.want.empty()) {
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(a.value, nlohmann::ordered_json::parse(R"({"answered":true})"));
      // Fatal, because the next line takes the last recorded request and needs it to be the
      // forwarded one.
      ASSERT_EQ(reached, 1u) << seen;
      const json& last = all.back();
      std::string method = c.method;
      // The proxy forwards the method in capitals, so the row with "post" must arrive as "POST".
      // The cast to unsigned char is needed because toupper is undefined for negative values.
      for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(last["method"], method);
      if (!c.body.is_null()) {
        // Compared as parsed JSON, so spacing and key order in the forwarded text do not matter.
        EXPECT_EQ(json::parse(last["body"].get<std::string>()), c.body);
      }
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, c.want);
      EXPECT_EQ(reached, 0u) << seen;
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
  // Takes no account id and adds up the cached channels: 2 for a and 3 for b.
  EXPECT_EQ(fx_.call("main", "cv_chat_total_unread", json::object()).value, 5);
  // Channels come back with the latest update first, so b with "2" precedes a with "1", the
  // reverse of the order they were stored in.
  EXPECT_EQ(fx_.call("main", "cv_chat_list_cached_channels", {{"accountId", "srv"}}).value.dump(),
            R"([{"id":"b","unreadCount":3,"updatedAtUtc":"2"},{"id":"a","unreadCount":2,"updatedAtUtc":"1"}])");
  ASSERT_TRUE(fx_.call("main", "cv_chat_cache_messages",
                       {{"accountId", "srv"}, {"channelId", "a"},
                        {"messages", json::array({{{"id", "m2"}, {"createdAtUtc", "2"}}, {{"id", "m1"}, {"createdAtUtc", "1"}}})}})
                  .ok);
  // Messages run the other way, oldest first. The keys appear as createdAtUtc, id because the json
  // type of the arguments sorts its keys, whatever order they were written in.
  EXPECT_EQ(fx_.call("main", "cv_chat_list_cached_messages", {{"accountId", "srv"}, {"channelId", "a"}}).value.dump(),
            R"([{"createdAtUtc":"1","id":"m1"},{"createdAtUtc":"2","id":"m2"}])");

  CommandAnswer not_array = fx_.call("main", "cv_chat_cache_channels", {{"accountId", "srv"}, {"channels", "x"}});
  EXPECT_EQ(not_array.error, "invalid args `channels` for command `cv_chat_cache_channels`: invalid type: expected a sequence");
  // No account row exists for "nobody", so the insert itself fails and the database's own text
  // becomes the command's error.
  CommandAnswer unknown = fx_.call("main", "cv_chat_cache_messages",
                                   {{"accountId", "nobody"}, {"channelId", "a"}, {"messages", json::array({{{"id", "x"}}})}});
  EXPECT_EQ(unknown.error, "FOREIGN KEY constraint failed");
  EXPECT_EQ(fx_.call(kReader, "cv_chat_total_unread", json::object()).error,
            "Disallowed call from a restricted window.");

  // The empty list clears the account's channels and the badge is recounted.
  ASSERT_TRUE(fx_.call("main", "cv_chat_cache_channels", {{"accountId", "srv"}, {"channels", json::array()}}).ok);
  EXPECT_EQ(fx_.call("main", "cv_chat_total_unread", json::object()).value, 0);
}

TEST_F(ServerCommandsTest, AttachmentToCloudFilesPicksThePersonalSpace) {
  // The first name covers the cleaning: outer blanks go, the slash and the backslash become
  // underscores and the tab is dropped, which gives a_b_cd.pdf. The second has nothing usable as a
  // name and no content type, so both fall back to defaults.
  fx_.exec("INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content) VALUES "
           "('att-1', 'msg-1', ' a/b\\c\td.pdf ', 'application/pdf', 3, x'414243'),"
           "('att-2', 'msg-1', '..', '', 1, x'41')");
  // The three replies are served one per call. The first wraps the list in an object and has a
  // personal space after a shared one, so "me" wins. The second is a bare list with only a shared
  // space, and "team" is taken. The third has a personal space without an id, which counts as
  // none.
  add_routes(json::array(
      {{{"method", "GET"}, {"path", "/api/files/spaces"},
        {"responses", {{{"status", 200}, {"body", R"({"spaces":[{"id":"team","kind":"shared"},{"id":"me","kind":"personal"}]})"}},
                       {{"status", 200}, {"body", R"([{"id":"team","kind":"shared"}])"}},
                       {{"status", 200}, {"body", R"([{"kind":"personal"}])"}}}}},
       {{"method", "PUT"}, {"path", "/api/files/content"}, {"responses", {{{"status", 200}, {"body", ""}}}}}}));
  CommandAnswer first = fx_.call("main", "save_attachment_to_cloud_files", {{"attachmentId", "att-1"}});
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value, "a_b_cd.pdf");
  CommandAnswer second = fx_.call(kReader, "save_attachment_to_cloud_files", {{"attachmentId", "att-2"}});
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.value, "attachment.bin");
  auto puts = server_.requests_to("/api/files/content");
  ASSERT_EQ(puts.size(), 2u);
  // The target is "/" plus the cleaned name, encoded as one query value, hence %2F for the slash.
  EXPECT_EQ(puts[0]["path"], "/api/files/content?space=me&path=%2Fa_b_cd.pdf&overwrite=1");
  EXPECT_EQ(puts[0]["body"], "ABC");
  EXPECT_EQ(puts[0]["headers"]["content-type"], "application/pdf");
  EXPECT_EQ(puts[1]["path"], "/api/files/content?space=team&path=%2Fattachment.bin&overwrite=1");
  EXPECT_EQ(puts[1]["headers"]["content-type"], "application/octet-stream");
  CommandAnswer none = fx_.call("main", "save_attachment_to_cloud_files", {{"attachmentId", "att-1"}});
  EXPECT_EQ(none.error, "No personal files space found on the server.");
  // Still two: the third call gave up after reading the spaces and sent no content.
  EXPECT_EQ(reached("/api/files/content"), 2u);
}

TEST_F(ServerCommandsTest, DownloadsAndUploadsThroughDialogsAndBase64) {
  ScriptedDialogs dialogs;
  fx_.shell().set_dialog_provider(&dialogs);
  add_routes(json::array(
      {{{"method", "GET"}, {"path", "/api/mail/messages/R%201/pdf"}, {"responses", {{{"status", 200}, {"body", "%PDF-1"}}}}},
       {{"method", "GET"}, {"path", "/api/files/download"},
        {"responses", {{{"status", 200}, {"headers", {{"Content-Type", "image/png"}}}, {"body", "PNG!"}}}}},
       {{"method", "PUT"}, {"path", "/api/files/content"}, {"responses", {{{"status", 200}, {"body", R"({"saved":1})"}}}}}}));

  // Cancelled: null, nothing sent, even for a path that would be refused.
  dialogs.next = std::nullopt;
  CommandAnswer cancelled = fx_.call("main", "pick_and_download_space_file",
                                     {{"accountId", "srv"}, {"apiPath", "/api/../x"}, {"suggestedName", "  "}});
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_TRUE(cancelled.value.is_null());
  ASSERT_EQ(dialogs.seen.size(), 1u);
  // A suggested name made only of blanks is treated like a missing one.
  EXPECT_EQ(dialogs.seen[0].suggested_name, "download.bin");
  EXPECT_EQ(dialogs.seen[0].title, "Download File");

  const std::filesystem::path target = fx_.data_dir() / "saved.pdf";
  dialogs.next = std::vector<std::string>{target.string()};
  CommandAnswer saved = fx_.call(kReader, "pick_and_download_space_file",
                                 {{"accountId", "srv"}, {"apiPath", "/api/mail/messages/R%201/pdf?lang=de"}, {"suggestedName", "m.pdf"}});
  ASSERT_TRUE(saved.ok) << saved.error;
  // The answer is the number of bytes written, six for "%PDF-1". The query in the requested path
  // did not keep the reader rule from matching.
  EXPECT_EQ(saved.value, 6);
  EXPECT_EQ(dialogs.seen.back().suggested_name, "m.pdf");
  // The dialog would still answer with the target file, so these refusals come from the path rule
  // and not from a cancelled dialog. The last path is one that a compose window may use.
  for (const char* path : {"/api/mail/messages/R%201/pdf/", "/api/mail/messages/R%201/PDF", "/api/files/download"}) {
    SCOPED_TRACE(path);
    CommandAnswer refused = fx_.call(kReader, "pick_and_download_space_file", {{"accountId", "srv"}, {"apiPath", path}});
    EXPECT_EQ(refused.error, "This download endpoint is not allowed from the reader window.");
  }
  EXPECT_EQ(fx_.call(kReader, "pick_and_download_space_file", {{"accountId", "srv2"}, {"apiPath", "/api/mail/messages/R%201/pdf"}}).error,
            "Downloads for another account are not allowed from the reader window.");
  CommandAnswer invalid = fx_.call("main", "pick_and_download_space_file", {{"accountId", "srv"}, {"apiPath", "/api/../x"}});
  EXPECT_EQ(invalid.error, "Pfad-Traversal nicht zulässig.");  // only after the dialog

  // Base64 down: a compose window only for /api/files/download.
  CommandAnswer down = fx_.call(kCompose, "cv_download_base64", {{"accountId", "srv"}, {"apiPath", "/api/files/download?id=9"}});
  ASSERT_TRUE(down.ok) << down.error;
  // The type is taken from the reply's header, and the four bytes "PNG!" encode to eight
  // characters with padding.
  EXPECT_EQ(down.value.dump(), R"({"contentType":"image/png","base64":"UE5HIQ=="})");
  EXPECT_EQ(fx_.call(kCompose, "cv_download_base64", {{"accountId", "srv"}, {"apiPath", "/api/files/download/"}}).error,
            "This download endpoint is not allowed from the compose window.");

  // Base64 up: the length is checked before decoding, the bytes after it.
  struct Case {
    std::string text, want;
  };
  const std::string too_large = "Drag-and-drop upload exceeds 25 MB. Please use the file picker dialog.";
  // This length is one more than a multiple of four, so the text passes the length check and then
  // fails as Base64. One character more is refused for its length. One fewer makes 8,738,137
  // groups of four, or 26,214,411 bytes, just above 25 * 1024 * 1024 = 26,214,400, so only the
  // check after decoding can catch it.
  const std::size_t max_chars = 34'952'549;
  // Whitespace around the text is trimmed, so the first row uploads "ABC", but a line break inside
  // it or missing padding is an error.
  for (const Case& c : std::vector<Case>{{"\n QUJD \n", ""},
                                         {"QU\nJD", "Invalid Base64 file data."},
                                         {"QUJ", "Invalid Base64 file data."},
                                         // Passes the length check, so it is decoded.
                                         {std::string(max_chars, 'A'), "Invalid Base64 file data."},
                                         {std::string(max_chars + 1, 'A'), too_large},
                                         // Decodes to 26,214,411 bytes.
                                         {std::string(max_chars - 1, 'A'), too_large}}) {
    // Traces the length because some of these texts are about 35 million characters long.
    SCOPED_TRACE(c.text.size());
    const std::size_t before = reached("/api/files/content");
    CommandAnswer up = fx_.call("main", "cv_upload_bytes_base64",
                                {{"accountId", "srv"}, {"spaceId", "me"}, {"remotePath", "x y.txt"},
                                 {"contentType", "text/plain"}, {"contentBase64", c.text}});
    if (c.want.empty()) {
      ASSERT_TRUE(up.ok) << up.error;
      EXPECT_EQ(up.value.dump(), R"({"saved":1})");
      EXPECT_EQ(reached("/api/files/content"), before + 1);
    } else {
      EXPECT_EQ(up.error, c.want);
      EXPECT_EQ(reached("/api/files/content"), before);
    }
  }
  // Refused rows sent nothing, so the last request is the first row's upload. The remote path goes
  // out as given, with no slash put in front, and its space becomes %20.
  EXPECT_EQ(server_.requests_to("/api/files/content").back()["path"],
            "/api/files/content?space=me&path=x%20y.txt&overwrite=1");

  // Picked files go below the trimmed folder, typed by their last extension.
  const std::filesystem::path a = fx_.data_dir() / "a.PDF";
  const std::filesystem::path b = fx_.data_dir() / "b.tar.gz";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // command reads it.
  std::ofstream(a) << "pdf";
  std::ofstream(b) << "gz";
  dialogs.next = std::vector<std::string>{a.string(), b.string()};
  CommandAnswer uploaded = fx_.call("main", "pick_and_upload_space_files",
                                    {{"accountId", "srv"}, {"spaceId", "me"}, {"folderPath", " /Eins/Zwei/ "}});
  ASSERT_TRUE(uploaded.ok) << uploaded.error;
  EXPECT_EQ(uploaded.value, 2);
  auto puts = server_.requests_to("/api/files/content");
  ASSERT_GE(puts.size(), 2u);
  // The folder " /Eins/Zwei/ " loses its blanks and its closing slash before the name is joined
  // on, so there is no double slash. Files go up in the order picked, which puts a.PDF second from
  // the end.
  EXPECT_EQ(puts[puts.size() - 2]["path"], "/api/files/content?space=me&path=%2FEins%2FZwei%2Fa.PDF&overwrite=1");
  EXPECT_EQ(puts[puts.size() - 2]["headers"]["content-type"], "application/pdf");
  // For b.tar.gz only "gz" counts, and it has no type of its own here. The capital letters of
  // a.PDF did not prevent a match.
  EXPECT_EQ(puts.back()["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(dialogs.seen.back().title, "Upload Files to Cloud Drive");
  EXPECT_TRUE(dialogs.seen.back().multiple);
}

TEST_F(ServerCommandsTest, MeetingWindowsStayOnPermittedHttpsPages) {
  // The server account's host (localhost) counts although it is not public.
  CommandAnswer opened = fx_.call("main", "open_meeting_window", {{"url", " https://localhost:9999/room "}, {"title", " "}});
  ASSERT_TRUE(opened.ok) << opened.error;
  const std::string label = opened.value.get<std::string>();
  std::optional<shell::WindowInfo> w = fx_.shell().window(label);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->url, "https://localhost:9999/room");
  EXPECT_EQ(w->title, "Video Meeting - corvane Desktop");
  EXPECT_EQ(w->inner_size, (shell::LogicalSize{1160, 760}));
  EXPECT_EQ(w->min_inner_size, (shell::LogicalSize{720, 520}));

  struct Case {
    std::string url;
    bool moves;
  };
  // Plain http is refused even for the account's own host, and so are a private address and a
  // .local name. Any port or path on localhost is fine because the account's server vouches for
  // that host.
  for (const Case& c : std::vector<Case>{{"http://localhost/room", false},
                                         {"https://10.0.0.1/", false},
                                         {"https://printer.local/", false},
                                         {"https://meet.example.com/next", true},
                                         {"https://localhost/other", true}}) {
    SCOPED_TRACE(c.url);
    // Copied before navigating, so a refused move can be shown to have left the page where it was.
    const std::string before = fx_.shell().window(label)->url;
    EXPECT_EQ(fx_.shell().navigate(label, c.url), c.moves);
    EXPECT_EQ(fx_.shell().window(label)->url, c.moves ? c.url : before);
  }
  // A page asking for a new window gets it in place, under the same rules.
  const std::size_t windows = fx_.shell().window_labels().size();
  EXPECT_FALSE(fx_.shell().request_new_window(label, "http://evil.example.com/"));
  EXPECT_TRUE(fx_.shell().request_new_window(label, "https://meet.example.com/popup"));
  EXPECT_EQ(fx_.shell().window(label)->url, "https://meet.example.com/popup");
  // The count is unchanged, so the popup replaced the page of the meeting window and opened none.
  EXPECT_EQ(fx_.shell().window_labels().size(), windows);

  EXPECT_EQ(meeting_window_title(std::string("Team"), true), "Team - corvane Meeting");
  // With the flag set, the default title is the German form with a hyphen, unlike the English one
  // seen when the window was opened.
  EXPECT_EQ(meeting_window_title(std::nullopt, true), "Video-Meeting - corvane Desktop");
  // A stored URL without scheme gives no host.
  fx_.exec("UPDATE accounts SET server_url = 'intranet.example' WHERE id = 'srv2'");
  // What remains is the host of srv alone, without scheme; the altered account adds neither an
  // entry nor an error.
  EXPECT_EQ(meeting_allowed_hosts(*fx_.state().db), std::vector<std::string>{"localhost"});
}

}  // namespace
}  // namespace corvane::app
