// The first synchronisation of one IMAP folder against mbsync, on the same dovecot folder
// in the same run.
//
// A private dovecot (tests/support/dovecot_peer.h) gets N generated raw messages
// (raw_mail_corpus.h, default 5,000) in its INBOX, indexed by dovecot before anything is
// timed. Then, each in a child process of its own, (a) our sync_imap_account, with the
// folder window raised to N for the benchmark, fetches, parses, indexes and stores every
// message into a fresh store, and (b) `mbsync` (Debian's isync) pulls the same folder over
// IMAPS into a fresh maildir. Reported per run: messages per second of both and the ratio,
// peak RSS of both, and for us the longest hold of the database slot, seen as the longest
// wait of a probe that asks for the connection every millisecond during the run.
//
// Usage: imap_first_sync_bench [--messages N] [--runs R] [--dir DIR] [--mbsync-fsync 0]
// (DIR default /var/tmp/corvane-imap-sync-bench, on a real disk. mbsync syncs every
// message file by default, as it ships; "--mbsync-fsync 0" sets its "FSync no".) Needs
// root (dovecot) and mbsync, which scripts/install-deps.sh installs as a benchmark
// baseline only.
#include <fcntl.h>
#include <pwd.h>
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accounts/account_store.h"
#include "platform/keychain.h"
#include "raw_mail_corpus.h"
#include "storage/database.h"
#include "storage/db_state.h"
#include "storage/schema.h"
#include "storage/vault.h"
#include "support/dovecot_peer.h"
#include "sync/imap_mail_sync.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "imap_first_sync_bench: %s\n", what.c_str());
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

struct RunResult {
  double seconds = 0;
  double longest_lock_ms = 0;
  long long stored = 0;
  long long maxrss_kb = 0;
};

// Our first synchronisation in a child process: a fresh store, the account, one run.
RunResult run_ours(const testing::DovecotPeer& peer, const fs::path& dir, std::size_t n) {
  std::fflush(nullptr);  // the child must not print what the parent buffered
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    fs::remove_all(dir);
    fs::create_directories(dir);
    storage::DbPaths paths = storage::DbPaths::in(dir);
    auto conn = storage::open_plain_database(paths.plain_db_path);
    if (!conn.ok() || !storage::migrate_schema(*conn).ok()) ::_exit(2);
    std::shared_ptr<storage::DbState> db =
        storage::DbState::create_plain(paths, std::move(conn).value(), 0);
    auto vault = storage::CredentialVault::open_local(
        {dir / "vault", platform::make_no_keychain(), "bench.corvane"});
    if (!vault.ok()) ::_exit(3);
    accounts::Account account;
    account.id = "bench";
    account.kind = accounts::AccountKind::kImapSmtp;
    account.display_name = "Bench";
    account.email = "me@example.org";
    account.imap_host = "localhost";
    account.imap_port = static_cast<std::uint16_t>(peer.tls_port());
    account.imap_tls = "tls";
    account.username = peer.user();
    account.color = "#000000";
    if (!accounts::insert_account(*db, account).ok()) ::_exit(4);

    std::atomic<bool> done{false};
    std::atomic<long long> longest_ns{0};
    std::thread probe([&] {
      while (!done.load()) {
        auto t0 = Clock::now();
        (void)db->with_connection([](storage::Connection&) { return ok_status(); });
        const long long waited =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
        if (waited > longest_ns.load()) longest_ns.store(waited);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    sync::ImapSyncOptions options;
    options.connect.extra_ca_file = peer.ca_file().string();
    options.window_override = n;
    auto start = Clock::now();
    Result<sync::ImapSyncResult> synced =
        sync::sync_imap_account(*db, **vault, account, peer.password(), options);
    double secs = seconds_since(start);
    done.store(true);
    probe.join();
    if (!synced.ok()) {
      std::fprintf(stderr, "sync failed: %s\n", synced.error().text().c_str());
      ::_exit(5);
    }
    long long stored = 0;
    (void)db->with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement st, c.prepare("SELECT COUNT(*) FROM messages"));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (row) stored = st.column_int64(0);
      return ok_status();
    });
    char line[256];
    int len = std::snprintf(line, sizeof line, "%f %f %lld\n", secs,
                            static_cast<double>(longest_ns.load()) / 1e6, stored);
    (void)!::write(fds[1], line, static_cast<size_t>(len));
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[256] = {};
  ssize_t got = ::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("our run failed");
  RunResult r;
  std::sscanf(buf, "%lf %lf %lld", &r.seconds, &r.longest_lock_ms, &r.stored);
  r.maxrss_kb = usage.ru_maxrss;
  return r;
}

// mbsync pulling INBOX over IMAPS into a fresh maildir.
RunResult run_mbsync(const testing::DovecotPeer& peer, const fs::path& dir, bool fsync) {
  fs::remove_all(dir);
  fs::create_directories(dir / "maildir");
  const fs::path config = dir / "mbsyncrc";
  std::ofstream(config) << (fsync ? "" : "FSync no\n\n")
                        << "IMAPAccount bench\nHost localhost\nPort " << peer.tls_port()
                        << "\nUser " << peer.user() << "\nPass " << peer.password()
                        << "\nSSLType IMAPS\nCertificateFile " << peer.ca_file().string()
                        << "\n\nIMAPStore bench-far\nAccount bench\n\n"
                           "MaildirStore bench-near\nPath "
                        << (dir / "maildir").string() << "/\nInbox "
                        << (dir / "maildir" / "INBOX").string()
                        << "\n\nChannel bench\nFar :bench-far:\nNear :bench-near:\n"
                           "Patterns INBOX\nSync Pull\nCreate Near\nSyncState *\n";
  std::fflush(nullptr);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("mbsync", "mbsync", "-q", "-c", config.c_str(), "bench", nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  RunResult r;
  r.seconds = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("mbsync failed (is isync installed?)");
  r.maxrss_kb = usage.ru_maxrss;
  for (const auto& sub : {"cur", "new"}) {
    const fs::path p = dir / "maildir" / "INBOX" / sub;
    if (!fs::exists(p)) continue;
    for (const auto& e : fs::directory_iterator(p)) r.stored += e.is_regular_file() ? 1 : 0;
  }
  return r;
}

void seed(const testing::DovecotPeer& peer, std::size_t n) {
  const fs::path cur = peer.maildir() / "cur";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(peer.maildir() / sub);
  for (std::size_t i = 0; i < n; ++i) {
    bench::RawMessage m = bench::raw_corpus_message(19, i);
    const fs::path file = cur / ("1700000000.M" + std::to_string(i) + "P1.bench:2,");
    std::ofstream(file, std::ios::binary) << m.bytes;
  }
  // The mail belongs to the user dovecot runs the mailbox as.
  const passwd* pw = ::getpwnam("dovecot");
  if (pw == nullptr) die("no dovecot user");
  auto own = [&](const fs::path& p) {
    if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("chown " + p.string());
  };
  own(peer.maildir());
  for (const auto& e : fs::recursive_directory_iterator(peer.maildir())) own(e.path());
  // dovecot indexes the folder now, so neither timed run pays for it.
  try {
    peer.doveadm({"index", "-u", peer.user(), "INBOX"});
  } catch (const std::exception&) {
    // Without a full-text plugin "index" may refuse; the status below still syncs the index.
  }
  std::fflush(nullptr);
  std::string status = peer.doveadm({"mailbox", "status", "-u", peer.user(), "messages", "INBOX"});
  std::printf("dovecot INBOX: %s", status.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 5000;
  int runs = 1;
  bool mbsync_fsync = true;
  fs::path dir = "/var/tmp/corvane-imap-sync-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--messages") {
      n = static_cast<std::size_t>(std::stoull(argv[i + 1]));
    } else if (flag == "--runs") {
      runs = std::stoi(argv[i + 1]);
    } else if (flag == "--mbsync-fsync") {
      mbsync_fsync = std::string(argv[i + 1]) != "0";
    } else if (flag == "--dir") {
      dir = argv[i + 1];
    } else {
      die("unknown flag " + flag);
    }
  }
  testing::DovecotPeer peer;
  seed(peer, n);
  std::printf("first sync of one folder, N = %zu, mbsync FSync %s, load before: %s\n", n,
              mbsync_fsync ? "yes" : "no", load_text().c_str());
  for (int run = 1; run <= runs; ++run) {
    RunResult ours = run_ours(peer, dir / "ours", n);
    RunResult theirs = run_mbsync(peer, dir / "mbsync", mbsync_fsync);
    const double our_rate = static_cast<double>(ours.stored) / ours.seconds;
    const double their_rate = static_cast<double>(theirs.stored) / theirs.seconds;
    std::printf(
        "run %d: ours %lld msgs in %.2f s = %.0f msgs/s, peak RSS %.1f MiB, longest db lock "
        "hold %.1f ms | mbsync %lld msgs in %.2f s = %.0f msgs/s, peak RSS %.1f MiB | "
        "ratio ours/mbsync %.2f | load %s\n",
        run, ours.stored, ours.seconds, our_rate, static_cast<double>(ours.maxrss_kb) / 1024,
        ours.longest_lock_ms, theirs.stored, theirs.seconds, their_rate,
        static_cast<double>(theirs.maxrss_kb) / 1024, our_rate / their_rate, load_text().c_str());
  }
  return 0;
}
