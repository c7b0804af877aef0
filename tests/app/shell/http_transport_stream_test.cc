// The loopback transport's event stream across reconnects: a stream that names the last
// message its page got (Last-Event-ID) gets exactly what followed, an id out of reach gets
// the resync notice, and a dialog request survives the page being loaded anew.
#include "app/shell/http_transport.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell/bridge.h"
#include "app/shell/headless_shell.h"

namespace corvane::app::shell {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

struct Message {
  std::string id;  // empty: the message came without one
  json body;
};

// A transport over a shell whose main loop never runs: the stream and dialog requests need
// no command to be answered.
class Transport {
 public:
  Transport() : app_(shell_, "test.app", default_spawner()), bridge_(app_) {
    transport_ = std::make_unique<HttpTransport>(
        shell_, bridge_, [](std::string_view, std::string_view) { return PageReply{}; });
    Result<std::string> url = transport_->start(0);
    if (!url.ok()) std::abort();
    token_ = url->substr(url->find("#token=") + 7);
  }

  HttpTransport& transport() { return *transport_; }
  const std::string& token() const { return token_; }
  int port() const { return transport_->port(); }

  void emit(int n) { transport_->on_event("test:event", ojson{{"n", n}}); }

  // Reads the main window's stream, from `last_event_id` (empty: none), handing every
  // message to `more` until it returns false. Ends after two keep-alives in a row: a hang
  // guard for a message that never comes, not a timing assumption.
  void read(const std::string& last_event_id, const std::function<bool(const Message&)>& more) {
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(20, 0);
    httplib::Headers headers{{"Authorization", "CVWindow " + token_}};
    if (!last_event_id.empty()) headers.emplace("Last-Event-ID", last_event_id);
    std::string buffered;
    int idle = 0;
    client.Get("/events", headers, [&](const char* data, std::size_t n) {
      buffered.append(data, n);
      std::size_t end;
      while ((end = buffered.find("\n\n")) != std::string::npos) {
        std::string block = buffered.substr(0, end);
        buffered.erase(0, end + 2);
        if (block.rfind(":", 0) == 0) {
          if (++idle >= 2) return false;
          continue;
        }
        idle = 0;
        Message message;
        std::size_t at = 0;
        while (at <= block.size()) {
          std::size_t eol = std::min(block.find('\n', at), block.size());
          std::string line = block.substr(at, eol - at);
          if (line.rfind("id: ", 0) == 0) message.id = line.substr(4);
          if (line.rfind("data: ", 0) == 0) message.body = json::parse(line.substr(6));
          at = eol + 1;
        }
        if (!more(message)) return false;
      }
      return true;
    });
  }

  // The messages from `last_event_id` up to and including the first that `last` accepts.
  std::vector<Message> read_until(const std::string& last_event_id,
                                  const std::function<bool(const Message&)>& last) {
    std::vector<Message> got;
    read(last_event_id, [&](const Message& m) {
      got.push_back(m);
      return !last(m);
    });
    return got;
  }

 private:
  HeadlessShell shell_;
  App app_;
  CommandBridge bridge_;
  std::unique_ptr<HttpTransport> transport_;
  std::string token_;
};

std::function<bool(const Message&)> event_n(int n) {
  return [n](const Message& m) { return m.body.value("payload", json::object()).value("n", 0) == n; };
}

std::vector<int> numbers(const std::vector<Message>& messages) {
  std::vector<int> out;
  for (const Message& m : messages) out.push_back(m.body.value("payload", json::object()).value("n", -1));
  return out;
}

TEST(HttpTransportStream, ReconnectReplaysWhatThePageMissedInOrder) {
  Transport t;
  for (int n = 1; n <= 3; ++n) t.emit(n);

  // The page takes 1 to 3; 2 is the last it handled when the connection breaks, and 4 to 6
  // are sent into the breaking connection.
  std::string seen;
  t.read("", [&](const Message& m) {
    EXPECT_FALSE(m.id.empty()) << m.body;
    if (event_n(2)(m)) seen = m.id;
    if (!event_n(3)(m)) return true;
    for (int n = 4; n <= 6; ++n) t.emit(n);
    return false;
  });
  ASSERT_FALSE(seen.empty());
  // And 7 to 9 while no stream is open.
  for (int n = 7; n <= 9; ++n) t.emit(n);

  std::vector<Message> replay = t.read_until(seen, event_n(9));
  EXPECT_EQ(numbers(replay), (std::vector<int>{3, 4, 5, 6, 7, 8, 9}));
  ASSERT_FALSE(replay.empty());

  // Named the newest, a stream gets only what comes next.
  std::string newest = replay.back().id;
  t.emit(10);
  std::vector<Message> next = t.read_until(newest, event_n(10));
  EXPECT_EQ(numbers(next), (std::vector<int>{10}));
}

TEST(HttpTransportStream, AnIdOutOfReachGetsTheResyncNotice) {
  Transport t;
  t.emit(1);
  std::vector<Message> first = t.read_until("", event_n(1));
  ASSERT_EQ(first.size(), 1u);
  const std::string oldest = first[0].id;
  const std::string run = oldest.substr(0, oldest.find('-'));
  // The first message and the one after it fall out of the replay buffer: the page that
  // saw the first cannot be told what followed.
  for (std::size_t n = 0; n < kReplayEvents + 1; ++n) t.emit(2);

  struct Case {
    const char* name;
    std::string last_event_id;
  } cases[] = {
      {"an id no longer kept", oldest},
      {"an id of another run", "0000000000000000-1"},
      {"an id of this run not sent yet", run + "-999999999"},
      {"no id at all", "garbage"},
      {"a run without a count", run + "-"},
  };
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    t.emit(n);
    std::vector<Message> got;
    t.read(c.last_event_id, [&](const Message& m) {
      got.push_back(m);
      // The notice first; then the stream goes on with what follows.
      if (got.size() == 1) t.emit(n + 1000);
      return !event_n(n + 1000)(m);
    });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, (json{{"shell", "resync"}}));
    EXPECT_EQ(numbers({got[1]}), (std::vector<int>{n + 1000}));

    // The notice's id is in reach: after it come exactly the messages that followed it.
    t.emit(n + 2000);
    EXPECT_EQ(numbers(t.read_until(got[0].id, event_n(n + 2000))),
              (std::vector<int>{n + 1000, n + 2000}));
  }
}

TEST(HttpTransportStream, ADialogRequestReachesThePageLoadedAnew) {
  Transport t;
  DialogRequest request;
  request.kind = DialogKind::kOpen;
  request.title = "Open";
  t.emit(0);
  std::future<DialogAnswer> answered =
      std::async(std::launch::async, [&] { return t.transport().answer(request); });
  // A failed step ends the test early: the request is cancelled before its future waits.
  struct StopFirst {
    HttpTransport& transport;
    ~StopFirst() { transport.stop(); }
  } stop_first{t.transport()};

  auto is_dialog = [](const Message& m) { return m.body.contains("dialog"); };
  // The page gets the request, then is reloaded before it answers.
  std::vector<Message> before = t.read_until("", is_dialog);
  ASSERT_FALSE(before.empty());
  const json asked = before.back().body;
  ASSERT_EQ(before.size(), 2u);
  const std::string first_id = before.front().id;  // the event before the request
  EXPECT_EQ(asked["kind"], "open");

  // A reconnect that names the request as seen does not ask again.
  t.emit(1);
  EXPECT_EQ(numbers(t.read_until(before.back().id, event_n(1))), (std::vector<int>{1}));

  // The page loaded anew is asked again, once. (Event 2 is sent once the new stream is
  // open: until then the earlier one might still take it. Which earlier events come too
  // depends on when the earlier streams counted them as taken.)
  std::vector<Message> again;
  t.read("", [&](const Message& m) {
    again.push_back(m);
    if (again.size() == 1) t.emit(2);
    return !event_n(2)(m);
  });
  ASSERT_GE(again.size(), 2u);
  std::vector<json> dialogs;
  for (const Message& m : again) {
    if (m.body.contains("dialog")) dialogs.push_back(m.body);
  }
  EXPECT_EQ(dialogs, (std::vector<json>{asked}));
  EXPECT_EQ(numbers({again.back()}), (std::vector<int>{2}));

  // Its answer reaches the waiting caller.
  httplib::Client client("127.0.0.1", t.port());
  auto res = client.Post("/shell/dialog/" + std::to_string(asked["dialog"].get<std::int64_t>()),
                         httplib::Headers{{"Authorization", "CVWindow " + t.token()}},
                         R"({"paths": ["/tmp/picked.eml"]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  DialogAnswer got = answered.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"/tmp/picked.eml"}));

  // An answered request is not asked again, neither after a resync nor in a replay.
  std::vector<Message> resynced;
  t.read("garbage", [&](const Message& m) {
    resynced.push_back(m);
    if (resynced.size() == 1) t.emit(3);
    return !event_n(3)(m);
  });
  ASSERT_EQ(resynced.size(), 2u);
  EXPECT_EQ(resynced[0].body, (json{{"shell", "resync"}}));
  EXPECT_EQ(numbers({resynced[1]}), (std::vector<int>{3}));
  EXPECT_EQ(numbers(t.read_until(first_id, event_n(3))), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace corvane::app::shell
