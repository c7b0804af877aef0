// Ingest and search against notmuch, on the same messages in the same run.
//
// Ingest: N generated raw messages (raw_mail_corpus.h, default 20,000) are written as a
// maildir; then, each in a child process of its own, (a) our write path reads every file,
// parses it with parse_raw_message and stores it through store_messages (in the pipeline
// when it is built, and serially in batches of 80 as the old callers did), and (b)
// `notmuch new` indexes the maildir. Reported per run: messages per second and the ratio
// to notmuch, bytes written per message (the child's write_bytes from /proc/self/io and its
// cancelled bytes; for notmuch the block output count of its rusage) and against the final
// store's size, peak RSS, and the load average before and after each run.
//
// Search: a second corpus (default 100,000 messages) is stored once by us and indexed once
// by notmuch and kept; then the first page (50) of a common word, two common words and a
// sender's first name is timed in-process for us and as `notmuch search --limit=50` for
// notmuch, whose process start-up (the same search for an id that does not exist) is
// reported apart. The message list's first page and a message detail are timed too.
//
// Usage: mail_ingest_bench [--messages N] [--runs R] [--search-messages M] [--dir DIR]
//        [--notmuch 0] [--only pipeline|serial-80] [--dates random|in-order] [--today BENCH]
//        (--today BENCH: this bench built on the write path as it was before the bulk work,
//        by bench/build-today.sh; each run then also stores the maildir serially through it in
//        batches of 80, in the same run and on the same files, as the bytes and peak RSS of
//        "today", and reports ours against it)
//        (--dates in-order: the same messages dated in file order, as a real mailbox is, in a
//        maildir of their own; CORVANE_PIPELINE_BATCH, _CHECKPOINT,
//        _THREADS, _PENDING, _JOURNAL=1 and _STAGE=0 override the pipeline's settings for
//        experiments; the last two give a rollback journal and attachments in memory)
// (DIR default /var/tmp/corvane-ingest-bench; it must be on a real disk, not tmpfs, for the
// byte counts and syncs to mean anything). --search-messages 0 skips the search part.
// notmuch comes from scripts/install-deps.sh; it is a benchmark baseline only.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mail/message_detail.h"
#include "mail/message_query.h"
#include "mail/message_search.h"
#include "mail/parse.h"
#include "mail/store.h"
#include "raw_mail_corpus.h"
#include "storage/database.h"
#include "storage/schema.h"

#if __has_include("mail/store_pipeline.h")
#include "mail/store_pipeline.h"
#define CORVANE_HAVE_PIPELINE 1
#endif

namespace {

namespace fs = std::filesystem;
namespace mail = corvane::mail;
namespace storage = corvane::storage;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kSeed = 20260504;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mail_ingest_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct IoCounters {
  long long write_bytes = 0;
  long long cancelled = 0;
};

IoCounters self_io() {
  IoCounters c;
  std::ifstream in("/proc/self/io");
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") c.write_bytes = value;
    if (key == "cancelled_write_bytes:") c.cancelled = value;
  }
  return c;
}

// Bytes of the regular files below `dir` whose path passes `keep`.
template <class Keep>
uint64_t file_bytes(const fs::path& dir, Keep keep) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && keep(it->path())) total += it->file_size(ec);
  }
  return total;
}

// Whether the corpus is dated in file order instead of at random.
bool g_dates_in_order = false;

std::string message_file_name(uint64_t i) { return std::to_string(i) + ".bench:2,S"; }

// The maildir of `count` messages, made once and kept.
fs::path ensure_maildir(const fs::path& root, uint64_t count, uint64_t* attachment_messages,
                        uint64_t* total_bytes) {
  fs::path dir = root / ((g_dates_in_order ? "maildir-dated-" : "maildir-") + std::to_string(count));
  fs::path marker = dir / "complete";
  fs::create_directories(dir / "cur");
  fs::create_directories(dir / "new");
  fs::create_directories(dir / "tmp");
  uint64_t with = 0;
  uint64_t bytes = 0;
  bool fresh = !fs::exists(marker);
  if (fresh) std::fprintf(stderr, "writing %llu messages to %s ...\n", (unsigned long long)count, dir.c_str());
  for (uint64_t i = 0; i < count; ++i) {
    corvane::bench::RawMessage m = corvane::bench::raw_corpus_message(kSeed, i, g_dates_in_order ? count : 0);
    with += m.has_attachment ? 1 : 0;
    bytes += m.bytes.size();
    if (fresh) std::ofstream(dir / "cur" / message_file_name(i), std::ios::binary) << m.bytes;
  }
  if (fresh) std::ofstream(marker) << "ok\n";
  *attachment_messages = with;
  *total_bytes = bytes;
  return dir;
}

struct Store {
  std::shared_ptr<storage::DbState> db;
};

Store open_store(const fs::path& dir) {
  fs::create_directories(dir);
  storage::DbPaths paths = storage::DbPaths::in(dir);
  auto conn = storage::open_plain_database(paths.plain_db_path);
  if (!conn.ok()) die(conn.error().text());
  if (auto st = storage::migrate_schema(*conn); !st.ok()) die(st.error().text());
  Store s;
  s.db = storage::DbState::create_plain(paths, std::move(conn).value(), 0);
  corvane::Status st = s.db->with_connection([](storage::Connection& c) {
    return c.exec(
        "INSERT OR IGNORE INTO accounts (id, kind, display_name, email) VALUES "
        "('a', 'imap_smtp', 'Lena Schmidt', 'lena.schmidt@example.de');"
        "INSERT OR IGNORE INTO folders (id, account_id, remote_id, name, special_use) VALUES "
        "('f', 'a', 'INBOX', 'INBOX', 'inbox');");
  });
  if (!st.ok()) die(st.error().text());
  return s;
}

corvane::Result<mail::StoredMessage> make_record(const fs::path& maildir, uint64_t i) {
  std::string raw = read_file(maildir / "cur" / message_file_name(i));
  CV_ASSIGN_OR_RETURN(mail::ParsedMessage p, mail::parse_raw_message(raw, corvane::runtime::system_clock()));
  mail::StoredMessage m;
  m.account_id = "a";
  m.folder_id = "f";
  m.remote_uid = std::to_string(i + 1);
  m.message_id_header = std::move(p.message_id_header);
  m.subject = std::move(p.subject);
  m.from_name = std::move(p.from_name);
  m.from_addr = std::move(p.from_addr);
  m.to_addrs = std::move(p.to_addrs);
  m.cc_addrs = std::move(p.cc_addrs);
  m.reply_to = std::move(p.reply_to);
  m.in_reply_to = std::move(p.in_reply_to);
  m.snippet = std::move(p.snippet);
  m.text_body = std::move(p.text_body);
  m.html_body = std::move(p.html_body);
  m.raw_headers = std::move(p.raw_headers);
  m.auth_badges = std::move(p.auth_badges);
  m.received_at_utc = std::move(p.received_at_utc);
  m.zugferd = std::move(p.zugferd);
  for (mail::ParsedAttachment& a : p.attachments) {
    mail::StoredAttachment s;
    s.file_name = std::move(a.file_name);
    s.content_type = std::move(a.content_type);
    s.size_bytes = static_cast<int64_t>(a.content.size());
    s.content = std::move(a.content);
    s.content_id = std::move(a.content_id);
    s.is_inline = a.is_inline;
    m.attachments.push_back(std::move(s));
  }
  m.has_attachments = !m.attachments.empty();
  m.is_read = true;
  m.size_bytes = static_cast<int64_t>(raw.size());
  return m;
}

// Stores messages [0, count) of the maildir; returns the number stored.
uint64_t ingest(storage::DbState& db, const fs::path& maildir, uint64_t count, bool pipeline) {
  uint64_t stored = 0;
#ifdef CORVANE_HAVE_PIPELINE
  if (pipeline) {
    mail::StorePipelineOptions options;
    // For trying other settings; the defaults are what the program uses.
    if (const char* v = std::getenv("CORVANE_PIPELINE_BATCH")) options.batch_messages = std::stoul(v);
    if (const char* v = std::getenv("CORVANE_PIPELINE_CHECKPOINT")) {
      options.wal_autocheckpoint_pages = std::stoi(v);
    }
    if (const char* v = std::getenv("CORVANE_PIPELINE_THREADS")) options.worker_threads = std::stoi(v);
    if (const char* v = std::getenv("CORVANE_PIPELINE_JOURNAL")) options.rollback_journal = *v != '0';
    if (const char* v = std::getenv("CORVANE_PIPELINE_STAGE")) options.stage_attachments = *v != '0';
    if (const char* v = std::getenv("CORVANE_PIPELINE_PENDING")) options.max_pending = std::stoul(v);
    std::atomic<uint64_t> failed{0};
    mail::StorePipeline p(db, options, [&](std::span<const mail::PipelineOutcome> outcomes) {
      for (const auto& o : outcomes) {
        if (o.result.ok()) {
          ++stored;
        } else {
          ++failed;
        }
      }
    });
    for (uint64_t i = 0; i < count; ++i) {
      corvane::Status s = p.submit([&maildir, i] { return make_record(maildir, i); });
      if (!s.ok()) die(s.error().text());
    }
    corvane::Status s = p.finish();
    if (!s.ok()) die(s.error().text());
    if (failed > 0) die(std::to_string(failed.load()) + " messages failed");
    return stored;
  }
#else
  if (pipeline) die("no pipeline in this build");
#endif
  std::vector<mail::StoredMessage> batch;
  for (uint64_t i = 0; i < count; ++i) {
    auto m = make_record(maildir, i);
    if (!m.ok()) die(m.error().text());
    batch.push_back(std::move(m).value());
    if (batch.size() == 80 || i + 1 == count) {
      auto r = mail::store_messages(db, batch);
      if (!r.ok()) die(r.error().text());
      stored += r->size();
      batch.clear();
    }
  }
  return stored;
}

struct RunResult {
  double seconds = 0;
  long long write_bytes = 0;
  long long cancelled = 0;
  long long maxrss_kb = 0;
  long long oublock_bytes = 0;
};

// Runs `work` in a child process and reports its time, I/O and peak RSS.
template <class Work>
RunResult in_child(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    IoCounters before = self_io();
    auto start = Clock::now();
    work();
    double secs = seconds_since(start);
    IoCounters after = self_io();
    char line[256];
    int n = std::snprintf(line, sizeof line, "%f %lld %lld\n", secs,
                          after.write_bytes - before.write_bytes, after.cancelled - before.cancelled);
    (void)!::write(fds[1], line, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[256] = {};
  ssize_t got = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("child failed");
  RunResult r;
  std::sscanf(buf, "%lf %lld %lld", &r.seconds, &r.write_bytes, &r.cancelled);
  r.maxrss_kb = usage.ru_maxrss;
  r.oublock_bytes = usage.ru_oublock * 512LL;
  return r;
}

// The bench at `today` (see --today) storing the maildir serially in batches of 80, in a
// child; returns its line of figures, or dies.
struct TodayResult {
  double rate = 0;
  double written_kb = 0;
  double rss_mb = 0;
};

TodayResult run_today(const fs::path& today, const fs::path& root, uint64_t count) {
  const std::vector<std::string> args = {today.string(), "--messages", std::to_string(count),
                                         "--runs", "1", "--notmuch", "0", "--search-messages", "0",
                                         "--only", "serial-80", "--dir", root.string(),
                                         "--dates", g_dates_in_order ? "in-order" : "random"};
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the bench of today failed: " + today.string());
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    TodayResult r;
    double secs = 0;
    if (std::sscanf(line.c_str(), " serial-80 %lf msgs/s %lf s written %lf KB/msg", &r.rate, &secs,
                    &r.written_kb) != 3) {
      continue;
    }
    const std::size_t rss = line.find("peak RSS");
    if (rss == std::string::npos || std::sscanf(line.c_str() + rss, "peak RSS %lf", &r.rss_mb) != 1) break;
    return r;
  }
  die("no figures from the bench of today: " + out);
}

fs::path notmuch_config(const fs::path& root, const fs::path& maildir) {
  fs::path config = root / ("notmuch-config-" + maildir.filename().string());
  std::ofstream(config) << "[database]\npath=" << maildir.string()
                        << "\n[user]\nname=Lena Schmidt\nprimary_email=lena.schmidt@example.de\n"
                           "[new]\ntags=unread;inbox;\nignore=complete;.notmuch-complete\n"
                           "[search]\nexclude_tags=\n[maildir]\nsynchronize_flags=true\n";
  return config;
}

// Runs notmuch with the arguments; returns wall seconds and the child's rusage.
RunResult run_notmuch(const fs::path& config, const std::vector<std::string>& args) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::setenv("NOTMUCH_CONFIG", config.c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("notmuch"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("notmuch", argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  RunResult r;
  r.seconds = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("notmuch failed (is it installed?)");
  r.maxrss_kb = usage.ru_maxrss;
  r.oublock_bytes = usage.ru_oublock * 512LL;
  return r;
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

template <class F>
std::vector<double> time_ms(int reps, F f) {
  std::vector<double> out;
  for (int i = 0; i < reps; ++i) {
    auto start = Clock::now();
    f();
    out.push_back(seconds_since(start) * 1000);
  }
  return out;
}

void ingest_part(const fs::path& root, uint64_t count, int runs, bool with_notmuch,
                 const std::string& only, const fs::path& today) {
  uint64_t with = 0;
  uint64_t bytes = 0;
  fs::path maildir = ensure_maildir(root, count, &with, &bytes);
  std::printf("ingest corpus: %llu messages, %.1f MB, %llu with attachments (%.1f%%), dates %s\n",
              (unsigned long long)count, static_cast<double>(bytes) / 1e6,
              (unsigned long long)with, 100.0 * static_cast<double>(with) / static_cast<double>(count),
              g_dates_in_order ? "in file order" : "random");
  fs::path config = notmuch_config(root, maildir);
  std::vector<std::pair<std::string, bool>> variants = {{"serial-80", false}};
#ifdef CORVANE_HAVE_PIPELINE
  variants.insert(variants.begin(), {"pipeline", true});
#endif
  for (int run = 0; run < runs; ++run) {
    std::string load_before = load_text();
    std::printf("run %d  load %s\n", run + 1, load_before.c_str());
    double nm_rate = 0;
    if (with_notmuch) {
      fs::remove_all(maildir / ".notmuch");
      RunResult nm = run_notmuch(config, {"new", "--quiet"});
      nm_rate = static_cast<double>(count) / nm.seconds;
      std::printf("  %-10s %8.0f msgs/s  %6.1f s  written %7.1f KB/msg (rusage)  peak RSS %6.0f MB\n",
                  "notmuch", nm_rate, nm.seconds,
                  static_cast<double>(nm.oublock_bytes) / 1024.0 / static_cast<double>(count),
                  static_cast<double>(nm.maxrss_kb) / 1024.0);
    }
    std::vector<std::pair<std::string, RunResult>> ours;
    for (const auto& [name, pipeline] : variants) {
      if (!only.empty() && name != only) continue;
      fs::path dir = root / ("store-" + name);
      fs::remove_all(dir);
      uint64_t stored = 0;
      RunResult r = in_child([&] {
        Store s = open_store(dir);
        stored = ingest(*s.db, maildir, count, pipeline);
        if (stored != count) die("stored " + std::to_string(stored));
      });
      double rate = static_cast<double>(count) / r.seconds;
      std::printf("  %-10s %8.0f msgs/s  %6.1f s  written %7.1f KB/msg (cancelled %.1f, rusage %.1f)"
                  "  peak RSS %6.0f MB  ratio to notmuch %.2fx\n",
                  name.c_str(), rate, r.seconds,
                  static_cast<double>(r.write_bytes) / 1024.0 / static_cast<double>(count),
                  static_cast<double>(r.cancelled) / 1024.0 / static_cast<double>(count),
                  static_cast<double>(r.oublock_bytes) / 1024.0 / static_cast<double>(count),
                  static_cast<double>(r.maxrss_kb) / 1024.0, nm_rate > 0 ? rate / nm_rate : 0.0);
      // What stays: the floor of what the run had to write.
      const fs::path blobs = dir / "blobs";
      const uint64_t blob_bytes = file_bytes(blobs, [](const fs::path&) { return true; });
      const uint64_t db_bytes = file_bytes(dir, [&](const fs::path& p) {
        return p.string().rfind(blobs.string(), 0) != 0;
      });
      std::printf("  %-10s final store: database %.1f KB/msg, blob files %.1f KB/msg; written %.2fx "
                  "the store\n", "",
                  static_cast<double>(db_bytes) / 1024.0 / static_cast<double>(count),
                  static_cast<double>(blob_bytes) / 1024.0 / static_cast<double>(count),
                  static_cast<double>(r.write_bytes) /
                      static_cast<double>(std::max<uint64_t>(1, db_bytes + blob_bytes)));
      ours.emplace_back(name, r);
    }
    if (!today.empty()) {
      TodayResult t = run_today(today, root, count);
      std::printf("  %-10s %8.0f msgs/s  written %7.1f KB/msg  peak RSS %6.0f MB  (the write path "
                  "before the bulk work, serial in batches of 80)\n",
                  "today", t.rate, t.written_kb, t.rss_mb);
      for (const auto& [name, r] : ours) {
        const double kb = static_cast<double>(r.write_bytes) / 1024.0 / static_cast<double>(count);
        std::printf("  %-10s writes %.2f of today's bytes (%.1f times fewer), peak RSS %.0f of today's %.0f MB\n",
                    name.c_str(), kb / t.written_kb, t.written_kb / kb,
                    static_cast<double>(r.maxrss_kb) / 1024.0, t.rss_mb);
      }
    }
    std::printf("  load after %s\n", load_text().c_str());
    std::fflush(stdout);
  }
}

void search_part(const fs::path& root, uint64_t count, int reps) {
  uint64_t with = 0;
  uint64_t bytes = 0;
  fs::path maildir = ensure_maildir(root, count, &with, &bytes);
  fs::path config = notmuch_config(root, maildir);
  if (!fs::exists(maildir / ".notmuch-complete")) {
    fs::remove_all(maildir / ".notmuch");
    std::fprintf(stderr, "notmuch new on %llu messages ...\n", (unsigned long long)count);
    (void)run_notmuch(config, {"new", "--quiet"});
    std::ofstream(maildir / ".notmuch-complete") << "ok\n";
  }
  fs::path dir = root / ("search-store-" + std::to_string(count));
  if (!fs::exists(dir / "complete")) {
    fs::remove_all(dir);
    std::fprintf(stderr, "storing %llu messages ...\n", (unsigned long long)count);
    RunResult r = in_child([&] {
      Store s = open_store(dir);
#ifdef CORVANE_HAVE_PIPELINE
      (void)ingest(*s.db, maildir, count, true);
#else
      (void)ingest(*s.db, maildir, count, false);
#endif
      (void)s.db->with_connection([](storage::Connection& c) { return c.exec("PRAGMA optimize;"); });
    });
    std::fprintf(stderr, "stored in %.1f s\n", r.seconds);
    std::ofstream(dir / "complete") << "ok\n";
  }
  Store s = open_store(dir);
  std::printf("search corpus: %llu messages, load %s\n", (unsigned long long)count, load_text().c_str());
  struct Query {
    const char* name;
    const char* ours;
    std::vector<std::string> notmuch;
  };
  const std::vector<Query> queries = {
      {"common word", "Angebot", {"Angebot"}},
      {"two common words", "Angebot Termin", {"Angebot", "Termin"}},
      {"sender name", "Jürgen", {"Jürgen"}},
      {"rare word", "Zyklotronwartung", {"Zyklotronwartung"}},
  };
  std::vector<double> startup;
  for (int i = 0; i < reps; ++i) {
    startup.push_back(
        run_notmuch(config, {"search", "--limit=50", "id:no-such-message@nowhere"}).seconds * 1000);
  }
  std::printf("  notmuch start-up (search for an absent id): p50 %.1f ms  p95 %.1f ms\n",
              percentile(startup, 0.5), percentile(startup, 0.95));
  for (const Query& q : queries) {
    std::size_t rows = 0;
    for (int w = 0; w < 3; ++w) (void)mail::run_message_search(*s.db, q.ours, 50);
    std::vector<double> ours = time_ms(reps, [&] {
      auto r = mail::run_message_search(*s.db, q.ours, 50);
      if (!r.ok()) die(r.error().text());
      rows = r->size();
    });
    std::vector<std::string> args = {"search", "--limit=50", "--sort=newest-first"};
    args.insert(args.end(), q.notmuch.begin(), q.notmuch.end());
    std::vector<double> nm;
    for (int i = 0; i < reps; ++i) nm.push_back(run_notmuch(config, args).seconds * 1000);
    std::printf("  %-17s ours p50 %6.2f ms  p95 %6.2f ms (%zu rows)   notmuch p50 %6.1f ms  p95 "
                "%6.1f ms  (less start-up: p50 %.1f ms)\n",
                q.name, percentile(ours, 0.5), percentile(ours, 0.95), rows, percentile(nm, 0.5),
                percentile(nm, 0.95), percentile(nm, 0.5) - percentile(startup, 0.5));
  }
  std::string some_id;
  {
    auto page = mail::query_message_list(*s.db, std::string("f"), false, "all", std::nullopt, 200, 0);
    if (!page.ok() || page->empty()) die("list failed");
    some_id = (*page)[page->size() / 2].id;
  }
  std::vector<double> list = time_ms(reps * 2, [&] {
    auto r = mail::query_message_list(*s.db, std::string("f"), false, "all", std::nullopt, 200, 0);
    if (!r.ok()) die(r.error().text());
  });
  std::vector<double> unified = time_ms(reps * 2, [&] {
    auto r = mail::query_message_list(*s.db, std::nullopt, true, "all", std::nullopt, 200, 0);
    if (!r.ok()) die(r.error().text());
  });
  std::vector<double> detail = time_ms(reps * 2, [&] {
    auto r = mail::load_message_detail(*s.db, some_id);
    if (!r.ok() || !r->has_value()) die("detail failed");
  });
  std::printf("  list first page (200)  p50 %.2f ms  p95 %.2f ms\n", percentile(list, 0.5),
              percentile(list, 0.95));
  std::printf("  unified inbox (200)    p50 %.2f ms  p95 %.2f ms\n", percentile(unified, 0.5),
              percentile(unified, 0.95));
  std::printf("  detail                 p50 %.2f ms  p95 %.2f ms\n", percentile(detail, 0.5),
              percentile(detail, 0.95));
  std::printf("  load after %s\n", load_text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t messages = 20000;
  uint64_t search_messages = 100000;
  int runs = 2;
  int reps = 30;
  bool with_notmuch = true;
  std::string only;
  fs::path root = "/var/tmp/corvane-ingest-bench";
  fs::path today;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--messages") messages = std::stoull(value);
    else if (key == "--search-messages") search_messages = std::stoull(value);
    else if (key == "--runs") runs = std::stoi(value);
    else if (key == "--reps") reps = std::stoi(value);
    else if (key == "--dir") root = value;
    else if (key == "--notmuch") with_notmuch = value != "0";
    else if (key == "--only") only = value;
    else if (key == "--today") today = fs::absolute(value);
    else if (key == "--dates" && (value == "random" || value == "in-order")) g_dates_in_order = value == "in-order";
    else die("unknown option " + key);
  }
  fs::create_directories(root);
  std::printf("machine: %u hardware threads, load %s\n", std::thread::hardware_concurrency(),
              load_text().c_str());
  if (messages > 0) ingest_part(root, messages, runs, with_notmuch, only, today);
  if (search_messages > 0) search_part(root, search_messages, reps);
  return 0;
}
