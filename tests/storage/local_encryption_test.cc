#include "storage/local_encryption.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/random.h"
#include "platform/fault_injecting_file_system.h"
#include "platform/memory_keychain.h"
#include "storage/blob_files.h"
#include "storage/blob_sweep.h"
#include "storage/database.h"
#include "storage/file_seam.h"
#include "storage/page_vfs.h"
#include "storage/password_policy.h"
#include "storage/settings.h"
#include "storage/vfs_format.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

constexpr const char* kService = "org.corvane.test";
constexpr const char* kPassword = "Correct-Horse-7";
constexpr const char* kOtherPassword = "Battery-Staple-9";
constexpr const char* kWrongHeaderText = "Falsches Master-Passwort oder beschädigte Datenbank.";

using corvane::testing::slurp;

void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string pattern(std::size_t n, std::uint8_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed);
  return s;
}

// A data directory with a running store (DbState and vault as start-up makes them), a
// message with two attachments (one in the database, one as a plain file) and an account
// password in the keychain. restart() drops everything in memory and starts again from
// the files, as a new process would.
class EncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keychain_ = std::make_shared<platform::MemoryKeychain>();
    start();
    ASSERT_FALSE(db_->locked.load());
    exec("INSERT INTO accounts (id, kind, display_name, email) VALUES "
         "('acct-1', 'imap_smtp', 'A', 'a@x');"
         "INSERT INTO folders (id, account_id, remote_id, name) VALUES "
         "('f', 'acct-1', 'INBOX', 'Inbox');"
         "INSERT INTO messages (id, account_id, folder_id, remote_uid, subject, "
         "received_at_utc) VALUES ('m', 'acct-1', 'f', '1', 'Quarterly zebra report', 't');");
    insert_attachment("att-db", kInDb, "");
    Result<std::string> rel =
        store_attachment_blob(db_->blob_dir, "att-file", as_bytes(kInFile), std::nullopt);
    ASSERT_TRUE(rel.ok());
    insert_attachment("att-file", "", *rel);
    ASSERT_TRUE(vault_set_secret(*vault_, "acct-1", "imap-secret").ok());
    // A keychain that refuses this one: it lands in the vault file under the local key.
    keychain_->fail_stores(Error::message("refused"));
    ASSERT_TRUE(vault_set_secret(*vault_, "extra", "file-secret").ok());
    keychain_->fail_stores(std::nullopt);
  }

  void TearDown() override {
    set_encryption_fault_hook_for_testing(nullptr);
    unregister_db_key(dir_.path());
  }

  void start() {
    db_.reset();
    vault_.reset();
    unregister_db_key(dir_.path());  // a new process has no registered key
    Result<std::shared_ptr<DbState>> db = open_database_state(dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().text();
    db_ = *db;
    VaultConfig config{dir_.path(), keychain_, kService};
    if (db_->locked.load()) {
      vault_ = CredentialVault::open_locked(config);
    } else {
      Result<std::shared_ptr<CredentialVault>> vault = CredentialVault::open_local(config);
      ASSERT_TRUE(vault.ok());
      vault_ = *vault;
    }
  }

  void exec(const std::string& sql) {
    Status done = db_->with_connection([&](Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(done.ok()) << done.error().text();
  }

  void insert_attachment(const std::string& id, const std::string& content,
                         const std::string& blob_path) {
    Status done = db_->with_connection([&](Connection& c) -> Status {
      CV_ASSIGN_OR_RETURN(Statement st, c.prepare(
          "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, "
          "content, blob_path) VALUES (?1, 'm', 'f.bin', 'application/octet-stream', ?2, ?3, ?4)"));
      st.bind_text(1, id)
          .bind_int64(2, static_cast<std::int64_t>(std::max(content.size(), kInFile.size())))
          .bind_blob(3, as_bytes(content))
          .bind_text(4, blob_path);
      return st.run();
    });
    ASSERT_TRUE(done.ok()) << done.error().text();
  }

  Result<EncryptionStatus> enable(const char* password = kPassword) {
    return enable_encryption_job(password, *db_, *vault_, {"acct-1"});
  }
  Result<UnlockOutcome> unlock(const char* password = kPassword) {
    return unlock_job(password, *db_, *vault_);
  }
  void lock() {
    ASSERT_TRUE(close_database(*db_).ok());
    ASSERT_TRUE(lock_credential_vault(*vault_).ok());
  }

  std::string secret(const char* name) {
    Result<std::optional<SecretString>> got = vault_get_secret(*vault_, name);
    if (!got.ok()) return "error: " + got.error().text();
    return *got ? std::string((*got)->view()) : "none";
  }

  std::string blob_path(const char* id) {
    Result<std::string> path = db_->with_connection([&](Connection& c) -> Result<std::string> {
      CV_ASSIGN_OR_RETURN(Statement st, c.prepare("SELECT blob_path FROM attachments WHERE id = ?1"));
      st.bind_text(1, id);
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      if (!row) return Error::message("no row");
      return std::string(st.column_text(0));
    });
    return path.ok() ? *path : "error: " + path.error().text();
  }

  // The content of an attachment wherever it lives: the row, a plain file or a blob file
  // under the blob key of the open store.
  std::string attachment(const char* id) {
    std::string rel = blob_path(id);
    if (rel.empty()) {
      Result<std::string> content = db_->with_connection([&](Connection& c) -> Result<std::string> {
        CV_ASSIGN_OR_RETURN(Statement st, c.prepare("SELECT content FROM attachments WHERE id = ?1"));
        st.bind_text(1, id);
        CV_ASSIGN_OR_RETURN(bool row, st.step());
        if (!row) return Error::message("no row");
        auto blob = st.column_blob(0);
        return std::string(blob.begin(), blob.end());
      });
      return content.ok() ? *content : "error: " + content.error().text();
    }
    Result<fs::path> full = resolve_blob_path(db_->blob_dir, rel);
    if (!full.ok()) return "error: " + full.error().text();
    if (!rel.ends_with(".cvblob")) return slurp(*full);
    SharedKey key = db_->with_slot([](DbSlot& s) { return s.data_key; });
    if (!key) return "error: no data key";
    KeyBytes blob_key = derive_blob_subkey(key->bytes());
    std::string out;
    Result<std::uint64_t> n = decrypt_blob_to(*full, blob_key.view(), [&](ByteView b) {
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return ok_status();
    });
    return n.ok() ? out : "error: " + n.error().text();
  }

  std::string subject() {
    Result<std::string> got = db_->with_connection([](Connection& c) -> Result<std::string> {
      CV_ASSIGN_OR_RETURN(Statement st, c.prepare("SELECT subject FROM messages WHERE id = 'm'"));
      CV_ASSIGN_OR_RETURN(bool row, st.step());
      return row ? std::string(st.column_text(0)) : std::string("none");
    });
    return got.ok() ? *got : "error: " + got.error().text();
  }

  // Everything a user must never lose, read through the running store.
  void expect_everything_readable() {
    EXPECT_EQ(subject(), "Quarterly zebra report");
    EXPECT_EQ(attachment("att-db"), kInDb);
    EXPECT_EQ(attachment("att-file"), kInFile);
    EXPECT_EQ(secret("acct-1"), "imap-secret");
    EXPECT_EQ(secret("extra"), "file-secret");
  }

  static std::uint64_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  const std::string kInDb = pattern(70000, 3);
  const std::string kInFile = pattern(5000, 9);
  testing::TempDir dir_;
  std::shared_ptr<platform::MemoryKeychain> keychain_;
  std::shared_ptr<DbState> db_;
  std::shared_ptr<CredentialVault> vault_;
};

TEST_F(EncryptionTest, EnableLockUnlockKeepEveryRowAttachmentAndSecret) {
  // The keychain holds the account's password in local-key mode; "extra" too.
  ASSERT_TRUE(keychain_->get_password(kService, "acct-1")->has_value());
  const std::string plain_bin = (db_->blob_dir / blob_path("att-file")).string();

  Result<EncryptionStatus> status = enable();
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_TRUE(status->enabled);
  EXPECT_FALSE(status->locked);
  EXPECT_GT(status->encrypted_file_bytes, fs::file_size(db_->container_path));

  for (const char* gone : {"corvane-desktop.db", "corvane-desktop.db-wal", "corvane-desktop.db-shm",
                           ".vault.key", "corvane-desktop.cvvfs.migrating",
                           "vault.enc.json.enabling"}) {
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(plain_bin));
  EXPECT_EQ(mode_of(db_->container_path), 0600u);
  Result<ContainerHeader> header = read_container_header(db_->container_path);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->kdf.memory_kib, 65536u);
  EXPECT_EQ(header->kdf.iterations, 3u);
  EXPECT_EQ(header->kdf.parallelism, 4u);
  // The keychain copies went once the vault file held them.
  EXPECT_FALSE(keychain_->get_password(kService, "acct-1")->has_value());
  EXPECT_FALSE(keychain_->get_password(kService, kLocalKeyAccount)->has_value());
  EXPECT_TRUE(vault_->master_password_mode());
  EXPECT_TRUE(blob_path("att-db").ends_with(".cvblob"));
  EXPECT_TRUE(blob_path("att-file").ends_with(".cvblob"));
  expect_everything_readable();

  // No file in the data directory shows the subject, an attachment or a secret.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = slurp(entry.path());
    for (const std::string& needle : {std::string("zebra"), std::string("imap-secret"),
                                      kInFile.substr(100, 64), std::string(kPassword)}) {
      EXPECT_EQ(bytes.find(needle), std::string::npos) << entry.path();
    }
  }

  lock();
  EXPECT_TRUE(db_->locked.load());
  EXPECT_EQ(subject(), std::string("error: ") + kDbLockedText);
  EXPECT_EQ(secret("acct-1"), std::string("error: ") + kVaultLockedText);

  Result<UnlockOutcome> wrong = unlock(kOtherPassword);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), kWrongHeaderText);
  EXPECT_TRUE(db_->locked.load());

  Result<UnlockOutcome> right = unlock();
  ASSERT_TRUE(right.ok()) << right.error().text();
  EXPECT_FALSE(right->status.locked);
  EXPECT_EQ(right->language, "de");
  expect_everything_readable();

  // And so after a restart: a locked start, then the same password.
  start();
  EXPECT_TRUE(db_->locked.load());
  ASSERT_TRUE(unlock().ok());
  expect_everything_readable();
}

TEST_F(EncryptionTest, EnableRefusesAndChangesNothing) {
  Result<EncryptionStatus> weak = enable("Short1!");
  ASSERT_FALSE(weak.ok());
  EXPECT_EQ(weak.error().text(), "Das Passwort muss mindestens 12 Zeichen lang sein.");
  EXPECT_FALSE(fs::exists(db_->container_path));
  EXPECT_FALSE(fs::exists(dir_ / kMigratingFileName));

  // A vault entry that cannot be decrypted would be lost with the local key: refused.
  VaultEntries entries = *read_vault_file(dir_ / kVaultFileName);
  std::array<std::uint8_t, kKeySize> stranger{1, 2, 3};
  entries["orphan"] = *encrypt_vault_entry(KeyView(stranger), "orphan", "x");
  ASSERT_TRUE(write_vault_file(dir_ / kVaultFileName, entries).ok());
  Result<EncryptionStatus> refused = enable();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("\"orphan\" cannot be decrypted"), std::string::npos);
  EXPECT_FALSE(fs::exists(db_->container_path));
  EXPECT_FALSE(db_->encryption_enabled.load());
  expect_everything_readable();

  entries.erase("orphan");
  ASSERT_TRUE(write_vault_file(dir_ / kVaultFileName, entries).ok());
  ASSERT_TRUE(enable().ok());
  Result<EncryptionStatus> again = enable("Weak");
  ASSERT_FALSE(again.ok());
  // The state is tested before the password rule.
  EXPECT_EQ(again.error().text(), kAlreadyEnabledText);
}

TEST_F(EncryptionTest, UnlockWhileUnlockedOnlyVerifiesThePassword) {
  ASSERT_TRUE(enable().ok());
  std::uint64_t generation = db_->with_slot([](DbSlot& s) { return s.generation; });
  Result<UnlockOutcome> again = unlock();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(db_->with_slot([](DbSlot& s) { return s.generation; }), generation);
  Result<UnlockOutcome> wrong = unlock(kOtherPassword);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), kWrongHeaderText);
  expect_everything_readable();
}

TEST_F(EncryptionTest, UnlockWithoutAnyContainer) {
  lock();  // a plain store: nothing happens
  EXPECT_FALSE(db_->locked.load());
  Result<UnlockOutcome> none = unlock();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), kNoEncryptedDbText);
}

TEST_F(EncryptionTest, ChangePasswordRewritesOnlyTheHeader) {
  ASSERT_TRUE(enable().ok());
  const std::string before = slurp(db_->container_path).substr(0, 128);

  Result<EncryptionStatus> wrong = change_password_job(kOtherPassword, kOtherPassword, *db_, *vault_);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), kWrongHeaderText);
  // The rule comes first, before the current password is tried.
  Result<EncryptionStatus> weak = change_password_job(kOtherPassword, "weak", *db_, *vault_);
  ASSERT_FALSE(weak.ok());
  EXPECT_EQ(weak.error().text(), kPasswordTooShortText);
  EXPECT_FALSE(fs::exists(dir_ / kHeaderBackupFileName));
  EXPECT_EQ(slurp(db_->container_path).substr(0, 128), before);

  Result<EncryptionStatus> changed = change_password_job(kPassword, kOtherPassword, *db_, *vault_);
  ASSERT_TRUE(changed.ok()) << changed.error().text();
  EXPECT_FALSE(fs::exists(dir_ / kHeaderBackupFileName));
  expect_everything_readable();
  lock();
  ASSERT_FALSE(unlock(kPassword).ok());
  ASSERT_TRUE(unlock(kOtherPassword).ok());
  expect_everything_readable();

  // The same password again: accepted, with a fresh salt.
  const std::string salted = slurp(db_->container_path).substr(20, 32);
  ASSERT_TRUE(change_password_job(kOtherPassword, kOtherPassword, *db_, *vault_).ok());
  EXPECT_NE(slurp(db_->container_path).substr(20, 32), salted);
}

// An interrupted password change leaves the previous header in ".hdr.bak"; unlocking
// resolves it with either password, and only ever from a backup of this very container.
TEST_F(EncryptionTest, UnlockResolvesAHeaderBackup) {
  ASSERT_TRUE(enable().ok());
  const std::string old_header = slurp(db_->container_path).substr(0, 128);
  ASSERT_TRUE(change_password_job(kPassword, kOtherPassword, *db_, *vault_).ok());
  const std::string new_header = slurp(db_->container_path).substr(0, 128);
  std::string foreign = old_header;
  foreign[120] = static_cast<char>(foreign[120] ^ 0x55);  // another container's file id
  const fs::path backup = dir_ / kHeaderBackupFileName;

  struct Case {
    const char* name;
    std::string backup;
    const char* password;
    bool unlocks;
    bool backup_stays;
    std::string header_after;
  } cases[] = {
      {"new password: the backup goes", old_header, kOtherPassword, true, false, new_header},
      {"old password: the old header is written back", old_header, kPassword, true, false,
       old_header},
      {"backup of another container is never written back", foreign, kPassword, false, true,
       new_header},
      {"backup of another length stays", old_header + "x", kPassword, false, true, new_header},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lock();
    Status reset = db_->with_slot([&](DbSlot&) -> Status {
      std::fstream f(db_->container_path, std::ios::in | std::ios::out | std::ios::binary);
      f.write(new_header.data(), 128);
      return ok_status();
    });
    ASSERT_TRUE(reset.ok());
    spit(backup, c.backup);
    Result<UnlockOutcome> got = unlock(c.password);
    EXPECT_EQ(got.ok(), c.unlocks);
    if (!got.ok()) {
      EXPECT_EQ(got.error().text(), kWrongHeaderText);
    }
    EXPECT_EQ(fs::exists(backup), c.backup_stays);
    EXPECT_EQ(slurp(db_->container_path).substr(0, 128), c.header_after);
    if (got.ok()) expect_everything_readable();
    fs::remove(backup);
  }
}

TEST_F(EncryptionTest, DisableBringsEverythingBackUnderTheLocalKey) {
  ASSERT_TRUE(enable().ok());
  // A row whose blob file went missing keeps its path; the others are converted.
  insert_attachment("att-lost", "", "zz/att-lost.cvblob");
  spit(dir_ / kHeaderBackupFileName, std::string(128, 'x'));

  Result<EncryptionStatus> wrong = disable_encryption_job(kOtherPassword, *db_, *vault_);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), kWrongHeaderText);
  EXPECT_FALSE(fs::exists(db_->plain_db_path));

  Result<EncryptionStatus> status = disable_encryption_job(kPassword, *db_, *vault_);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_FALSE(status->enabled);
  EXPECT_EQ(status->encrypted_file_bytes, 0u);
  EXPECT_FALSE(fs::exists(db_->container_path));
  EXPECT_FALSE(fs::exists(dir_ / kRemovingFileName));
  EXPECT_FALSE(fs::exists(dir_ / kHeaderBackupFileName));
  EXPECT_FALSE(fs::exists(dir_ / kVaultDisablingFileName));
  EXPECT_EQ(mode_of(db_->plain_db_path), 0600u);
  EXPECT_FALSE(vault_->master_password_mode());
  EXPECT_TRUE(blob_path("att-file").ends_with(".bin"));
  EXPECT_EQ(blob_path("att-lost"), "zz/att-lost.cvblob");
  expect_everything_readable();

  start();  // a plain start, under the local key
  EXPECT_FALSE(db_->locked.load());
  expect_everything_readable();

  // And on again with another password.
  ASSERT_TRUE(enable(kOtherPassword).ok());
  lock();
  ASSERT_TRUE(unlock(kOtherPassword).ok());
  expect_everything_readable();
}

TEST_F(EncryptionTest, DisableLeavesOutAnEntryTheDataKeyCannotOpen) {
  ASSERT_TRUE(enable().ok());
  VaultEntries entries = *read_vault_file(dir_ / kVaultFileName);
  std::array<std::uint8_t, kKeySize> stranger{1, 2, 3};
  entries["orphan"] = *encrypt_vault_entry(KeyView(stranger), "orphan", "x");
  ASSERT_TRUE(write_vault_file(dir_ / kVaultFileName, entries).ok());
  ASSERT_TRUE(disable_encryption_job(kPassword, *db_, *vault_).ok());
  EXPECT_EQ(read_vault_file(dir_ / kVaultFileName)->count("orphan"), 0u);
  expect_everything_readable();
}

// A failure injected at each durable step of enable, disable and password change leaves a
// store that, after a restart, opens in the state before or after the step with every
// row, attachment and secret.
TEST_F(EncryptionTest, AFailureAtEachStepLeavesAConsistentStore) {
  struct Case {
    const char* step;
    const char* op;       // "enable", "disable", "change"
    bool on_after;        // encryption on once restarted
    const char* password; // that unlocks afterwards
  } cases[] = {
      {"enable:stage-vault", "enable", false, nullptr},
      {"enable:rename-container", "enable", false, nullptr},
      {"enable:open-container", "enable", false, nullptr},
      {"enable:commit-vault", "enable", false, nullptr},
      {"disable:stage-vault", "disable", true, kPassword},
      {"disable:rename-container", "disable", true, kPassword},
      // Committed: the plain store is the store; the staged vault is put in place at the
      // next start.
      {"disable:commit-vault", "disable", false, nullptr},
      {"change:write-backup", "change", true, kPassword},
      {"change:write-header", "change", true, kPassword},
      // The new header is in place: the new password opens it.
      {"change:reopen", "change", true, kOtherPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    if (std::string(c.op) != "enable") {
      ASSERT_TRUE(enable().ok());
    }
    std::string step = c.step;
    set_encryption_fault_hook_for_testing([step](std::string_view s) -> Status {
      if (s == step) return Error::message("injected failure");
      return ok_status();
    });
    Result<EncryptionStatus> got =
        std::string(c.op) == "enable"    ? enable()
        : std::string(c.op) == "disable" ? disable_encryption_job(kPassword, *db_, *vault_)
                                         : change_password_job(kPassword, kOtherPassword, *db_, *vault_);
    set_encryption_fault_hook_for_testing(nullptr);
    if (step != "disable:commit-vault") {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), "injected failure");
    }
    // The running store still serves everything unless it fell locked.
    if (!db_->locked.load()) expect_everything_readable();

    start();
    EXPECT_EQ(db_->encryption_enabled.load(), c.on_after);
    if (c.on_after) {
      ASSERT_TRUE(unlock(c.password).ok());
    }
    expect_everything_readable();
    EXPECT_FALSE(fs::exists(dir_ / kMigratingFileName));
    EXPECT_FALSE(fs::exists(dir_ / kVaultEnablingFileName));
    EXPECT_FALSE(fs::exists(dir_ / kVaultDisablingFileName));

    // Back to a plain store for the next case.
    if (db_->encryption_enabled.load()) {
      ASSERT_TRUE(disable_encryption_job(c.password, *db_, *vault_).ok());
    }
  }
}

// Every write, sync, directory sync and rename that enabling, a password change and
// disabling make through the storage file system (vault file, blob files, the container's
// header, backup and renames) fails once, in turn. Each leaves a store that, after a
// restart, opens in the state before or after the operation (after it whenever the
// operation reported success), with every row, attachment and secret readable.
class FileFaultTest : public EncryptionTest {
 protected:
  // The table for the job named `only` ("enable", "change" or "disable").
  void fail_each_file_call(const std::string& only);
};

TEST_F(FileFaultTest, Enable) { fail_each_file_call("enable"); }
TEST_F(FileFaultTest, ChangePassword) { fail_each_file_call("change"); }
TEST_F(FileFaultTest, Disable) { fail_each_file_call("disable"); }

void FileFaultTest::fail_each_file_call(const std::string& only) {
  using Op = platform::FaultInjectingFileSystem::Op;
  platform::FaultInjectingFileSystem faults(platform::real_file_system());
  set_storage_file_system_for_testing(&faults);
  struct Reset {
    ~Reset() { set_storage_file_system_for_testing(nullptr); }
  } reset;

  // The state the store is in: "" when off, else the password that opens it.
  std::string state;
  auto unlock_any = [&]() -> std::string {
    for (const char* p : {kPassword, kOtherPassword}) {
      if (unlock(p).ok()) return p;
    }
    ADD_FAILURE() << "no password unlocks the store";
    return "?";
  };
  // Brings the running store into `want` ("" off, else on under that password).
  auto bring_to = [&](const std::string& want) {
    if (state == want) return;
    if (!state.empty() && !want.empty()) {
      ASSERT_TRUE(change_password_job(state, want, *db_, *vault_).ok());
    } else if (want.empty()) {
      ASSERT_TRUE(disable_encryption_job(state, *db_, *vault_).ok());
    } else {
      ASSERT_TRUE(enable(want.c_str()).ok());
    }
    state = want;
  };
  struct Job {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::vector<Job> jobs = {{"enable", "", kPassword},
                                 {"change", kPassword, kOtherPassword},
                                 {"disable", kPassword, ""}};
  auto run = [&](const Job& job) -> Status {
    const std::string name = job.name;
    Result<EncryptionStatus> got = name == "enable"   ? enable()
                                   : name == "change" ? change_password_job(kPassword, kOtherPassword, *db_, *vault_)
                                                      : disable_encryption_job(kPassword, *db_, *vault_);
    if (!got.ok()) return std::move(got).error();
    return ok_status();
  };
  const std::vector<std::pair<Op, const char*>> ops = {
      {Op::kWrite, "write"}, {Op::kSync, "sync"}, {Op::kSyncDir, "directory sync"}, {Op::kRename, "rename"}};

  for (const Job& job : jobs) {
    if (job.name != only) continue;
    SCOPED_TRACE(job.name);
    // Count each kind of call of one undisturbed run.
    bring_to(job.before);
    std::map<Op, int> before_counts;
    for (const auto& [op, label] : ops) before_counts[op] = faults.call_count(op);
    ASSERT_TRUE(run(job).ok());
    state = job.after;
    std::map<Op, int> calls;
    for (const auto& [op, label] : ops) calls[op] = faults.call_count(op) - before_counts[op];
    EXPECT_GT(calls[Op::kWrite], 0);
    EXPECT_GT(calls[Op::kSync], 0);
    EXPECT_GT(calls[Op::kRename], 0);

    for (const auto& [op, label] : ops) {
      for (int n = 1; n <= calls[op]; ++n) {
        SCOPED_TRACE(std::string(label) + " " + std::to_string(n) + " of " + std::to_string(calls[op]));
        bring_to(job.before);
        faults.fail_nth(op, n, Error::message("injected failure"));
        const Status got = run(job);
        faults.clear_faults();
        if (!got.ok()) {
          EXPECT_EQ(got.error().text(), "injected failure");
        }
        // The running store serves everything unless it fell locked.
        if (!db_->locked.load()) expect_everything_readable();

        start();
        state = db_->encryption_enabled.load() ? unlock_any() : "";
        if (got.ok()) {
          EXPECT_EQ(state, job.after);
        } else {
          EXPECT_TRUE(state == job.before || state == job.after) << state;
        }
        expect_everything_readable();
        for (const char* left : {kMigratingFileName, kRemovingFileName, kVaultEnablingFileName,
                                 kVaultDisablingFileName}) {
          EXPECT_FALSE(fs::exists(dir_ / left)) << left;
        }
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Crashes between the commit points and the vault's replacement: the start-up finishes
// the side the store is on.
TEST_F(EncryptionTest, StartUpResolvesAStagedVaultFile) {
  // Enabling renamed its container but died before the vault file was replaced.
  const std::string local_vault = slurp(dir_ / kVaultFileName);
  ASSERT_TRUE(enable().ok());
  const std::string master_vault = slurp(dir_ / kVaultFileName);
  spit(dir_ / kVaultEnablingFileName, master_vault);
  spit(dir_ / kVaultFileName, local_vault);
  spit(dir_ / ".vault.key", std::string(32, 'k'));
  ASSERT_TRUE(keychain_->set_password(kService, "acct-1", "imap-secret").ok());
  start();
  EXPECT_EQ(slurp(dir_ / kVaultFileName), master_vault);
  EXPECT_FALSE(fs::exists(dir_ / ".vault.key"));
  EXPECT_FALSE(keychain_->get_password(kService, "acct-1")->has_value());
  ASSERT_TRUE(unlock().ok());
  expect_everything_readable();

  // A disable that had not reached its commit point: its staged file goes, and so does
  // the plain database it was writing with its journal files.
  spit(dir_ / kVaultDisablingFileName, "{}");
  for (const char* plain : {"corvane-desktop.db", "corvane-desktop.db-wal", "corvane-desktop.db-shm"}) {
    spit(dir_ / plain, "partial");
  }
  start();
  EXPECT_TRUE(db_->locked.load());
  for (const char* gone : {"vault.enc.json.disabling", "corvane-desktop.db",
                           "corvane-desktop.db-wal", "corvane-desktop.db-shm"}) {
    EXPECT_FALSE(fs::exists(dir_ / gone)) << gone;
  }
  ASSERT_TRUE(unlock().ok());
  expect_everything_readable();
}

// The files below "blobs", by path relative to it.
std::set<std::string> blob_files_in(const fs::path& blob_dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(blob_dir)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), blob_dir).string());
  }
  return out;
}

// Files under the data folder that hold `needle`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && slurp(entry.path()).find(needle) != std::string::npos) {
      out.push_back(fs::relative(entry.path(), dir).string());
    }
  }
  return out;
}

FileId container_file_id(const fs::path& container) {
  Result<ContainerHeader> header = read_container_header(container);
  EXPECT_TRUE(header.ok());
  return header.ok() ? header->file_id : FileId{};
}

// Plain files an import left when its batch never committed, and encrypted files an
// interrupted enable left: no row names them, and enabling removes them with the plain
// copies it converted, before it reports success.
TEST_F(EncryptionTest, EnableRemovesEveryAttachmentFileNoRowNames) {
  const std::string orphan = "ORPHAN-PLAINTEXT-" + pattern(3000, 5);
  ASSERT_TRUE(store_attachment_blob(db_->blob_dir, "c0ffee-orphan", as_bytes(orphan), std::nullopt).ok());
  ASSERT_TRUE(store_attachment_blob(db_->blob_dir, "orphan-without-hex", as_bytes(orphan), std::nullopt).ok());
  std::array<std::uint8_t, kKeySize> stranger{9};
  ASSERT_TRUE(store_attachment_blob(db_->blob_dir, "d00d-orphan", as_bytes(orphan), KeyView(stranger)).ok());

  ASSERT_TRUE(enable().ok());
  EXPECT_EQ(blob_files_in(db_->blob_dir),
            (std::set<std::string>{blob_path("att-db"), blob_path("att-file")}));
  EXPECT_EQ(files_holding(dir_.path(), "ORPHAN-PLAINTEXT-"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ / kBlobCleanupFileName));
  expect_everything_readable();
}

// A crash after the enable's commit, before it removed the plain copies: the start-up
// removes the files the container's own clean-up list names, before any unlock. A list
// of another container is not followed (the first unlock then removes what no row names).
TEST_F(EncryptionTest, AStartUpFinishesTheCleanUpOfACommittedEnable) {
  ASSERT_TRUE(enable().ok());
  const std::string leftover = "LEFTOVER-PLAINTEXT-" + pattern(2000, 7);
  struct Case {
    const char* name;
    bool own_list;
  } cases[] = {{"the container's list", true}, {"a list of another container", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> rel =
        store_attachment_blob(db_->blob_dir, "aa-leftover", as_bytes(leftover), std::nullopt);
    ASSERT_TRUE(rel.ok());
    FileId id = container_file_id(db_->container_path);
    if (!c.own_list) id[0] ^= 1;
    ASSERT_TRUE(write_blob_cleanup_list(dir_.path(), id, BlobFileSet{{*rel}, {}}).ok());
    start();
    ASSERT_TRUE(db_->locked.load());
    EXPECT_FALSE(fs::exists(dir_ / kBlobCleanupFileName));
    EXPECT_EQ(files_holding(dir_.path(), "LEFTOVER-PLAINTEXT-").empty(), c.own_list);
    ASSERT_TRUE(unlock().ok());
    EXPECT_EQ(files_holding(dir_.path(), "LEFTOVER-PLAINTEXT-"), std::vector<std::string>{});
    expect_everything_readable();
  }
}

// What a crash left beside an encrypted store goes at the first unlock after the start:
// an attachment still in a plain file (a conversion that could not move it) becomes an
// encrypted file, and files no row names (a plain import's, an encrypted import's) go.
TEST_F(EncryptionTest, TheFirstUnlockEncryptsPlainFilesAndRemovesUnusedOnes) {
  ASSERT_TRUE(enable().ok());
  const std::string kept = "KEPT-IN-CLEAR-" + pattern(4000, 11);
  Result<std::string> plain_rel =
      store_attachment_blob(db_->blob_dir, "bb-kept", as_bytes(kept), std::nullopt);
  ASSERT_TRUE(plain_rel.ok());
  insert_attachment("bb-kept", "", *plain_rel);
  ASSERT_TRUE(store_attachment_blob(db_->blob_dir, "cc-unused", as_bytes(kept), std::nullopt).ok());
  SharedKey key = db_->with_slot([](DbSlot& slot) { return slot.data_key; });
  KeyBytes blob_key = derive_blob_subkey(key->bytes());
  ASSERT_TRUE(store_attachment_blob(db_->blob_dir, "dd-unused", as_bytes(kept), blob_key.view()).ok());

  start();
  ASSERT_TRUE(unlock().ok());
  EXPECT_TRUE(blob_path("bb-kept").ends_with(".cvblob"));
  EXPECT_EQ(attachment("bb-kept"), kept);
  EXPECT_EQ(blob_files_in(db_->blob_dir),
            (std::set<std::string>{blob_path("att-db"), blob_path("att-file"), blob_path("bb-kept")}));
  EXPECT_EQ(files_holding(dir_.path(), "KEPT-IN-CLEAR-"), std::vector<std::string>{});
  expect_everything_readable();
}

// A disable that fails before its commit leaves no decrypted file: neither in the blob
// folder nor in a clean-up list that would outlive it.
TEST_F(EncryptionTest, ADisableThatDoesNotCommitLeavesNoPlainFile) {
  ASSERT_TRUE(enable().ok());
  const std::set<std::string> encrypted_files = blob_files_in(db_->blob_dir);
  for (const char* step : {"disable:decrypt-blob", "disable:stage-vault", "disable:rename-container"}) {
    SCOPED_TRACE(step);
    const std::string wanted = step;
    set_encryption_fault_hook_for_testing([wanted](std::string_view s) -> Status {
      return s == wanted ? Status(Error::message("injected failure")) : ok_status();
    });
    Result<EncryptionStatus> got = disable_encryption_job(kPassword, *db_, *vault_);
    set_encryption_fault_hook_for_testing(nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(blob_files_in(db_->blob_dir), encrypted_files);
    EXPECT_EQ(files_holding(dir_.path(), kInFile.substr(100, 64)), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir_ / kBlobCleanupFileName));
    expect_everything_readable();
  }
}

// A disable that committed and stopped while it removed the encrypted files: a plain
// start removes those no row names.
TEST_F(EncryptionTest, APlainStartAfterAnInterruptedDisableRemovesItsEncryptedFiles) {
  ASSERT_TRUE(enable().ok());
  const std::string encrypted_file = blob_path("att-file");
  const std::string encrypted_copy = slurp(db_->blob_dir / encrypted_file);
  ASSERT_TRUE(disable_encryption_job(kPassword, *db_, *vault_).ok());
  // As the crash left it: the renamed container and one encrypted file.
  spit(db_->blob_dir / encrypted_file, encrypted_copy);
  spit(dir_ / kRemovingFileName, "container");
  start();
  ASSERT_FALSE(db_->locked.load());
  EXPECT_FALSE(fs::exists(db_->blob_dir / encrypted_file));
  EXPECT_FALSE(fs::exists(dir_ / kRemovingFileName));
  expect_everything_readable();
}

// An enable that crashed between its vault file's commit and finish() left the keychain
// items it had carried over, the local key's item and ".vault.key": the first unlock
// removes them, but only when the vault file opens under the derived key.
TEST_F(EncryptionTest, TheFirstUnlockFinishesTheVaultOfAnInterruptedEnable) {
  ASSERT_TRUE(enable().ok());
  struct Case {
    const char* name;
    bool foreign_entry;  // an entry the derived key does not open
  } cases[] = {{"the enable's vault file", false}, {"a vault file with a foreign entry", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keychain_->set_password(kService, "acct-1", "imap-secret").ok());
    ASSERT_TRUE(keychain_->set_password(kService, kLocalKeyAccount, "a2V5").ok());
    spit(dir_ / kVaultKeyFileName, std::string(32, 'k'));
    if (c.foreign_entry) {
      VaultEntries entries = *read_vault_file(dir_ / kVaultFileName);
      std::array<std::uint8_t, kKeySize> stranger{3};
      entries["foreign"] = *encrypt_vault_entry(KeyView(stranger), "foreign", "x");
      ASSERT_TRUE(write_vault_file(dir_ / kVaultFileName, entries).ok());
    }
    start();
    ASSERT_TRUE(unlock().ok());
    EXPECT_EQ(keychain_->get_password(kService, "acct-1")->has_value(), c.foreign_entry);
    EXPECT_EQ(keychain_->get_password(kService, kLocalKeyAccount)->has_value(), c.foreign_entry);
    EXPECT_EQ(fs::exists(dir_ / kVaultKeyFileName), c.foreign_entry);
    EXPECT_EQ(secret("acct-1"), "imap-secret");
    EXPECT_EQ(secret("extra"), "file-secret");
  }
}

// The older whole-file container, written as the earlier version did.
class LegacyContainerTest : public EncryptionTest {
 protected:
  // The current plain database as a CVENC01 file under `password`.
  std::string legacy_file(const char* password, KdfParams params, std::string image) {
    std::string out(64, '\0');
    auto* h = reinterpret_cast<std::uint8_t*>(out.data());
    std::memcpy(h, "CVENC01", 8);
    vfs_format::put_u32(h + 8, params.memory_kib);
    vfs_format::put_u32(h + 12, params.iterations);
    vfs_format::put_u32(h + 16, params.parallelism);
    random_bytes(std::span<std::uint8_t>(h + 20, 44));
    Result<KeyBytes> key = derive_kek(password, ByteView(h + 20, 32), params);
    // The parameters are refused before a key is needed; the rest is filler.
    if (!key.ok()) return out + std::string(image.size() + kGcmTagSize, 'f');
    std::vector<std::uint8_t> sealed(image.size() + kGcmTagSize);
    GcmCipher cipher(key->view());
    EXPECT_TRUE(cipher.seal(std::span<const std::uint8_t, 12>(h + 52, 12), ByteView(h, 52),
                            as_bytes(image), sealed));
    out.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
    return out;
  }

  std::string plain_image() {
    exec("PRAGMA wal_checkpoint(TRUNCATE);");
    return slurp(db_->plain_db_path);
  }

  // Leaves only the legacy file (and the blob folder) as the store.
  void make_legacy_store(const std::string& file) {
    db_.reset();
    vault_.reset();
    spit(db_path_legacy(), file);
    start();
  }
  fs::path db_path_legacy() { return dir_ / kLegacyContainerFileName; }
};

TEST_F(LegacyContainerTest, UnlockConvertsItIntoAPageContainer) {
  const KdfParams small{4096, 1, 1};
  const std::string image = plain_image();
  const std::string plain_bin = (dir_ / "blobs" / blob_path("att-file")).string();
  ASSERT_TRUE(fs::exists(plain_bin));
  make_legacy_store(legacy_file(kPassword, small, image));
  EXPECT_TRUE(db_->locked.load());
  // The vault file still holds "extra" under the local key; the converted store derives
  // its own vault key, so only the database content is compared here.
  Result<UnlockOutcome> wrong = unlock(kOtherPassword);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), kLegacyWrongPasswordText);
  EXPECT_TRUE(fs::exists(db_path_legacy()));

  Result<UnlockOutcome> got = unlock();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(fs::exists(db_path_legacy()));
  EXPECT_FALSE(fs::exists(dir_ / kMigratingFileName));
  EXPECT_FALSE(fs::exists(plain_bin));
  Result<ContainerHeader> header = read_container_header(db_->container_path);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->kdf.memory_kib, 4096u);
  EXPECT_EQ(header->kdf.iterations, 1u);
  EXPECT_EQ(header->kdf.parallelism, 1u);
  EXPECT_EQ(subject(), "Quarterly zebra report");
  EXPECT_TRUE(blob_path("att-file").ends_with(".cvblob"));
  EXPECT_EQ(attachment("att-file"), kInFile);
  EXPECT_EQ(attachment("att-db"), kInDb);
  lock();
  ASSERT_TRUE(unlock().ok());
  EXPECT_EQ(subject(), "Quarterly zebra report");
}

// A crash of the conversion after its container took its name left the older file
// beside it: the first unlock removes it, as it opens under the same key. An older file
// that the password does not turn into this container's key stays.
TEST_F(LegacyContainerTest, TheFirstUnlockRemovesTheContainerItWasConvertedFrom) {
  const KdfParams small{4096, 1, 1};
  const std::string image = plain_image();
  const std::string converted_from = legacy_file(kPassword, small, image);
  make_legacy_store(converted_from);
  ASSERT_TRUE(unlock().ok());
  ASSERT_FALSE(fs::exists(db_path_legacy()));

  struct Case {
    const char* name;
    std::string file;
    bool removed;
  } cases[] = {
      {"the file it came from", converted_from, true},
      {"another older file", legacy_file(kOtherPassword, small, image), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(db_path_legacy(), c.file);
    start();
    ASSERT_TRUE(unlock().ok());
    EXPECT_NE(fs::exists(db_path_legacy()), c.removed);
    EXPECT_EQ(subject(), "Quarterly zebra report");
  }
}

TEST_F(LegacyContainerTest, DamagedFilesAreRefusedAndKept) {
  const KdfParams small{4096, 1, 1};
  std::string good = legacy_file(kPassword, small, "x");
  std::string bad_magic = good;
  bad_magic[3] = 'X';
  struct Case {
    const char* name;
    std::string file;
    const char* want;
  } cases[] = {
      {"79 bytes", good.substr(0, 79), kLegacyDamagedText},
      {"wrong magic", bad_magic, kLegacyFormatText},
      {"memory 4095", legacy_file(kPassword, {4095, 1, 1}, "x"),
       "Ungültige oder beschädigte Argon2id-Header-Parameter."},
      {"memory 524289", legacy_file(kPassword, {524289, 1, 1}, "x"),
       "Ungültige oder beschädigte Argon2id-Header-Parameter."},
      {"time 0", legacy_file(kPassword, {4096, 0, 1}, "x"),
       "Ungültige oder beschädigte Argon2id-Header-Parameter."},
      {"time 21", legacy_file(kPassword, {4096, 21, 1}, "x"),
       "Ungültige oder beschädigte Argon2id-Header-Parameter."},
      {"lanes 0", legacy_file(kPassword, {4096, 1, 0}, "x"),
       "Ungültige oder beschädigte Argon2id-Header-Parameter."},
      {"lanes 17", legacy_file(kPassword, {4096, 1, 17}, "x"),
       "Ungültige oder beschädigte Argon2id-Header-Parameter."},
      {"exactly 80 bytes: an empty database", legacy_file(kPassword, small, ""), kLegacyEmptyText},
      {"not a database", good, nullptr},
  };
  make_legacy_store(good);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(db_path_legacy(), c.file);
    Result<UnlockOutcome> got = unlock();
    ASSERT_FALSE(got.ok());
    if (c.want != nullptr) {
      EXPECT_EQ(got.error().text(), c.want);
    }
    EXPECT_EQ(slurp(db_path_legacy()), c.file);
    EXPECT_FALSE(fs::exists(db_->container_path));
    EXPECT_FALSE(fs::exists(dir_ / kMigratingFileName));
    EXPECT_TRUE(db_->locked.load());
  }
}

}  // namespace
}  // namespace corvane::storage
