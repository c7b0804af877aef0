// The message list, search and detail over a generated store of 100,000 messages.
//
// The store is generated once (a few minutes) and kept for later runs under
// $CORVANE_MAIL_CORPUS_DIR (default: <temp>/corvane-mail-corpus); set
// CORVANE_MAIL_CORPUS_MESSAGES for another size. Every benchmark times single calls of the
// command body (one iteration per repetition) and reports their median and 95th percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mail/folders.h"
#include "mail/message_detail.h"
#include "mail/message_query.h"
#include "mail/message_search.h"
#include "mail_corpus.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace {

using corvane::bench::CorpusInfo;
using corvane::bench::CorpusSpec;
namespace mail = corvane::mail;
namespace storage = corvane::storage;

// Times the mail commands against a stored corpus that is opened once per process and shared by
// the benchmarks. The first benchmark to run calls corpus(), which generates or reopens the store,
// looks up the message ids the detail benchmarks need and prints query plans to stderr. Each
// benchmark fetches that shared state before its timing loop, so setup stays out of the figures,
// and then makes the command call inside the loop. single_calls turns every repetition into one
// sample, and percentile reduces the samples to the reported p50 and p95.
struct Corpus {
  std::shared_ptr<storage::DbState> db;
  CorpusInfo info;
  std::string first_contact_id;
  std::string known_sender_id;
};

// Ends the process with status 1. Being noreturn, it lets callers use a result right after the
// failed case has been handed to it.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mail corpus: %s\n", what.c_str());
  std::exit(1);
}

// Returns the first column of the first row, or an empty string when the query finds nothing;
// open_corpus relies on that to notice missing messages. A database error ends the run instead.
// The text is copied while the statement is still alive, since it goes away with the lambda.
std::string first_value(storage::DbState& db, const std::string& sql) {
  auto r = db.with_connection([&](storage::Connection& c) -> corvane::Result<std::string> {
    CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare(sql));
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return std::string();
    return std::string(st.column_text(0));
  });
  if (!r.ok()) die(r.error().text());
  return *r;
}

// Asks SQLite for the plan of a statement without running it, and prints the detail text, which is
// column 3 of each plan row. The status is dropped, so a plan that cannot be made does not stop
// the benchmarks.
void print_plan(storage::DbState& db, const std::string& name, const std::string& sql,
                const std::string& folder) {
  std::fprintf(stderr, "plan of %s:\n", name.c_str());
  (void)db.with_connection([&](storage::Connection& c) -> corvane::Status {
    CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare("EXPLAIN QUERY PLAN " + sql));
    st.bind_text(1, folder).bind_int64(2, 200).bind_int64(3, 0);
    while (true) {
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return corvane::ok_status();
      std::fprintf(stderr, "  %s\n", std::string(st.column_text(3)).c_str());
    }
  });
}

Corpus open_corpus() {
  CorpusSpec spec;
  if (const char* n = std::getenv("CORVANE_MAIL_CORPUS_MESSAGES")) spec.messages = std::atoi(n);
  std::filesystem::path root = std::filesystem::temp_directory_path() / "corvane-mail-corpus";
  if (const char* dir = std::getenv("CORVANE_MAIL_CORPUS_DIR")) root = dir;
  // Seed and message count are part of the directory name, so stores of different sizes live side
  // by side. A finished store is reused as it is: if the generator starts to produce other data,
  // the prefix has to change too, or old data will be measured.
  std::filesystem::path dir =
      root / ("v1-" + std::to_string(spec.seed) + "-" + std::to_string(spec.messages));
  std::filesystem::path marker = dir / "complete";
  // The marker is written only after generation has succeeded. A run that was interrupted or
  // failed leaves none, so the next one deletes the partial directory and starts again.
  bool fresh = !std::filesystem::exists(marker);
  if (fresh) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  storage::DbPaths paths = storage::DbPaths::in(dir);
  auto conn = storage::open_plain_database(paths.plain_db_path);
  if (!conn.ok()) die(conn.error().text());
  // Runs for kept stores as well as new ones, and before the connection is moved into DbState,
  // after which conn must not be used.
  if (auto st = storage::migrate_schema(*conn); !st.ok()) die(st.error().text());
  Corpus c;
  c.db = storage::DbState::create_plain(paths, std::move(conn).value(), 0);
  if (fresh) {
    std::fprintf(stderr, "generating %d messages in %s ...\n", spec.messages, dir.c_str());
    auto info = corvane::bench::generate_mail_corpus(*c.db, spec);
    if (!info.ok()) die(info.error().text());
    // What the sync scheduler does from time to time on a real store.
    (void)c.db->with_connection(
        [](storage::Connection& open) { return open.exec("PRAGMA optimize;"); });
    std::ofstream(marker) << "ok\n";
  }
  // A reused store has no generator result to read these from, so they are set here for both cases
  // and must match what the generator writes.
  c.info.big_folder_id = "f-a1-archive";
  c.info.inbox_folder_id = "f-a1-inbox";
  c.info.rare_word = "Zyklotronwartung";
  c.info.first_contact_sender = "erstkontakt.neu@unbekannt.example";
  c.first_contact_id = first_value(*c.db, "SELECT id FROM messages WHERE from_addr = '" +
                                              c.info.first_contact_sender + "'");
  // Picks an inbox message whose sender has at least one other message in the store. Without an
  // ORDER BY, which of them is chosen is left to SQLite.
  c.known_sender_id = first_value(
      *c.db, "SELECT m.id FROM messages m WHERE m.folder_id = 'f-a1-inbox' AND EXISTS (SELECT 1 "
             "FROM messages o WHERE o.from_addr = m.from_addr AND o.id != m.id) LIMIT 1");
  if (c.first_contact_id.empty() || c.known_sender_id.empty()) die("corpus lacks its markers");
  for (const char* filter : {"all", "unread"}) {
    print_plan(*c.db, std::string("folder / ") + filter,
               mail::build_message_list_statement(true, false, filter, std::nullopt, {}).sql,
               c.info.big_folder_id);
  }
  print_plan(*c.db, "unified inbox",
             mail::build_message_list_statement(false, true, "all", std::nullopt, {}).sql, "");
  return c;
}

// The static is built on the first call and kept until exit, so a run in which no benchmark
// executes never opens or generates a store.
Corpus& corpus() {
  static Corpus c = open_corpus();
  return c;
}

// Picks an actual sample by rounding p * (n - 1) to the nearest index, without interpolation. For
// 100 samples and p = 0.95 that is 94.05, so index 94, the sixth slowest; for 30 samples it is
// 27.55, so index 28, the second slowest. It sorts a copy because the input is const.
double percentile(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(s.size() - 1) + 0.5);
  return s[std::min(i, s.size() - 1)];
}

// Runs call once per iteration and stops the benchmark at the first error. The rows counter holds
// the size of an array result, or 1 for a single object, which shows whether a page came back full
// or empty.
template <class F>
void time_calls(benchmark::State& state, F call) {
  for (auto _ : state) {
    auto r = call();
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
    state.counters["rows"] = static_cast<double>(r->is_array() ? r->size() : 1);
  }
}

void BM_ListFolderFirstPage(benchmark::State& state) {
  Corpus& c = corpus();
  mail::ListMessagesArgs args;
  args.folder_id = c.info.big_folder_id;
  time_calls(state, [&] { return mail::list_messages_command(*c.db, corvane::runtime::system_clock(), args); });
}

// With a smaller corpus this offset can lie past the end of the folder; the rows counter then
// reads 0.
void BM_ListFolderOffset50k(benchmark::State& state) {
  Corpus& c = corpus();
  mail::ListMessagesArgs args;
  args.folder_id = c.info.big_folder_id;
  args.offset = 50000;
  time_calls(state, [&] { return mail::list_messages_command(*c.db, corvane::runtime::system_clock(), args); });
}

void BM_ListFolderUnreadFirstPage(benchmark::State& state) {
  Corpus& c = corpus();
  mail::ListMessagesArgs args;
  args.folder_id = c.info.big_folder_id;
  args.filter = "unread";
  time_calls(state, [&] { return mail::list_messages_command(*c.db, corvane::runtime::system_clock(), args); });
}

// The archive holds about 18,000 unread messages, so this page is past the end: the cost of
// walking the folder's whole unread index.
void BM_ListFolderUnreadOffset50k(benchmark::State& state) {
  Corpus& c = corpus();
  mail::ListMessagesArgs args;
  args.folder_id = c.info.big_folder_id;
  args.filter = "unread";
  args.offset = 50000;
  time_calls(state, [&] { return mail::list_messages_command(*c.db, corvane::runtime::system_clock(), args); });
}

void BM_ListUnifiedInbox(benchmark::State& state) {
  Corpus& c = corpus();
  mail::ListMessagesArgs args;
  args.unified_inbox = true;
  time_calls(state, [&] { return mail::list_messages_command(*c.db, corvane::runtime::system_clock(), args); });
}

// Has its own loop with the same error handling as time_calls, but reports no rows counter.
void BM_ListFolders(benchmark::State& state) {
  Corpus& c = corpus();
  for (auto _ : state) {
    auto r = mail::list_folders_with_counts(*c.db, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

void BM_SearchRareTerm(benchmark::State& state) {
  Corpus& c = corpus();
  time_calls(state, [&] { return mail::search_messages_command(*c.db, c.info.rare_word, std::nullopt); });
}

void BM_SearchTwoLetterPrefix(benchmark::State& state) {
  Corpus& c = corpus();
  time_calls(state, [&] { return mail::search_messages_command(*c.db, "de", std::nullopt); });
}

// A word in about 60% of the messages, and a sender's first name in a few percent.
void BM_SearchCommonWord(benchmark::State& state) {
  Corpus& c = corpus();
  time_calls(state, [&] { return mail::search_messages_command(*c.db, "Angebot", 50); });
}

void BM_SearchSenderName(benchmark::State& state) {
  Corpus& c = corpus();
  time_calls(state, [&] { return mail::search_messages_command(*c.db, "Jürgen", 50); });
}

void BM_SearchTwoWords(benchmark::State& state) {
  Corpus& c = corpus();
  time_calls(state, [&] { return mail::search_messages_command(*c.db, "Angebot Termin", std::nullopt); });
}

// The id was looked up when the corpus was opened, so only the detail command itself is timed.
void BM_DetailFirstContact(benchmark::State& state) {
  Corpus& c = corpus();
  time_calls(state, [&] { return mail::get_message_detail_command(*c.db, c.first_contact_id); });
}

void BM_DetailKnownSender(benchmark::State& state) {
  Corpus& c = corpus();
  time_calls(state, [&] { return mail::get_message_detail_command(*c.db, c.known_sender_id); });
}

// With one iteration per repetition, each value passed to percentile is the time of a single call
// and not an average over many. Raising the iterations would blend slow calls into the mean and
// make p95 meaningless.
void single_calls(benchmark::internal::Benchmark* b, int repetitions) {
  b->Iterations(1)
      ->Repetitions(repetitions)
      ->Unit(benchmark::kMillisecond)
      ->ComputeStatistics("p50", [](const std::vector<double>& v) { return percentile(v, 0.50); })
      ->ComputeStatistics("p95", [](const std::vector<double>& v) { return percentile(v, 0.95); })
      ->ReportAggregatesOnly(true);
}

// The lambdas supply the repetition count, which is also the number of samples behind each
// percentile.
BENCHMARK(BM_ListFolderFirstPage)->Apply([](auto* b) { single_calls(b, 100); });
BENCHMARK(BM_ListFolderOffset50k)->Apply([](auto* b) { single_calls(b, 30); });
BENCHMARK(BM_ListFolderUnreadFirstPage)->Apply([](auto* b) { single_calls(b, 100); });
BENCHMARK(BM_ListFolderUnreadOffset50k)->Apply([](auto* b) { single_calls(b, 30); });
BENCHMARK(BM_ListUnifiedInbox)->Apply([](auto* b) { single_calls(b, 100); });
BENCHMARK(BM_ListFolders)->Apply([](auto* b) { single_calls(b, 50); });
BENCHMARK(BM_SearchRareTerm)->Apply([](auto* b) { single_calls(b, 100); });
BENCHMARK(BM_SearchTwoLetterPrefix)->Apply([](auto* b) { single_calls(b, 30); });
BENCHMARK(BM_SearchCommonWord)->Apply([](auto* b) { single_calls(b, 50); });
BENCHMARK(BM_SearchSenderName)->Apply([](auto* b) { single_calls(b, 50); });
BENCHMARK(BM_SearchTwoWords)->Apply([](auto* b) { single_calls(b, 50); });
BENCHMARK(BM_DetailFirstContact)->Apply([](auto* b) { single_calls(b, 100); });
BENCHMARK(BM_DetailKnownSender)->Apply([](auto* b) { single_calls(b, 100); });

}  // namespace
