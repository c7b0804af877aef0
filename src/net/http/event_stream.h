// Long-lived GET requests whose body is read piece by piece as it arrives (server-sent
// event streams). The reader polls for pieces and waits on a signal in between, so that it
// can wait for a piece, a timer and other signals at once on any clock.
//
// Thread-safety: a transport may open streams from any thread; one stream is read by one
// thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "runtime/sync.h"
#include "net/http/http_client.h"

namespace corvane::net::http {

class EventStream {
 public:
  enum class Kind { kChunk, kEnd, kError };
  struct Item {
    Kind kind = Kind::kChunk;
    std::string data;  // the piece (kChunk) or the failure's text (kError)
  };

  // Closes the connection (waiting for its transfer to end).
  virtual ~EventStream() = default;
  // Raised whenever poll() may have something new.
  virtual runtime::Notifier& ready() = 0;
  // The next piece, or the end, or nothing yet; never blocks. After kEnd or kError it
  // yields nothing more.
  virtual std::optional<Item> poll() = 0;
};

struct OpenedStream {
  int status = 0;
  std::unique_ptr<EventStream> stream;  // only for a 2xx status
};

class EventStreamTransport {
 public:
  virtual ~EventStreamTransport() = default;
  // Sends the request and returns once the final response's status is known. A
  // transport failure (an unusable URL included) is the error; a stop ends the wait with
  // Error::cancelled().
  virtual Result<OpenedStream> open(HttpRequest request, std::stop_token stop) = 0;
};

// Pieces a stream holds for its reader before the connection waits.
inline constexpr std::size_t kEventStreamQueuedBytes = 1'048'576;

// Streams over `client`: one transfer thread per open stream queues the pieces as they
// arrive, so a reader that was busy finds all of them at once; once the untaken pieces
// reach kEventStreamQueuedBytes the transfer waits, so a reader that pauses also pauses
// the connection.
std::unique_ptr<EventStreamTransport> http_event_stream_transport(
    std::shared_ptr<const HttpClient> client);

}  // namespace corvane::net::http
