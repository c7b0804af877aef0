// Local encryption driven through the program's line transport, step by step, with the
// store checked from outside between the runs: enable (a weak password first), lock,
// unlock (wrong, then right), change the password, disable.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/keychain.h"
#include "storage/blob_files.h"
#include "storage/database.h"
#include "storage/local_encryption.h"
#include "storage/page_vfs.h"
#include "storage/vault.h"
#include "stdio_program.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using testing::Program;

constexpr const char* kSubject = "Quarterly zebra report";
constexpr const char* kFirst = "Correct-Horse-7";
constexpr const char* kSecond = "Battery-Staple-9";
constexpr const char* kSecret = "imap-secret-42";

using corvane::testing::slurp;

std::string hex_sha256(const std::string& bytes) {
  std::string out;
  for (std::uint8_t b : storage::sha256({storage::as_bytes(bytes)})) {
    out += fmt::format("{:02x}", b);
  }
  return out;
}

class StdioEncryption : public ::testing::Test {
 protected:
  fs::path data_dir() const { return home_.path() / ".local/share/de.corvane.corvane-desktop"; }

  // The program without a keychain, so that the vault keeps its key where this test can
  // read it too.
  std::unique_ptr<Program> program() {
    auto p = std::make_unique<Program>(
        home_.path(), std::vector<std::string>{"--stdio"},
        testing::EnvChanges{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    // Calls go out once the main window is there, as a shell would send them.
    EXPECT_EQ(p->next_line()["shell"], "window-opened");
    return p;
  }

  static json ask(Program& p, int id, const std::string& cmd, json args = json::object()) {
    json line = p.call(id, "main", cmd, std::move(args));
    EXPECT_FALSE(line.is_null()) << cmd;
    return line;
  }

  // One account with a password in the vault and one attachment in a plain file.
  void seed() {
    {
      auto p = program();
      ASSERT_TRUE(ask(*p, 1, "get_settings").contains("ok"));
    }
    Result<std::shared_ptr<storage::DbState>> db = storage::open_database_state(data_dir());
    ASSERT_TRUE(db.ok()) << db.error().text();
    Result<std::string> rel = storage::store_attachment_blob(
        (*db)->blob_dir, "att-1", storage::as_bytes(content_), std::nullopt);
    ASSERT_TRUE(rel.ok());
    Status seeded = (*db)->with_connection([&](storage::Connection& c) -> Status {
      CV_RETURN_IF_ERROR(c.exec(fmt::format(
          "INSERT INTO accounts (id, kind, display_name, email, imap_host, imap_port, "
          "smtp_host, smtp_port, username) VALUES ('acct-1', 'imap_smtp', 'A', 'a@x', "
          "'127.0.0.1', 993, '127.0.0.1', 465, 'a');"
          "INSERT INTO folders (id, account_id, remote_id, name) VALUES "
          "('f', 'acct-1', 'INBOX', 'Inbox');"
          "INSERT INTO messages (id, account_id, folder_id, remote_uid, subject, "
          "received_at_utc) VALUES ('m', 'acct-1', 'f', '1', '{}', 't');"
          "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, "
          "content, blob_path) VALUES ('att-1', 'm', 'a.bin', 'application/octet-stream', "
          "{}, x'', '{}');",
          kSubject, content_.size(), *rel)));
      return ok_status();
    });
    ASSERT_TRUE(seeded.ok()) << seeded.error().text();
    Result<std::shared_ptr<storage::CredentialVault>> vault =
        storage::CredentialVault::open_local({data_dir(), platform::make_no_keychain(), "test"});
    ASSERT_TRUE(vault.ok());
    ASSERT_TRUE(storage::vault_set_secret(**vault, "acct-1", kSecret).ok());
  }

  // Opens the store from its files as the program would (unlocking with `password` when
  // it is encrypted) and checks the account password and the attachment's SHA-256.
  void expect_store_intact(const char* password) {
    SCOPED_TRACE(password ? password : "plain");
    storage::unregister_db_key(data_dir());
    Result<std::shared_ptr<storage::DbState>> opened = storage::open_database_state(data_dir());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    std::shared_ptr<storage::DbState> db = *opened;
    storage::VaultConfig config{data_dir(), platform::make_no_keychain(), "test"};
    std::shared_ptr<storage::CredentialVault> vault;
    if (db->locked.load()) {
      ASSERT_NE(password, nullptr);
      vault = storage::CredentialVault::open_locked(config);
      Result<storage::UnlockOutcome> unlocked = storage::unlock_job(password, *db, *vault);
      ASSERT_TRUE(unlocked.ok()) << unlocked.error().text();
    } else {
      ASSERT_EQ(password, nullptr);
      vault = *storage::CredentialVault::open_local(config);
    }
    Result<std::optional<SecretString>> secret = storage::vault_get_secret(*vault, "acct-1");
    ASSERT_TRUE(secret.ok()) << secret.error().text();
    ASSERT_TRUE(secret->has_value());
    EXPECT_EQ((*secret)->view(), kSecret);

    Result<std::string> rel =
        db->with_connection([](storage::Connection& c) -> Result<std::string> {
          CV_ASSIGN_OR_RETURN(storage::Statement st,
                              c.prepare("SELECT blob_path FROM attachments WHERE id = 'att-1'"));
          CV_ASSIGN_OR_RETURN(bool row, st.step());
          if (!row) return Error::message("no row");
          return std::string(st.column_text(0));
        });
    ASSERT_TRUE(rel.ok());
    fs::path file = *storage::resolve_blob_path(db->blob_dir, *rel);
    std::string bytes;
    if (rel->ends_with(".cvblob")) {
      storage::SharedKey key = db->with_slot([](storage::DbSlot& s) { return s.data_key; });
      storage::KeyBytes blob_key = storage::derive_blob_subkey(key->bytes());
      ASSERT_TRUE(storage::decrypt_blob_to(file, blob_key.view(), [&](storage::ByteView b) {
                    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
                    return ok_status();
                  }).ok());
    } else {
      bytes = slurp(file);
    }
    EXPECT_EQ(hex_sha256(bytes), content_sha_);
    db.reset();
    storage::unregister_db_key(data_dir());
  }

  // No file under the data directory shows the subject, the password or the secret.
  void expect_no_plaintext(const char* password) {
    for (const auto& entry : fs::recursive_directory_iterator(data_dir())) {
      if (!entry.is_regular_file()) continue;
      std::string bytes = slurp(entry.path());
      for (const std::string& needle : {std::string(kSubject), std::string(password),
                                        std::string(kSecret), content_.substr(1000, 64)}) {
        EXPECT_EQ(bytes.find(needle), std::string::npos)
            << entry.path() << " holds " << needle.substr(0, 16);
      }
    }
  }

  void TearDown() override { storage::unregister_db_key(data_dir()); }

  testing::TempDir home_;
  const std::string content_ = [] {
    std::string s(40000, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 37 + 11);
    return s;
  }();
  const std::string content_sha_ = hex_sha256(content_);
};

TEST_F(StdioEncryption, EnableLockUnlockChangeDisable) {
  seed();
  expect_store_intact(nullptr);

  {
    auto p = program();
    json weak = ask(*p, 1, "enable_local_encryption", {{"password", "Abcdefgh1234"}});
    EXPECT_EQ(weak["error"], "Das Passwort muss Groß- und Kleinbuchstaben, mindestens eine "
                             "Ziffer und ein Sonderzeichen enthalten.");
    json on = ask(*p, 2, "enable_local_encryption", {{"password", kFirst}});
    ASSERT_TRUE(on.contains("ok")) << on.dump();
    EXPECT_TRUE(on["ok"]["enabled"].get<bool>());
  }
  expect_no_plaintext(kFirst);
  expect_store_intact(kFirst);

  {
    auto p = program();
    json status = ask(*p, 1, "get_encryption_status");
    EXPECT_TRUE(status["ok"]["locked"].get<bool>());
    json wrong = ask(*p, 2, "unlock_local_encryption", {{"password", kSecond}});
    EXPECT_EQ(wrong["error"], "Falsches Master-Passwort oder beschädigte Datenbank.");
    json right = ask(*p, 3, "unlock_local_encryption", {{"password", kFirst}});
    ASSERT_TRUE(right.contains("ok")) << right.dump();
    // A compose window goes with the lock; the main window stays.
    json compose = ask(*p, 4, "open_compose_window", json::object());
    ASSERT_TRUE(compose.contains("ok")) << compose.dump();
    std::vector<json> seen;
    json locked = p->call(5, "main", "lock_local_encryption", json::object(), &seen);
    EXPECT_TRUE(locked["ok"]["locked"].get<bool>());
    // The window's close may be reported just after the answer: read on to the next one.
    json status_after = p->call(6, "main", "get_encryption_status", json::object(), &seen);
    EXPECT_TRUE(status_after["ok"]["locked"].get<bool>());
    bool closed = false, event = false;
    for (const json& line : seen) {
      if (line.value("shell", "") == "window-closed" && line.value("label", "") != "main") {
        closed = true;
      }
      if (line.value("event", "") == "encryption:changed") event = true;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(event);
    // German: the unlock set the interface language from the stored settings ("de").
    EXPECT_EQ(ask(*p, 7, "get_settings")["error"], "Tresor ist gesperrt. Bitte zuerst entsperren.");
    ASSERT_TRUE(ask(*p, 8, "unlock_local_encryption", {{"password", kFirst}}).contains("ok"));
  }
  expect_store_intact(kFirst);

  {
    auto p = program();
    ASSERT_TRUE(ask(*p, 1, "unlock_local_encryption", {{"password", kFirst}}).contains("ok"));
    json changed = ask(*p, 2, "change_local_encryption_password",
                       {{"currentPassword", kFirst}, {"newPassword", kSecond}});
    ASSERT_TRUE(changed.contains("ok")) << changed.dump();
  }
  expect_store_intact(kSecond);

  {
    auto p = program();
    ASSERT_TRUE(ask(*p, 1, "unlock_local_encryption", {{"password", kSecond}}).contains("ok"));
    json off = ask(*p, 2, "disable_local_encryption", {{"currentPassword", kSecond}});
    ASSERT_TRUE(off.contains("ok")) << off.dump();
    EXPECT_FALSE(off["ok"]["enabled"].get<bool>());
  }
  EXPECT_FALSE(fs::exists(data_dir() / "corvane-desktop.cvvfs"));
  expect_store_intact(nullptr);
}

// After an unlock, a password change and a lock, the program's memory holds neither the
// old nor the new master password, nor a long piece of either: not in the line
// transport's buffers, the parsed arguments, the jobs, nor in what SQLite freed. The
// passwords are longer than any inline string buffer, so that the heap paths are taken.
TEST_F(StdioEncryption, NoMasterPasswordInMemoryAfterLock) {
  const std::string old_password = "Qx7!vLm2#Rt9@pZk4$Wn8&Hs3*Jd6^Fb";
  const std::string new_password = "Tg5%Yc1!Nu8@Ke3#Ma7$Lo2&Pi9*Ws4^";
  seed();
  {
    auto p = program();
    ASSERT_TRUE(ask(*p, 1, "enable_local_encryption", {{"password", old_password}}).contains("ok"));
  }
  auto p = program();
  ASSERT_TRUE(ask(*p, 1, "unlock_local_encryption", {{"password", old_password}}).contains("ok"));
  // Reading mail fills SQLite's page cache with plaintext pages.
  json listed = ask(*p, 2, "list_messages", {{"folderId", "f"}, {"unifiedInbox", false}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  json changed = ask(*p, 3, "change_local_encryption_password",
                     {{"currentPassword", old_password}, {"newPassword", new_password}});
  ASSERT_TRUE(changed.contains("ok")) << changed.dump();
  json locked = ask(*p, 4, "lock_local_encryption");
  ASSERT_TRUE(locked["ok"]["locked"].get<bool>()) << locked.dump();
  // One more call after the lock: the reader has taken its line and waits for the next.
  ASSERT_TRUE(ask(*p, 5, "get_encryption_status")["ok"]["locked"].get<bool>());

  // Each password whole and every twelve characters of it; and, so that a scan that
  // reads nothing cannot pass, a text the program always holds (a command's name).
  std::vector<std::string> needles;
  for (const std::string& password : {old_password, new_password}) {
    needles.push_back(password);
    for (std::size_t at = 0; at + 12 <= password.size(); ++at) needles.push_back(password.substr(at, 12));
  }
  needles.push_back("change_local_encryption_password");
  std::vector<testing::MemoryHits> hits = testing::scan_process_memory(p->pid(), needles);
  ASSERT_EQ(hits.size(), needles.size());
  ASSERT_GT(hits.back().count, 0u) << "the scan found nothing at all";
  for (std::size_t i = 0; i + 1 < needles.size(); ++i) {
    EXPECT_EQ(hits[i].count, 0u) << "\"" << needles[i] << "\" found, first in "
                                 << hits[i].first_mapping << " at 0x" << std::hex
                                 << hits[i].first_address;
  }
}

}  // namespace
}  // namespace corvane::app
