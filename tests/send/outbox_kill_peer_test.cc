// A program killed (SIGKILL) in the middle of an outbox pass, several times, each time just
// as the server accepts a message: after every restart each item is either still queued or
// sent with its Sent copy (never both, which would send it again; never neither), and
// whatever is sent again carries the Message-ID of the first attempt.
//
// The pass runs in a child process: this test program itself, started again to run only
// the disabled child test below on the store in the folder it is given.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_store.h"
#include "mail/folders.h"
#include "send/outbox_store.h"
#include "platform/keychain.h"
#include "runtime/clock.h"
#include "storage/database.h"
#include "storage/schema.h"
#include "storage/vault.h"
#include "support/recording_desktop.h"
#include "support/smtp_peer.h"
#include "support/temp_dir.h"
#include "send/outbox_sender.h"

namespace corvane::send {
namespace {

namespace fs = std::filesystem;
using ::corvane::testing::SmtpPeer;
using ::corvane::testing::SmtpPeerMode;

constexpr const char* kDirVariable = "CORVANE_OUTBOX_KILL_DIR";
constexpr const char* kCaVariable = "CORVANE_OUTBOX_KILL_CA";

// The store as a program start finds it: the database file and a vault whose key lives
// in the folder, so that every process opens the same secrets.
struct Store {
  std::shared_ptr<storage::DbState> db;
  std::shared_ptr<storage::CredentialVault> vault;
  std::unique_ptr<net::http::HttpSessionPool> sessions;
  ::corvane::testing::RecordingDesktop desktop;

  Store(const fs::path& dir, const std::string& ca) {
    auto conn = storage::open_plain_database(dir / "corvane-desktop.db");
    EXPECT_TRUE(conn.ok());
    EXPECT_TRUE(storage::migrate_schema(*conn).ok());
    db = storage::DbState::create_plain(storage::DbPaths::in(dir), std::move(conn).value(), 0);
    auto v = storage::CredentialVault::open_local({dir, platform::make_no_keychain(), "corvane-test"});
    EXPECT_TRUE(v.ok());
    vault = *std::move(v);
    auto pool = net::http::HttpSessionPool::create(runtime::system_clock(), net::http::TestTransport{ca, {}});
    EXPECT_TRUE(pool.ok());
    sessions = *std::move(pool);
  }
  Result<FlushCounts> flush() { return flush_outbox(desktop, *db, *vault, *sessions); }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    Status s = db->with_connection([&](storage::Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement stmt, c.prepare(sql));
      while (true) {
        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) break;
        out.emplace_back(stmt.column_text(0));
      }
      return ok_status();
    });
    EXPECT_TRUE(s.ok()) << s.error().text();
    return out;
  }
};

// Run only as the child of the test below.
TEST(OutboxKill, DISABLED_FlushChild) {
  const char* dir = std::getenv(kDirVariable);
  const char* ca = std::getenv(kCaVariable);
  ASSERT_TRUE(dir != nullptr && ca != nullptr);
  Store store(dir, ca);
  (void)store.flush();
}

pid_t start_child(const fs::path& dir, const std::string& ca) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(kDirVariable, dir.c_str(), 1);
    setenv(kCaVariable, ca.c_str(), 1);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
          "--gtest_filter=OutboxKill.DISABLED_FlushChild", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(OutboxKillPeer, EveryItemStaysQueuedOrIsSentWithItsCopyAndKeepsItsMessageId) {
  SmtpPeer peer(SmtpPeerMode::kStartTls);
  ::corvane::testing::TempDir dir;
  const std::string ca = peer.ca_file().string();
  std::vector<std::string> ids;
  {
    Store store(dir.path(), ca);
    accounts::Account a;
    a.id = "acc";
    a.kind = accounts::AccountKind::kImapSmtp;
    a.display_name = "Erika";
    a.email = "erika@example.org";
    a.smtp_host = "localhost";
    a.smtp_port = static_cast<std::uint16_t>(peer.port());
    a.username = peer.user();
    a.color = "#000";
    ASSERT_TRUE(accounts::insert_account(*store.db, a).ok());
    ASSERT_TRUE(storage::vault_set_secret(*store.vault, "acc", peer.password()).ok());
    ASSERT_TRUE(mail::upsert_folder(*store.db, "acc", "Sent", "Gesendet", "sent", 3, std::nullopt).ok());
    for (int i = 0; i < 4; ++i) {
      send::ComposeRequest r;
      r.account_id = "acc";
      r.to = {"bob@example.net"};
      r.subject = "Nachricht " + std::to_string(i);
      r.text_body = "x";
      // The Sent copy has a file to write: it is written before the message goes out.
      r.attachments = {{"a.bin", "application/octet-stream", std::string(200000, 'A')}};
      Result<mail::OutboxItem> item = send::queue_outbox_item(*store.db, r, runtime::system_clock());
      ASSERT_TRUE(item.ok());
      ids.push_back(item->id);
    }
  }

  // Kills right after the first, second and third acceptance of a message.
  auto wait_for = [](const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t accepted = peer.received().size();
    const pid_t child = start_child(dir.path(), ca);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(wait_for([&] { return peer.received().size() > accepted; }))
        << "the child never had a message accepted";
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    Store store(dir.path(), ca);
    const std::vector<std::string> queued = store.column("SELECT id FROM outbox");
    const std::vector<std::string> copies = store.column("SELECT remote_uid FROM messages");
    for (const std::string& id : ids) {
      const bool is_queued = std::find(queued.begin(), queued.end(), id) != queued.end();
      const bool has_copy = std::find(copies.begin(), copies.end(), "local-sent-" + id) != copies.end();
      EXPECT_TRUE(is_queued != has_copy) << id << (is_queued ? " is queued and has its Sent copy" : " was lost");
    }
  }

  peer.hold_data(0);
  Store store(dir.path(), ca);
  Result<FlushCounts> last = store.flush();
  ASSERT_TRUE(last.ok()) << last.error().text();
  EXPECT_TRUE(store.column("SELECT id FROM outbox").empty());
  std::set<std::string> delivered;
  for (const auto& message : peer.received()) {
    const std::string data = message["data"];
    bool known = false;
    for (const std::string& id : ids) {
      if (data.find("Message-Id: <" + id + "@corvane.local>") != std::string::npos) {
        delivered.insert(id);
        known = true;
      }
    }
    EXPECT_TRUE(known) << "a message with a Message-ID of its own was sent";
  }
  EXPECT_EQ(delivered.size(), ids.size());
  for (const std::string& id : ids) {
    EXPECT_EQ(store.column("SELECT message_id_header FROM messages WHERE remote_uid = 'local-sent-" + id + "'"),
              std::vector<std::string>{"<" + id + "@corvane.local>"});
  }
}

}  // namespace
}  // namespace corvane::send
