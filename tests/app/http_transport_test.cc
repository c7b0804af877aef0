// The program with its loopback web server: pages, calls under each window's token, the
// refusals of the hardening, and the event stream that hands out new windows' URLs.
#include <signal.h>
#include <sys/stat.h>

#include <httplib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "app/stdio_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using corvane::testing::Program;
using json = nlohmann::json;

struct Served {
  int port = 0;
  std::string token;
};

Served parse_url(const std::string& url) {
  std::smatch m;
  static const std::regex kUrl(R"(^http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})$)");
  if (!std::regex_match(url, m, kUrl)) return {};
  return {std::stoi(m[1].str()), m[2].str()};
}

httplib::Headers auth(const std::string& token) {
  return {{"Authorization", "CVWindow " + token}};
}

// The first message on a window's event stream that satisfies `want`.
json first_event(httplib::Client& client, const std::string& token,
                 const std::function<bool(const json&)>& want) {
  json found;
  std::string buffered;
  // The server sends a keep-alive comment when nothing happened for a while; two of them
  // in a row mean the message is not coming (a hang guard, not a timing assumption).
  int idle = 0;
  client.set_read_timeout(20, 0);
  client.Get("/events", auth(token), [&](const char* data, std::size_t n) {
    buffered.append(data, n);
    std::size_t end;
    while ((end = buffered.find("\n\n")) != std::string::npos) {
      std::string block = buffered.substr(0, end);
      buffered.erase(0, end + 2);
      if (block.rfind(":", 0) == 0 && ++idle >= 2) return false;
      // A message is its id line and its data line.
      std::size_t at = block.rfind("data: ", 0) == 0 ? 0 : block.find("\ndata: ");
      if (at == std::string::npos) continue;
      if (at != 0) ++at;
      idle = 0;
      std::string line = block.substr(at + 6);
      json message = json::parse(line.substr(0, line.find('\n')));
      if (want(message)) {
        found = std::move(message);
        return false;
      }
    }
    return true;
  });
  return found;
}

TEST(HttpTransport, PagesCallsAndRefusals) {
  testing::TempDir home;
  Program program(home.path(), {"--http"});
  std::optional<std::string> line = program.next_text_line();
  ASSERT_TRUE(line.has_value());
  Served served = parse_url(*line);
  ASSERT_NE(served.port, 0) << *line;
  httplib::Client client("127.0.0.1", served.port);
  // Hang guards: the bodies near the cap take a while on a busy machine.
  client.set_write_timeout(60, 0);
  client.set_read_timeout(60, 0);
  const std::string origin = "http://127.0.0.1:" + std::to_string(served.port);

  // The URL is also kept for the user's own programs, private to the user.
  bool found_file = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path() / "run")) {
    if (entry.path().extension() != ".url") continue;
    found_file = true;
    struct stat file{}, dir{};
    ASSERT_EQ(stat(entry.path().c_str(), &file), 0);
    ASSERT_EQ(stat(entry.path().parent_path().c_str(), &dir), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    std::ifstream in(entry.path());
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, *line);
  }
  EXPECT_TRUE(found_file);

  // Pages, with the policy and a fresh nonce per page load.
  for (const char* path : {"/", "/index.html", "/index", "/no/such/page"}) {
    SCOPED_TRACE(path);
    auto res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), origin);
    std::string csp = res->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self' 'nonce-"), std::string::npos) << csp;
    EXPECT_NE(res->body.find("<title>corvane Desktop</title>"), std::string::npos);
    EXPECT_EQ(res->body.find("__CV_SCRIPT_NONCE__"), std::string::npos);
  }
  auto first = client.Get("/");
  auto second = client.Get("/");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->get_header_value("Content-Security-Policy"),
            second->get_header_value("Content-Security-Policy"));

  // A call under the main window's token.
  auto settings = client.Post("/ipc/get_settings", auth(served.token), "{}", "application/json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200);
  json answer = json::parse(settings->body);
  ASSERT_TRUE(answer.contains("ok")) << settings->body;
  EXPECT_EQ(answer["ok"]["language"], "de");

  // Refusals.
  std::string other_token(64, 'a');
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body;
    int want_status;
  } cases[] = {
      {"no token", {}, "{}", 401},
      {"an unknown token", auth(other_token), "{}", 401},
      {"the wrong scheme", {{"Authorization", "Bearer " + served.token}}, "{}", 401},
      {"a rebinding host", {{"Authorization", "CVWindow " + served.token}, {"Host", "evil.test"}},
       "{}", 403},
      {"localhost as host",
       {{"Authorization", "CVWindow " + served.token},
        {"Host", "localhost:" + std::to_string(served.port)}},
       "{}", 403},
      {"a foreign origin",
       {{"Authorization", "CVWindow " + served.token}, {"Origin", "https://evil.test"}}, "{}",
       403},
      {"our own origin", {{"Authorization", "CVWindow " + served.token}, {"Origin", origin}}, "{}",
       200},
      {"arguments that are no object", auth(served.token), "[1]", 400},
      // The cap holds a 25 MiB upload as Base64 (about 35 MB); a body past it is refused.
      {"a body of 36 MB reaches the command", auth(served.token), std::string(36'000'000, ' '), 400},
      {"a body over the cap", auth(served.token), std::string(40 * 1024 * 1024 + 1, ' '), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Post("/ipc/get_settings", c.headers, c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.want_status) << res->body;
  }
  auto no_events = client.Get("/events");
  ASSERT_TRUE(no_events);
  EXPECT_EQ(no_events->status, 401);

  // A compose window: its URL (with its own token) reaches the main page on its stream.
  auto opened = client.Post("/ipc/open_compose_window", auth(served.token), "{}",
                            "application/json");
  ASSERT_TRUE(opened);
  ASSERT_TRUE(json::parse(opened->body).contains("ok")) << opened->body;
  json notice = first_event(client, served.token,
                            [](const json& m) { return m.value("shell", "") == "window-opened"; });
  ASSERT_TRUE(notice.is_object());
  std::string label = notice["label"];
  EXPECT_EQ(label.rfind("compose-", 0), 0u);
  std::smatch m;
  std::string url = notice["url"];
  ASSERT_TRUE(std::regex_match(
      url, m, std::regex(R"(^http://127\.0\.0\.1:\d+/compose\.html[^#]*#token=([0-9a-f]{64})$)")))
      << url;
  const std::string compose_token = m[1].str();
  EXPECT_NE(compose_token, served.token);

  auto call = [&](const std::string& token, const std::string& command, const std::string& body) {
    auto res = client.Post("/ipc/" + command, auth(token), body, "application/json");
    return res ? json::parse(res->body) : json();
  };
  EXPECT_EQ(call(compose_token, "plugin:window|maximize", "{}"),
            (json{{"error", "Command plugin:window|maximize not allowed by ACL"}}));
  EXPECT_EQ(call(compose_token, "sync_unread_badge", R"({"count": 1})"),
            (json{{"error", "Unzulässiger Aufruf aus einem eingeschränkten Fenster."}}));
  EXPECT_EQ(call(compose_token, "plugin:app|name", "{}"), (json{{"ok", "corvane Desktop"}}));
  // The main window passes the table; the headless shell has no maximize of its own.
  EXPECT_EQ(call(served.token, "plugin:window|maximize", "{}"),
            (json{{"error", "Command plugin:window|maximize not found"}}));

  // A reader window: its own token, and the main window's commands stay closed to it.
  auto reader = client.Post("/ipc/open_reader_window", auth(served.token),
                            R"({"messageId": "m-1"})", "application/json");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(json::parse(reader->body).contains("ok")) << reader->body;
  json reader_notice = first_event(client, served.token, [](const json& msg) {
    return msg.value("shell", "") == "window-opened" &&
           msg.value("label", "").rfind("reader-", 0) == 0;
  });
  ASSERT_TRUE(reader_notice.is_object());
  std::string reader_url = reader_notice["url"];
  ASSERT_TRUE(std::regex_match(
      reader_url, m,
      std::regex(R"(^http://127\.0\.0\.1:\d+/reader\.html\?id=m-1#token=([0-9a-f]{64})$)")))
      << reader_url;
  const std::string reader_token = m[1].str();
  EXPECT_EQ(call(reader_token, "list_outbox", "{}"),
            (json{{"error", "Unzulässiger Aufruf aus einem eingeschränkten Fenster."}}));
  EXPECT_EQ(call(reader_token, "plugin:notification|notify", "{}"),
            (json{{"error", "Command plugin:notification|notify not allowed by ACL"}}));
  EXPECT_TRUE(call(reader_token, "get_settings", "{}").contains("ok"));

  // A meeting window: the main page learns the checked remote address to open, and no
  // token comes with it.
  auto meeting = client.Post("/ipc/open_meeting_window", auth(served.token),
                             R"({"url": " https://meet.example.org/room-1 ", "title": "Team"})",
                             "application/json");
  ASSERT_TRUE(meeting);
  ASSERT_TRUE(json::parse(meeting->body).contains("ok")) << meeting->body;
  json meeting_notice = first_event(client, served.token, [](const json& msg) {
    return msg.value("shell", "") == "window-opened" &&
           msg.value("label", "").rfind("meeting-", 0) == 0;
  });
  ASSERT_TRUE(meeting_notice.is_object());
  EXPECT_EQ(meeting_notice["url"], "https://meet.example.org/room-1");
  EXPECT_EQ(meeting_notice["title"], "Team - corvane Meeting");

  // Closing the compose window revokes its token. The shell closes the window on its own
  // thread after answering; the main page learns of it from the closed notice.
  EXPECT_EQ(call(compose_token, "plugin:window|close", "{}"), (json{{"ok", nullptr}}));
  json closed = first_event(client, served.token, [&](const json& msg) {
    return msg.value("shell", "") == "window-closed" && msg.value("label", "") == label;
  });
  ASSERT_TRUE(closed.is_object());
  auto after = client.Post("/ipc/plugin:app|name", auth(compose_token), "{}", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);

  ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
  int status = 0;
  ASSERT_TRUE(program.wait_exit_within(status, std::chrono::seconds(30)));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane::app
