// How fast the IMAP line layer takes a server's byte stream apart when it arrives in
// socket-sized pieces: one large message literal (the synchronisation's FETCH bodies) and
// many short lines (a FETCH FLAGS answer for a big mailbox). Both must stay linear in the
// bytes received, however the stream is cut.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "net/imap/response_parser.h"

namespace {

using corvane::Error;
using corvane::net::imap::ImapResponseLine;
using corvane::net::imap::ImapResponseParser;

constexpr std::size_t kChunk = 16384;  // what one read from a TLS socket typically yields

// Feeds `stream` in chunks and pulls whole responses after each; returns how many came.
std::size_t parse_in_chunks(std::string_view stream) {
  ImapResponseParser parser;
  ImapResponseLine response;
  Error error = Error::message("", corvane::ErrorKind::kLocal);
  std::size_t responses = 0;
  for (std::size_t at = 0; at < stream.size(); at += kChunk) {
    parser.feed(stream.substr(at, kChunk));
    for (;;) {
      auto status = parser.next_response(&response, &error);
      if (status == ImapResponseParser::Status::kFailed) std::abort();
      if (status == ImapResponseParser::Status::kNeedMore) break;
      ++responses;
    }
  }
  return responses;
}

// A FETCH of one message body of the given size, 8-bit text with CR LF lines.
std::string fetch_body_stream(std::size_t size) {
  std::string body;
  body.reserve(size);
  const std::string line = "Gr\xc3\xbc\xc3\x9f" "e aus dem B\xc3\xbcro, A0003 OK ist nur Text\r\n";
  while (body.size() + line.size() <= size) body += line;
  body.append(size - body.size(), 'x');
  return "* 1 FETCH (UID 42 BODY[] {" + std::to_string(size) + "}\r\n" + body + ")\r\nA0003 OK done\r\n";
}

void BM_LargeLiteral(benchmark::State& state) {
  const std::string stream = fetch_body_stream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_in_chunks(stream));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_LargeLiteral)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Arg(8 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_ManyShortLines(benchmark::State& state) {
  std::string stream;
  for (std::int64_t i = 1; i <= state.range(0); ++i) {
    stream += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i + 1000) +
              " FLAGS (\\Seen $Label1))\r\n";
  }
  stream += "A0004 OK done\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(parse_in_chunks(stream));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ManyShortLines)->Arg(1000)->Arg(49999)->Unit(benchmark::kMillisecond);

}  // namespace
