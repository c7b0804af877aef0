// Throughput of the mail write path and of raw message parsing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mail/parse.h"
#include "mail/store.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace corvane::mail {
namespace {

// Whole copies of the 56-byte word list are appended until the size is reached, then the tail is
// cut. For 160 bytes, three copies give 168 and the last 8 go. The text is plain ASCII, so the cut
// can't split a character.
std::string filler(size_t bytes) {
  static const std::string kWords = "Rechnung Angebot Termin Projekt Bericht Kunde Lieferung ";
  std::string out;
  while (out.size() < bytes) out += kWords;
  out.resize(bytes);
  return out;
}

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    // mkdtemp replaces the six X's in place, so it needs this writable string rather than a
    // constant.
    std::string tmpl = (std::filesystem::temp_directory_path() / "mail-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
};

struct Store {
  // Members are destroyed in reverse order, so declaring the directory first lets go of the
  // database handle before the directory is removed.
  ScratchDir dir;
  std::shared_ptr<storage::DbState> db;
  Store() {
    auto paths = storage::DbPaths::in(dir.path);
    auto conn = storage::open_plain_database(paths.plain_db_path);
    if (!conn.ok() || !storage::migrate_schema(*conn).ok()) std::abort();
    db = storage::DbState::create_plain(paths, std::move(conn).value(), 0);
    // The benchmark's messages name account 'a' and folder 'f', so both rows are inserted before
    // any batch.
    Status s = db->with_connection([](storage::Connection& c) {
      return c.exec(
          "INSERT INTO accounts (id, kind, display_name, email) VALUES ('a','imap_smtp','n','e');"
          "INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f','a','INBOX','I');");
    });
    if (!s.ok()) std::abort();
  }
};

// Batches of about 20 KB messages with full-text rows; reports the longest time one batch
// held the database lock (the whole transaction runs under it).
void BM_StoreMessages(benchmark::State& state) {
  Store store;
  const int batch_size = static_cast<int>(state.range(0));
  // Runs on across iterations so that no remote_uid repeats within a store: with batches of 80,
  // the first takes 1 to 80 and the second 81 to 160.
  int64_t uid = 0;
  double longest_ms = 0;
  std::string body = filler(20000);
  for (auto _ : state) {
    std::vector<StoredMessage> batch(batch_size);
    for (StoredMessage& m : batch) {
      m.account_id = "a";
      m.folder_id = "f";
      m.remote_uid = std::to_string(++uid);
      m.subject = "Rechnung " + m.remote_uid;
      m.text_body = body;
      m.snippet = body.substr(0, 160);
      m.received_at_utc = "2026-05-04T08:00:00+00:00";
    }
    // This clock leaves out building the batch, whereas the benchmark's own time per iteration
    // includes it.
    auto start = std::chrono::steady_clock::now();
    auto r = store_messages(*store.db, batch);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                          start).count();
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    longest_ms = std::max(longest_ms, ms);
  }
  state.SetItemsProcessed(state.iterations() * batch_size);
  state.counters["longest_batch_ms"] = longest_ms;
}
BENCHMARK(BM_StoreMessages)->Arg(1)->Arg(80)->Arg(500)->Unit(benchmark::kMillisecond);

// Kind 0 is short plain text, 1 is HTML of about 100 KB, and any other value gives a multipart
// message with a large attachment.
std::string message_of(size_t kind) {
  if (kind == 0) {
    return "From: a@example.org\nTo: b@example.com\nSubject: Kurz\nContent-Type: text/plain\n\n" +
           filler(5000);
  }
  if (kind == 1) {
    std::string html = "<html><body>";
    while (html.size() < 100000) html += "<p>Rechnung <b>fett</b> &amp; mehr</p>\n";
    return "From: a@example.org\nSubject: HTML\nContent-Type: text/html; charset=utf-8\n\n" + html +
           "</body></html>";
  }
  std::string b64;
  // 76 base64 characters decode to 57 whole bytes, so no line needs padding. With its newline each
  // adds 77 bytes, and 136,179 lines pass 10 MiB.
  std::string line(76, 'A');
  while (b64.size() < 10u * 1024 * 1024) b64 += line + "\n";
  return "From: a@example.org\nSubject: Gross\nContent-Type: multipart/mixed; boundary=\"X\"\n\n"
         "--X\nContent-Type: text/plain\n\nAnbei.\n--X\nContent-Type: application/pdf; "
         "name=\"a.pdf\"\nContent-Transfer-Encoding: base64\n\n" + b64 + "--X--\n";
}

void BM_ParseRawMessage(benchmark::State& state) {
  // Built once before the loop, so generating the text isn't timed.
  std::string raw = message_of(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = parse_raw_message(raw, runtime::system_clock());
    benchmark::DoNotOptimize(parsed);
  }
  rusage usage{};
  // ru_maxrss is the peak of the whole process in KiB on Linux and never falls, so a later case
  // also carries the peak of earlier ones.
  getrusage(RUSAGE_SELF, &usage);
  state.counters["input_kb"] = static_cast<double>(raw.size()) / 1024;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_ParseRawMessage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane::mail
