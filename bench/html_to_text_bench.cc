// HTML-to-text conversion on large bodies: time must grow linearly with the input, also
// for documents full of "&" without a reference after it (the case that once made it
// quadratic), and for unclosed head, style and script elements.
#include <benchmark/benchmark.h>

#include <string>

#include "mail/body_text.h"

namespace corvane::mail {
namespace {

std::string repeat_to(const std::string& piece, size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

std::string document(int kind, size_t bytes) {
  switch (kind) {
    case 0:  // ampersands, no semicolon anywhere
      return repeat_to("Preise & Konditionen & mehr ", bytes);
    case 1:  // references of every kind
      return repeat_to("<p>&auml;&ouml;&uuml; &amp; &#8364; &copy 2026 &nbsp;&CounterClockwiseContourIntegral;</p>", bytes);
    case 2:  // a newsletter-like body
      return repeat_to("<table><tr><td class=\"x\"><a href=\"https://example.org/?a=1&b=2\">Angebot</a></td>"
                       "<td>Text mit <b>Auszeichnung</b> und einem Satz.</td></tr></table><div>Absatz</div>",
                       bytes);
    default:  // many unclosed style elements and lone "<"
      return repeat_to("<style>p{} a < b <style>x", bytes);
  }
}

void BM_HtmlToText(benchmark::State& state) {
  const std::string html = document(static_cast<int>(state.range(0)),
                                    static_cast<size_t>(state.range(1)));
  for (auto _ : state) {
    std::string text = html_to_text(html);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_HtmlToText)
    ->ArgNames({"kind", "bytes"})
    ->ArgsProduct({{0, 1, 2, 3}, {1 << 20, 2 << 20}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::mail
