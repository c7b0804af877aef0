// The push listener over the real event stream transport against the scripted
// EventSource server of tests/peers/push_server.py: an event of endless data lines ends
// the connection, a burst of state events costs few synchronisations, and a 204 counts as
// no push at all.
#include "sync/jmap_push.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/http/event_stream.h"
#include "net/http/http_policy.h"
#include "net/jmap/jmap_session.h"
#include "net/jmap/session_cache.h"
#include "send/outbox_fixture.h"
#include "storage/database.h"
#include "support/file_watch.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

class PushPeerTest : public ::testing::Test {
 protected:
  PushPeerTest()
      : server_({"python3", std::string(CORVANE_TEST_PEERS_DIR) + "/push_server.py", state_.path().string()}) {
    const std::string ready = server_.read_line();
    EXPECT_EQ(std::sscanf(ready.c_str(), "READY %d", &port_), 1) << ready;
    account_.id = "acc";
    account_.kind = accounts::AccountKind::kJmap;
    account_.email = "u@example.test";
    account_.server_url = "http://127.0.0.1:" + std::to_string(port_);
    account_.color = "#000";
    fx_.add_account(account_, "pw", false);
    EXPECT_TRUE(storage::put_setting(fx_.db(), "jmap_state:email:acc", "e0").ok());
    auto client = build_push_http_client(fx_.sessions());
    EXPECT_TRUE(client.ok());
    transport_ = net::http::http_event_stream_transport(*std::move(client));
  }
  ~PushPeerTest() override {
    if (listener_.joinable()) {
      listener_.request_stop();
      listener_.join();
    }
  }

  void start(const std::string& path) {
    net::jmap::JmapSession s;
    s.api_url = account_.server_url.value_or("") + "/jmap/";
    s.mail_account_id = "A1";
    s.event_source_url = account_.server_url.value_or("") + path;
    s.auth = net::jmap::JmapBasic{"u", SecretString(std::string_view("pw"))};
    net::jmap::cache_jmap_session(fx_.sessions(), "acc", s, fx_.sessions().generation());
    ctx_ = std::make_unique<PushContext>(PushContext{
        fx_.desktop(), fx_.db(), fx_.vault(), fx_.sessions(), fx_.clock(), state_push_, *transport_,
        [this](const std::string&, std::stop_token) -> Result<std::int64_t> {
          ++syncs_;
          return std::int64_t{0};
        },
        [] {}, [] { return runtime::Clock::Duration::zero(); }});
    listener_ = std::jthread([this](std::stop_token stop) { run_jmap_push_listener(*ctx_, "acc", stop); });
  }

  // The entries the server logged for `path`.
  std::vector<json> closed(const std::string& path) {
    std::vector<json> out;
    std::ifstream in(state_.path() / "log.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      json entry = json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("path", "") == path) out.push_back(entry);
    }
    return out;
  }
  bool wait_closed(const std::string& path) {
    return testing::wait_until({state_.path()}, [&] { return !closed(path).empty(); });
  }
  // Waits until the listener sleeps on the clock and returns how far ahead its wake-up is.
  runtime::Clock::Duration parked() {
    fx_.clock().wait_for_sleepers(1);
    return fx_.clock().next_deadline() - fx_.clock().now();
  }

  testing::TempDir state_;
  testing::ChildProcess server_;
  int port_ = 0;
  send::testing::OutboxFixture fx_;
  accounts::Account account_;
  PushState state_push_;
  std::unique_ptr<net::http::EventStreamTransport> transport_;
  std::unique_ptr<PushContext> ctx_;
  std::atomic<int> syncs_{0};
  std::jthread listener_;
};

// Without a cap on the joined data the listener would read all 512 MiB and keep them.
TEST_F(PushPeerTest, AnEventOfEndlessDataLinesEndsTheConnection) {
  start("/endless");
  ASSERT_TRUE(wait_closed("/endless"));
  EXPECT_LT(closed("/endless")[0]["bytes"].get<std::int64_t>(), 64ll << 20);
  // A short-lived connection: the first back-off step.
  EXPECT_EQ(parked(), std::chrono::seconds(3));
  EXPECT_EQ(syncs_.load(), 0);
}

// 300 state events written at once arrive in a few pieces; each piece read while the
// others were already there adds no synchronisation of its own.
TEST_F(PushPeerTest, ABurstOfStateEventsCostsFewSynchronisations) {
  start("/flood?n=300");
  ASSERT_TRUE(wait_closed("/flood"));
  // The stream ended after the burst: the listener backs off once it has read it all.
  EXPECT_EQ(parked(), std::chrono::seconds(3));
  EXPECT_GE(syncs_.load(), 1);
  EXPECT_LE(syncs_.load(), 4);
}

// Cyrus answers its EventSource with 204: no push there, the status never says live.
TEST_F(PushPeerTest, NoContentIsNoPush) {
  start("/nocontent");
  ASSERT_TRUE(wait_closed("/nocontent"));
  EXPECT_EQ(parked(), kPushNoContentWait);
  EXPECT_FALSE(state_push_.is_connected("acc"));
  for (const auto& e : fx_.desktop().events()) EXPECT_NE(e.name, "jmap:push-status");
  EXPECT_EQ(closed("/nocontent").size(), 1u);
}

}  // namespace
}  // namespace corvane::sync
