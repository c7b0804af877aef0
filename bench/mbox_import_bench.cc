// Importing one mailbox file through the program's real command path, beside `notmuch new`
// on the same messages as a maildir, in the same run.
//
// The corpus (raw_mail_corpus.h, default 20,000 messages) is written once as a maildir and
// as one .mbox (body lines beginning "From " quoted as ">From "). Our side runs
// build/corvane-desktop --stdio with a private HOME and a plain store holding one account,
// sends pick_and_import_eml_or_mbox and answers its open dialog with the mailbox; the time
// runs from the call to its answer. Reported: messages per second for both and the ratio,
// the program's peak RSS (VmHWM, read before it exits) beside notmuch's, the database
// bytes per message (database file, WAL and attachment blob files) beside the size of
// notmuch's index, and the bytes per message the program wrote during the import.
//
// --baseline PROGRAM also imports the same mailbox through another build of the program
// (say main's, copied aside), and --runs R repeats the whole comparison R times with the
// order of the sides alternating from run to run, so that a machine whose load changes
// meanwhile favours neither; each line carries the load average at its end.
//
// --big-gb G (default 0, off) also imports a mailbox of about G GB made by repeating the
// corpus, and reports its rate and peak RSS: memory has to stay bounded by one message and
// one batch, whatever the file's size.
//
// --dates in-order makes a corpus of its own with the same messages dated in file order, as a
// real mailbox is (the default, random, dates them at random over six years).
//
// Usage: mbox_import_bench [--messages N] [--dir DIR] [--notmuch 0] [--big-gb G]
//        [--dates random|in-order] [--baseline PROGRAM] [--runs R]
// (DIR default /var/tmp/corvane-mbox-bench, on a real disk). notmuch comes from
// scripts/install-deps.sh; it is a benchmark baseline only.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "raw_mail_corpus.h"
#include "storage/database.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mbox_import_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// Body lines that a reader would take for separators get the usual ">" quoting.
void append_quoted(std::string& out, const std::string& message) {
  std::size_t at = 0;
  while (at < message.size()) {
    std::size_t end = message.find('\n', at);
    end = end == std::string::npos ? message.size() : end + 1;
    if (message.compare(at, 5, "From ") == 0) out += '>';
    out.append(message, at, end - at);
    at = end;
  }
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  out += "\r\n";  // the empty line before the next separator
}

struct Corpus {
  fs::path maildir, mbox;
  std::uint64_t bytes = 0;
};

Corpus ensure_corpus(const fs::path& root, std::uint64_t count, bool dates_in_order) {
  Corpus c;
  const std::string name = (dates_in_order ? "dated-" : "") + std::to_string(count);
  c.maildir = root / ("maildir-" + name);
  c.mbox = root / ("corpus-" + name + ".mbox");
  const fs::path done = root / ("corpus-" + name + ".complete");
  if (!fs::exists(done)) {
    fs::remove_all(c.maildir);
    fs::create_directories(c.maildir / "cur");
    fs::create_directories(c.maildir / "new");
    fs::create_directories(c.maildir / "tmp");
    std::ofstream box(c.mbox, std::ios::binary | std::ios::trunc);
    std::string chunk;
    for (std::uint64_t i = 0; i < count; ++i) {
      const corvane::bench::RawMessage m = corvane::bench::raw_corpus_message(7, i, dates_in_order ? count : 0);
      std::ofstream(c.maildir / "cur" / (std::to_string(i) + ".bench:2,"), std::ios::binary) << m.bytes;
      chunk += "From bench@example.org Wed Jan  1 12:00:00 2025\r\n";
      append_quoted(chunk, m.bytes);
      if (chunk.size() > (8u << 20)) {
        box << chunk;
        chunk.clear();
      }
    }
    box << chunk;
    box.close();
    std::ofstream(done) << "ok\n";
  }
  c.bytes = fs::file_size(c.mbox);
  return c;
}

fs::path program_path() {
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "corvane-desktop";
}

fs::path data_dir(const fs::path& home) { return home / ".local/share/de.corvane.corvane-desktop"; }

// One run of the program with pipes; lines are read with a generous hang guard.
class Program {
 public:
  explicit Program(const fs::path& home, const fs::path& exe_path = program_path()) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) die("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
      ::unsetenv("XDG_DATA_HOME");
      ::setenv("CORVANE_SYNC_SCHEDULER", "off", 1);
      const std::string exe = exe_path.string();
      ::execl(exe.c_str(), exe.c_str(), "--stdio", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Program() {
    if (in_ >= 0) ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  void send(const json& line) {
    const std::string text = line.dump() + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write");
  }
  json next_line() {
    while (true) {
      const std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        json line = json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 3600 * 1000) <= 0) die("no answer within an hour");
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) die("the program ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // What the program has written to the disk so far (write_bytes of /proc/<pid>/io, which
  // counts what reaches the block layer, journals and rewritten pages included).
  std::uint64_t written_bytes() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/io");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("write_bytes:", 0) == 0) return std::strtoull(line.c_str() + 12, nullptr, 10);
    }
    return 0;
  }
  // VmHWM of the program in KiB.
  long peak_rss_kb() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

void prepare_home(const fs::path& home) {
  fs::remove_all(home);
  fs::create_directories(home);
  {
    Program first(home);
    if (first.next_line().value("shell", "") != "window-opened") die("no window");
    first.send({{"id", 1}, {"window", "main"}, {"cmd", "get_settings"}, {"args", json::object()}});
    while (!first.next_line().contains("id")) {
    }
  }
  auto conn = corvane::storage::open_plain_database(data_dir(home) / "corvane-desktop.db");
  if (!conn.ok()) die(conn.error().text());
  if (!conn->exec("INSERT INTO accounts (id, kind, display_name, email, color) VALUES "
                  "('bench', 'imap_smtp', 'Bench', 'bench@example.org', '#111111')")
           .ok()) {
    die("account");
  }
}

struct ImportRun {
  double seconds = 0;
  std::int64_t stored = 0;
  long peak_rss_kb = 0;
  std::uint64_t db_bytes = 0;
  std::uint64_t written_bytes = 0;  // during the import
  std::string load_after;
};

ImportRun import_through_program(const fs::path& home, const fs::path& mbox,
                                 const fs::path& exe = program_path()) {
  prepare_home(home);
  ImportRun r;
  Program program(home, exe);
  if (program.next_line().value("shell", "") != "window-opened") die("no window");
  const std::uint64_t written_before = program.written_bytes();
  const auto start = Clock::now();
  program.send({{"id", 1}, {"window", "main"}, {"cmd", "pick_and_import_eml_or_mbox"},
                {"args", {{"accountId", "bench"}}}});
  while (true) {
    json line = program.next_line();
    if (line.contains("dialog")) {
      program.send({{"dialogAnswer", line["dialog"]}, {"paths", json::array({mbox.string()})}});
      continue;
    }
    if (line.contains("id")) {
      if (!line.contains("ok") || !line["ok"].is_number()) die("import failed: " + line.dump());
      r.stored = line["ok"].get<std::int64_t>();
      break;
    }
  }
  r.seconds = seconds_since(start);
  r.peak_rss_kb = program.peak_rss_kb();
  r.written_bytes = program.written_bytes() - written_before;
  const fs::path data = data_dir(home);
  for (const char* name : {"corvane-desktop.db", "corvane-desktop.db-wal"}) {
    if (fs::exists(data / name)) r.db_bytes += fs::file_size(data / name);
  }
  r.db_bytes += tree_bytes(data / "blobs");
  return r;
}

struct NotmuchRun {
  double seconds = 0;
  long maxrss_kb = 0;
  std::uint64_t index_bytes = 0;
};

NotmuchRun run_notmuch_new(const fs::path& root, const fs::path& maildir) {
  const fs::path config = root / "notmuch-config";
  std::ofstream(config) << "[database]\npath=" << maildir.string()
                        << "\n[user]\nname=Bench\nprimary_email=bench@example.org\n"
                           "[new]\ntags=unread;inbox;\n[search]\nexclude_tags=\n"
                           "[maildir]\nsynchronize_flags=true\n";
  fs::remove_all(maildir / ".notmuch");
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("NOTMUCH_CONFIG", config.c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("notmuch", "notmuch", "new", "--quiet", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("notmuch failed (is it installed?)");
  NotmuchRun r;
  r.seconds = seconds_since(start);
  r.maxrss_kb = usage.ru_maxrss;
  r.index_bytes = tree_bytes(maildir / ".notmuch");
  return r;
}

fs::path ensure_big_mbox(const fs::path& root, const Corpus& corpus, double gigabytes) {
  const std::uint64_t want = static_cast<std::uint64_t>(gigabytes * 1e9);
  const fs::path big = root / "big.mbox";
  if (fs::exists(big) && fs::file_size(big) >= want) return big;
  std::ifstream in(corpus.mbox, std::ios::binary);
  const std::string once((std::istreambuf_iterator<char>(in)), {});
  std::ofstream out(big, std::ios::binary | std::ios::trunc);
  std::uint64_t written = 0;
  while (written < want) {
    out << once;
    written += once.size();
  }
  return big;
}

}  // namespace

void print_import(const char* name, const ImportRun& r, std::uint64_t messages, double nm_rate) {
  const double rate = static_cast<double>(messages) / r.seconds;
  const double n = static_cast<double>(messages);
  std::printf("  %-13s %8.0f msgs/s  %7.1f s  peak RSS %6.1f MB  store %7.1f KB/msg  "
              "written %7.1f KB/msg (%.2fx the store)  %.2fx notmuch  load %s\n",
              name, rate, r.seconds, static_cast<double>(r.peak_rss_kb) / 1024.0,
              static_cast<double>(r.db_bytes) / 1024.0 / n,
              static_cast<double>(r.written_bytes) / 1024.0 / n,
              r.db_bytes > 0 ? static_cast<double>(r.written_bytes) / static_cast<double>(r.db_bytes) : 0.0,
              nm_rate > 0 ? rate / nm_rate : 0.0, r.load_after.c_str());
}

int main(int argc, char** argv) {
  std::uint64_t messages = 20000;
  fs::path root = "/var/tmp/corvane-mbox-bench";
  bool with_notmuch = true;
  double big_gb = 0;
  bool dates_in_order = false;
  fs::path baseline;
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--messages") messages = std::stoull(value);
    else if (key == "--dir") root = value;
    else if (key == "--notmuch") with_notmuch = value != "0";
    else if (key == "--big-gb") big_gb = std::stod(value);
    else if (key == "--baseline") baseline = fs::absolute(value);
    else if (key == "--runs") runs = std::max(1, std::stoi(value));
    else if (key == "--dates" && (value == "random" || value == "in-order")) dates_in_order = value == "in-order";
    else die("unknown option " + key);
  }
  fs::create_directories(root);
  const Corpus corpus = ensure_corpus(root, messages, dates_in_order);
  std::printf("corpus: %llu messages, mbox %.1f MB, dates %s\n", static_cast<unsigned long long>(messages),
              static_cast<double>(corpus.bytes) / 1e6, dates_in_order ? "in file order" : "random");
  std::printf("load before: %s\n", load_text().c_str());
  for (int run = 0; run < runs; ++run) {
    std::printf("run %d\n", run + 1);
    double nm_rate = 0;
    std::string nm_line;
    auto notmuch = [&] {
      if (!with_notmuch) return;
      const NotmuchRun nm = run_notmuch_new(root, corpus.maildir);
      nm_rate = static_cast<double>(messages) / nm.seconds;
      char line[256];
      std::snprintf(line, sizeof line, "  %-13s %8.0f msgs/s  %7.1f s  peak RSS %6.1f MB  index %7.1f KB/msg  load %s\n",
                    "notmuch new", nm_rate, nm.seconds, static_cast<double>(nm.maxrss_kb) / 1024.0,
                    static_cast<double>(nm.index_bytes) / 1024.0 / static_cast<double>(messages),
                    load_text().c_str());
      nm_line = line;
    };
    std::vector<std::pair<std::string, ImportRun>> imports;
    auto side = [&](const char* name, const fs::path& exe) {
      ImportRun r = import_through_program(root / "home", corpus.mbox, exe);
      if (r.stored != static_cast<std::int64_t>(messages)) {
        die(std::string(name) + " stored " + std::to_string(r.stored) + " of " + std::to_string(messages));
      }
      r.load_after = load_text();
      imports.emplace_back(name, r);
    };
    // The order turns round from run to run: notmuch, baseline, ours; then ours, baseline,
    // notmuch.
    if (run % 2 == 0) {
      notmuch();
      if (!baseline.empty()) side("baseline", baseline);
      side("mbox import", program_path());
    } else {
      side("mbox import", program_path());
      if (!baseline.empty()) side("baseline", baseline);
      notmuch();
    }
    std::printf("%s", nm_line.c_str());
    for (const auto& [name, r] : imports) print_import(name.c_str(), r, messages, nm_rate);
    if (imports.size() == 2) {
      const ImportRun& base = imports[0].first == "baseline" ? imports[0].second : imports[1].second;
      const ImportRun& ours = imports[0].first == "baseline" ? imports[1].second : imports[0].second;
      std::printf("  ours against the baseline: %.2fx the rate, %.2fx the bytes written\n",
                  base.seconds / ours.seconds,
                  static_cast<double>(ours.written_bytes) / static_cast<double>(std::max<std::uint64_t>(1, base.written_bytes)));
    }
  }
  std::printf("load after: %s\n", load_text().c_str());
  if (big_gb > 0) {
    const fs::path big = ensure_big_mbox(root, corpus, big_gb);
    std::printf("big mbox: %.2f GB\n", static_cast<double>(fs::file_size(big)) / 1e9);
    const ImportRun large = import_through_program(root / "home-big", big);
    std::printf("  big import    %8.0f msgs/s  %7.1f s  %lld messages  peak RSS %6.1f MB  db %.2f GB\n",
                static_cast<double>(large.stored) / large.seconds, large.seconds,
                static_cast<long long>(large.stored), static_cast<double>(large.peak_rss_kb) / 1024.0,
                static_cast<double>(large.db_bytes) / 1e9);
    std::printf("load after: %s\n", load_text().c_str());
    fs::remove_all(root / "home-big");
  }
  return 0;
}
