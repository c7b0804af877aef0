// The JMAP mail synchronisation against a real Cyrus server holding 5,000 e-mails: the
// first (full) pass of a fresh store, then one change pass after 50 changes made on the
// server (20 new e-mails, 20 flag changes, 10 destroyed). Prints, for each pass, the JMAP
// requests, the bytes of their method responses (compact JSON as received) and the time.
//
//   build/bench/jmap_sync_bench [EMAILS]
//
// Starts Cyrus through tests/peers/cyrus_jmap.sh on free ports of 127.0.0.1 (as root,
// like the peer tests) and takes the same host lock as they do, so it waits for a running
// Cyrus test to finish. Not part of the test command.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "platform/memory_keychain.h"
#include "runtime/clock.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "storage/vault.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_email_set.h"
#include "sync/jmap_mail_sync.h"
#include "net/http/session_pool.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace corvane;

namespace {

// Binding to port 0 lets the kernel pick an unused loopback port, and getsockname tells which. The
// socket is closed again so that Cyrus can bind the port itself. Any failure gives 0.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// std::exit leaves the locals of main undestroyed, so ~Server does not delete the folder. The
// message about a failed start depends on this, as it points to a log in there.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "jmap_sync_bench: %s\n", what.c_str());
  std::exit(1);
}

// Owns the temporary folder and the Cyrus running in it. It stops the server before deleting the
// files under it. In main it is declared before the pools, the database and the vault, so it is
// destroyed after them, when the store inside the folder is no longer in use.
struct Server {
  fs::path dir;
  int http_port = 0;
  ~Server() {
    const std::string stop = "bash " CORVANE_SOURCE_DIR_FOR_BENCH "/tests/peers/cyrus_jmap.sh stop " +
                             (dir / "cyrus").string() + " >/dev/null 2>&1";
    (void)std::system(stop.c_str());
    // The overload with an error code reports failures without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Acts as another mail client: it changes the mailbox on the server directly, so the local store
// learns of it only through a sync. It keeps a reference to the pool, which must outlive it.
class Client {
 public:
  Client(net::http::HttpSessionPool& pool, net::AccountRef ref) : pool_(pool), ref_(std::move(ref)) {}
  // Takes one method call as [name, arguments, call id], sends it as a batch of one and finds the
  // answer by that id. Both a failed request and a method-level "error" end the run. Refusals of
  // single objects in an Email/set sit inside a successful answer and are left to the caller.
  json call(const json& one) {
    auto r = net::jmap::jmap_call(pool_, ref_, "secret", net::jmap::mail_capabilities(), json::array({one}));
    if (!r.ok()) die("server call failed: " + r.error().text());
    auto found = net::jmap::find_method_response(r->method_responses, one[2].get<std::string>());
    if (!found || found->first == "error") die("server refused: " + r->method_responses.dump());
    return found->second;
  }

 private:
  net::http::HttpSessionPool& pool_;
  net::AccountRef ref_;
};

// The index sets the time, one minute per message: 1501 gives day 1 + 1501 / 1440 = 2, hour 25 %
// 24 = 1, minute 1 and second 1, so 2025-01-02T01:01:01Z. Days stop at 28 and are thus valid in
// every month. Higher indexes are newer, which the choice of changes in main builds on.
json email(const std::string& inbox, int i) {
  char when[40];
  std::snprintf(when, sizeof when, "2025-%02d-%02dT%02d:%02d:%02dZ", 1 + i / 40000 % 12, 1 + i / 1440 % 28,
                i / 60 % 24, i % 60, i % 60);
  const std::string n = std::to_string(i);
  return {{"mailboxIds", {{inbox, true}}},
          {"from", json::array({{{"name", "Sender " + n}, {"email", "sender" + n + "@example.test"}}})},
          {"to", json::array({{{"email", "alice@example.test"}}})},
          {"subject", "Benchmark mail " + n},
          {"receivedAt", when},
          {"textBody", json::array({{{"partId", "1"}, {"type", "text/plain"}}})},
          {"bodyValues",
           {{"1", {{"value", "Hello number " + n + ".\nThis is the body of a benchmark e-mail, a few lines long.\n"
                                                  "Regards,\nSender " + n + "\n"}}}}}};
}

// The stats are filled in by the sync through a pointer; count is its return value, printed as
// "new".
struct Pass {
  sync::JmapSyncStats stats;
  double seconds = 0;
  std::uint64_t count = 0;
};

// Both passes use this same call. The caller does not choose between a full and a change pass;
// stats.full_path tells afterwards which one was taken.
Pass run_pass(net::http::HttpSessionPool& pool, storage::DbState& db, storage::CredentialVault& vault,
              const accounts::Account& account) {
  Pass p;
  const auto start = std::chrono::steady_clock::now();
  auto n = sync::sync_jmap_mail(pool, db, vault, account, "secret", &p.stats);
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!n.ok()) die("sync failed: " + n.error().text());
  p.count = *n;
  return p;
}

// The casts make the arguments match %llu, as std::uint64_t is unsigned long on some platforms.
void print(const char* name, const Pass& p) {
  std::printf("%-12s requests %3llu  bytes %10llu  e-mails fetched %4llu  time %8.3f s  new %llu  (%s path)\n",
              name, static_cast<unsigned long long>(p.stats.requests),
              static_cast<unsigned long long>(p.stats.response_bytes),
              static_cast<unsigned long long>(p.stats.emails_fetched), p.seconds,
              static_cast<unsigned long long>(p.count), p.stats.full_path ? "full" : "change");
}

}  // namespace

int main(int argc, char** argv) {
  // The changes below use ids up to index 109, so the number given must be at least 110.
  const int total = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (geteuid() != 0) die("run as root (Cyrus's master switches to its own user)");
  // flock blocks until the current holder is done. O_CLOEXEC keeps the descriptor out of the
  // started server, which could otherwise hold the lock beyond our exit. It is not closed here, so
  // the lock lasts until the process ends, after Cyrus has been stopped.
  const int lock = open("/tmp/corvane-cyrus-peer.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) die("cannot take the Cyrus peer lock");

  Server server;
  char tmpl[] = "/tmp/cvjb-XXXXXX";
  if (!mkdtemp(tmpl)) die("no temporary folder");
  server.dir = tmpl;
  // mkdtemp creates the folder for its owner alone. The execute bits let Cyrus's own user pass
  // through to its subfolder without being able to list this one.
  fs::permissions(server.dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  server.http_port = free_port();
  const int https_port = free_port();
  const std::string start = "bash " CORVANE_SOURCE_DIR_FOR_BENCH "/tests/peers/cyrus_jmap.sh start " +
                            (server.dir / "cyrus").string() + " " + std::to_string(server.http_port) + " " +
                            std::to_string(https_port) + " alice secret " + std::to_string(getpid()) +
                            " > " + (server.dir / "start.log").string() + " 2>&1";
  if (std::system(start.c_str()) != 0) die("Cyrus did not start; see " + (server.dir / "start.log").string());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.http_port);

  runtime::Clock& clock = runtime::system_clock();
  // Seeding has a pool of its own, so the timed full pass starts on one that has made no requests
  // yet.
  auto seed_pool = net::http::HttpSessionPool::create(clock);
  if (!seed_pool.ok()) die("no HTTP pool");
  Client server_side(**seed_pool, {"seed", "jmap", "alice@example.test", base, "alice"});
  const std::string inbox =
      server_side.call(json::array({"Mailbox/query", {{"accountId", "alice"}, {"filter", {{"role", "inbox"}}}}, "q"}))["ids"][0];
  const auto seed_start = std::chrono::steady_clock::now();
  // 5,000 e-mails take 20 requests of 250; the minimum shortens the last one, so 5,010 would end
  // with a request for 10.
  for (int from = 0; from < total; from += 250) {
    json create = json::object();
    for (int i = from; i < std::min(total, from + 250); ++i) create["n" + std::to_string(i)] = email(inbox, i);
    json made = server_side.call(json::array({"Email/set", {{"accountId", "alice"}, {"create", create}}, "c"}));
    // Email/set can refuse single e-mails and still succeed as a call, so the number created is
    // compared with the number sent.
    if (made["created"].size() != create.size()) die("seeding refused: " + made.dump().substr(0, 400));
  }
  std::printf("seeded %d e-mails in %.1f s\n", total,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - seed_start).count());

  // A fresh store with the account.
  const fs::path data = server.dir / "store";
  fs::create_directories(data);
  storage::DbPaths paths = storage::DbPaths::in(data);
  auto conn = storage::open_plain_database(paths.plain_db_path);
  if (!conn.ok() || !storage::migrate_schema(*conn).ok()) die("no store");
  auto db = storage::DbState::create_plain(paths, std::move(conn).value(), 0);
  auto vault = storage::CredentialVault::open_local({data, std::make_shared<platform::MemoryKeychain>(), "bench"});
  if (!vault.ok()) die("no vault");
  accounts::Account account;
  account.id = "acc";
  account.kind = accounts::AccountKind::kJmap;
  account.email = "alice@example.test";
  account.username = "alice";
  account.server_url = base;
  account.color = "#000";
  if (!accounts::insert_account(*db, account).ok()) die("no account");
  auto pool = net::http::HttpSessionPool::create(clock);
  if (!pool.ok()) die("no HTTP pool");

  // Has to run before the server is changed, since the second pass is measured against the store
  // this one leaves behind.
  const Pass full = run_pass(**pool, *db, **vault, account);

  // 50 changes: 20 new, 20 flag changes (half of them on e-mails the full pass did not
  // store), 10 destroyed.
  json ids = server_side.call(json::array(
      {"Email/query",
       {{"accountId", "alice"}, {"sort", json::array({{{"property", "receivedAt"}, {"isAscending", false}}})}, {"limit", 200}},
       "q"}))["ids"];
  json create = json::object();
  // Numbering goes on from the seeded e-mails, so with 5,000 of them the new ones are 5000 to
  // 5019, each a minute newer than the one before.
  for (int i = total; i < total + 20; ++i) create["n" + std::to_string(i)] = email(inbox, i);
  json update = json::object();
  // ids is sorted newest first. The ranges 0 to 9, 10 to 19 and 100 to 109 do not overlap, so no
  // e-mail is both updated and destroyed in one request. The "keywords/..." path sets a single
  // keyword and leaves the others alone.
  for (int i = 0; i < 10; ++i) update[ids[i].get<std::string>()] = {{"keywords/$flagged", true}};
  for (int i = 100; i < 110; ++i) update[ids[i].get<std::string>()] = {{"keywords/$seen", true}};
  json destroy = json::array();
  for (int i = 10; i < 20; ++i) destroy.push_back(ids[i]);
  server_side.call(json::array(
      {"Email/set", {{"accountId", "alice"}, {"create", create}, {"update", update}, {"destroy", destroy}}, "s"}));

  // Same pool, store and vault as before, so this pass continues from the state of the full one.
  const Pass change = run_pass(**pool, *db, **vault, account);
  print("full pass", full);
  print("change pass", change);
  // Values below 1 mean the change pass was cheaper: 3 requests after 12 print 0.25. A zero in the
  // full pass prints 0 instead of dividing by it.
  std::printf("change/full: requests %.2f, bytes %.3f, time %.3f\n",
              full.stats.requests ? double(change.stats.requests) / double(full.stats.requests) : 0.0,
              full.stats.response_bytes ? double(change.stats.response_bytes) / double(full.stats.response_bytes) : 0.0,
              full.seconds > 0 ? change.seconds / full.seconds : 0.0);
  return 0;
}
