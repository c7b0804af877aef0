// Cost of the schema migration and of one settings-table read or write.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "storage/database.h"
#include "storage/schema.h"

namespace {

using corvane::storage::Connection;

// A private scratch folder, removed when the benchmark ends.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the six X characters in the buffer itself, so the template has to be a
    // writable string, not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Scratch() { std::filesystem::remove_all(path_); }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Aborts the whole process when the open fails, so no benchmark goes on to report times without a
// database.
Connection open_or_die(const std::filesystem::path& path) {
  auto conn = corvane::storage::open_plain_database(path);
  if (!conn.ok()) std::abort();
  return std::move(conn).value();
}

void BM_MigrateFresh(benchmark::State& state) {
  // Declared before any connection, so it is destroyed after them and the folder goes last.
  Scratch scratch;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The counter gives each iteration its own file (fresh-0.db, then fresh-1.db), so a migration
    // never meets the schema left by the previous one.
    Connection conn = open_or_die(scratch.file("fresh-" + std::to_string(n++) + ".db"));
    state.ResumeTiming();
    if (!corvane::storage::migrate_schema(conn).ok()) state.SkipWithError("migration failed");
  }
}
BENCHMARK(BM_MigrateFresh)->Unit(benchmark::kMillisecond);

void BM_MigrateCurrent(benchmark::State& state) {
  Scratch scratch;
  Connection conn = open_or_die(scratch.file("current.db"));
  // This untimed first run brings the schema up to date, so the loop times only repeat calls on a
  // migrated database.
  if (!corvane::storage::migrate_schema(conn).ok()) std::abort();
  for (auto _ : state) {
    if (!corvane::storage::migrate_schema(conn).ok()) state.SkipWithError("migration failed");
  }
}
BENCHMARK(BM_MigrateCurrent);

void BM_GetSetting(benchmark::State& state) {
  Scratch scratch;
  Connection conn = open_or_die(scratch.file("kv.db"));
  if (!corvane::storage::migrate_schema(conn).ok()) std::abort();
  // Stored before the loop so that the reads look up an existing key with a 300-byte value.
  if (!corvane::storage::put_setting(conn, "app_settings", std::string(300, 'x')).ok()) std::abort();
  for (auto _ : state) {
    auto value = corvane::storage::get_setting(conn, "app_settings");
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_GetSetting);

void BM_PutSetting(benchmark::State& state) {
  Scratch scratch;
  Connection conn = open_or_die(scratch.file("kv.db"));
  if (!corvane::storage::migrate_schema(conn).ok()) std::abort();
  // Built once outside the loop, which keeps the string's allocation out of the measured time.
  const std::string value(300, 'x');
  for (auto _ : state) {
    if (!corvane::storage::put_setting(conn, "app_settings", value).ok())
      state.SkipWithError("put failed");
  }
}
BENCHMARK(BM_PutSetting);

}  // namespace
