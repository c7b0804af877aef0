// Copying a PST archive into an IMAP account against mbsync, on the same messages in the
// same run.
//
// A synthetic archive of N mail items (default 20,000; bench/synthetic_pst.h) in four
// folders, each item shaped like those of raw_mail_corpus.h: German (60%) or English text
// of about 1.5 KB, 40% with an HTML body, 15% with one or two attachments of 4 to 64 KiB
// of incompressible bytes, 70% read, 5% flagged, one or two recipients. Each side gets a
// fresh private dovecot (tests/support/dovecot_peer.h) and runs in a process of its own:
//   (a) ours: the migration driver the pst_migrate_folder_tree command runs
//       (migrate_pst_folder_tree) copies the whole archive over IMAPS into a fresh store,
//       creating the folder tree on the server;
//   (b) mbsync (Debian's isync): the messages as our converter writes them (the same EML
//       bytes and flags) are laid out as a maildir before the clock starts, and a channel
//       that only pushes ("Sync Push", "Create Far") copies them over IMAPS.
// Reported: items/s of both and the ratio, peak RSS of both, the machine load.
//
// Second figure: the peak RSS (VmHWM) of a process that migrates one item carrying a
// 128 MiB attachment (the largest item the reader takes), and the VmHWM it had before.
//
// With --jmap N instead: N items of the same shape into a Cyrus JMAP account
// (tests/support/cyrus_peer.h), in one process: first the road of one upload and one
// Email/import per message (transfer_pst_item item by item, as copies into JMAP went
// before the import queue), then the migration driver with its import queue (blobs
// uploaded ahead, several e-mails per call). Reported: items/s of both, their ratio and
// the machine load.
//
// Usage: pst_migration_bench [--items N] [--dir DIR] [--mbsync-fsync 0] [--mbsync-pipeline D]
//                            [--skip-big 1] [--jmap N]
// (DIR default /var/tmp/corvane-pst-migration-bench, removed at the end; D sets mbsync's
// PipelineDepth, its own default otherwise;
// CORVANE_PST_BENCH_WRAP runs our side under a profiler, see run_ours.) Needs root
// (dovecot) and mbsync, which scripts/install-deps.sh installs as a benchmark baseline.
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "accounts/account_store.h"
#include "mail_corpus.h"
#include "platform/keychain.h"
#include "pst/extract.h"
#include "pst/migration.h"
#include "pst/registry.h"
#include "storage/database.h"
#include "storage/db_state.h"
#include "storage/schema.h"
#include "storage/vault.h"
#include "storage/vault_source.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_email_set.h"
#include "platform/memory_keychain.h"
#include "runtime/clock.h"
#include "support/cyrus_peer.h"
#include "support/dovecot_peer.h"
#include "net/imap/pool.h"
#include "synthetic_pst.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::bench::synthetic_pst;
using Clock = std::chrono::steady_clock;

// Thrown, so that the dovecot of the run in progress is stopped on the way out.
[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

long vm_hwm_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

Bytes long_value(std::uint32_t v) {
  Bytes b(4);
  put32(b, 0, v);
  return b;
}
Bytes time_value(std::int64_t unix_seconds) {
  Bytes b(8);
  put64(b, 0, static_cast<std::uint64_t>(unix_seconds + 11644473600LL) * 10000000ull);
  return b;
}

constexpr std::uint32_t kIpmSubtree = 0x8022;
std::uint32_t folder_nid(std::uint32_t i) { return ((0x500 + i) << 5) | 0x02; }
std::uint32_t message_nid(std::uint32_t i) { return ((0x10000 + i) << 5) | 0x04; }
constexpr std::uint32_t kBodyNid = 0x3F;        // subnodes holding the bodies
constexpr std::uint32_t kHtmlNid = 0x5F;
constexpr std::uint32_t kAttachDataNid = 0x7F;  // inside an attachment's own subnodes

struct Folder {
  std::uint32_t nid, parent;
  std::string name;
  std::string maildir;  // the path below the maildir root
};
const std::vector<Folder>& folders() {
  static const std::vector<Folder> kFolders = {
      {folder_nid(1), kIpmSubtree, "Posteingang", "Posteingang"},
      {folder_nid(2), folder_nid(1), "Kunden", "Posteingang/Kunden"},
      {folder_nid(3), kIpmSubtree, "Ablage", "Ablage"},
      {folder_nid(4), kIpmSubtree, "Projekte", "Projekte"},
  };
  return kFolders;
}
// 40%, 20%, 30%, 10%.
std::size_t folder_of(std::uint64_t index) {
  const std::uint64_t r = index % 10;
  return r < 4 ? 0 : r < 6 ? 1 : r < 9 ? 2 : 3;
}

struct Attachment {
  std::string name, mime;
  std::size_t size = 0;
  std::uint64_t seed = 0;
};

Bytes noise(std::uint64_t seed, std::size_t n) {
  Bytes b(n);
  bench::corpus_detail::Rng rng(seed);
  for (std::size_t p = 0; p < n; p += 8) {
    const std::uint64_t v = rng.next();
    for (std::size_t k = 0; k < 8 && p + k < n; ++k) b[p + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return b;
}

// One mail item (its subnodes included) below `parent`.
void add_mail(SyntheticPst& pst, std::uint32_t nid, std::uint32_t parent, std::uint64_t index,
              const std::vector<Attachment>* forced = nullptr) {
  using namespace bench::corpus_detail;
  Rng rng(0x5057 * 0x9E3779B97F4A7C15ULL + index * 0xD1B54A32D192ED03ULL + 1);
  const bool german = rng.percent(60);
  const std::string first(rng.pick(kFirstNames)), last(rng.pick(kLastNames));
  const std::string from_name = first + " " + last;
  const std::string from_addr = ascii_fold(first) + "." + ascii_fold(last) +
                                std::to_string(rng.below(3000)) + "@" + std::string(rng.pick(kDomains));
  const std::string subject = words(rng, german, 20 + rng.below(40));
  const std::string text = words(rng, german, 1200 + rng.below(600));
  const std::int64_t date = 1577836800 + static_cast<std::int64_t>(rng.below(200000000));
  const std::string mid = "<" + std::to_string(rng.next()) + "." + std::to_string(index) + "@" +
                          std::string(rng.pick(kDomains)) + ">";
  const bool read = rng.percent(70);
  const bool flagged = rng.percent(5);
  const bool html = rng.percent(40);
  const bool cc = rng.percent(20);
  std::vector<Attachment> attachments;
  if (forced) {
    attachments = *forced;
  } else if (rng.percent(15)) {
    static constexpr std::array<std::array<const char*, 2>, 3> kKinds = {{
        {"application/pdf", ".pdf"},
        {"image/png", ".png"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    }};
    const int count = rng.percent(20) ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      const auto& kind = kKinds[rng.below(kKinds.size())];
      attachments.push_back({(german ? "Rechnung_" : "invoice_") + std::to_string(rng.below(100000)) + kind[1],
                             kind[0], 4096 + rng.below(61440), rng.next()});
    }
  }

  std::vector<std::array<std::uint64_t, 3>> subs;
  const Bytes body = utf16(text);
  subs.push_back({kBodyNid, pst.data(body), 0});
  if (html) {
    const std::string h = "<html><head><meta charset=\"utf-8\"></head><body><div style=\"font-family:"
                          "Arial\"><p>" + text + "</p></div></body></html>";
    subs.push_back({kHtmlNid, pst.data(reinterpret_cast<const std::uint8_t*>(h.data()), h.size()), 0});
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::string>>> recipients = {
      {0, {"1", "Lena Schmidt", "lena.schmidt@example.de", "SMTP", "lena.schmidt@example.de"}}};
  if (cc) {
    const std::string a = ascii_fold(std::string(rng.pick(kFirstNames))) + "@" + std::string(rng.pick(kDomains));
    recipients.push_back({1, {"2", a, a, "SMTP", a}});
  }
  subs.push_back({0x692, pst.block(table_with_rows({{0x0C15, 0x0003}, {0x3001, 0x001F}, {0x3003, 0x001F},
                                                    {0x3002, 0x001F}, {0x39FE, 0x001F}},
                                                   recipients)),
                  0});
  std::uint64_t total_size = body.size();
  if (!attachments.empty()) {
    std::vector<std::pair<std::uint32_t, std::vector<std::string>>> rows;
    for (std::size_t k = 0; k < attachments.size(); ++k) {
      const Attachment& a = attachments[k];
      const auto anid = static_cast<std::uint32_t>(0x8005 + 0x20 * k);
      rows.push_back({anid, {}});
      Bytes content = noise(a.seed, a.size);
      const std::uint64_t data = pst.data(content);
      total_size += content.size();
      content = Bytes();
      const std::uint64_t inner = pst.subnodes({{kAttachDataNid, data, 0}});
      const std::uint64_t pc = pst.block(heap_with_props({
          {0x0E20, 0x03, long_value(static_cast<std::uint32_t>(a.size))},
          {0x3701, 0x102, {}, kAttachDataNid},
          {0x3704, 0x1F, utf16(a.name)},
          {0x3705, 0x03, long_value(1)},
          {0x3707, 0x1F, utf16(a.name)},
          {0x370E, 0x1F, utf16(a.mime)},
      }));
      subs.push_back({anid, pc, inner});
    }
    subs.push_back({0x671, pst.block(table_with_rows({}, rows)), 0});
  }
  std::vector<Prop> props = {
      {0x001A, 0x1F, utf16("IPM.Note")},
      {0x0037, 0x1F, utf16(subject)},
      {0x0039, 0x40, time_value(date - 30)},
      {0x0C1A, 0x1F, utf16(from_name)},
      {0x0C1E, 0x1F, utf16("SMTP")},
      {0x0C1F, 0x1F, utf16(from_addr)},
      {0x0E06, 0x40, time_value(date)},
      {0x0E07, 0x03, long_value((read ? 1u : 0u) | (attachments.empty() ? 0u : 0x10u))},
      {0x0E08, 0x03, long_value(static_cast<std::uint32_t>(std::min<std::uint64_t>(total_size, 0x7FFFFFFF)))},
      {0x1000, 0x1F, {}, kBodyNid},
      {0x1035, 0x1F, utf16(mid)},
      {0x3FDE, 0x03, long_value(65001)},
  };
  if (html) props.push_back({0x1013, 0x102, {}, kHtmlNid});
  if (flagged) props.push_back({0x1090, 0x03, long_value(2)});
  pst.node(nid, pst.block(heap_with_props(props)), pst.subnodes(std::move(subs)), parent);
}

// The store, the root folder, the IPM subtree and the folders; `items` mail items dealt to
// the folders, or one item with `big` attachment bytes in the first folder. `first` is the
// index of the first item: archives with other indexes hold other messages.
void write_archive(const fs::path& path, std::uint64_t items, std::size_t big = 0,
                   std::uint64_t first = 0) {
  SyntheticPst pst(path);
  pst.node(0x21, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Archiv")},
                                            {0x35E0, 0x102, entry_id(kIpmSubtree)}})), 0, 0);
  pst.node(0x122, pst.block(heap_with_props({{0x3001, 0x1F, utf16("")}})), 0, 0x122);
  pst.node(kIpmSubtree, pst.block(heap_with_props({{0x3001, 0x1F, utf16("Oberste Ebene")}})), 0, 0x122);
  for (const Folder& f : folders()) {
    pst.node(f.nid, pst.block(heap_with_props({{0x3001, 0x1F, utf16(f.name)},
                                               {0x3613, 0x1F, utf16("IPF.Note")}})),
             0, f.parent);
  }
  if (big > 0) {
    const std::vector<Attachment> one = {{"gross.bin", "application/octet-stream", big, 77}};
    add_mail(pst, message_nid(0), folders()[0].nid, 0, &one);
  } else {
    for (std::uint64_t i = 0; i < items; ++i) {
      add_mail(pst, message_nid(static_cast<std::uint32_t>(i)), folders()[folder_of(i)].nid, first + i);
    }
  }
  pst.finish();
}

// The messages as our converter writes them, laid out as a maildir with their flags.
std::uint64_t write_maildir(const fs::path& archive_path, const fs::path& root) {
  auto archive = pst::open_pst_archive_file(archive_path);
  if (!archive.ok()) die("archive: " + archive.error().text());
  std::uint64_t written = 0;
  for (const pst::PstFolderInfo& f : (*archive)->folders) {
    std::string sub;
    for (const Folder& mine : folders()) {
      if (mine.nid == f.nid) sub = mine.maildir;
    }
    const fs::path dir = root / sub;
    for (const char* d : {"cur", "new", "tmp"}) fs::create_directories(dir / d);
    for (std::uint32_t nid : pst::list_pst_folder_messages(**archive, f.nid)) {
      auto item = pst::extract_pst_item(**archive, nid, "mail", "bench", "#000000", runtime::system_clock());
      if (!item.ok()) die("convert: " + item.error().text());
      const auto& m = std::get<pst::PstMessage>(*item);
      std::string flags;
      if (m.is_flagged) flags += "F";
      if (m.is_read) flags += "S";
      const fs::path file = dir / "cur" / ("1700000000.M" + std::to_string(nid) + "P1.bench:2," + flags);
      std::ofstream(file, std::ios::binary) << m.eml;
      ++written;
    }
  }
  return written;
}

std::uint64_t server_messages(const testing::DovecotPeer& peer) {
  const std::string out =
      peer.doveadm({"mailbox", "status", "-u", peer.user(), "-t", "messages", "*"});
  const std::size_t at = out.find("messages=");
  return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 9, nullptr, 10);
}

// Swallows the events as the line transport would write them.
class CountingDesktop final : public runtime::DesktopServices {
 public:
  std::uint64_t events = 0, bytes = 0;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    ++events;
    bytes += event.size() + payload.dump().size();
  }
  void notify(std::string_view, std::string_view) override {}
  void set_badge(std::int64_t) override {}
  runtime::DialogAnswer ask_dialog(const runtime::DialogRequest&) override { return std::nullopt; }
  Status open_url(std::string_view) override { return ok_status(); }
};

// The child side of our run: a fresh store and account, one migration of the whole
// archive. Writes "seconds emails errors hwm_before_kb hwm_after_kb events" to kResultFd.
constexpr int kResultFd = 3;
int child_ours(const fs::path& dir, const fs::path& archive_path, int port, const std::string& user,
               const std::string& password, const fs::path& ca) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  storage::DbPaths paths = storage::DbPaths::in(dir);
  auto conn = storage::open_plain_database(paths.plain_db_path);
  if (!conn.ok() || !storage::migrate_schema(*conn).ok()) die("store");
  std::shared_ptr<storage::DbState> db = storage::DbState::create_plain(paths, std::move(conn).value(), 0);
  auto vault = storage::CredentialVault::open_local({dir / "vault", platform::make_no_keychain(), "bench.corvane"});
  if (!vault.ok()) die("vault");
  accounts::Account account;
  account.id = "bench";
  account.kind = accounts::AccountKind::kImapSmtp;
  account.display_name = "Bench";
  account.email = "me@example.org";
  account.imap_host = "127.0.0.1";
  account.imap_port = static_cast<std::uint16_t>(port);
  account.imap_tls = "tls";
  account.username = user;
  account.color = "#000000";
  if (!accounts::insert_account(*db, account).ok()) die("account");
  if (!storage::vault_set_secret(**vault, account.id, password).ok()) die("secret");
  net::imap::ImapSessionPool::Options options;
  options.connect.extra_ca_file = ca.string();
  auto imap_pool = std::make_shared<net::imap::ImapSessionPool>(storage::vault_password_source(**vault),
                                                                 std::move(options));
  auto state = std::make_shared<pst::PstState>();
  auto info = pst::open_pst_archive(*state, *db, archive_path);
  if (!info.ok()) die("open: " + info.error().text());
  CountingDesktop desktop;
  pst::PstMigrationServices services;
  services.transfer.db = db;
  services.transfer.vault = *vault;
  services.transfer.imap_pool = imap_pool;
  services.pst = state;
  services.desktop = &desktop;
  pst::PstFolderTreeRequest request;
  request.archive_id = info->id;
  request.target_account_id = account.id;
  const long before = vm_hwm_kb();
  const auto start = Clock::now();
  auto done = pst::migrate_pst_folder_tree(services, request);
  const double secs = seconds_since(start);
  const long after = vm_hwm_kb();
  if (!done.ok()) die("migration: " + done.error().text());
  if (done->last_error) std::fprintf(stderr, "last error: %s\n", done->last_error->c_str());
  dprintf(kResultFd, "%f %llu %llu %ld %ld %llu\n", secs, static_cast<unsigned long long>(done->emails),
          static_cast<unsigned long long>(done->errors), before, after,
          static_cast<unsigned long long>(desktop.events));
  return 0;
}

struct OursResult {
  double seconds = 0;
  unsigned long long emails = 0, errors = 0, events = 0;
  long hwm_before_kb = 0, hwm_after_kb = 0;
  long maxrss_kb = 0;
};

// Runs this program again as the child of our side, so that its peak RSS is its own.
OursResult run_ours(const fs::path& dir, const fs::path& archive, const testing::DovecotPeer& peer) {
  std::fflush(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) die("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], kResultFd);
    ::dup2(2, 1);  // the program's log lines
    // CORVANE_PST_BENCH_WRAP (e.g. "perf record -g -o /tmp/ours.data") runs our side under
    // a profiler.
    std::vector<std::string> args;
    if (const char* wrap = std::getenv("CORVANE_PST_BENCH_WRAP")) {
      std::istringstream words(wrap);
      for (std::string w; words >> w;) args.push_back(w);
    }
    // This very program, even when a new build has replaced its file meanwhile; under a
    // wrapper its path.
    const std::string self =
        args.empty() ? std::string("/proc/self/exe") : fs::read_symlink("/proc/self/exe").string();
    for (const std::string& a : {self, std::string("--child-ours"), dir.string(), archive.string(),
                                 std::to_string(peer.tls_port()), peer.user(), peer.password(),
                                 peer.ca_file().string()}) {
      args.push_back(a);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("our run failed");
  OursResult r;
  std::istringstream in(out);
  in >> r.seconds >> r.emails >> r.errors >> r.hwm_before_kb >> r.hwm_after_kb >> r.events;
  r.maxrss_kb = usage.ru_maxrss;
  return r;
}

struct MbsyncResult {
  double seconds = 0;
  long maxrss_kb = 0;
};

MbsyncResult run_mbsync(const testing::DovecotPeer& peer, const fs::path& dir, bool fsync,
                        int pipeline) {
  const fs::path config = dir / "mbsyncrc";
  // Only the archive's folders: the server's own (Drafts, Sent, ...) are no concern here.
  std::string patterns;
  for (const Folder& f : folders()) patterns += " " + f.maildir;
  fs::create_directories(dir / "state");
  // mbsync checks the certificate by host name only, and it names "localhost".
  std::ofstream(config) << (fsync ? "" : "FSync no\n\n")
                        << "IMAPAccount bench\nHost localhost\nPort " << peer.tls_port()
                        << "\nUser " << peer.user() << "\nPass " << peer.password()
                        << "\nSSLType IMAPS\nCertificateFile " << peer.ca_file().string() << "\n"
                        << (pipeline > 0 ? "PipelineDepth " + std::to_string(pipeline) + "\n" : "")
                        << "\nIMAPStore bench-far\nAccount bench\n\n"
                           "MaildirStore bench-near\nPath "
                        << (dir / "maildir").string() << "/\nInbox "
                        << (dir / "maildir" / "INBOX").string()
                        << "\nSubFolders Verbatim\n\nChannel bench\nFar :bench-far:\n"
                           "Near :bench-near:\nPatterns" << patterns
                        << "\nSync Push\nCreate Far\nSyncState "
                        << (dir / "state").string() << "/\n";
  std::fflush(nullptr);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("mbsync", "mbsync", "-q", "-c", config.c_str(), "bench", nullptr);
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  MbsyncResult r;
  r.seconds = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("mbsync failed (is isync installed?)");
  r.maxrss_kb = usage.ru_maxrss;
  return r;
}

// The JMAP comparison (--jmap N), both roads in this process against one Cyrus.
int run_jmap(const fs::path& dir, std::uint64_t items) {
  // Two archives of messages of the same shape but not the same bytes: Cyrus refuses an
  // import of a message the account holds already.
  const fs::path one_path = dir / "jmap-one.pst";
  const fs::path archive_path = dir / "jmap.pst";
  write_archive(one_path, items, 0, items);
  write_archive(archive_path, items);
  testing::CyrusPeer cyrus;
  if (!cyrus.started()) die("Cyrus did not start");
  storage::DbPaths paths = storage::DbPaths::in(dir);
  auto conn = storage::open_plain_database(paths.plain_db_path);
  if (!conn.ok() || !storage::migrate_schema(*conn).ok()) die("store");
  std::shared_ptr<storage::DbState> db = storage::DbState::create_plain(paths, std::move(conn).value(), 0);
  auto vault = storage::CredentialVault::open_local({dir, std::make_shared<platform::MemoryKeychain>(), "bench"});
  if (!vault.ok()) die("vault");
  accounts::Account account;
  account.id = "bench-jmap";
  account.kind = accounts::AccountKind::kJmap;
  account.display_name = "Bench";
  account.email = "alice@example.test";
  account.username = cyrus.user();
  account.server_url = cyrus.https_base();
  account.color = "#000000";
  if (!accounts::insert_account(*db, account).ok()) die("account");
  if (!storage::vault_set_secret(**vault, account.id, cyrus.password()).ok()) die("secret");
  auto pool = net::http::HttpSessionPool::create(runtime::system_clock(),
                                                 net::http::TestTransport{cyrus.ca_file(), {}});
  if (!pool.ok()) die("no HTTP pool");
  std::shared_ptr<net::http::HttpSessionPool> sessions = std::move(pool).value();
  net::AccountRef ref{account.id, "jmap", account.email, cyrus.https_base(), cyrus.user(), {}};
  auto inbox = net::jmap::jmap_call(
      *sessions, ref, cyrus.password(), net::jmap::mail_capabilities(),
      nlohmann::json::array({nlohmann::json::array(
          {"Mailbox/query", {{"accountId", cyrus.user()}, {"filter", {{"role", "inbox"}}}}, "q"})}));
  if (!inbox.ok()) die("Mailbox/query: " + inbox.error().text());
  const std::string inbox_id = inbox->method_responses[0][1]["ids"][0];

  auto state = std::make_shared<pst::PstState>();
  auto info = pst::open_pst_archive(*state, *db, archive_path);
  if (!info.ok()) die("open: " + info.error().text());
  auto archive = pst::open_pst_archive_file(one_path);
  if (!archive.ok()) die("archive: " + archive.error().text());
  std::printf("PST copy into Cyrus JMAP, N = %llu, load before: %s\n",
              static_cast<unsigned long long>(items), load_text().c_str());
  std::fflush(stdout);

  CountingDesktop desktop;
  pst::PstMigrationServices services;
  services.transfer.db = db;
  services.transfer.vault = *vault;
  services.transfer.sessions = sessions;
  services.pst = state;
  services.desktop = &desktop;
  const SecretString secret(cyrus.password());
  std::uint64_t one_ok = 0, one_failed = 0;
  auto start = Clock::now();
  for (const pst::PstFolderInfo& f : (*archive)->folders) {
    for (std::uint32_t nid : pst::list_pst_folder_messages(**archive, f.nid)) {
      pst::PstTransferRequest request;
      request.nid = nid;
      request.folder_item_kind = "mail";
      request.target = {"bench-inbox", inbox_id};
      auto sent = pst::transfer_pst_item(services.transfer, *archive, {&account, &secret, false}, request);
      ++(sent.ok() ? one_ok : one_failed);
    }
  }
  const double one_secs = seconds_since(start);
  const std::string load_one = load_text();

  pst::PstFolderTreeRequest request;
  request.archive_id = info->id;
  request.target_account_id = account.id;
  start = Clock::now();
  auto done = pst::migrate_pst_folder_tree(services, request);
  const double ours_secs = seconds_since(start);
  if (!done.ok()) die("migration: " + done.error().text());
  if (done->last_error) std::fprintf(stderr, "last error: %s\n", done->last_error->c_str());
  const double one_rate = static_cast<double>(one_ok) / one_secs;
  const double our_rate = static_cast<double>(done->emails) / ours_secs;
  std::printf("one upload and one Email/import per item: %llu copied (%llu errors) in %.2f s = %.0f items/s, "
              "load after %s\n",
              static_cast<unsigned long long>(one_ok), static_cast<unsigned long long>(one_failed), one_secs,
              one_rate, load_one.c_str());
  std::printf("ours (uploads ahead, batched Email/import): %llu copied (%llu errors) in %.2f s = %.0f items/s, "
              "load after %s\n",
              static_cast<unsigned long long>(done->emails), static_cast<unsigned long long>(done->errors),
              ours_secs, our_rate, load_text().c_str());
  std::printf("ratio ours/one by one: %.2f\n", our_rate / one_rate);
  return 0;
}

}  // namespace

static int run(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--child-ours") {
    return child_ours(argv[2], argv[3], std::atoi(argv[4]), argv[5], argv[6], argv[7]);
  }
  std::uint64_t items = 20000;
  bool mbsync_fsync = true;
  int mbsync_pipeline = 0;  // 0: mbsync's own default
  bool big = true;
  std::uint64_t jmap_items = 0;
  fs::path dir = "/var/tmp/corvane-pst-migration-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--items") {
      items = std::stoull(argv[i + 1]);
    } else if (flag == "--mbsync-fsync") {
      mbsync_fsync = std::string(argv[i + 1]) != "0";
    } else if (flag == "--mbsync-pipeline") {
      mbsync_pipeline = std::stoi(argv[i + 1]);
    } else if (flag == "--skip-big") {
      big = std::string(argv[i + 1]) == "0";
    } else if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--jmap") {
      jmap_items = std::stoull(argv[i + 1]);
    } else {
      die("unknown flag " + flag);
    }
  }
  fs::remove_all(dir);
  fs::create_directories(dir);
  if (jmap_items > 0) {
    const int status = run_jmap(dir, jmap_items);
    fs::remove_all(dir);
    return status;
  }
  const fs::path archive = dir / "archiv.pst";
  auto t0 = Clock::now();
  write_archive(archive, items);
  std::printf("archive of %llu mail items written (%.1f MiB) in %.1f s\n",
              static_cast<unsigned long long>(items), fs::file_size(archive) / 1048576.0,
              seconds_since(t0));
  t0 = Clock::now();
  const std::uint64_t in_maildir = write_maildir(archive, dir / "mbsync" / "maildir");
  fs::create_directories(dir / "mbsync" / "maildir" / "INBOX" / "cur");
  std::printf("the same %llu messages written as a maildir in %.1f s\n",
              static_cast<unsigned long long>(in_maildir), seconds_since(t0));
  std::printf("PST migration into dovecot, N = %llu, mbsync FSync %s, load before: %s\n",
              static_cast<unsigned long long>(items), mbsync_fsync ? "yes" : "no", load_text().c_str());
  std::fflush(stdout);

  OursResult ours;
  std::uint64_t ours_on_server = 0;
  {
    testing::DovecotPeer peer;
    ours = run_ours(dir / "ours", archive, peer);
    ours_on_server = server_messages(peer);
  }
  fs::remove_all(dir / "ours");
  const std::string load_ours = load_text();
  MbsyncResult theirs;
  std::uint64_t theirs_on_server = 0;
  {
    testing::DovecotPeer peer;
    theirs = run_mbsync(peer, dir / "mbsync", mbsync_fsync, mbsync_pipeline);
    theirs_on_server = server_messages(peer);
  }
  const double our_rate = static_cast<double>(ours.emails) / ours.seconds;
  const double their_rate = static_cast<double>(theirs_on_server) / theirs.seconds;
  std::printf("ours:   %llu items (%llu errors, %llu on the server, %llu events) in %.2f s = %.0f items/s, "
              "peak RSS %.1f MiB, load after %s\n",
              ours.emails, ours.errors, static_cast<unsigned long long>(ours_on_server), ours.events,
              ours.seconds, our_rate, ours.maxrss_kb / 1024.0, load_ours.c_str());
  std::printf("mbsync: %llu items on the server in %.2f s = %.0f items/s, peak RSS %.1f MiB, load after %s\n",
              static_cast<unsigned long long>(theirs_on_server), theirs.seconds, their_rate,
              theirs.maxrss_kb / 1024.0, load_text().c_str());
  std::printf("ratio ours/mbsync: %.2f\n", our_rate / their_rate);
  std::fflush(stdout);
  fs::remove_all(dir / "mbsync");
  fs::remove(archive);

  if (big) {
    const std::size_t kBig = 134217728;
    const fs::path big_archive = dir / "gross.pst";
    write_archive(big_archive, 0, kBig);
    testing::DovecotPeer peer;
    const OursResult one = run_ours(dir / "ours-big", big_archive, peer);
    std::printf("one item with a 128 MiB attachment: %llu copied (%llu errors, %llu on the server) in %.2f s, "
                "VmHWM %.1f MiB before the migration, %.1f MiB after (goal: under 1024), load %s\n",
                one.emails, one.errors, static_cast<unsigned long long>(server_messages(peer)), one.seconds,
                one.hwm_before_kb / 1024.0, one.hwm_after_kb / 1024.0, load_text().c_str());
  }
  fs::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pst_migration_bench: %s\n", e.what());
    return 1;
  }
}
