// Enabling and disabling local encryption on a store with a few hundred attachments,
// killed (SIGKILL) at points spread over both jobs: in the middle of converting the
// attachment files, in the middle of removing the plain copies after the commit, between
// the vault's commit and its finish, in the middle of decrypting the files of a disable,
// just before its commit, and in the middle of removing the encrypted files after it.
// After every kill the store opens as a new process finds it. Whenever it reports itself
// encrypted, no file under the data folder holds an attachment's bytes (before any unlock),
// and after the unlock every message and attachment is there, no blob file is left that no
// row names, and the local vault key is gone. A plain store holds every message and
// attachment too, and no encrypted file that no row names.
//
// The jobs run in a child process (this test program started again to run only the
// disabled child test). The child's encryption test hook parks the job at the chosen
// point and says so through a pipe; the parent kills it once it reads that.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "platform/keychain.h"
#include "storage/blob_files.h"
#include "storage/blob_sweep.h"
#include "storage/database.h"
#include "storage/local_encryption.h"
#include "storage/page_vfs.h"
#include "storage/vault.h"
#include "storage/vault_file.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirVariable = "CORVANE_LEFTOVER_KILL_DIR";
constexpr const char* kJobVariable = "CORVANE_LEFTOVER_KILL_JOB";
constexpr const char* kStepVariable = "CORVANE_LEFTOVER_KILL_STEP";
constexpr const char* kCountVariable = "CORVANE_LEFTOVER_KILL_COUNT";
constexpr const char* kPipeVariable = "CORVANE_LEFTOVER_KILL_PIPE";
constexpr const char* kService = "org.corvane.test";
constexpr const char* kPassword = "Correct-Horse-7";
constexpr const char* kSecret = "imap-secret";
constexpr int kAttachments = 200;

// Every attachment carries this text, and nothing else under the data folder may while
// the store is encrypted.
constexpr std::string_view kNeedle = "ATTACHMENT-PLAINTEXT-7f3e";

std::string attachment_bytes(int n) {
  std::string s = std::string(kNeedle) + " #" + std::to_string(n) + " ";
  while (s.size() < 3000) s += static_cast<char>('a' + (s.size() * 7 + n) % 26);
  return s;
}

std::string attachment_id(int n) {
  // Hex digits first, so that the files spread over the blob sub-folders.
  char prefix[8];
  std::snprintf(prefix, sizeof(prefix), "%02x", (n * 37) % 256);
  return std::string(prefix) + "-att-" + std::to_string(n);
}

// The store as a process start finds it: open, and unlocked when it is encrypted.
struct Store {
  std::shared_ptr<DbState> db;
  std::shared_ptr<CredentialVault> vault;

  // `unlock` false leaves an encrypted store locked, as start-up leaves it.
  Store(const fs::path& dir, bool unlock) {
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
        db.reset();
        return;
      }
      vault = *v;
      return;
    }
    vault = CredentialVault::open_locked(config);
    if (!unlock) return;
    Result<UnlockOutcome> unlocked = unlock_job(kPassword, *db, *vault);
    if (!unlocked.ok()) {
      ADD_FAILURE() << "unlock: " << unlocked.error().text();
      db.reset();
    }
  }
};

// Run only as the child of the test below: the job named by the environment, parked at
// the n-th call of the named hook step.
TEST(EncryptionLeftoversKill, DISABLED_Child) {
  const char* dir = std::getenv(kDirVariable);
  const char* job = std::getenv(kJobVariable);
  const char* step = std::getenv(kStepVariable);
  const char* count = std::getenv(kCountVariable);
  const char* pipe_fd = std::getenv(kPipeVariable);
  ASSERT_TRUE(dir && job && step && count && pipe_fd);
  Store store(dir, true);
  ASSERT_TRUE(store.db != nullptr);
  const std::string wanted = step;
  const int at = std::atoi(count);
  const int fd = std::atoi(pipe_fd);
  auto seen = std::make_shared<int>(0);
  set_encryption_fault_hook_for_testing([=](std::string_view s) -> Status {
    if (s != wanted || ++*seen != at) return ok_status();
    const char reached = 'r';
    (void)!::write(fd, &reached, 1);
    for (;;) ::pause();  // parked until the parent kills this process
  });
  if (std::string(job) == "enable") {
    (void)enable_encryption_job(kPassword, *store.db, *store.vault, {"acct-1"});
  } else {
    (void)disable_encryption_job(kPassword, *store.db, *store.vault);
  }
  // The job ended without reaching the step: the parent sees the pipe close unread.
}

// Starts the child and kills it once it is parked at the step. False when the job ended
// (or the deadline passed) without getting there.
bool run_and_kill(const fs::path& dir, const std::string& job, const std::string& step, int n) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    setenv(kDirVariable, dir.c_str(), 1);
    setenv(kJobVariable, job.c_str(), 1);
    setenv(kStepVariable, step.c_str(), 1);
    setenv(kCountVariable, std::to_string(n).c_str(), 1);
    setenv(kPipeVariable, std::to_string(fds[1]).c_str(), 1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
          "--gtest_filter=EncryptionLeftoversKill.DISABLED_Child", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  bool reached = false;
  if (pid > 0) {
    // A hang guard, not a timing assumption: the child normally gets there in seconds.
    pollfd p{fds[0], POLLIN, 0};
    char byte = 0;
    reached = ::poll(&p, 1, 120000) == 1 && ::read(fds[0], &byte, 1) == 1;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(fds[0]);
  return reached;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files under the data folder that hold an attachment's bytes.
std::vector<std::string> files_with_plaintext(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (read_file(entry.path()).find(kNeedle) != std::string::npos) {
      out.push_back(fs::relative(entry.path(), dir).string());
    }
  }
  return out;
}

// Blob files by relative path.
std::set<std::string> blob_files(const fs::path& blob_dir) {
  std::set<std::string> out;
  if (!fs::exists(blob_dir)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(blob_dir)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), blob_dir).string());
  }
  return out;
}

// Plain files as an import whose batch never committed leaves them: named like blob
// files, no row naming them.
void plant_orphans(const fs::path& blob_dir, const std::string& tag) {
  for (int i = 0; i < 5; ++i) {
    const std::string id = "e" + std::to_string(i) + "-orphan-" + tag;
    ASSERT_TRUE(store_attachment_blob(blob_dir, id, as_bytes(attachment_bytes(1000 + i)),
                                      std::nullopt)
                    .ok());
  }
}

// Everything that must hold for the store the kill left; `encrypted_after` is the state
// the kill point decides.
void check_store(const fs::path& dir, bool encrypted_after) {
  {
    Store locked(dir, false);
    ASSERT_TRUE(locked.db != nullptr);
    ASSERT_EQ(locked.db->encryption_enabled.load(), encrypted_after);
    if (encrypted_after) {
      // Before anything is unlocked: a start-up alone must have removed every plain copy.
      EXPECT_EQ(files_with_plaintext(dir), std::vector<std::string>{});
    }
  }
  Store store(dir, true);
  ASSERT_TRUE(store.db != nullptr);
  SharedKey key = store.db->with_slot([](DbSlot& s) { return s.data_key; });
  std::optional<KeyBytes> blob_key;
  if (key) blob_key = derive_blob_subkey(key->bytes());

  // Every message with its attachment, and the blob files exactly those the rows name.
  struct Row {
    std::string subject;
    std::string attachment;
    std::string blob_path;
  };
  Result<std::vector<Row>> rows = store.db->with_connection([](Connection& c) -> Result<std::vector<Row>> {
    CV_ASSIGN_OR_RETURN(Statement st, c.prepare(
        "SELECT m.subject, a.id, a.blob_path FROM messages m JOIN attachments a "
        "ON a.message_id = m.id ORDER BY a.id"));
    std::vector<Row> out;
    for (;;) {
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) break;
      out.push_back({std::string(st.column_text(0)), std::string(st.column_text(1)),
                     std::string(st.column_text(2))});
    }
    return out;
  });
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kAttachments));
  std::set<std::string> named;
  int readable = 0;
  for (int n = 0; n < kAttachments; ++n) {
    const std::string id = attachment_id(n);
    auto row = std::find_if(rows->begin(), rows->end(), [&](const Row& r) { return r.attachment == id; });
    ASSERT_NE(row, rows->end()) << id;
    EXPECT_EQ(row->subject, "Kill report " + std::to_string(n));
    named.insert(row->blob_path);
    Result<fs::path> full = resolve_blob_path(store.db->blob_dir, row->blob_path);
    ASSERT_TRUE(full.ok()) << row->blob_path;
    std::string bytes;
    if (row->blob_path.ends_with(".cvblob")) {
      ASSERT_TRUE(blob_key.has_value()) << "an encrypted file in a plain store: " << row->blob_path;
      Result<std::uint64_t> got = decrypt_blob_to(*full, blob_key->view(), [&](ByteView b) {
        bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
        return ok_status();
      });
      EXPECT_TRUE(got.ok()) << row->blob_path << ": " << (got.ok() ? "" : got.error().text());
    } else {
      EXPECT_FALSE(encrypted_after) << "a plain file in an encrypted store: " << row->blob_path;
      bytes = read_file(*full);
    }
    if (bytes == attachment_bytes(n)) ++readable;
  }
  EXPECT_EQ(readable, kAttachments) << "attachments lost";
  std::set<std::string> on_disk = blob_files(store.db->blob_dir);
  if (encrypted_after) {
    EXPECT_EQ(on_disk, named) << "blob files that no row names";
    EXPECT_FALSE(fs::exists(dir / kVaultKeyFileName)) << "the local vault key outlived the enable";
  } else {
    for (const std::string& file : on_disk) {
      EXPECT_TRUE(!file.ends_with(".cvblob") || named.count(file) != 0)
          << "an encrypted file that no row names: " << file;
    }
  }
  EXPECT_FALSE(fs::exists(dir / kBlobCleanupFileName));
  Result<std::optional<SecretString>> secret = vault_get_secret(*store.vault, "acct-1");
  EXPECT_TRUE(secret.ok() && *secret && (*secret)->view() == kSecret) << "account password lost";
  (void)close_database(*store.db);
  unregister_db_key(dir);
}

TEST(EncryptionLeftoversKill, NoPlaintextBesideAnEncryptedStoreAfterAnyKill) {
  testing::TempDir home;
  const fs::path dir = home.path() / "data";
  {
    Store store(dir, true);
    ASSERT_TRUE(store.db != nullptr);
    Status made = store.db->with_connection([&](Connection& c) -> Status {
      CV_RETURN_IF_ERROR(c.exec(
          "INSERT INTO accounts (id, kind, display_name, email) VALUES ('acct-1', 'imap_smtp', 'A', 'a@x');"
          "INSERT INTO folders (id, account_id, remote_id, name) VALUES ('f', 'acct-1', 'INBOX', 'Inbox');"));
      CV_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(c));
      for (int n = 0; n < kAttachments; ++n) {
        const std::string bytes = attachment_bytes(n);
        CV_ASSIGN_OR_RETURN(std::string rel, store_attachment_blob(store.db->blob_dir, attachment_id(n),
                                                                   as_bytes(bytes), std::nullopt));
        CV_ASSIGN_OR_RETURN(Statement m, c.prepare(
            "INSERT INTO messages (id, account_id, folder_id, remote_uid, subject, received_at_utc) "
            "VALUES (?1, 'acct-1', 'f', ?1, ?2, 't')"));
        m.bind_text(1, "m" + std::to_string(n)).bind_text(2, "Kill report " + std::to_string(n));
        CV_RETURN_IF_ERROR(m.run());
        CV_ASSIGN_OR_RETURN(Statement a, c.prepare(
            "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, content, "
            "blob_path) VALUES (?1, ?2, 'r.txt', 'text/plain', ?3, x'', ?4)"));
        a.bind_text(1, attachment_id(n)).bind_text(2, "m" + std::to_string(n))
            .bind_int64(3, static_cast<std::int64_t>(bytes.size())).bind_text(4, rel);
        CV_RETURN_IF_ERROR(a.run());
      }
      return tx.commit();
    });
    ASSERT_TRUE(made.ok()) << made.error().text();
    ASSERT_TRUE(vault_set_secret(*store.vault, "acct-1", kSecret).ok());
    plant_orphans(store.db->blob_dir, "first");
  }

  struct Kill {
    const char* job;
    const char* step;
    int nth;
    bool encrypted_after;  // the side of the commit point the kill lands on
  };
  const Kill kills[] = {
      // Converting the plain files, before the commit: the plain store stays.
      {"enable", "migrate:blob", kAttachments / 2, false},
      // Removing the plain copies after the commit.
      {"enable", "blob-cleanup:file", kAttachments / 2, true},
      // Decrypting the files of a disable, before its commit: the container stays.
      {"disable", "disable:decrypt-blob", kAttachments / 2, true},
      // Every file decrypted, just before the commit.
      {"disable", "disable:rename-container", 1, true},
      // Removing the encrypted files after the commit.
      {"disable", "disable:remove-encrypted", kAttachments / 2, false},
      // The vault file committed, its finish (and every removal after it) not reached.
      {"enable", "enable:finish-vault", 1, true},
  };
  int run = 0;
  for (const Kill& kill : kills) {
    SCOPED_TRACE(std::string("run ") + std::to_string(++run) + ": " + kill.job + " killed at " +
                 kill.step + " #" + std::to_string(kill.nth));
    ASSERT_TRUE(run_and_kill(dir, kill.job, kill.step, kill.nth)) << "the job never got there";
    check_store(dir, kill.encrypted_after);
    if (::testing::Test::HasFatalFailure()) return;
    // A plain store that an import crashed on before the next enable.
    if (!kill.encrypted_after) plant_orphans(dir / kBlobDirName, std::to_string(run));
  }
}

}  // namespace
}  // namespace corvane::storage
