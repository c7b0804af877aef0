/*
 * Checks encrypted and plain blob storage from the path derived from an id, through single files
 * written and read back, to batches that must appear as a whole or not at all. The path tests need
 * no disk, while the others work in a fresh temporary folder and compare real file contents.
 * decrypt_to_string and files_below turn a blob or a folder tree into values that can be compared.
 * The tamper cases cut one good file at fixed offsets, so they depend on the chunk layout that the
 * size test pins down. Batch failures are injected through a hook passed to BlobBatchWriter.
 */
#include "storage/blob_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::storage {
namespace {

namespace fs = std::filesystem;

using corvane::testing::slurp;

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed at the
// end of the statement and the next read sees the full content.
void spit(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Because 31 is odd, the low byte runs through all 256 values before it repeats: 7, 38, 69 and so
// on. The content is the same on every run and holds zero and high bytes too.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return v;
}

// The elements not listed are zero, so byte 31 is 0; the wrong-key check relies on that when it
// sets it to 9.
const std::array<std::uint8_t, kKeySize> kKey = {1, 2, 3, 4, 5};

// Gathers the decrypted pieces in order and checks that the reported count equals the bytes
// delivered. On failure only the error comes back, so a caller does not see pieces that arrived
// before a later chunk failed.
Result<std::string> decrypt_to_string(const fs::path& path, KeyView key) {
  std::string out;
  Result<std::uint64_t> n = decrypt_blob_to(path, key, [&](ByteView p) {
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
    return ok_status();
  });
  if (!n.ok()) return std::move(n).error();
  EXPECT_EQ(*n, out.size());
  return out;
}

TEST(BlobPathTest, RelativePathFromTheId) {
  struct Case {
    const char* id;
    const char* ext;
    const char* want;
  };
  // The folder is made of the first two hex digits found anywhere in the id, in lower case, while
  // the file name keeps the id's case. In zz9yyA these are 9 and A, giving 9a. The id x-1 has only
  // one hex digit and the empty id none, so their files get no folder.
  const std::vector<Case> cases = {
      {"3F2A-99", "cvblob", "3f/3F2A-99.cvblob"},
      {"x-1", "bin", "x-1.bin"},
      {"zz9yyA", "bin", "9a/zz9yyA.bin"},
      {"", "bin", ".bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(blob_relative_path(c.id, c.ext), c.want);
  }
}

TEST(BlobPathTest, ResolveRefusesEscapes) {
  const fs::path dir = "/data/blobs";
  struct Case {
    std::string relative;
    // No value means that the path must be refused.
    std::optional<std::string> want;
  };
  // At most one folder level is accepted. The entry with a zero byte passes its length of 3, since
  // a plain literal would end at the zero and test just "a".
  const std::vector<Case> cases = {
      {"ab/file.cvblob", "/data/blobs/ab/file.cvblob"},
      {"file.bin", "/data/blobs/file.bin"},
      {"../x", std::nullopt},   {"a/../b", std::nullopt}, {"/abs", std::nullopt},
      {"a\\b", std::nullopt},   {"c:x", std::nullopt},    {"a//b", std::nullopt},
      {"./x", std::nullopt},    {"a/b/c", std::nullopt},  {"", std::nullopt},
      {"ab/", std::nullopt},    {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    Result<fs::path> r = resolve_blob_path(dir, c.relative);
    // This has to stop the test on a mismatch, because the branches below read either the value or
    // the error.
    ASSERT_EQ(r.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(r->string(), *c.want);
    } else {
      EXPECT_EQ(r.error().text(), kInvalidBlobPathText);
    }
  }
}

TEST(BlobFileTest, RoundTripsAndFileSizesFollowTheChunking) {
  testing::TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t chunks;
  };
  // The chunk count is size / 65536 + 1, so a multiple of 65536 ends with an empty last chunk.
  // Empty content still has one chunk.
  const std::vector<Case> cases = {{0, 1}, {1, 1}, {65535, 1}, {65536, 2}, {65537, 2}, {131072, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto content = pattern(c.size);
    const fs::path path = dir / "sub" / "blob.cvblob";
    ASSERT_TRUE(write_blob_file(content, path, KeyView(kKey)).ok());
    // The file has 40 header bytes, then for each chunk 17 bytes of chunk header and a 16-byte tag
    // around the data. For 65536 bytes this is 40 + 2 * 33 + 65536 = 65642.
    EXPECT_EQ(fs::file_size(path), 40 + c.chunks * (17 + 16) + c.size);
    Result<std::string> back = decrypt_to_string(path, KeyView(kKey));
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_EQ(*back, std::string(content.begin(), content.end()));
    // Each pass writes to the same path, so a single entry shows that the old blob was replaced
    // and no temporary file stayed.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub"), fs::directory_iterator()), 1);
  }
}

TEST(BlobFileTest, TamperingAndTruncationGiveTheirTexts) {
  testing::TempDir dir;
  const fs::path path = dir / "b.cvblob";
  // Gives two chunks, a full one and a last one with 100 bytes of data.
  ASSERT_TRUE(write_blob_file(pattern(65536 + 100), path, KeyView(kKey)).ok());
  const std::string good = slurp(path);
  // Offsets of the two chunk headers: 40 and 65609.
  const std::size_t first = 40, second = 40 + 17 + 65536 + 16;
  const std::string chunk1 = good.substr(first, second - first);
  const std::string chunk2 = good.substr(second);

  auto with_length = [&](std::uint32_t length) {
    std::string s = good;
    // The length is stored in the first four bytes of the chunk header, lowest byte first: 65601
    // becomes 41 00 01 00 in hex.
    for (int i = 0; i < 4; ++i) s[first + i] = static_cast<char>(length >> (8 * i));
    return s;
  };
  std::string flipped = good;
  // Skips the 17-byte chunk header, so the changed bit lies in the encrypted data.
  flipped[first + 17 + 10] ^= 0x04;
  std::string flag_changed = good;
  // The byte after the four length bytes marks the last chunk.
  flag_changed[first + 4] = 1;
  std::string other_header = good;
  other_header[20] ^= 1;
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // The expected text depends on where the file ends. At a chunk boundary without a last chunk, or
  // within a chunk header, it counts as truncated; within the file header or a chunk's data it is
  // a short read.
  const std::vector<Case> cases = {
      {"flipped bit", flipped, kBlobDecryptText},
      {"last flag set on first chunk", flag_changed, kBlobDecryptText},
      {"header bytes changed", other_header, kBlobDecryptText},
      {"swapped chunks", good.substr(0, 40) + chunk2 + chunk1, kBlobDecryptText},
      {"dropped last chunk", good.substr(0, second), kBlobTruncatedText},
      {"cut inside chunk header", good.substr(0, second + 5), kBlobTruncatedText},
      {"cut inside chunk", good.substr(0, second - 3), "failed to fill whole buffer"},
      {"oversize length", with_length(65601), kBlobChunkSizeText},
      {"length below tag size", with_length(15), kBlobDecryptText},
      {"wrong magic", "CVBLB02" + good.substr(7), kBlobFormatText},
      {"short header", good.substr(0, 39), "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(path, c.content);
    Result<std::string> r = decrypt_to_string(path, KeyView(kKey));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Puts the intact file back, so that the key is the only thing wrong in the final check.
  spit(path, good);
  auto other_key = kKey;
  other_key[31] = 9;
  EXPECT_EQ(decrypt_to_string(path, KeyView(other_key)).error().text(), kBlobDecryptText);
}

TEST(BlobFileTest, StoreDecryptIntoFileAndRemove) {
  testing::TempDir dir;
  const fs::path blobs = dir / "blobs";
  const auto content = pattern(70000);
  Result<std::string> plain = store_attachment_blob(blobs, "ab12", content, std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "ab/ab12.bin");
  EXPECT_EQ(slurp(blobs / "ab" / "ab12.bin"), std::string(content.begin(), content.end()));
  struct stat st {};
  ASSERT_EQ(::stat((blobs / "ab" / "ab12.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  KeyBytes blob_key = derive_blob_subkey(KeyView(kKey));
  // The same id can be stored in both forms side by side, since the extension differs.
  Result<std::string> enc = store_attachment_blob(blobs, "ab12", content, blob_key.view());
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(*enc, "ab/ab12.cvblob");
  // Streaming a plain file gives the same content.
  ASSERT_TRUE(encrypt_file_to_blob(blobs / "ab" / "ab12.bin", dir / "copy.cvblob", blob_key.view()).ok());

  const fs::path out = dir / "out.bin";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The output goes to a descriptor that the test opened and closes itself.
  Result<std::uint64_t> n = decrypt_blob_file(dir / "copy.cvblob", fd, blob_key.view());
  ::close(fd);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, content.size());
  EXPECT_EQ(slurp(out), std::string(content.begin(), content.end()));

  EXPECT_EQ(remove_blob_file(blobs, "../x", true).error().text(), kInvalidBlobPathText);
  ASSERT_TRUE(remove_blob_file(blobs, *enc, true).ok());
  ASSERT_TRUE(remove_blob_file(blobs, *plain, false).ok());
  ASSERT_TRUE(remove_blob_file(blobs, *plain, false).ok());  // already gone: still fine
  EXPECT_FALSE(fs::exists(blobs / "ab" / "ab12.cvblob"));
  EXPECT_FALSE(fs::exists(blobs / "ab" / "ab12.bin"));
}

}  // namespace
}  // namespace corvane::storage

namespace corvane::storage {
namespace {

// Every regular file below `dir`, relative, with its content.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder counts as empty; the iterator would throw on it.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Names are not filtered, so a leftover temporary file would show up here and fail the
    // comparisons.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  }
  return out;
}

TEST(BlobBatchWriterTest, CommitPutsEveryFileInPlaceAndLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path blobs = dir / "blobs";
  KeyBytes blob_key = derive_blob_subkey(KeyView(kKey));
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    std::optional<KeyView> key;
    if (encrypted) key = blob_key.view();
    BlobBatchWriter writer(blobs, key);
    // Covers two ids sharing a folder, content longer than one chunk, empty content and an id
    // without a hex folder.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"ab01", "eins"}, {"ab02", std::string(70000, 'z')}, {"cd03", ""}, {"x", "kein Hex"}};
    std::vector<std::string> paths;
    for (const auto& [id, content] : files) {
      // add() already returns the final relative path, although nothing exists there until
      // commit().
      Result<std::string> path = writer.add(id, as_bytes(content));
      ASSERT_TRUE(path.ok()) << path.error().text();
      paths.push_back(*path);
      EXPECT_FALSE(fs::exists(blobs / *path)) << "visible before the commit: " << *path;
    }
    ASSERT_TRUE(writer.commit().ok());
    std::map<std::string, std::string> found = files_below(blobs);
    ASSERT_EQ(found.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(paths[i]);
      ASSERT_TRUE(found.count(paths[i]));
      if (encrypted) {
        EXPECT_EQ(*decrypt_to_string(blobs / paths[i], blob_key.view()), files[i].second);
      } else {
        EXPECT_EQ(found[paths[i]], files[i].second);
      }
    }
    EXPECT_EQ(paths[3], encrypted ? "x.cvblob" : "x.bin");
    // Without this the encrypted pass would find the four plain files too and count eight.
    fs::remove_all(blobs);
  }
}

TEST(BlobBatchWriterTest, AFailureAtAnyStepLeavesNoFileOfTheBatch) {
  using Step = BlobBatchWriter::Step;
  struct Case {
    const char* name;
    Step step;
    std::size_t index;
    bool add_fails;  // the failure shows in add(), else in commit()
  };
  // Indexes start at 0, so write 2 is the file cd03. In the last two cases files have already
  // reached their final names when the step fails, so commit() has to take them back.
  const std::vector<Case> cases = {
      {"third write", Step::kWrite, 2, true},
      {"first sync", Step::kSync, 0, false},
      {"last sync", Step::kSync, 2, false},
      {"second rename, after the first file is in place", Step::kRename, 1, false},
      {"directory sync, after every rename", Step::kSyncDir, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path blobs = dir / "blobs";
    // A file of an earlier batch must survive.
    ASSERT_TRUE(store_attachment_blob(blobs, "ee00", as_bytes(std::string("alt")), std::nullopt).ok());
    // The hook makes just the chosen step fail, and its error text must reach the caller
    // unchanged.
    BlobBatchWriter writer(blobs, std::nullopt, [&](Step step, std::size_t index) -> Status {
      if (step == c.step && index == c.index) return Error::message("No space left on device");
      return ok_status();
    });
    bool add_failed = false;
    for (const char* id : {"ab01", "ab02", "cd03"}) {
      Result<std::string> path = writer.add(id, as_bytes(std::string(id)));
      if (!path.ok()) {
        EXPECT_EQ(path.error().text(), "No space left on device");
        add_failed = true;
        writer.abandon();
        break;
      }
    }
    EXPECT_EQ(add_failed, c.add_fails);
    if (!add_failed) {
      Status committed = writer.commit();
      ASSERT_FALSE(committed.ok());
      EXPECT_EQ(committed.error().text(), "No space left on device");
    }
    // The writer is still alive here, so the cleanup must come from abandon() or the failed
    // commit(), not from the destructor.
    EXPECT_EQ(files_below(blobs), (std::map<std::string, std::string>{{"ee/ee00.bin", "alt"}}));
  }
}

TEST(BlobBatchWriterTest, AnUncommittedBatchIsRemovedWhenTheWriterGoes) {
  testing::TempDir dir;
  {
    // The inner scope ends without commit() or abandon(), leaving the cleanup to the destructor.
    BlobBatchWriter writer(dir / "blobs", std::nullopt);
    ASSERT_TRUE(writer.add("ab01", as_bytes(std::string("x"))).ok());
  }
  EXPECT_TRUE(files_below(dir / "blobs").empty());
}

}  // namespace
}  // namespace corvane::storage
