/*
 * Runs the attachment migration against a real SQLite database and a real blob folder, and
 * compares complete snapshots taken before and after. A Store is opened, filled with attachment
 * rows of several kinds, and then lends its connection and folder to the migration. One test
 * follows convertible rows until they decrypt to their old bytes and a second run finds nothing to
 * do; another makes the run fail and demands the earlier snapshot back. The connection is empty
 * until open() has run, so that call must come first.
 */
#include "storage/blob_migration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "storage/blob_files.h"
#include "storage/schema.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

// Shared by the rows encrypted in advance, the migration and decrypt(), so one key opens every
// converted file. Elements not listed are set to zero by aggregate initialisation.
const std::array<std::uint8_t, kKeySize> kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1};

// Byte i is (i * 31 + seed) cut to 8 bits, so seed 1 gives 1, 32, 63 and so on. Different seeds
// give rows different bytes, which exposes content stored under the wrong id.
std::string pattern(std::size_t n, std::uint8_t seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + seed);
  return s;
}

using corvane::testing::slurp;

// What a run may change: every row's path and content, and every regular file below the
// blob directory with its bytes.
struct State {
  // Keyed by id, so a comparison does not depend on the order in which the unsorted SELECT returns
  // rows.
  std::map<std::string, std::pair<std::string, std::string>> rows;  // id -> (blob_path, content)
  std::map<std::string, std::string> files;                         // relative path -> bytes
  // Compares both maps whole: a leftover or missing file counts as a difference just as a changed
  // byte does.
  bool operator==(const State&) const = default;
};

// A schema-complete store with one message, and its blob folder.
class Store {
 public:
  // Returns void because the ASSERT macros can only leave a void function. They end this function
  // alone, so a caller has to check for a fatal failure itself.
  void open() {
    Result<Connection> opened =
        Connection::open(dir_ / "store.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    conn_.emplace(std::move(opened).value());
    // The tables must exist before the account, folder and message below can be inserted.
    // insert_row() hangs its attachments on message 'm'.
    ASSERT_TRUE(migrate_schema(*conn_).ok());
    ASSERT_TRUE(conn_->exec("INSERT INTO accounts (id, kind, display_name, email) VALUES "
                            "('a', 'imap_smtp', 'A', 'a@x');"
                            "INSERT INTO folders (id, account_id, remote_id, name) VALUES "
                            "('f', 'a', 'INBOX', 'Inbox');"
                            "INSERT INTO messages (id, account_id, folder_id, remote_uid, "
                            "received_at_utc) VALUES ('m', 'a', 'f', '1', 't');")
                    .ok());
  }

  // Takes both places where content can live, so a test can build odd mixes such as a path with no
  // file behind it. The size column is computed from `content`, so a row whose bytes are in a file
  // is stored with size 0.
  void insert_row(const std::string& id, const std::string& content,
                  const std::string& blob_path) {
    Result<Statement> insert = conn_->prepare(
        "INSERT INTO attachments (id, message_id, file_name, content_type, size_bytes, "
        "content, blob_path) VALUES (?1, 'm', 'f.bin', 'application/octet-stream', ?2, ?3, ?4)");
    ASSERT_TRUE(insert.ok());
    insert->bind_text(1, id)
        .bind_int64(2, static_cast<std::int64_t>(content.size()))
        .bind_blob(3, as_bytes(content))
        .bind_text(4, blob_path);
    ASSERT_TRUE(insert->run().ok());
  }

  // A row whose content sits in the database.
  void add_content_row(const std::string& id, const std::string& content) {
    insert_row(id, content, "");
  }

  // A row whose content sits in a plain file, as written while encryption was off.
  void add_plain_row(const std::string& id, const std::string& content) {
    // Without a key the blob is written as plain bytes. The row then carries only the returned
    // path, relative to the blob folder.
    Result<std::string> relative = store_attachment_blob(blobs(), id, as_bytes(content), std::nullopt);
    ASSERT_TRUE(relative.ok());
    insert_row(id, "", *relative);
  }

  // A row already converted.
  void add_encrypted_row(const std::string& id, const std::string& content) {
    // Uses the key that the migration gets later, so this row can be checked with the same
    // decrypt() as the converted ones.
    Result<std::string> relative = store_attachment_blob(blobs(), id, as_bytes(content), kKey);
    ASSERT_TRUE(relative.ok());
    insert_row(id, "", *relative);
  }

  // Only builds the path. Nothing in this class creates the folder directly, so a store without
  // file rows starts without one.
  fs::path blobs() const { return dir_ / "blobs"; }

  State state() {
    State s;
    Result<Statement> select = conn_->prepare("SELECT id, blob_path, content FROM attachments");
    EXPECT_TRUE(select.ok());
    while (*select->step()) {
      // SQLite's column memory is valid only until the next step, so both text and content are
      // copied into strings within this pass.
      auto content = select->column_blob(2);
      s.rows[std::string(select->column_text(0))] = {
          std::string(select->column_text(1)), std::string(content.begin(), content.end())};
    }
    std::error_code ec;
    // With the error code overload a missing blob folder yields an empty range instead of an
    // exception, so a snapshot can be taken before any blob was written.
    for (const auto& entry : fs::recursive_directory_iterator(blobs(), ec)) {
      // Folders are not recorded, so an empty subfolder left behind by a run does not make two
      // snapshots differ.
      if (entry.is_regular_file()) {
        s.files[fs::relative(entry.path(), blobs()).string()] = slurp(entry.path());
      }
    }
    return s;
  }

  // Decrypts into a scratch file, because decrypt_blob_file writes to a descriptor, and reads that
  // file back. The scratch file lies beside the blob folder, not in it, and therefore never shows
  // up in state().
  Result<std::string> decrypt(const std::string& relative) {
    const fs::path out_path = dir_ / "plain.out";
    // The same file is reused for each call. Without O_TRUNC a short result after a long one would
    // keep the tail of the earlier content.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    Result<std::uint64_t> n = decrypt_blob_file(blobs() / relative, fd, kKey);
    ::close(fd);
    if (!n.ok()) return std::move(n).error();
    std::string plain = slurp(out_path);
    // The reported byte count must agree with what really arrived in the file.
    EXPECT_EQ(*n, plain.size());
    return plain;
  }

  Connection& conn() { return *conn_; }

 private:
  // Declared before the connection on purpose of order: members are destroyed in reverse, so the
  // connection goes away before the folder holding its database.
  testing::TempDir dir_;
  std::optional<Connection> conn_;
};

class BlobMigrationTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so the tests can rely on an open
  // connection.
  void SetUp() override { store_.open(); }
  Store store_;
};

TEST_F(BlobMigrationTest, MovesContentAndPlainFilesIntoEncryptedBlobs) {
  struct Row {
    std::string id;
    std::string content;
    enum { kInDatabase, kPlainFile } where;
  };
  // The sizes sit around the chunk limit: far below it, exactly one chunk, one byte more, and two
  // chunks plus 17 bytes. The empty plain file must be converted too, unlike the row further down
  // that has neither content nor path.
  const std::vector<Row> converted = {
      {"3F2A-small", pattern(5, 1), Row::kInDatabase},
      {"x-1", pattern(3, 2), Row::kInDatabase},  // no hex pair: directly in the folder
      {"a1-chunk", pattern(kBlobChunkSize, 3), Row::kInDatabase},
      {"b2-long", pattern(2 * kBlobChunkSize + 17, 4), Row::kInDatabase},
      {"c3-plain", pattern(11, 5), Row::kPlainFile},
      {"d4-plain-empty", "", Row::kPlainFile},
      {"e5-plain-chunk", pattern(kBlobChunkSize + 1, 6), Row::kPlainFile},
  };
  std::vector<fs::path> want_plain;
  for (const Row& row : converted) {
    if (row.where == Row::kInDatabase) {
      store_.add_content_row(row.id, row.content);
    } else {
      store_.add_plain_row(row.id, row.content);
      // The expected path is worked out from the id instead of being taken from the row, for
      // example c3/c3-plain.bin for "c3-plain".
      want_plain.push_back(store_.blobs() / blob_relative_path(row.id, "bin"));
    }
  }
  store_.add_encrypted_row("f6-done", "already encrypted");
  store_.insert_row("07-empty", "", "");                       // nothing to convert
  store_.insert_row("08-lost", "", "08/08-lost.bin");          // its plain file is gone
  store_.insert_row("09-lost-kept", "in the row", "09/09-lost-kept.bin");  // file gone, content kept
  const State before = store_.state();

  Result<std::vector<fs::path>> plain = migrate_attachments_to_blobs(store_.conn(), store_.blobs(), kKey);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  std::vector<fs::path> got_plain = *plain;
  // Both lists are sorted because the order of the returned paths is not what is being tested.
  std::sort(got_plain.begin(), got_plain.end());
  std::sort(want_plain.begin(), want_plain.end());
  EXPECT_EQ(got_plain, want_plain);

  const State after = store_.state();
  // These two rows were not in the table above but must end in the same state: one was encrypted
  // from the start, the other is converted from the content kept in its row.
  std::vector<std::pair<std::string, std::string>> encrypted = {
      {"f6-done", "already encrypted"}, {"09-lost-kept", "in the row"}};
  for (const Row& row : converted) encrypted.emplace_back(row.id, row.content);
  for (const auto& [id, content] : encrypted) {
    SCOPED_TRACE(id);
    const auto& [path, in_row] = after.rows.at(id);
    EXPECT_EQ(path, blob_relative_path(id, "cvblob"));
    // The content column must be emptied, or the plain bytes would remain in the database next to
    // the encrypted file.
    EXPECT_EQ(in_row, "");
    Result<std::string> decrypted = store_.decrypt(path);
    ASSERT_TRUE(decrypted.ok()) << decrypted.error().text();
    EXPECT_EQ(*decrypted, content);
  }
  EXPECT_EQ(after.rows.at("07-empty"), before.rows.at("07-empty"));
  EXPECT_EQ(after.rows.at("08-lost"), before.rows.at("08-lost"));
  // The already encrypted file was not rewritten; the plain files wait for the caller.
  EXPECT_EQ(after.files.at("f6/f6-done.cvblob"), before.files.at("f6/f6-done.cvblob"));
  for (const fs::path& p : want_plain) EXPECT_TRUE(fs::exists(p)) << p;

  // Plays the caller's part by deleting the returned files. The snapshot follows the deletion, so
  // the second run is measured against the finished state, in which the empty and the lost row are
  // still present and must not be reported.
  for (const fs::path& p : want_plain) fs::remove(p);
  const State settled = store_.state();
  Result<std::vector<fs::path>> again = migrate_attachments_to_blobs(store_.conn(), store_.blobs(), kKey);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(store_.state(), settled);
}

TEST_F(BlobMigrationTest, EmptyStoreCreatesThePrivateFolder) {
  Result<std::vector<fs::path>> plain = migrate_attachments_to_blobs(store_.conn(), store_.blobs(), kKey);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_TRUE(plain->empty());
  // The mask keeps the nine permission bits, so an inherited setgid bit on the folder would not
  // disturb the comparison with 0700.
  EXPECT_EQ(fs::status(store_.blobs()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Every case gets its own Store, since the damage done for one would spoil the next.
TEST(BlobMigration, AFailureLeavesRowsAndFilesAsTheyWere) {
  struct Case {
    std::string name;
    // Sets up the row or condition that makes the run fail after the good rows.
    std::function<void(Store&)> damage;
    std::string want_error;  // "" when the text is SQLite's or the system's own
  };
  const std::vector<Case> cases = {
      {"plain file cannot be read",
       [](Store& t) {
         // A folder stands where the plain file should be, so reading it as a file fails with
         // EISDIR, which is 21 on Linux.
         fs::create_directories(t.blobs() / "ee" / "ee-dir.bin");
         t.insert_row("ee-dir", "", "ee/ee-dir.bin");
       },
       "Is a directory (os error 21)"},
      {"encrypted file cannot be written",
       [](Store& t) {
         // A regular file takes the name of the subfolder that "cd-blocked" needs. The blob folder
         // already exists here because a plain row was added earlier.
         std::ofstream(t.blobs() / "cd") << "not a folder";
         t.add_content_row("cd-blocked", "content");
       },
       ""},
      {"an update is refused",
       [](Store& t) {
         t.add_content_row("ff-refused", "content");
         // RAISE(ABORT) undoes only the refused statement. Updates made earlier in the same
         // transaction stay until the migration rolls them back.
         ASSERT_TRUE(t.conn().exec("CREATE TRIGGER refuse BEFORE UPDATE ON attachments "
                                   "WHEN NEW.id = 'ff-refused' "
                                   "BEGIN SELECT RAISE(ABORT, 'refused here'); END;")
                         .ok());
       },
       "refused here"},
      {"the commit fails",
       [](Store& t) {
         // A commit hook that returns non-zero turns the COMMIT into a rollback. It is installed
         // after the good rows, whose own inserts would otherwise be refused as well.
         sqlite3_commit_hook(t.conn().raw(), [](void*) { return 1; }, nullptr);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store t;
    t.open();
    t.add_content_row("1a-content", pattern(100, 1));
    t.add_plain_row("2b-plain", pattern(kBlobChunkSize + 5, 2));
    t.add_encrypted_row("3c-done", "kept as it is");
    c.damage(t);
    // An ASSERT inside the lambda leaves only the lambda, so the failure has to be picked up here.
    if (HasFatalFailure()) return;
    // Taken after the damage, so files and rows created by the damage belong to the state that
    // must survive.
    const State before = t.state();

    Result<std::vector<fs::path>> plain = migrate_attachments_to_blobs(t.conn(), t.blobs(), kKey);
    ASSERT_FALSE(plain.ok());
    if (!c.want_error.empty()) {
      EXPECT_EQ(plain.error().text(), c.want_error);
    }
    // Equality covers both directions: encrypted files written before the failure must be gone,
    // and the plain files must still be there.
    EXPECT_EQ(t.state(), before);
    // state() reads through the same connection and would also see uncommitted changes, so a
    // transaction left open has to be ruled out separately.
    EXPECT_FALSE(t.conn().in_transaction());
  }
}

}  // namespace
}  // namespace corvane::storage
