// JMAP push against a scripted event stream on a manual clock: the event parser, the
// decision to synchronise, the listener's connection life (state events, pings, silence,
// disconnects, oversized events, back-off) and the supervisor's stop-all.
#include "sync/jmap_push.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "net/jmap/session_cache.h"
#include "storage/database.h"
#include "net/jmap/jmap_session.h"
#include "send/outbox_fixture.h"

namespace corvane::sync {
namespace {

using nlohmann::json;
using std::chrono::seconds;

TEST(JmapPushParser, ReadsStateEventsOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one event", {"event: state\ndata: {\"a\":1}\n\n"}, {"{\"a\":1}"}},
      {"split over pieces and CRLF", {"event: st", "ate\r\ndata: x\r", "\n\r\n"}, {"x"}},
      {"data lines joined", {"event:state\ndata: one\ndata:\ndata:  two \n\n"}, {"one\n\ntwo"}},
      {"empty data line on empty data adds nothing", {"event:state\ndata:\ndata: x\n\n"}, {"x"}},
      {"other events ignored, name does not carry over",
       {"event: ping\ndata: p\n\ndata: orphan\n\n: comment\nid: 4\nevent: state\ndata: s\n\n"}, {"s"}},
      {"state without data", {"event: state\n\n"}, {}},
      {"no final empty line yet", {"event: state\ndata: s\n"}, {}},
      {"short lines ignored", {"event\ndata\nevent:state\ndata:s\n\n"}, {"s"}},
      {"invalid UTF-8 replaced", {"event: state\ndata: \xff\n\n"}, {"\xef\xbf\xbd"}},
      {"data of exactly the event limit",
       {"event: state\n", "data: " + std::string(kPushEventDataBytes / 2, 'a') + "\n",
        "data: " + std::string(kPushEventDataBytes / 2 - 1, 'b') + "\n\n"},
       {std::string(kPushEventDataBytes / 2, 'a') + "\n" + std::string(kPushEventDataBytes / 2 - 1, 'b')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushEventParser p;
    std::vector<std::string> got;
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(p.append(piece));
      while (auto d = p.next_state_data()) got.push_back(*d);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The bytes left plus the new piece are measured before any line is cut.
TEST(JmapPushParser, TheLineBufferHoldsOneMebibyte) {
  PushEventParser p;
  EXPECT_TRUE(p.append(std::string(kPushLineBufferBytes - 1, 'a')));
  EXPECT_TRUE(p.append("b"));
  EXPECT_FALSE(p.append("c"));
  PushEventParser q;
  std::string lines;
  while (lines.size() <= kPushLineBufferBytes) lines += ": ping\n";
  EXPECT_FALSE(q.append(lines));
}

TEST(JmapPush, EventSourceUrlPlaceholders) {
  EXPECT_EQ(push_event_source_url("https://h/es?types={types}&closeafter={closeafter}&ping={ping}&p2={ping}"),
            "https://h/es?types=Email,Mailbox,CalendarEvent,ContactCard&closeafter=no&ping=45&p2=45");
  EXPECT_EQ(push_event_source_url("https://h/es/{x}"), "https://h/es/{x}");
}

class PushStateDecisionTest : public ::testing::Test {
 protected:
  PushStateDecisionTest() {
    EXPECT_TRUE(storage::put_setting(fx_.db(), "jmap_state:email:acc", "e1").ok());
    EXPECT_TRUE(storage::put_setting(fx_.db(), "jmap_state:mailbox:acc", "m1").ok());
  }
  send::testing::OutboxFixture fx_;
};

TEST(JmapPushParser, TheDataOfOneEventHoldOneMebibyte) {
  PushEventParser p;
  const std::string value(kPushEventDataBytes / 2, 'a');
  ASSERT_TRUE(p.append("event: state\ndata: " + value + "\n"));
  EXPECT_FALSE(p.next_state_data());
  ASSERT_TRUE(p.append("data: " + value + "\n"));
  EXPECT_FALSE(p.next_state_data());
  EXPECT_TRUE(p.overflowed());
  // Nothing more is read once the event overflowed.
  EXPECT_TRUE(p.append("\nevent: state\ndata: x\n\n"));
  EXPECT_FALSE(p.next_state_data());
}

TEST_F(PushStateDecisionTest, SynchronisesForStatesTheStoreHasNotSeen) {
  struct Case {
    std::string name;
    std::string data;
    bool seen;
    bool want;
  };
  const std::vector<Case> cases = {
      {"new email state", R"({"changed":{"A1":{"Email":"e2"}}})", false, true},
      {"same email state, first", R"({"changed":{"A1":{"Email":"e1","Mailbox":"m1"}}})", false, false},
      {"new mailbox state", R"({"changed":{"A1":{"Email":"e1","Mailbox":"m2"}}})", false, true},
      {"same states and contacts, first", R"({"changed":{"A1":{"Email":"e1","ContactCard":"c"}}})", false, false},
      {"same states and contacts, later", R"({"changed":{"A1":{"Email":"e1","ContactCard":"c"}}})", true, true},
      {"other account, first", R"({"changed":{"B2":{"Email":"x"}}})", false, false},
      {"other account, later", R"({"changed":{"B2":{"Email":"x"}}})", true, true},
      {"empty changed, later", R"({"changed":{}})", true, false},
      {"not JSON, later", "nope", true, true},
      {"not JSON, first", "nope", false, false},
      {"changed not an object", R"({"changed":[1]})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(state_change_needs_sync(fx_.db(), "acc", "A1", c.data, c.seen), c.want);
  }
  Status gone = fx_.db().with_connection([](storage::Connection& conn) {
    return conn.exec("DELETE FROM kv_settings WHERE key = 'jmap_state:email:acc'");
  });
  ASSERT_TRUE(gone.ok());
  EXPECT_TRUE(state_change_needs_sync(fx_.db(), "acc", "A1", R"({"changed":{"A1":{"Email":"e1"}}})", false));
}

// A stream the test feeds piece by piece.
class ScriptedStream final : public net::http::EventStream {
 public:
  struct Shared {
    std::mutex mu;
    std::deque<Item> items;
    runtime::Notifier ready;
    bool closed = false;  // the listener dropped the stream
  };
  explicit ScriptedStream(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~ScriptedStream() override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }
  runtime::Notifier& ready() override { return s_->ready; }
  std::optional<Item> poll() override {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    Item i = std::move(s_->items.front());
    s_->items.pop_front();
    return i;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class ScriptedTransport final : public net::http::EventStreamTransport {
 public:
  // Answers of the coming opens, in turn; once used up every open gets 200.
  void answer(Result<int> next) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(next));
  }
  Result<net::http::OpenedStream> open(net::http::HttpRequest request, std::stop_token) override {
    std::lock_guard lock(mu_);
    urls_.push_back(request.url);
    for (const net::http::Header& h : request.headers) headers_.push_back(h.name + ": " + h.value);
    Result<int> next = 200;
    if (!answers_.empty()) {
      next = std::move(answers_.front());
      answers_.pop_front();
    }
    if (!next.ok()) return std::move(next).error();
    if (*next < 200 || *next > 299) return net::http::OpenedStream{*next, nullptr};
    current_ = std::make_shared<ScriptedStream::Shared>();
    return net::http::OpenedStream{*next, std::make_unique<ScriptedStream>(current_)};
  }
  void send(const std::string& piece, net::http::EventStream::Kind kind = net::http::EventStream::Kind::kChunk) {
    send_all({piece}, kind);
  }
  // All pieces at once, as a reader that was busy finds them.
  void send_all(const std::vector<std::string>& pieces,
                net::http::EventStream::Kind kind = net::http::EventStream::Kind::kChunk) {
    std::shared_ptr<ScriptedStream::Shared> s = stream();
    {
      std::lock_guard lock(s->mu);
      for (const std::string& piece : pieces) s->items.push_back({kind, piece});
    }
    s->ready.notify_all();
  }
  std::shared_ptr<ScriptedStream::Shared> stream() {
    std::lock_guard lock(mu_);
    return current_;
  }
  // Waits (bounded) until the listener has taken every piece sent so far.
  bool consumed() {
    for (int i = 0; i < 20000; ++i) {
      auto s = stream();
      {
        std::lock_guard lock(s->mu);
        if (s->items.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits (bounded) until the listener has dropped the current stream.
  bool closed_soon() {
    for (int i = 0; i < 20000; ++i) {
      if (stream_closed()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool stream_closed() {
    auto s = stream();
    std::lock_guard lock(s->mu);
    return s->closed;
  }
  std::size_t opens() {
    std::lock_guard lock(mu_);
    return urls_.size();
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mu_);
    return urls_;
  }
  std::vector<std::string> headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  std::mutex mu_;
  std::deque<Result<int>> answers_;
  std::vector<std::string> urls_;
  std::vector<std::string> headers_;
  std::shared_ptr<ScriptedStream::Shared> current_;
};

class PushListenerTest : public ::testing::Test {
 protected:
  PushListenerTest() {
    account_.id = "acc";
    account_.kind = accounts::AccountKind::kJmap;
    account_.email = "u@example.test";
    account_.server_url = "https://localhost:1";
    account_.color = "#000";
    fx_.add_account(account_, "pw", false);
    EXPECT_TRUE(storage::put_setting(fx_.db(), "jmap_state:email:acc", "e1").ok());
    cache_session();
  }
  ~PushListenerTest() override { stop(); }

  void cache_session() {
    net::jmap::JmapSession s;
    s.api_url = "https://localhost:1/jmap/";
    s.mail_account_id = "A1";
    s.event_source_url = "https://localhost:1/es?types={types}&ping={ping}";
    s.auth = net::jmap::JmapBasic{"u", SecretString(std::string_view("pw"))};
    net::jmap::cache_jmap_session(fx_.sessions(), "acc", s, fx_.sessions().generation());
  }

  void start() {
    listener_ = std::jthread([this](std::stop_token s) {
      run_jmap_push_listener(ctx_, "acc", s);
      ended_ = true;
    });
  }
  void stop() {
    if (listener_.joinable()) {
      listener_.request_stop();
      listener_.join();
    }
  }
  // Waits until the listener sleeps on the clock (reading, or backing off) and returns
  // how far its wake-up lies ahead.
  runtime::Clock::Duration parked() {
    fx_.clock().wait_for_sleepers(1);
    return fx_.clock().next_deadline() - fx_.clock().now();
  }
  // Sends a piece and waits until the listener took it and parks again.
  runtime::Clock::Duration feed(const std::string& piece,
                                net::http::EventStream::Kind kind = net::http::EventStream::Kind::kChunk) {
    transport_.send(piece, kind);
    EXPECT_TRUE(transport_.consumed());
    return parked();
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& e : fx_.desktop().events()) {
      if (e.name == "jmap:push-status") out.push_back(e.payload.dump());
    }
    return out;
  }
  int event_count(const std::string& name) {
    int n = 0;
    for (const auto& e : fx_.desktop().events()) n += e.name == name;
    return n;
  }

  send::testing::OutboxFixture fx_;
  accounts::Account account_;
  PushState state_;
  ScriptedTransport transport_;
  std::mutex sync_mu_;
  std::vector<std::string> synced_;
  std::int64_t sync_result_ = 2;
  std::atomic<int> badge_refreshes_{0};
  std::atomic<int> jitter_ms_{0};
  std::atomic<int> jitter_step_ms_{0};
  std::atomic<int> jitter_calls_{0};
  PushContext ctx_{fx_.desktop(), fx_.db(), fx_.vault(), fx_.sessions(), fx_.clock(), state_, transport_,
                   [this](const std::string& id, std::stop_token) -> Result<std::int64_t> {
                     std::lock_guard lock(sync_mu_);
                     synced_.push_back(id);
                     return sync_result_;
                   },
                   [this] { ++badge_refreshes_; },
                   [this] {
                     // The n-th wait gets jitter_ms_ + n * jitter_step_ms_.
                     return runtime::Clock::Duration(
                         std::chrono::milliseconds(jitter_ms_.load() + jitter_step_ms_.load() * jitter_calls_++));
                   }};
  std::atomic<bool> ended_{false};
  std::jthread listener_;
};

const std::string kLive = R"({"connected":true,"activeAccounts":1,"label":"JMAP Push · Live"})";
const std::string kIdle = R"({"connected":false,"activeAccounts":0,"label":"Auto-Sync aktiv"})";

TEST_F(PushListenerTest, StateEventsStartASynchronisationAndTellTheWindows) {
  start();
  EXPECT_EQ(parked(), kPushSilenceLimit);
  EXPECT_TRUE(state_.is_connected("acc"));
  EXPECT_EQ(transport_.urls(), std::vector<std::string>{
                                   "https://localhost:1/es?types=Email,Mailbox,CalendarEvent,ContactCard&ping=45"});
  const std::vector<std::string> headers = transport_.headers();
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Accept: text/event-stream"), headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Authorization: Basic dTpwdw=="), headers.end());

  // The opening event repeats the stored state: nothing to do.
  feed("event: state\ndata: {\"changed\":{\"A1\":{\"Email\":\"e1\",\"ContactCard\":\"c1\"}}}\n\n");
  EXPECT_TRUE(synced_.empty());
  feed("event: state\ndata: {\"changed\":{\"A1\":{\"Email\":\"e2\"}}}\n\n");
  EXPECT_EQ(synced_, std::vector<std::string>{"acc"});
  EXPECT_EQ(event_count("mail:updated"), 1);
  EXPECT_EQ(badge_refreshes_.load(), 1);
  ASSERT_EQ(fx_.desktop().notifications().size(), 1u);
  EXPECT_EQ(fx_.desktop().notifications()[0].title, "corvane Desktop");
  EXPECT_EQ(fx_.desktop().notifications()[0].body, "2 neue E-Mail(s) eingegangen");

  // No new mail: the windows hear of it, no notification.
  sync_result_ = 0;
  feed("event: state\ndata: {\"changed\":{\"A1\":{\"ContactCard\":\"c2\"}}}\n\n");
  EXPECT_EQ(synced_.size(), 2u);
  EXPECT_EQ(event_count("mail:updated"), 2);
  EXPECT_EQ(fx_.desktop().notifications().size(), 1u);
  EXPECT_EQ(statuses(), std::vector<std::string>{kLive});
}

// Pings keep the connection; 90 s without a byte end it, and the listener reconnects after
// the back-off.
TEST_F(PushListenerTest, SilenceOfNinetySecondsReconnects) {
  jitter_ms_ = 400;
  start();
  parked();
  for (int i = 0; i < 3; ++i) {
    fx_.clock().advance(seconds(45));
    EXPECT_EQ(feed(": ping\n"), kPushSilenceLimit);
  }
  fx_.clock().advance(seconds(89));
  EXPECT_EQ(parked(), seconds(1));
  EXPECT_FALSE(transport_.stream_closed());
  fx_.clock().advance(seconds(1));
  // Live for more than 30 s: the next wait is the first back-off step, plus the jitter.
  EXPECT_EQ(parked(), seconds(3) + std::chrono::milliseconds(400));
  EXPECT_TRUE(transport_.stream_closed());
  EXPECT_FALSE(state_.is_connected("acc"));
  EXPECT_EQ(statuses(), (std::vector<std::string>{kLive, kIdle}));
  fx_.clock().advance(seconds(3) + std::chrono::milliseconds(400));
  EXPECT_EQ(parked(), kPushSilenceLimit);
  EXPECT_EQ(transport_.opens(), 2u);
}

TEST_F(PushListenerTest, FailingConnectionsBackOffUpToAMinute) {
  transport_.answer(Error::message("refused", ErrorKind::kTransport));
  transport_.answer(503);
  transport_.answer(401);
  for (int i = 0; i < 4; ++i) transport_.answer(500);
  jitter_ms_ = 7;
  jitter_step_ms_ = 100;
  start();
  const std::vector<int> waits = {3, 6, 12, 24, 48, 60, 60};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    const runtime::Clock::Duration waited = parked();
    EXPECT_EQ(waited, seconds(waits[i]) + std::chrono::milliseconds(100 * i + 7));
    if (i == 2) {
      // The 401 dropped the cached session; put it back for the next attempts.
      EXPECT_FALSE(net::jmap::cached_jmap_session(fx_.sessions(), "acc").has_value());
      cache_session();
    }
    fx_.clock().advance(waited);
  }
  EXPECT_EQ(parked(), kPushSilenceLimit);
  EXPECT_EQ(transport_.opens(), 8u);
  EXPECT_EQ(statuses(), std::vector<std::string>{kLive});
}

// Without a jitter of the caller's the listener draws one below a second, so listeners
// that failed at the same moment do not retry together.
TEST_F(PushListenerTest, TheJitterIsDrawnAtRandom) {
  ctx_.jitter = nullptr;
  for (int i = 0; i < 8; ++i) transport_.answer(500);
  start();
  std::set<runtime::Clock::Duration> extras;
  seconds b(3);
  for (int i = 0; i < 8; ++i) {
    const runtime::Clock::Duration waited = parked();
    ASSERT_GE(waited, b);
    ASSERT_LT(waited, b + seconds(1));
    extras.insert(waited - b);
    fx_.clock().advance(waited);
    b = std::min(b * 2, seconds(60));
  }
  EXPECT_GT(extras.size(), 1u);
}

// An event source answering 204 has no push: never live, no status, a long wait.
TEST_F(PushListenerTest, NoContentMeansNoPush) {
  transport_.answer(204);
  start();
  EXPECT_EQ(parked(), kPushNoContentWait);
  EXPECT_FALSE(state_.is_connected("acc"));
  EXPECT_TRUE(statuses().empty());
  fx_.clock().advance(kPushNoContentWait);
  EXPECT_EQ(parked(), kPushSilenceLimit);
  EXPECT_EQ(transport_.opens(), 2u);
  EXPECT_EQ(statuses(), std::vector<std::string>{kLive});
}

// Short data lines without an empty line: the joined data of one event are held to
// 1 MiB like a line, and the connection goes.
TEST_F(PushListenerTest, AnEventOfEndlessDataLinesIsDropped) {
  start();
  parked();
  EXPECT_EQ(feed("event: state\n"), kPushSilenceLimit);
  const std::string line = "data: " + std::string(65536, 'a') + "\n";
  // Fifteen values and their joins stay below 1 MiB; the sixteenth passes it.
  for (int i = 0; i < 15; ++i) ASSERT_EQ(feed(line), kPushSilenceLimit) << i;
  EXPECT_EQ(feed(line), seconds(3));
  EXPECT_TRUE(transport_.stream_closed());
  EXPECT_TRUE(synced_.empty());
}

// A burst of state events already received costs one synchronisation.
TEST_F(PushListenerTest, BufferedStateEventsSynchroniseOnce) {
  start();
  parked();
  std::vector<std::string> burst;
  for (int i = 0; i < 200; ++i) {
    burst.push_back("event: state\ndata: {\"changed\":{\"A1\":{\"Email\":\"s" + std::to_string(i) + "\"}}}\n\n");
  }
  transport_.send_all(burst);
  EXPECT_TRUE(transport_.consumed());
  EXPECT_EQ(parked(), kPushSilenceLimit);
  EXPECT_EQ(synced_, std::vector<std::string>{"acc"});
  EXPECT_EQ(event_count("mail:updated"), 1);
  // The next one, on its own, is a synchronisation of its own.
  feed("event: state\ndata: {\"changed\":{\"A1\":{\"Email\":\"t\"}}}\n\n");
  EXPECT_EQ(synced_.size(), 2u);
}

TEST_F(PushListenerTest, DisconnectsOnOversizedEventsEndsAndResets) {
  start();
  parked();
  // A short-lived connection keeps the back-off growing.
  EXPECT_EQ(feed(std::string(kPushLineBufferBytes + 1, 'x')), seconds(3));
  fx_.clock().advance(seconds(3));
  parked();
  EXPECT_EQ(feed("", net::http::EventStream::Kind::kEnd), seconds(6));
  fx_.clock().advance(seconds(6));
  parked();
  fx_.sessions().reset_signal().notify_all();
  EXPECT_TRUE(transport_.closed_soon());
  EXPECT_EQ(parked(), seconds(12));
  EXPECT_TRUE(synced_.empty());
  EXPECT_EQ(transport_.opens(), 3u);
}

TEST_F(PushListenerTest, EndsWhenTheStoreIsLockedOrTheAccountGoes) {
  start();
  parked();
  Status disabled = fx_.db().with_connection(
      [](storage::Connection& c) { return c.exec("UPDATE accounts SET enabled = 0"); });
  ASSERT_TRUE(disabled.ok());
  fx_.db().locked = true;
  // Seen at the next read: the connection closes, and after the back-off the listener
  // finds the store locked and ends.
  EXPECT_EQ(feed(": ping\n"), seconds(3));
  fx_.clock().advance(seconds(3));
  listener_.join();
  EXPECT_TRUE(ended_.load());
  EXPECT_EQ(statuses(), (std::vector<std::string>{kLive, kIdle}));
}

TEST(PushStatus, EmitsOncePerDistinctCount) {
  ::corvane::testing::RecordingDesktop desktop;
  PushState state;
  state.emit_status(desktop);  // the very first call emits even for 0
  state.emit_status(desktop);
  {
    PushRegistration a(state, desktop, "a");
    PushRegistration b(state, desktop, "b");
    EXPECT_TRUE(state.is_connected("b"));
    state.clear(desktop);  // the supervisor's stop-all
  }
  std::vector<std::string> got;
  for (const auto& e : desktop.events()) got.push_back(e.payload.dump());
  EXPECT_EQ(got, (std::vector<std::string>{
                     kIdle, kLive, R"({"connected":true,"activeAccounts":2,"label":"JMAP Push · Live"})", kIdle}));
  EXPECT_EQ(state.live_count(), 0u);
}

// Holds its first status event until a second connection has registered, the moment
// at which two listeners opening together used to publish their counts out of order.
class StallingDesktop final : public runtime::DesktopServices {
 public:
  explicit StallingDesktop(const PushState& state) : state_(state) {}
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    if (!stalled_.exchange(true)) {
      while (state_.live_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mu_);
    statuses_.push_back(payload.dump());
  }
  void notify(std::string_view, std::string_view) override {}
  void set_badge(std::int64_t) override {}
  runtime::DialogAnswer ask_dialog(const runtime::DialogRequest&) override { return std::nullopt; }
  Status open_url(std::string_view) override { return ok_status(); }
  std::vector<std::string> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  const PushState& state_;
  std::atomic<bool> stalled_{false};
  std::mutex mu_;
  std::vector<std::string> statuses_;
};

TEST(PushStatus, TwoConnectionsOpeningTogetherEndAtTheirCount) {
  PushState state;
  StallingDesktop desktop(state);
  std::optional<PushRegistration> a, b;
  std::thread first([&] { a.emplace(state, desktop, "a"); });
  while (state.live_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread second([&] { b.emplace(state, desktop, "b"); });
  first.join();
  second.join();
  ASSERT_FALSE(desktop.statuses().empty());
  EXPECT_EQ(desktop.statuses().back(), R"({"connected":true,"activeAccounts":2,"label":"JMAP Push · Live"})");
  a.reset();
  b.reset();
  EXPECT_EQ(desktop.statuses().back(), kIdle);
}

}  // namespace
}  // namespace corvane::sync

namespace corvane::sync {
namespace {

// Bounded wait for a condition another thread brings about.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 20000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return f();
}

class PushSupervisorTest : public PushListenerTest {
 protected:
  PushSupervisorTest() {
    accounts::Account other = account_;
    other.id = "acc2";
    other.email = "v@example.test";
    fx_.add_account(other, "pw", false);
    accounts::Account imap = account_;
    imap.id = "imap";
    imap.kind = accounts::AccountKind::kImapSmtp;
    fx_.add_account(imap, "pw", false);
    net::jmap::JmapSession s = *net::jmap::cached_jmap_session(fx_.sessions(), "acc");
    net::jmap::cache_jmap_session(fx_.sessions(), "acc2", s, fx_.sessions().generation());
  }
  ~PushSupervisorTest() override {
    if (supervisor_.joinable()) {
      supervisor_.request_stop();
      supervisor_.join();
    }
  }
  void start_supervisor() {
    supervisor_ = std::jthread([this](std::stop_token s) { run_jmap_push_supervisor(ctx_, unlock_, s); });
  }
  runtime::Notifier unlock_;
  std::jthread supervisor_;
};

TEST_F(PushSupervisorTest, OneListenerPerAccountAndOneStatusWhenLocked) {
  start_supervisor();
  fx_.clock().wait_for_sleepers(1);
  EXPECT_EQ(fx_.clock().next_deadline() - fx_.clock().now(), kPushFirstPass);
  fx_.clock().advance(kPushFirstPass);
  // The supervisor's 20 s wait and one reading listener per JMAP account.
  fx_.clock().wait_for_sleepers(3);
  EXPECT_EQ(transport_.opens(), 2u);
  EXPECT_TRUE(state_.is_connected("acc"));
  EXPECT_TRUE(state_.is_connected("acc2"));
  EXPECT_FALSE(state_.is_connected("imap"));
  // A listener marks itself connected before it publishes the count; the second one's
  // status may still be on its way.
  const std::string two_live = R"({"connected":true,"activeAccounts":2,"label":"JMAP Push · Live"})";
  EXPECT_TRUE(eventually([&] { return !statuses().empty() && statuses().back() == two_live; }))
      << (statuses().empty() ? std::string("no status") : statuses().back());

  fx_.db().locked = true;
  fx_.clock().advance(kPushPassInterval);
  ASSERT_TRUE(eventually([&] { return statuses().back() == kIdle; }));
  // The listeners' own tear-downs find the count at 0 already and say nothing more.
  ASSERT_TRUE(eventually([&] { return fx_.clock().sleepers() == 0; }));
  std::vector<std::string> all = statuses();
  EXPECT_EQ(std::count(all.begin(), all.end(), kIdle), 1);
  EXPECT_FALSE(state_.is_connected("acc"));

  // Unlocked: the listeners come back.
  fx_.db().locked = false;
  unlock_.notify_all();
  ASSERT_TRUE(eventually([&] { return transport_.opens() == 4u; }));
}

TEST_F(PushSupervisorTest, StartedLockedReportsNoConnectionAfterTheFirstSecond) {
  fx_.db().locked = true;
  start_supervisor();
  fx_.clock().wait_for_sleepers(1);
  fx_.clock().advance(kPushFirstPass);
  ASSERT_TRUE(eventually([&] { return !statuses().empty(); }));
  EXPECT_EQ(statuses(), std::vector<std::string>{kIdle});
  EXPECT_EQ(transport_.opens(), 0u);
}

}  // namespace
}  // namespace corvane::sync
