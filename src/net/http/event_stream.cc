/*
 * Runs a blocking HTTP transfer on a thread of its own and offers its body as a queue that a
 * reader polls. Opening a stream starts the thread and waits until the response status is known or
 * the transfer has ended; only a 2xx answer becomes a stream, and on the other paths the thread is
 * joined first. Transfer and reader meet in one shared block under its mutex: body pieces go in,
 * taking them makes room, and a stop request ends the transfer.
 */
#include "net/http/event_stream.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/mutex.h"

namespace corvane::net::http {
namespace {

// What the transfer thread and the reader share.
struct Shared {
  Mutex mu;
  std::condition_variable_any cv;
  std::optional<int> status GUARDED_BY(mu);  // the final response's, once known
  std::deque<EventStream::Item> items GUARDED_BY(mu);  // pieces not yet taken
  std::size_t queued_bytes GUARDED_BY(mu) = 0;  // their size
  bool ended GUARDED_BY(mu) = false;  // the transfer returned
  bool taken_end GUARDED_BY(mu) = false;
  std::optional<Error> failure GUARDED_BY(mu);
  bool discard GUARDED_BY(mu) = false;  // the body is not wanted
  std::stop_source stop;
  runtime::Notifier ready;
  HttpRequest request;
};

class HttpEventStream final : public EventStream {
 public:
  HttpEventStream(std::shared_ptr<Shared> shared, std::thread thread)
      : shared_(std::move(shared)), thread_(std::move(thread)) {}
  // The stop frees the transfer thread wherever it is, waiting for room in the queue or inside
  // libcurl, whose progress callback checks the same token. Joining without it could block for as
  // long as the server keeps the connection open.
  ~HttpEventStream() override {
    shared_->stop.request_stop();
    shared_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  runtime::Notifier& ready() override { return shared_->ready; }

  std::optional<Item> poll() override {
    MutexLock lock(shared_->mu);
    if (!shared_->items.empty()) {
      Item out = std::move(shared_->items.front());
      shared_->items.pop_front();
      shared_->queued_bytes -= out.data.size();
      shared_->cv.notify_all();
      return out;
    }
    // Reached only with an empty queue, so pieces that arrived before a failure are delivered
    // before the error. `taken_end` makes the end appear once.
    if (shared_->ended && !shared_->taken_end) {
      shared_->taken_end = true;
      if (shared_->failure) return Item{Kind::kError, shared_->failure->text()};
      return Item{Kind::kEnd, {}};
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

class HttpTransport final : public EventStreamTransport {
 public:
  explicit HttpTransport(std::shared_ptr<const HttpClient> client) : client_(std::move(client)) {}

  Result<OpenedStream> open(HttpRequest request, std::stop_token stop) override {
    auto shared = std::make_shared<Shared>();
    shared->request = std::move(request);
    // Replaces any token the caller put in the request, so the stream's destructor controls the
    // transfer after open() has returned.
    shared->request.stop = shared->stop.get_token();
    shared->request.max_body_bytes = static_cast<std::size_t>(-1);
    // The callbacks hold a plain pointer because the request is itself stored in Shared; a
    // shared_ptr would form a cycle. The thread's own shared_ptr keeps the block alive.
    shared->request.on_response_head = [s = shared.get()](int status, const std::vector<Header>&) {
      MutexLock lock(s->mu);
      s->status = status;
      s->discard = status < 200 || status > 299;
      s->cv.notify_all();
      return ok_status();
    };
    shared->request.on_body_chunk = [s = shared.get()](std::string_view piece) -> Status {
      UniqueLock lock(s->mu);
      if (s->discard) return ok_status();
      s->cv.wait(lock, s->stop.get_token(), [&] {
        s->mu.assert_held();
        // An empty queue admits a piece of any size, or one larger than the limit would wait
        // forever. With 1,040,000 bytes queued, a 16,384 byte piece would make 1,056,384, over
        // 1,048,576, so it waits.
        return s->queued_bytes == 0 || s->queued_bytes + piece.size() <= kEventStreamQueuedBytes;
      });
      if (s->stop.stop_requested()) return Error::cancelled();
      s->items.push_back(EventStream::Item{EventStream::Kind::kChunk, std::string(piece)});
      s->queued_bytes += piece.size();
      lock.unlock();
      s->ready.notify_all();
      return ok_status();
    };
    std::thread thread([client = client_, s = shared] {
      Result<HttpResponse> response = client->send(s->request);
      {
        MutexLock lock(s->mu);
        s->ended = true;
        if (!response.ok()) {
          s->failure = std::move(response).error();
        } else if (!s->status) {
          // The head callback is not called for redirect statuses, so a redirect that was not
          // followed gets its status here.
          s->status = response->status;
        }
        s->cv.notify_all();
      }
      s->ready.notify_all();
    });
    UniqueLock lock(shared->mu);
    shared->cv.wait(lock, stop, [&] {
      shared->mu.assert_held();
      return shared->status.has_value() || shared->ended;
    });
    // Neither a status nor an end means the caller's stop ended the wait. The lock is released
    // before joining because the transfer thread needs it to finish.
    if (!shared->status && !shared->ended) {
      lock.unlock();
      shared->stop.request_stop();
      thread.join();
      return Error::cancelled();
    }
    if (!shared->status) {
      Error failure = shared->failure ? *shared->failure : Error::cancelled();
      lock.unlock();
      thread.join();
      return failure;
    }
    const int status = *shared->status;
    if (status < 200 || status > 299) {
      lock.unlock();
      shared->stop.request_stop();
      shared->cv.notify_all();
      thread.join();
      return OpenedStream{status, nullptr};
    }
    lock.unlock();
    return OpenedStream{status, std::make_unique<HttpEventStream>(shared, std::move(thread))};
  }

 private:
  std::shared_ptr<const HttpClient> client_;
};

}  // namespace

std::unique_ptr<EventStreamTransport> http_event_stream_transport(
    std::shared_ptr<const HttpClient> client) {
  return std::make_unique<HttpTransport>(std::move(client));
}

}  // namespace corvane::net::http
