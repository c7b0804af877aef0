/*
 * Exercises an SQLite VFS that stores each 4096-byte page as an encrypted, authenticated 4126-byte
 * frame behind a 128-byte header. The fixture writes a header-only container and registers its key
 * under the data directory; the VFS looks the key up there when SQLite opens the file, so
 * registration has to come first. The container tests then go through ordinary SQL and damage the
 * file or share it between connections, in two tests with a second process. The journal tests call
 * the VFS's file methods directly. The last tests cover the header and its key wrapping alone.
 */
#include "storage/page_vfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/encoding.h"
#include "core/random.h"
#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

// Cheap Argon2id costs (the lowest accepted) keep the tests fast.
const KdfParams kTestKdf{4096, 1, 1};
const char kSubject[] = "Quartalszahlen streng vertraulich";

using corvane::testing::slurp;

void spit(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Rewrites the whole file with one byte changed; XOR with a non-zero value can't leave the byte as
// it was. An offset past the end fails the test, but the ASSERT returns from this helper only.
void flip_byte(const fs::path& path, std::uint64_t offset) {
  std::string content = slurp(path);
  ASSERT_LT(offset, content.size());
  content[offset] = static_cast<char>(content[offset] ^ 0x5a);
  spit(path, content);
}

// The tests compare this detail with code_text(), which ties them to its wording, such as "sqlite
// code 11" for SQLITE_CORRUPT.
std::string sqlite_code(const Error& error) { return error.detail(); }
std::string code_text(int rc) { return "sqlite code " + std::to_string(rc); }

// A data directory with a registered key and a container that holds only its header.
class PageVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same file id goes into the header and the registration; a test below shows that a
    // mismatch refuses the container.
    random_bytes(file_id_);
    Result<std::array<std::uint8_t, kVfsHeaderSize>> header =
        wrap_dek_into_header("Korrekt-Pferd-42!", key_.view(), file_id_, kTestKdf);
    ASSERT_TRUE(header.ok());
    spit(db_path(), std::string(header->begin(), header->end()));
    ASSERT_TRUE(register_db_key(dir_.path(), key_.view(), file_id_).ok());
  }
  // The registry belongs to the process and not to the fixture, so an entry would outlive the
  // test. Some tests have removed theirs already, so a second removal has to be harmless.
  void TearDown() override { unregister_db_key(dir_.path()); }

  fs::path db_path() const { return dir_ / "corvane-desktop.cvvfs"; }

  Result<Connection> open() { return open_encrypted_database(db_path()); }

  // Writes `rows` rows whose text carries kSubject, in one transaction.
  void write_rows(int rows) {
    Result<Connection> conn = open();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, body TEXT)").ok());
    ASSERT_TRUE(conn->exec("BEGIN").ok());
    for (int i = 0; i < rows; ++i) {
      Result<Statement> st = conn->prepare("INSERT INTO notes(body) VALUES(?1)");
      ASSERT_TRUE(st.ok());
      // About 340 bytes a row: 200 rows come to some 68 kB, or more than 16 pages, which gives the
      // damage tests middle frames to hit.
      st->bind_text(1, std::string(kSubject) + " #" + std::to_string(i) + std::string(300, 'x'));
      ASSERT_TRUE(st->run().ok());
    }
    ASSERT_TRUE(conn->exec("COMMIT").ok());
  }

  // The number of rows, or the error of reading them all.
  Result<std::int64_t> count_rows(Connection& conn) {
    // The sum makes SQLite load each body, so damage in a table page comes back as an error; only
    // the count is returned.
    CV_ASSIGN_OR_RETURN(Statement st, conn.prepare("SELECT count(*), sum(length(body)) FROM notes"));
    CV_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return Error::message("no row");
    return st.column_int64(0);
  }

  std::string integrity(Connection& conn) {
    Result<Statement> st = conn.prepare("PRAGMA integrity_check");
    if (!st.ok()) return st.error().text();
    Result<bool> row = st->step();
    if (!row.ok()) return row.error().text();
    return std::string(st->column_text(0));
  }

  testing::TempDir dir_;
  KeyBytes key_ = new_random_key();
  FileId file_id_{};
};

TEST_F(PageVfsTest, RowsSurviveReopenAndNoFileHoldsTheirPlaintext) {
  write_rows(200);
  const std::uint64_t size = fs::file_size(db_path());
  EXPECT_EQ((size - kVfsHeaderSize) % kVfsFrameSize, 0u);
  EXPECT_GT(size, kVfsHeaderSize + 10 * kVfsFrameSize);

  Result<Connection> conn = open();
  ASSERT_TRUE(conn.ok());
  Result<std::int64_t> rows = count_rows(*conn);
  ASSERT_TRUE(rows.ok()) << rows.error().text();
  EXPECT_EQ(*rows, 200);
  EXPECT_EQ(integrity(*conn), "ok");
  Result<Statement> mode = conn->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(*mode->step());
  // The journal tests rest on this mode: an open write transaction has a journal file, and a
  // commit deletes it.
  EXPECT_EQ(mode->column_text(0), "delete");

  // An open write transaction keeps the old pages, with their rows, in the journal.
  ASSERT_TRUE(conn->exec("BEGIN; UPDATE notes SET body = 'gone'").ok());
  const fs::path journal = dir_ / "corvane-desktop.cvvfs-journal";
  ASSERT_TRUE(fs::exists(journal));
  EXPECT_GT(fs::file_size(journal), kVfsHeaderSize + 4 * kVfsFrameSize);
  for (const fs::path& file : {db_path(), journal}) {
    SCOPED_TRACE(file.string());
    EXPECT_EQ(slurp(file).find("Quartalszahlen"), std::string::npos);
  }
  ASSERT_TRUE(conn->exec("ROLLBACK").ok());
}

TEST_F(PageVfsTest, OpenFailsWithoutTheRightKeyOrFileId) {
  write_rows(20);
  const fs::path dir = dir_.path();
  struct Case {
    std::string name;
    std::function<void()> setup;
    int open_rc;
  };
  // The cases run in order on one registry, and each registration replaces the entry before it;
  // the container stays unchanged. The codes differ by the step that fails: no key, a header that
  // doesn't match, pages that don't authenticate.
  const std::vector<Case> cases = {
      {"no key registered", [&] { unregister_db_key(dir); }, SQLITE_CANTOPEN},
      {"another file id",
       [&] {
         FileId other{};
         ASSERT_TRUE(register_db_key(dir, key_.view(), other).ok());
       },
       SQLITE_NOTADB},
      // Every frame fails authentication; the pragmas already read page 1.
      {"wrong key",
       [&] { ASSERT_TRUE(register_db_key(dir, new_random_key().view(), file_id_).ok()); },
       SQLITE_CORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Result<Connection> conn = open();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(sqlite_code(conn.error()), code_text(c.open_rc));
  }
}

TEST_F(PageVfsTest, AlteredMiddleFrameReadsAsCorrupt) {
  write_rows(200);
  const std::string original = slurp(db_path());
  // Counted from 0, so this is the fourth page, at 128 + 3 * 4126 = 12506. Page 1 stays whole,
  // which is why the open succeeds below and only the read of the rows fails.
  const std::uint64_t frame3 = kVfsHeaderSize + 3 * kVfsFrameSize;
  struct Case {
    std::string name;
    std::function<void(std::string&)> alter;
  };
  const std::vector<Case> cases = {
      {"nonce", [&](std::string& c) { c[frame3 + 1] ^= 1; }},
      {"ciphertext", [&](std::string& c) { c[frame3 + 2000] ^= 1; }},
      {"tag", [&](std::string& c) { c[frame3 + kVfsFrameSize - 1] ^= 1; }},
      {"frame moved to another page",
       [&](std::string& c) {
         // Both frames stay intact and merely trade places. The read must still fail, so a frame
         // has to be bound to its page position and not just to the key.
         std::string frame = c.substr(frame3, kVfsFrameSize);
         c.replace(frame3, kVfsFrameSize, c.substr(frame3 + kVfsFrameSize, kVfsFrameSize));
         c.replace(frame3 + kVfsFrameSize, kVfsFrameSize, frame);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = original;
    c.alter(content);
    spit(db_path(), content);
    Result<Connection> conn = open();
    ASSERT_TRUE(conn.ok());
    Result<std::int64_t> rows = count_rows(*conn);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(sqlite_code(rows.error()), code_text(SQLITE_CORRUPT));
  }
  spit(db_path(), original);
  Result<Connection> conn = open();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(*count_rows(*conn), 200);
}

TEST_F(PageVfsTest, TornTailOfTheContainerStillOpens) {
  write_rows(100);
  const std::string original = slurp(db_path());
  std::string garbage(kVfsFrameSize, '\0');
  random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(garbage.data()), garbage.size()));
  // A frame is 4126 bytes, so 1000 and 7 bytes are partial frames, and the whole block is one
  // frame that doesn't authenticate. All of it lies behind the last committed page, which is why
  // no row may be lost.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"partial frame appended", original + garbage.substr(0, 1000)},
      {"unauthentic whole frame appended", original + garbage},
      {"unauthentic frame and a partial one", original + garbage + garbage.substr(0, 7)},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    spit(db_path(), content);
    Result<Connection> conn = open();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    EXPECT_EQ(*count_rows(*conn), 100);
    EXPECT_EQ(integrity(*conn), "ok");
    // A new write overwrites the torn tail frame by frame.
    ASSERT_TRUE(conn->exec("INSERT INTO notes(body) VALUES(zeroblob(20000))").ok());
    ASSERT_TRUE(conn->exec("DELETE FROM notes WHERE length(body) = 20000").ok());
  }
}

// A writer that dies inside a transaction leaves a hot journal; the next open through the
// VFS rolls it back, also when the journal's last append was torn.
TEST_F(PageVfsTest, HotJournalOfACrashedWriterIsRolledBack) {
  write_rows(300);
  const fs::path journal = dir_ / "corvane-desktop.cvvfs-journal";
  for (const bool tear : {false, true}) {
    SCOPED_TRACE(tear ? "torn journal tail" : "whole journal");
    // The child inherits the registry with the key, so it can open the container without
    // registering. Its death frees its file locks, and a journal without a live writer is what
    // makes SQLite roll back.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A tiny page cache makes SQLite write changed pages into the container before
      // the commit, so the crash leaves the container half changed.
      Result<Connection> conn = open();
      if (!conn.ok() || !conn->exec("PRAGMA cache_size = 2; BEGIN; UPDATE notes SET body = 'x';"
                                    "DELETE FROM notes WHERE id % 3 = 0").ok()) {
        // A code of its own, so that a failed set-up isn't taken for the crash the parent waits
        // for.
        _exit(3);
      }
      _exit(0);  // no commit, no rollback, no close
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(fs::exists(journal));
    if (tear) {
      // 3000 bytes is less than a 4126-byte frame, as an append cut off midway would leave.
      std::ofstream(journal, std::ios::binary | std::ios::app) << std::string(3000, '\x17');
    }
    Result<Connection> conn = open();
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    Result<std::int64_t> rows = count_rows(*conn);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    EXPECT_EQ(*rows, 300);
    // The count above shows that the deletes are undone; this one shows the same for the update,
    // which had set each body to 'x'. The second round starts from this restored container.
    Result<Statement> st = conn->prepare("SELECT count(*) FROM notes WHERE body LIKE 'Quartal%'");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_int64(0), 300);
    EXPECT_EQ(integrity(*conn), "ok");
  }
}

// The VFS's file methods on a journal, opened directly.
class JournalFileTest : public PageVfsTest {
 protected:
  // SQLite leaves the memory of an open file to the caller. file points into memory and is set
  // only after a successful open; nothing closes it on destruction, so tests call close() before
  // reusing or dropping an open File.
  struct File {
    std::unique_ptr<std::uint8_t[]> memory;
    sqlite3_file* file = nullptr;
  };

  File open_journal() {
    sqlite3_vfs* vfs = sqlite3_vfs_find(kPageVfsName);
    File f;
    if (vfs == nullptr) return f;
    f.memory = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(vfs->szOsFile));
    auto* file = reinterpret_cast<sqlite3_file*>(f.memory.get());
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_JOURNAL;
    last_rc_ = vfs->xOpen(vfs, journal_.c_str(), file, flags, nullptr);
    if (last_rc_ == SQLITE_OK) f.file = file;
    return f;
  }

  static std::int64_t logical_size(const File& f) {
    sqlite3_int64 size = -1;
    EXPECT_EQ(f.file->pMethods->xFileSize(f.file, &size), SQLITE_OK);
    return size;
  }

  static int read(const File& f, std::string* out, int amount, std::int64_t offset) {
    // Filled with ones beforehand, so zeros found after a short or refused read were put there by
    // the VFS.
    out->assign(static_cast<std::size_t>(amount), '\1');
    return f.file->pMethods->xRead(f.file, out->data(), amount, offset);
  }

  static void close(File& f) {
    if (f.file != nullptr) {
      EXPECT_EQ(f.file->pMethods->xClose(f.file), SQLITE_OK);
    }
    f.file = nullptr;
  }

  // A journal of three full pages and a fourth of 100 bytes, each filled with its number.
  void write_journal() {
    File f = open_journal();
    ASSERT_NE(f.file, nullptr);
    for (int page = 0; page < 4; ++page) {
      // Pages 'a' to 'd', which gives 3 * 4096 + 100 = 12388 logical bytes. The last 100 still
      // take a full frame, so the disk size is 128 + 4 * 4126 = 16632.
      const std::string data(page == 3 ? 100 : kVfsPageSize, static_cast<char>('a' + page));
      ASSERT_EQ(f.file->pMethods->xWrite(f.file, data.data(), static_cast<int>(data.size()),
                                         page * 4096),
                SQLITE_OK);
    }
    close(f);
    ASSERT_EQ(fs::file_size(journal_), kVfsHeaderSize + 4 * kVfsFrameSize);
  }

  fs::path journal_ = dir_ / "corvane-desktop.cvvfs-journal";
  int last_rc_ = SQLITE_OK;
};

TEST_F(JournalFileTest, WritesPastTheEndFillZeroPagesAndTruncateCutsFrames) {
  File f = open_journal();
  ASSERT_NE(f.file, nullptr);
  // 10010 bytes reach into the third page (8192 to 12287), so three frames are written though the
  // first two were never given data; those have to read as zeros.
  ASSERT_EQ(f.file->pMethods->xWrite(f.file, "0123456789", 10, 10000), SQLITE_OK);
  EXPECT_EQ(logical_size(f), 10010);
  close(f);
  EXPECT_EQ(fs::file_size(journal_), kVfsHeaderSize + 3 * kVfsFrameSize);

  f = open_journal();
  ASSERT_NE(f.file, nullptr);
  // The exact length survives the reopen, though the disk size alone tells only the number of
  // frames.
  EXPECT_EQ(logical_size(f), 10010);
  std::string got;
  ASSERT_EQ(read(f, &got, 10010, 0), SQLITE_OK);
  EXPECT_EQ(got, std::string(10000, '\0') + "0123456789");
  // Only 10 of the 20 bytes lie before the end. SQLite relies on the rest being zeroed on a short
  // read.
  EXPECT_EQ(read(f, &got, 20, 10000), SQLITE_IOERR_SHORT_READ);
  EXPECT_EQ(got, "0123456789" + std::string(10, '\0'));

  // 5000 bytes need two frames: 128 + 2 * 4126 = 8380 on disk.
  ASSERT_EQ(f.file->pMethods->xTruncate(f.file, 5000), SQLITE_OK);
  EXPECT_EQ(logical_size(f), 5000);
  EXPECT_EQ(fs::file_size(journal_), 8380u);
  ASSERT_EQ(f.file->pMethods->xTruncate(f.file, 9000), SQLITE_OK);  // never grows
  EXPECT_EQ(logical_size(f), 5000);
  // Growing again: the bytes after the old end read as zero, not as the cut data.
  ASSERT_EQ(f.file->pMethods->xWrite(f.file, "Z", 1, 10009), SQLITE_OK);
  ASSERT_EQ(read(f, &got, 10010, 0), SQLITE_OK);
  // The Z takes the place of the old 9 at offset 10009; the digits 0 to 8 from before the cut must
  // not come back.
  EXPECT_EQ(got, std::string(10009, '\0') + "Z");
  close(f);
}

TEST_F(JournalFileTest, TornTailsEndAtTheLastAuthenticFrame) {
  const std::uint64_t frame = kVfsFrameSize;
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::int64_t want_size;
  };
  // The logical size runs to the end of the last frame that authenticates: losing the fourth page
  // drops 12388 to 12288, losing the third as well gives 8192. A short or zeroed header counts as
  // an empty journal, whatever frames follow.
  const std::vector<Case> cases = {
      {"partial frame appended",
       [&] { std::ofstream(journal_, std::ios::binary | std::ios::app) << std::string(2000, 'q'); },
       3 * 4096 + 100},
      {"last frame unauthentic", [&] { flip_byte(journal_, kVfsHeaderSize + 3 * frame + 50); },
       3 * 4096},
      {"last two frames unauthentic and a partial one",
       [&] {
         flip_byte(journal_, kVfsHeaderSize + 3 * frame + 50);
         flip_byte(journal_, kVfsHeaderSize + 2 * frame + 50);
         std::ofstream(journal_, std::ios::binary | std::ios::app) << std::string(9, 'q');
       },
       2 * 4096},
      {"short header", [&] { fs::resize_file(journal_, 60); }, 0},
      {"header never reached the disk",
       [&] {
         std::string content = slurp(journal_);
         std::fill(content.begin(), content.begin() + kVfsHeaderSize, '\0');
         spit(journal_, content);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // open_journal() also opens an existing file, so the one left by the previous case has to go
    // first.
    fs::remove(journal_);
    write_journal();
    c.damage();
    File f = open_journal();
    ASSERT_NE(f.file, nullptr) << last_rc_;
    EXPECT_EQ(logical_size(f), c.want_size);
    std::string got;
    if (c.want_size > 0) {
      ASSERT_EQ(read(f, &got, 4096, 4096), SQLITE_OK);
      EXPECT_EQ(got, std::string(4096, 'b'));
    }
    // The journal goes on from its logical end and reads back after a reopen.
    ASSERT_EQ(f.file->pMethods->xWrite(f.file, "tail", 4, c.want_size), SQLITE_OK);
    // The reopen proves that the new end was stored; where the size was 0, the file must have got
    // a usable header with the write.
    close(f);
    f = open_journal();
    ASSERT_NE(f.file, nullptr) << last_rc_;
    EXPECT_EQ(logical_size(f), c.want_size + 4);
    ASSERT_EQ(read(f, &got, 4, c.want_size), SQLITE_OK);
    EXPECT_EQ(got, "tail");
    close(f);
  }
}

TEST_F(JournalFileTest, BadFrameBeforeAGoodOneIsCorruptAndBadHeadersAreRefused) {
  write_journal();
  flip_byte(journal_, kVfsHeaderSize + 1 * kVfsFrameSize + 50);
  File f = open_journal();
  ASSERT_NE(f.file, nullptr);
  // Good frames follow the damaged one, so this isn't a torn tail: the size stays at 12388 and the
  // damage shows only when that page is read.
  EXPECT_EQ(logical_size(f), 3 * 4096 + 100);
  std::string got;
  EXPECT_EQ(read(f, &got, 4096, 4096), SQLITE_CORRUPT);
  // The buffer held ones before the call, so it was cleared and no unauthentic content was passed
  // on.
  EXPECT_EQ(got, std::string(4096, '\0'));
  ASSERT_EQ(read(f, &got, 4096, 2 * 4096), SQLITE_OK);
  close(f);

  struct Case {
    std::string name;
    std::uint64_t offset;
  };
  // One byte in different parts of the 128-byte header. A header of zeros counts as never written
  // and the journal starts anew, but one that is merely altered is refused.
  for (const Case& c : std::vector<Case>{{"magic", 3}, {"memory cost", 9}, {"file id", 25},
                                         {"sealed proof", 70}, {"second file id", 120}}) {
    SCOPED_TRACE(c.name);
    fs::remove(journal_);
    write_journal();
    flip_byte(journal_, c.offset);
    f = open_journal();
    EXPECT_EQ(f.file, nullptr);
    EXPECT_EQ(last_rc_, SQLITE_NOTADB);
  }
}

TEST_F(PageVfsTest, KeyRegistryFindsTheKeyByDirectory) {
  write_rows(5);
  // A second data directory under another key, reached through a symbolic link.
  testing::TempDir other;
  const fs::path link = dir_ / "link-to-other";
  fs::create_directory_symlink(other.path(), link);
  const KeyBytes other_key = new_random_key();
  // Registered through the link, while the container is opened by the real path and then by the
  // link: both have to lead to the same entry. No file id is given, and a container with a random
  // one still opens.
  ASSERT_TRUE(register_db_key(link, other_key.view()).ok());
  {
    FileId id{};
    random_bytes(id);
    Result<std::array<std::uint8_t, kVfsHeaderSize>> header =
        wrap_dek_into_header("Korrekt-Pferd-42!", other_key.view(), id, kTestKdf);
    ASSERT_TRUE(header.ok());
    spit(other / "corvane-desktop.cvvfs", std::string(header->begin(), header->end()));
    Result<Connection> conn = open_encrypted_database(other / "corvane-desktop.cvvfs");
    ASSERT_TRUE(conn.ok()) << conn.error().text();
    ASSERT_TRUE(conn->exec("CREATE TABLE t(x); INSERT INTO t VALUES('anderes Verzeichnis')").ok());
  }
  Result<Connection> via_link = open_encrypted_database(link / "corvane-desktop.cvvfs");
  ASSERT_TRUE(via_link.ok()) << via_link.error().text();
  ASSERT_TRUE(via_link->exec("SELECT * FROM t").ok());

  Result<Connection> first = open();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*count_rows(*first), 5);

  // Removing the entry stops the connection that is still open, and new opens.
  unregister_db_key(dir_.path());
  // This connection was opened before the key went, so its next read fails with SQLITE_IOERR_READ;
  // a new open doesn't get that far and ends in SQLITE_CANTOPEN.
  Result<std::int64_t> rows = count_rows(*first);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(sqlite_code(rows.error()), code_text(SQLITE_IOERR_READ));
  Result<Connection> again = open();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(sqlite_code(again.error()), code_text(SQLITE_CANTOPEN));
  // The other directory keeps its key.
  EXPECT_TRUE(via_link->exec("SELECT * FROM t").ok());

  // Registering a new key for a directory ends the files opened under the old one.
  ASSERT_TRUE(register_db_key(other.path(), other_key.view()).ok());
  // The key bytes are the same as before; a fresh registration alone ends the files opened under
  // the earlier one.
  EXPECT_FALSE(via_link->exec("SELECT * FROM t").ok());
  unregister_db_key(other.path());
}

// Two connections of one process on the container: each sees the other's commits, also
// when they grow the file, and neither is kept from writing by the other's idle lock.
TEST_F(PageVfsTest, TwoConnectionsOfOneProcessSeeEachOthersCommits) {
  write_rows(50);
  Result<Connection> a = open();
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_EQ(*count_rows(*a), 50);  // a is idle now, after a read transaction
  {
    Result<Connection> b = open();
    ASSERT_TRUE(b.ok()) << b.error().text();
    ASSERT_TRUE(b->exec("PRAGMA busy_timeout = 0").ok());  // a lock kept by a fails at once
    // Copies each of the 50 rows once. For a to count 100 it has to notice the change and drop the
    // pages it had cached.
    ASSERT_TRUE(b->exec("BEGIN; INSERT INTO notes(body) SELECT body || 'b' FROM notes; COMMIT").ok());
    Result<std::int64_t> seen = count_rows(*a);
    ASSERT_TRUE(seen.ok()) << seen.error().text();
    EXPECT_EQ(*seen, 100);
    ASSERT_TRUE(a->exec("PRAGMA busy_timeout = 0").ok());
    ASSERT_TRUE(a->exec("INSERT INTO notes(body) VALUES(zeroblob(30000))").ok());
    seen = count_rows(*b);
    ASSERT_TRUE(seen.ok()) << seen.error().text();
    EXPECT_EQ(*seen, 101);
    // Rowids run from 1 to 101, so 50 even ones go and 51 rows stay.
    ASSERT_TRUE(b->exec("DELETE FROM notes WHERE id % 2 = 0").ok());
    EXPECT_EQ(*count_rows(*a), 51);
    EXPECT_EQ(integrity(*a), "ok");
  }
  // Alone again: a writes and reads as before.
  ASSERT_TRUE(a->exec("INSERT INTO notes(body) VALUES('allein')").ok());
  EXPECT_EQ(*count_rows(*a), 52);
  EXPECT_EQ(integrity(*a), "ok");
  // Assigning an error destroys the Connection held in the Result, which closes it.
  a = Error::message("closed");
  Result<Connection> again = open();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*count_rows(*again), 52);
}

constexpr const char* kChildDir = "CORVANE_VFS_CHILD_DIR";
constexpr const char* kChildKey = "CORVANE_VFS_CHILD_KEY";
constexpr const char* kChildFileId = "CORVANE_VFS_CHILD_FILE_ID";

// Exit codes of the child below.
constexpr int kChildWrote = 0;
// Apart from 1, which gtest returns for a failed assertion, and from 30 to 33 and 127, which mark
// other failures.
constexpr int kChildBusy = 10;

// Run only by the test below, in a process of its own: reads the rows of the container,
// writes their number to "child-count" and tries to add one row without waiting for
// locks.
TEST(PageVfsChild, DISABLED_ReadsAndTriesToWrite) {
  const char* dir = std::getenv(kChildDir);
  const char* key_hex = std::getenv(kChildKey);
  const char* id_hex = std::getenv(kChildFileId);
  ASSERT_TRUE(dir != nullptr && key_hex != nullptr && id_hex != nullptr);
  Result<std::vector<std::uint8_t>> key = hex_decode(key_hex);
  Result<std::vector<std::uint8_t>> id = hex_decode(id_hex);
  ASSERT_TRUE(key.ok() && key->size() == kKeySize && id.ok() && id->size() == 16);
  FileId file_id{};
  std::memcpy(file_id.data(), id->data(), 16);
  ASSERT_TRUE(register_db_key(dir, KeyView(key->data(), kKeySize), file_id).ok());
  Result<Connection> conn = open_encrypted_database(fs::path(dir) / "corvane-desktop.cvvfs");
  if (!conn.ok()) std::_Exit(30);
  if (!conn->exec("PRAGMA busy_timeout = 0").ok()) std::_Exit(31);
  {
    // The block ends the statement, and with it the read transaction, before the insert is tried.
    // The count is written first, so the parent gets it even when the insert is refused.
    Result<Statement> st = conn->prepare("SELECT count(*) FROM notes");
    if (!st.ok() || !st->step().ok()) std::_Exit(32);
    spit(fs::path(dir) / "child-count", std::to_string(st->column_int64(0)));
  }
  const Status wrote = conn->exec("INSERT INTO notes(body) VALUES('vom Kindprozess')");
  conn = Error::message("closed");  // rolls back what the busy insert left
  if (wrote.ok()) std::_Exit(kChildWrote);
  std::_Exit(wrote.error().detail() == code_text(SQLITE_BUSY) ? kChildBusy : 33);
}

// An idle connection of this process keeps the container's SHARED lock between its
// transactions: another process still reads the committed rows but cannot write. Closing
// the connection, or removing the key (locking), lets it write again.
TEST_F(PageVfsTest, AnIdleConnectionKeepsOtherWritersOutUntilClosedOrLocked) {
  write_rows(30);
  auto run_child = [&](int* count) {
    // Removed first: a child that never gets to count leaves -1 and not the number of an earlier
    // run.
    fs::remove(dir_ / "child-count");
    const pid_t pid = fork();
    if (pid == 0) {
      setenv(kChildDir, dir_.path().c_str(), 1);
      setenv(kChildKey, hex_encode(key_.view()).c_str(), 1);
      setenv(kChildFileId, hex_encode(file_id_).c_str(), 1);
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      const std::string self = fs::read_symlink("/proc/self/exe").string();
      // Starts the program afresh instead of going on in the forked copy, which would still hold
      // this process's key registry and SQLite state.
      execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=PageVfsChild.DISABLED_ReadsAndTriesToWrite", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    const std::string counted = slurp(dir_ / "child-count");
    *count = counted.empty() ? -1 : std::stoi(counted);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  int count = 0;
  {
    Result<Connection> conn = open();
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(*count_rows(*conn), 30);
    EXPECT_EQ(run_child(&count), kChildBusy);
    EXPECT_EQ(count, 30);
    ASSERT_TRUE(conn->exec("INSERT INTO notes(body) VALUES('eigene Zeile')").ok());
    EXPECT_EQ(run_child(&count), kChildBusy);  // after a write transaction as well
    EXPECT_EQ(count, 31);
    EXPECT_EQ(*count_rows(*conn), 31);  // nothing of the child's attempt is seen
  }
  // The connection is closed now. The child counts before it inserts, so it reports 31 and leaves
  // 32 rows.
  EXPECT_EQ(run_child(&count), kChildWrote);
  EXPECT_EQ(count, 31);

  Result<Connection> conn = open();
  ASSERT_TRUE(conn.ok());
  ASSERT_EQ(*count_rows(*conn), 32);
  EXPECT_EQ(run_child(&count), kChildBusy);
  unregister_db_key(dir_.path());
  Result<std::int64_t> rows = count_rows(*conn);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(sqlite_code(rows.error()), code_text(SQLITE_IOERR_READ));
  // The child registers the key in its own process, so the removal here doesn't stop it; what
  // counts is that the lock is gone. Rows go from 32 to 33.
  EXPECT_EQ(run_child(&count), kChildWrote);
  EXPECT_EQ(count, 32);
  rows = count_rows(*conn);  // still refused, and keeps no lock
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(run_child(&count), kChildWrote);
  EXPECT_EQ(count, 33);

  ASSERT_TRUE(register_db_key(dir_.path(), key_.view(), file_id_).ok());
  Result<Connection> fresh = open();
  ASSERT_TRUE(fresh.ok());
  // The 32 rows counted before the key was removed, and one from each of the two later children.
  EXPECT_EQ(*count_rows(*fresh), 34);
  EXPECT_EQ(integrity(*fresh), "ok");
}

TEST(ContainerHeaderTest, WrapsAndUnwrapsTheDataKey) {
  const KeyBytes dek = new_random_key();
  FileId id{};
  random_bytes(id);
  Result<std::array<std::uint8_t, kVfsHeaderSize>> header =
      wrap_dek_into_header("Grüne-Äpfel-2024", dek.view(), id, kTestKdf);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(std::string(header->begin(), header->begin() + 8), std::string("CVVFS02\0", 8));

  Result<OpenedHeader> opened = open_vfs_header(*header, "Grüne-Äpfel-2024");
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  EXPECT_TRUE(std::equal(dek.view().begin(), dek.view().end(), opened->dek->bytes().begin()));
  EXPECT_EQ(opened->header.file_id, id);
  EXPECT_EQ(opened->header.kdf.memory_kib, 4096u);

  const std::string wrong = "Falsches Master-Passwort oder beschädigte Datenbank.";
  Result<OpenedHeader> bad = open_vfs_header(*header, "Grüne-Äpfel-2025");
  ASSERT_FALSE(bad.ok());
  // A wrong password and an altered header give the same text, so a caller can't tell them apart.
  EXPECT_EQ(bad.error().text(), wrong);
  // All behind the magic and the costs in bytes 0 to 19, so those still read as valid. Byte 120
  // lies in the file id at 112 to 127, which therefore can't be changed without the unwrapping
  // failing.
  for (std::size_t offset : {std::size_t{30}, std::size_t{60}, std::size_t{80}, std::size_t{120}}) {
    SCOPED_TRACE(offset);
    std::array<std::uint8_t, kVfsHeaderSize> altered = *header;
    altered[offset] ^= 1;
    bad = open_vfs_header(altered, "Grüne-Äpfel-2024");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), wrong);
  }
}

TEST(ContainerHeaderTest, ReadsTheHeaderAndChecksItsArgonCosts) {
  const char kBadParams[] = "Ungültige oder beschädigte Argon2id-Header-Parameter.";
  struct Case {
    std::string name;
    KdfParams params;
    bool accepted;
  };
  // The bounds are tried at the limit and one step beyond: memory 4096 to 524288 KiB, 1 to 20
  // iterations, 1 to 16 lanes.
  const std::vector<Case> cases = {
      {"lowest", {4096, 1, 1}, true},         {"highest", {524288, 20, 16}, true},
      {"default", {}, true},                  {"memory 4095", {4095, 3, 4}, false},
      {"memory 524289", {524289, 3, 4}, false}, {"iterations 0", {65536, 0, 4}, false},
      {"iterations 21", {65536, 21, 4}, false}, {"lanes 0", {65536, 3, 0}, false},
      {"lanes 17", {65536, 3, 17}, false},
  };
  testing::TempDir dir;
  FileId id{};
  id[0] = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, kVfsHeaderSize> header{};
    std::memcpy(header.data(), "CVVFS02", 8);
    for (int i = 0; i < 4; ++i) {
      // Little-endian, lowest byte first: 524288 becomes 0, 0, 8, 0.
      header[8 + i] = static_cast<std::uint8_t>(c.params.memory_kib >> (8 * i));
      header[12 + i] = static_cast<std::uint8_t>(c.params.iterations >> (8 * i));
      header[16 + i] = static_cast<std::uint8_t>(c.params.parallelism >> (8 * i));
    }
    std::memcpy(header.data() + 112, id.data(), id.size());
    // No key was wrapped into this header and text follows it, so reading it must need neither a
    // password nor a file that ends at 128 bytes.
    spit(dir / "c.cvvfs", std::string(header.begin(), header.end()) + "frames follow");
    Result<ContainerHeader> read = read_container_header(dir / "c.cvvfs");
    EXPECT_EQ(read.ok(), c.accepted);
    if (read.ok()) {
      EXPECT_EQ(read->file_id, id);
      EXPECT_EQ(read->kdf.iterations, c.params.iterations);
    } else {
      EXPECT_EQ(read.error().text(), kBadParams);
      const std::array<std::uint8_t, 32> salt{};
      // derive_kek() refuses the same values itself, so the limits also hold for costs that don't
      // come from a header.
      EXPECT_EQ(derive_kek("pw", salt, c.params).error().text(), kBadParams);
    }
  }
  spit(dir / "short.cvvfs", "CVVFS02");
  Result<ContainerHeader> short_file = read_container_header(dir / "short.cvvfs");
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error().text(), "Ungültiges CVVFS02-Headerformat.");
  EXPECT_FALSE(read_container_header(dir / "missing.cvvfs").ok());
}

}  // namespace
}  // namespace corvane::storage
