// A process killed (SIGKILL) again and again: during large write transactions on the
// plain store (also while it writes in bulk, syncing each commit of its log) and on the
// encrypted store, and during enabling, password changes and disabling. After every kill
// the store must open (in the state before or after the step), pass SQLite's integrity
// check, be back in its write-ahead log when plain, hold every transaction whose commit
// was reported and no part of any other, and keep the account password and both
// attachments readable.
//
// The work runs in a child process: this test program itself, started again to run only
// the disabled child test below in the folder it is given.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/keychain.h"
#include "storage/blob_files.h"
#include "storage/bulk_writes.h"
#include "storage/crypto_base.h"
#include "storage/database.h"
#include "storage/local_encryption.h"
#include "storage/page_vfs.h"
#include "storage/vault.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirVariable = "CORVANE_ENC_KILL_DIR";
constexpr const char* kModeVariable = "CORVANE_ENC_KILL_MODE";
constexpr const char* kService = "org.corvane.test";
constexpr const char* kPassword = "Correct-Horse-7";
constexpr const char* kOtherPassword = "Battery-Staple-9";
constexpr int kRowsPerTransaction = 400;

std::string pattern(std::size_t n, std::uint8_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed);
  return s;
}
const std::string kInDb = pattern(70000, 3);
const std::string kInFile = pattern(5000, 9);

// The store as a process start finds it, unlocked with whichever password opens it.
struct Store {
  std::shared_ptr<DbState> db;
  std::shared_ptr<CredentialVault> vault;
  std::string password;  // the master password that opened it; empty for a plain store

  explicit Store(const fs::path& dir) {
    unregister_db_key(dir);  // a new process has no registered key
    Result<std::shared_ptr<DbState>> opened = open_database_state(dir);
    if (!opened.ok()) {
      ADD_FAILURE() << "open: " << opened.error().text();
      return;
    }
    db = *opened;
    VaultConfig config{dir, platform::make_no_keychain(), kService};
    if (!db->locked.load()) {
      Result<std::shared_ptr<CredentialVault>> v = CredentialVault::open_local(config);
      if (!v.ok()) {
        ADD_FAILURE() << "vault: " << v.error().text();
        return;
      }
      vault = *v;
      return;
    }
    vault = CredentialVault::open_locked(config);
    for (const char* candidate : {kPassword, kOtherPassword}) {
      if (unlock_job(candidate, *db, *vault).ok()) {
        password = candidate;
        return;
      }
    }
    ADD_FAILURE() << "no password unlocks the store";
  }

  // The first column of the first row, or "error: ..." when the query fails.
  std::string text(const std::string& sql) {
    Result<std::string> got = db->with_connection([&](Connection& c) -> Result<std::string> {
      CV_ASSIGN_OR_RETURN(Statement st, c.prepare(sql));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      return row ? std::string(st.column_text(0)) : std::string();
    });
    return got.ok() ? *got : "error: " + got.error().text();
  }
};

// Writes transactions of kRowsPerTransaction rows until killed; after each commit the
// number of committed rows goes to "committed" (replaced atomically, synced).
void write_forever(Store& store, const fs::path& dir) {
  const std::string pad(700, 'p');
  for (;;) {
    Result<int> total = store.db->with_connection([&](Connection& c) -> Result<int> {
      CV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
      {
        CV_ASSIGN_OR_RETURN(Statement st, c.prepare("INSERT INTO kill_rows (pad) VALUES (?1)"));
        for (int i = 0; i < kRowsPerTransaction; ++i) {
          st.bind_text(1, pad);
          CV_RETURN_IF_ERROR(st.run());
          st.reset();
        }
      }
      CV_RETURN_IF_ERROR(tx.commit());
      CV_ASSIGN_OR_RETURN(Statement count, c.prepare("SELECT COUNT(*) FROM kill_rows"));
      CV_ASSIGN_OR_RETURN(bool row, count.step());
      return row ? static_cast<int>(count.column_int64(0)) : 0;
    });
    if (!total.ok()) std::_Exit(3);
    const fs::path tmp = dir / "committed.tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << *total;
      out.flush();
    }
    if (FILE* f = std::fopen(tmp.c_str(), "r")) {
      ::fsync(fileno(f));
      std::fclose(f);
    }
    fs::rename(tmp, dir / "committed");
  }
}

// Run only as the child of the test below.
TEST(EncryptionKill, DISABLED_Child) {
  const char* dir = std::getenv(kDirVariable);
  const char* mode = std::getenv(kModeVariable);
  ASSERT_TRUE(dir != nullptr && mode != nullptr);
  Store store(dir);
  ASSERT_TRUE(store.db != nullptr && store.vault != nullptr);
  const std::string m = mode;
  if (m == "write") {
    write_forever(store, dir);
  } else if (m == "bulk-write") {
    // As a store pipeline runs: on the plain store with synced commits and rare
    // checkpoints of its log; with a page cache smaller than a transaction, so that pages
    // also spill to the log before the commit.
    begin_bulk_writes(*store.db, 16384);
    (void)store.db->with_connection([](Connection& c) { return c.exec("PRAGMA cache_size = 20;"); });
    write_forever(store, dir);
  } else if (m == "enable") {
    (void)enable_encryption_job(kPassword, *store.db, *store.vault, {"acct-1"});
  } else if (m == "change") {
    const char* next = store.password == kPassword ? kOtherPassword : kPassword;
    (void)change_password_job(store.password, next, *store.db, *store.vault);
  } else if (m == "disable") {
    (void)disable_encryption_job(store.password, *store.db, *store.vault);
  }
}

pid_t start_child(const fs::path& dir, const std::string& mode) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv(kDirVariable, dir.c_str(), 1);
    setenv(kModeVariable, mode.c_str(), 1);
    // The child's own test report would only clutter the parent's.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
          "--gtest_filter=EncryptionKill.DISABLED_Child", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

int committed_rows(const fs::path& dir) {
  std::ifstream in(dir / "committed");
  int n = 0;
  in >> n;
  return n;
}

// An attachment's bytes wherever the store keeps them: in its row, in a plain file or in
// a blob file under the open store's blob key.
std::string attachment(Store& store, const std::string& id) {
  const std::string rel = store.text("SELECT blob_path FROM attachments WHERE id = '" + id + "'");
  if (rel.empty()) return store.text("SELECT CAST(content AS TEXT) FROM attachments WHERE id = '" + id + "'");
  Result<fs::path> full = resolve_blob_path(store.db->blob_dir, rel);
  if (!full.ok()) return "error: " + full.error().text();
  if (!rel.ends_with(".cvblob")) {
    std::ifstream in(*full, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  SharedKey key = store.db->with_slot([](DbSlot& s) { return s.data_key; });
  if (!key) return "error: no data key";
  KeyBytes blob_key = derive_blob_subkey(key->bytes());
  std::string out;
  Result<std::uint64_t> n = decrypt_blob_to(*full, blob_key.view(), [&](ByteView b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return ok_status();
  });
  return n.ok() ? out : "error: " + n.error().text();
}

// What must hold after every kill; returns the number of rows now stored.
int check_store(const fs::path& dir, int committed) {
  Store store(dir);
  if (store.db == nullptr || store.vault == nullptr) return -1;
  EXPECT_EQ(store.text("PRAGMA integrity_check"), "ok");
  if (store.password.empty()) {
    EXPECT_EQ(store.text("PRAGMA journal_mode"), "wal");
  }
  const std::string count = store.text("SELECT COUNT(*) FROM kill_rows");
  EXPECT_FALSE(count.starts_with("error")) << count;
  const int rows = count.starts_with("error") ? -1 : std::stoi(count);
  EXPECT_GE(rows, committed) << "a reported commit was lost";
  EXPECT_EQ(rows % kRowsPerTransaction, 0) << "part of a transaction survived";
  EXPECT_EQ(store.text("SELECT subject FROM messages WHERE id = 'm'"),
            "Quarterly zebra report");
  EXPECT_EQ(attachment(store, "att-db"), kInDb) << "attachment in the row lost";
  EXPECT_EQ(attachment(store, "att-file"), kInFile) << "attachment file lost";
  Result<std::optional<SecretString>> secret = vault_get_secret(*store.vault, "acct-1");
  EXPECT_TRUE(secret.ok() && *secret && (*secret)->view() == "imap-secret") << "account password lost";
  (void)close_database(*store.db);
  unregister_db_key(dir);
  return rows;
}

TEST(EncryptionKill, EveryKillLeavesAStoreThatOpensWithEveryCommittedRow) {
  testing::TempDir dir;
  {
    Store store(dir.path());
    ASSERT_TRUE(store.db != nullptr);
    Status made = store.db->with_connection([&](Connection& c) -> Status {
      CV_RETURN_IF_ERROR(c.exec(
          "CREATE TABLE kill_rows (n INTEGER PRIMARY KEY, pad TEXT NOT NULL);"
          "INSERT INTO accounts (id, kind, display_name, email) VALUES ('acct-1', 'imap_smtp', 'A', 'a@x');"
          "INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'acct-1', 'INBOX', 'Inbox');"
          "INSERT INTO messages (id, account_id, folder_id, remote_uid, subject, received_at_utc) "
          "VALUES ('m', 'acct-1', 'f', '1', 'Quarterly zebra report', 't');"));
      CV_ASSIGN_OR_RETURN(Statement st, c.prepare(
          "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, "
          "blob_path) VALUES (?1, 'm', 'f.bin', 'application/octet-stream', ?2, ?3, ?4)"));
      st.bind_text(1, "att-db").bind_int64(2, static_cast<std::int64_t>(kInDb.size()))
          .bind_blob(3, as_bytes(kInDb)).bind_text(4, "");
      CV_RETURN_IF_ERROR(st.run());
      return ok_status();
    });
    ASSERT_TRUE(made.ok()) << made.error().text();
    Result<std::string> rel = store_attachment_blob(store.db->blob_dir, "att-file", as_bytes(kInFile), std::nullopt);
    ASSERT_TRUE(rel.ok());
    Status linked = store.db->with_connection([&](Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(Statement st, c.prepare(
          "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, "
          "blob_path) VALUES ('att-file', 'm', 'f.bin', 'application/octet-stream', ?1, x'', ?2)"));
      st.bind_int64(1, static_cast<std::int64_t>(kInFile.size())).bind_text(2, *rel);
      return st.run();
    });
    ASSERT_TRUE(linked.ok()) << linked.error().text();
    ASSERT_TRUE(vault_set_secret(*store.vault, "acct-1", "imap-secret").ok());
    (void)close_database(*store.db);
  }

  // Writes are killed after a varying time; the lifecycle steps at several points of
  // their work (the key derivation alone takes a good part of a second).
  struct Run {
    const char* mode;
    int kill_after_ms;
  };
  const Run runs[] = {
      {"write", 700},   {"bulk-write", 800}, {"write", 1300}, {"bulk-write", 1400},
      {"write", 450},   {"enable", 250},  {"enable", 700},
      {"enable", 1100}, {"enable", 3000}, {"write", 1200},  {"write", 900},   {"write", 1500},
      {"change", 350},  {"change", 800},  {"change", 1300}, {"write", 1000},  {"write", 600},
      {"disable", 300}, {"disable", 800}, {"disable", 1200}, {"disable", 3000}, {"write", 1100},
      {"bulk-write", 900},
  };
  int committed = 0;
  int run_number = 0;
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string("run ") + std::to_string(++run_number) + ": " + run.mode +
                 " killed after " + std::to_string(run.kill_after_ms) + " ms");
    fs::remove(dir.path() / "committed");
    const pid_t child = start_child(dir.path(), run.mode);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(run.kill_after_ms));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    committed = std::max(committed, committed_rows(dir.path()));
    const int rows = check_store(dir.path(), committed);
    ASSERT_GE(rows, 0);
    committed = rows;  // a commit that finished before the kill counts from now on
  }
  EXPECT_GT(committed, 0) << "no write transaction ever committed";
}

}  // namespace
}  // namespace corvane::storage
