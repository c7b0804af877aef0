// Event streams over the HTTP client against the scripted server: pieces arrive while the
// response is still open, other statuses come back without a stream, and closing a stream
// that the server keeps open ends its transfer.
#include "net/http/event_stream.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/fake_http_server.h"
#include "net/http/http_policy.h"

namespace corvane::net::http {
namespace {

using nlohmann::json;

// Member order matters: server_ is built first, so the constructor can ask it for its CA file, and
// transport_ is destroyed first, while the server is still there to be disconnected from.
class EventStreamTest : public ::testing::Test {
 protected:
  EventStreamTest() {
    HttpClientOptions options;
    options.redirect_policy = &same_site_redirect_policy;
    options.connect_timeout = std::chrono::seconds(15);
    // The server's own CA file is what lets this client accept its certificate; the empty second
    // field adds no name entries, since these tests reach the server through its default base URL.
    options.test_transport = TestTransport{server_.ca_file(), {}};
    auto client = HttpClient::create(std::move(options));
    EXPECT_TRUE(client.ok());
    transport_ = http_event_stream_transport(*std::move(client));
  }

  // Everything the stream yields until it ends (bounded by the server's hold).
  std::string read_all(EventStream& stream, bool& ended) {
    std::string out;
    // 2000 rounds of at most 10 ms waiting come to about 20 s, the same as the longest hold the
    // tests script.
    for (int i = 0; i < 2000; ++i) {
      // The ticket is taken before polling, so that a piece arriving between the last empty poll
      // and the wait still ends the wait.
      auto t = stream.ready().ticket();
      while (auto item = stream.poll()) {
        // An item of a kind other than kChunk counts as the end. Only this path sets ended, so the
        // caller can tell a finished stream from the other two returns.
        if (item->kind != EventStream::Kind::kChunk) {
          ended = true;
          return out;
        }
        out += item->data;
      }
      // The search runs over the joined text, because the pieces need not be cut where the server
      // cut them. It returns with the stream still open.
      if (out.find("data: x\n\n") != std::string::npos) return out;
      // A wake-up and a timeout are handled alike: the next round polls again, so the result is
      // dropped.
      runtime::Notifier::WaitResult r = stream.ready().wait_until(
          t, runtime::system_clock(), runtime::system_clock().now() + std::chrono::milliseconds(10), {});
      (void)r;
    }
    return out;
  }

  testing::FakeHttpServer server_;
  std::unique_ptr<EventStreamTransport> transport_;
};

TEST_F(EventStreamTest, PiecesArriveWhileTheResponseStaysOpen) {
  // Two chunks 50 ms apart, no length header and then a 20 s hold: the client cannot learn the end
  // of the body from the response, so what it yields must have been passed on early.
  server_.set_routes(json::array({{{"method", "GET"},
                                   {"path", "/es"},
                                   {"responses", json::array({{{"status", 200},
                                                               {"headers", {{"Content-Type", "text/event-stream"}}},
                                                               {"chunks", json::array({"event: state\n", "data: x\n\n"})},
                                                               {"chunk_delay_ms", 50},
                                                               {"no_content_length", true},
                                                               {"hold_open_ms", 20000}}})}}}));
  HttpRequest request("GET", server_.https_base() + "/es?ping=45");
  request.headers = {{"Accept", "text/event-stream"}};
  auto opened = transport_->open(std::move(request), {});
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_EQ(opened->status, 200);
  ASSERT_TRUE(opened->stream);
  bool ended = false;
  EXPECT_EQ(read_all(*opened->stream, ended), "event: state\ndata: x\n\n");
  EXPECT_FALSE(ended);
  // The server would hold on for 20 s more; closing does not wait for it.
  const auto before = std::chrono::steady_clock::now();
  opened->stream.reset();
  // The limit of 10 s lies well above a prompt close and well below the 20 s hold, so a close that
  // waited for the server would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  // Exactly one request also shows that neither reading nor closing led to a second connection
  // attempt.
  ASSERT_EQ(server_.requests_to("/es").size(), 1u);
  EXPECT_EQ(server_.requests_to("/es")[0]["headers"]["accept"], "text/event-stream");
}

TEST_F(EventStreamTest, OtherStatusesAndFailures) {
  server_.set_routes(json::array(
      {{{"method", "GET"}, {"path", "/denied"}, {"responses", json::array({{{"status", 401}, {"body", "no"}}})}},
       {{"method", "GET"}, {"path", "/none"}, {"responses", json::array({{{"status", 204}, {"body", ""}}})}},
       {{"method", "GET"}, {"path", "/slow"}, {"responses", json::array({{{"status", 200}, {"delay_ms", 20000}}})}}}));
  auto denied = transport_->open(HttpRequest("GET", server_.https_base() + "/denied"), {});
  ASSERT_TRUE(denied.ok()) << denied.error().text();
  // A refusal by the server is still an ok() result with its status; the missing stream is what
  // tells the caller that nothing can be read.
  EXPECT_EQ(denied->status, 401);
  EXPECT_FALSE(denied->stream);
  // Any 2xx opens a stream; one without a body ends at once.
  auto empty = transport_->open(HttpRequest("GET", server_.https_base() + "/none"), {});
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->status, 204);
  ASSERT_TRUE(empty->stream);
  bool ended = false;
  EXPECT_EQ(read_all(*empty->stream, ended), "");
  // ended must be true here, as an empty text alone would also come from a stream that stayed
  // silent for all the rounds.
  EXPECT_TRUE(ended);
  auto untrusted = transport_->open(
      HttpRequest("GET", "https://localhost:" + std::to_string(server_.untrusted_port()) + "/es"), {});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::kTransport);

  std::stop_source stop;
  // The stop is requested only once the server has seen the request, so it hits a transfer in
  // flight. The jthread is declared after stop and joins on leaving the scope, also when an ASSERT
  // returns early.
  std::jthread stopper([&] {
    ASSERT_TRUE(server_.wait_for_requests("/slow", 1));
    stop.request_stop();
  });
  auto slow = transport_->open(HttpRequest("GET", server_.https_base() + "/slow"), stop.get_token());
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind(), ErrorKind::kCancelled);
}

}  // namespace
}  // namespace corvane::net::http
