#include "mail/store_pipeline.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail_fixture.h"
#include "storage/locked_key.h"

namespace corvane::mail {
namespace {

using testing::MailStoreFixture;

StoredMessage record(const std::string& folder, int i) {
  StoredMessage m;
  m.account_id = "acc";
  m.folder_id = folder;
  m.remote_uid = std::to_string(i);
  m.subject = "Nachricht " + std::to_string(i);
  m.text_body = "Inhalt " + std::to_string(i);
  m.received_at_utc = "2026-05-04T08:00:00+00:00";
  if (i % 7 == 0) {
    StoredAttachment a;
    a.file_name = "anhang" + std::to_string(i) + ".txt";
    a.content_type = "text/plain";
    a.content = "Anhang " + std::to_string(i);
    m.attachments.push_back(a);
  }
  return m;
}

class StorePipelineTest : public MailStoreFixture {
 protected:
  void SetUp() override {
    MailStoreFixture::SetUp();
    add_account("acc", "imap_smtp");
    add_folder("inbox", "acc");
  }

  struct Seen {
    std::mutex mutex;
    std::vector<PipelineOutcome> outcomes;
    std::vector<std::size_t> batch_sizes;
  };

  StorePipeline::BatchDone collect(Seen& seen) {
    return [&seen](std::span<const PipelineOutcome> batch) {
      std::lock_guard<std::mutex> lock(seen.mutex);
      seen.batch_sizes.push_back(batch.size());
      for (const PipelineOutcome& o : batch) seen.outcomes.push_back(o);
    };
  }

  std::string autocheckpoint() { return one("PRAGMA wal_autocheckpoint"); }

  static int count_ok(const Seen& seen) {
    int n = 0;
    for (const PipelineOutcome& o : seen.outcomes) n += o.result.ok() ? 1 : 0;
    return n;
  }
};

TEST_F(StorePipelineTest, StoresInSubmissionOrderWhateverOrderTheJobsFinishIn) {
  StorePipelineOptions options;
  options.worker_threads = 4;
  options.batch_messages = 16;
  options.max_pending = 40;
  Seen seen;
  std::string checkpoint_while_running;
  {
    StorePipeline pipeline(db(), options, collect(seen));
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(pipeline
                      .submit([this, i, &checkpoint_while_running]() -> Result<StoredMessage> {
                        // Later jobs often finish first.
                        if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        if (i == 150) checkpoint_while_running = autocheckpoint();
                        return record("inbox", i);
                      })
                      .ok());
    }
    ASSERT_TRUE(pipeline.finish().ok());
    EXPECT_TRUE(pipeline.finish().ok());  // a second call answers the same
  }
  ASSERT_EQ(seen.outcomes.size(), 300u);
  for (std::size_t i = 0; i < seen.outcomes.size(); ++i) {
    ASSERT_EQ(seen.outcomes[i].sequence, i);
    ASSERT_TRUE(seen.outcomes[i].result.ok());
    EXPECT_TRUE(seen.outcomes[i].result->is_new);
  }
  for (std::size_t n : seen.batch_sizes) EXPECT_LE(n, 16u);
  // Rows in submission order: rowids follow the sequence numbers.
  std::vector<std::string> ids = column("SELECT id FROM messages ORDER BY rowid");
  ASSERT_EQ(ids.size(), 300u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], seen.outcomes[i].result->message_id);
  EXPECT_EQ(one("SELECT count(*) FROM attachments WHERE length(blob_path) > 0"), "43");
  EXPECT_EQ(blob_files().size(), 43u);
  EXPECT_EQ(one("SELECT count(*) FROM messages_fts_v3 WHERE messages_fts_v3 MATCH 'inhalt'"),
            "300");
  EXPECT_EQ(checkpoint_while_running, "16384");
  EXPECT_EQ(autocheckpoint(), "1000");
}

TEST_F(StorePipelineTest, AFailedJobIsReportedAndTheOthersAreStored) {
  Seen seen;
  StorePipelineOptions options;
  options.batch_messages = 4;
  StorePipeline pipeline(db(), options, collect(seen));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pipeline
                    .submit([i]() -> Result<StoredMessage> {
                      if (i == 3) return Error::message("Failed to parse RFC 5322 email");
                      return record("inbox", i);
                    })
                    .ok());
  }
  ASSERT_TRUE(pipeline.finish().ok());
  ASSERT_EQ(seen.outcomes.size(), 10u);
  EXPECT_FALSE(seen.outcomes[3].result.ok());
  EXPECT_EQ(seen.outcomes[3].result.error().text(), "Failed to parse RFC 5322 email");
  EXPECT_EQ(count_ok(seen), 9);
  EXPECT_TRUE(seen.outcomes[4].result.ok());
  EXPECT_EQ(one("SELECT count(*) FROM messages"), "9");
  EXPECT_EQ(one("SELECT count(*) FROM messages WHERE remote_uid = '3'"), "0");
}

TEST_F(StorePipelineTest, AFailedBatchStopsThePipelineAndLeavesNothingOfItself) {
  Seen seen;
  StorePipelineOptions options;
  options.worker_threads = 2;
  options.batch_messages = 5;
  options.max_pending = 5;
  StorePipeline pipeline(db(), options, collect(seen));
  Status submitted;
  int submitted_count = 0;
  for (int i = 0; i < 200 && submitted.ok(); ++i) {
    // Record 7 names a folder that does not exist: its batch fails as a whole.
    submitted = pipeline.submit([i]() -> Result<StoredMessage> {
      return record(i == 7 ? "nowhere" : "inbox", i);
    });
    if (submitted.ok()) ++submitted_count;
  }
  Status finished = pipeline.finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().text(), "FOREIGN KEY constraint failed");
  ASSERT_FALSE(submitted.ok());  // the producer learns of it and stops
  EXPECT_EQ(submitted.error().text(), "FOREIGN KEY constraint failed");
  // The batches before the failed one are stored; nothing of the failed batch is, and
  // every later job carries the error (batch bounds depend on timing).
  ASSERT_EQ(static_cast<int>(seen.outcomes.size()), submitted_count);
  ASSERT_GT(seen.outcomes.size(), 7u);
  EXPECT_FALSE(seen.outcomes[7].result.ok());
  bool failed = false;
  for (std::size_t i = 0; i < seen.outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    const bool ok = seen.outcomes[i].result.ok();
    EXPECT_FALSE(ok && failed);
    if (!ok) failed = true;
    EXPECT_EQ(one("SELECT count(*) FROM messages WHERE remote_uid = '" + std::to_string(i) + "'"),
              ok ? "1" : "0");
  }
  EXPECT_LE(count_ok(seen), 7);
  EXPECT_EQ(one("SELECT count(*) FROM attachments"), "1");  // record 0's
  EXPECT_EQ(blob_files().size(), 1u);
  EXPECT_EQ(autocheckpoint(), "1000");
}

// Filled batches are the caller's contract: a batch holds batch_messages stored records
// (failed jobs not counted) however slowly they arrive; only the last one is smaller.
TEST_F(StorePipelineTest, FilledBatchesWaitForFullBatchesOfRecords) {
  Seen seen;
  StorePipelineOptions options;
  options.batch_messages = 10;
  options.max_pending = 30;
  options.fill_batches = true;
  std::vector<int> records_per_batch;
  const std::uint64_t before = db().change_counter.load();
  {
    StorePipeline pipeline(db(), options, [&](std::span<const PipelineOutcome> batch) {
      int n = 0;
      for (const PipelineOutcome& o : batch) n += o.result.ok() ? 1 : 0;
      records_per_batch.push_back(n);
      collect(seen)(batch);
    });
    for (int i = 0; i < 32; ++i) {
      // A slow source: without filling, each record would be stored alone.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_TRUE(pipeline
                      .submit([i]() -> Result<StoredMessage> {
                        if (i % 4 == 1) return Error::message("not a message");
                        return record("inbox", i);
                      })
                      .ok());
    }
    ASSERT_TRUE(pipeline.finish().ok());
  }
  EXPECT_EQ(records_per_batch, (std::vector<int>{10, 10, 4}));
  EXPECT_EQ(db().change_counter.load() - before, 3u);
  EXPECT_EQ(seen.outcomes.size(), 32u);
  EXPECT_EQ(one("SELECT count(*) FROM messages"), "24");
}

TEST_F(StorePipelineTest, FilledBatchesDoNotWaitOnAQueueOfFailedJobs) {
  Seen seen;
  StorePipelineOptions options;
  options.batch_messages = 10;
  options.max_pending = 10;
  options.fill_batches = true;
  StorePipeline pipeline(db(), options, collect(seen));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(pipeline
                    .submit([i]() -> Result<StoredMessage> {
                      if (i % 8 != 0) return Error::message("not a message");
                      return record("inbox", i);
                    })
                    .ok());
  }
  ASSERT_TRUE(pipeline.finish().ok());
  EXPECT_EQ(seen.outcomes.size(), 40u);
  EXPECT_EQ(one("SELECT count(*) FROM messages"), "5");
}

TEST_F(StorePipelineTest, CancelStoresNothingMore) {
  Seen seen;
  StorePipelineOptions options;
  options.batch_messages = 100;
  options.fill_batches = true;
  StorePipeline pipeline(db(), options, collect(seen));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pipeline.submit([i]() -> Result<StoredMessage> { return record("inbox", i); }).ok());
  }
  pipeline.cancel(Error::message("Datenbank ist gesperrt."));
  Status late = pipeline.submit([]() -> Result<StoredMessage> { return record("inbox", 99); });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "Datenbank ist gesperrt.");
  Status finished = pipeline.finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().text(), "Datenbank ist gesperrt.");
  ASSERT_EQ(seen.outcomes.size(), 5u);
  for (const PipelineOutcome& o : seen.outcomes) {
    ASSERT_FALSE(o.result.ok());
    EXPECT_EQ(o.result.error().text(), "Datenbank ist gesperrt.");
  }
  EXPECT_EQ(one("SELECT count(*) FROM messages"), "0");
  EXPECT_EQ(autocheckpoint(), "1000");
}

// Blob files below the store and the attachment rows must match: every file named by a
// row (with the row's bytes) and no other file, temporary or final.
void expect_files_match_rows(MailStoreFixture& f, const std::string& when) {
  SCOPED_TRACE(when);
  std::set<std::string> rows;
  for (const std::string& p : f.column("SELECT blob_path FROM attachments WHERE blob_path <> ''")) {
    rows.insert(p);
  }
  EXPECT_EQ(f.blob_files(), rows);
  for (const std::string& id : f.column("SELECT id FROM attachments")) {
    const std::string path = f.one("SELECT blob_path FROM attachments WHERE id = '" + id + "'");
    const std::string name = f.one("SELECT file_name FROM attachments WHERE id = '" + id + "'");
    // record() names attachment i "anhang<i>.txt" with the content "Anhang <i>".
    EXPECT_EQ("anhang" + f.read_blob(path).substr(7) + ".txt", name) << path;
  }
}

// Staging as the real blob files do, and telling when a file was staged.
class WatchedBlobs : public StorageAttachmentBlobs {
 public:
  using StorageAttachmentBlobs::StorageAttachmentBlobs;
  Result<storage::StagedBlobFile> stage(const std::filesystem::path& blob_dir,
                                        const std::string& id, std::string_view bytes,
                                        std::optional<storage::KeyView> key) override {
    Result<storage::StagedBlobFile> r = StorageAttachmentBlobs::stage(blob_dir, id, bytes, key);
    std::lock_guard<std::mutex> lock(mutex);
    ++staged;
    changed.notify_all();
    return r;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int staged = 0;  // GUARDED_BY(mutex)
};

// A made record's attachment bytes wait for their batch in a file under a temporary name;
// the batch renames it to the name its row holds.
TEST_F(StorePipelineTest, AttachmentBytesWaitForTheirBatchInTemporaryFiles) {
  WatchedBlobs blobs;
  StorePipelineOptions options;
  options.batch_messages = 10;
  options.fill_batches = true;  // nothing is stored before finish()
  Seen seen;
  StorePipeline pipeline(db(), options, collect(seen), blobs);
  for (int i = 0; i < 21; i += 7) {
    ASSERT_TRUE(pipeline.submit([i]() -> Result<StoredMessage> { return record("inbox", i); }).ok());
  }
  {
    std::unique_lock<std::mutex> lock(blobs.mutex);
    blobs.changed.wait(lock, [&] { return blobs.staged == 3; });
  }
  const std::set<std::string> waiting = blob_files();
  EXPECT_EQ(waiting.size(), 3u);
  for (const std::string& f : waiting) EXPECT_NE(f.find(".bin.tmp."), std::string::npos) << f;
  EXPECT_EQ(one("SELECT count(*) FROM attachments"), "0");
  ASSERT_TRUE(pipeline.finish().ok());
  EXPECT_EQ(count_ok(seen), 3);
  EXPECT_EQ(one("SELECT count(*) FROM attachments"), "3");
  EXPECT_EQ(one("SELECT group_concat(size_bytes) FROM attachments"), "8,8,9");
  expect_files_match_rows(*this, "after the batch");
}

// Whatever fails, no staged file outlives its batch: the files and the rows match after
// every run. A staged write that fails leaves the bytes with the record, whose batch then
// writes them itself.
TEST_F(StorePipelineTest, StagedFilesGoWithTheirBatchWhateverFails) {
  using Step = storage::BlobBatchWriter::Step;
  struct Case {
    const char* name;
    Step step;
    std::size_t index;
    bool stores_all;
  };
  const std::vector<Case> cases = {
      {"a staged write", Step::kWrite, 2, true},
      {"a file sync", Step::kSync, 1, false},
      {"a rename", Step::kRename, 1, false},
      {"a directory sync", Step::kSyncDir, 0, false},
  };
  int base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> failed{false};
    StorageAttachmentBlobs blobs([&](Step step, std::size_t index) -> Status {
      if (step != c.step || index != c.index || failed.exchange(true)) return ok_status();
      return Error::message("No space left on device");
    });
    StorePipelineOptions options;
    options.batch_messages = 20;  // three files in each full batch
    options.fill_batches = true;
    options.worker_threads = 2;
    Seen seen;
    StorePipeline pipeline(db(), options, collect(seen), blobs);
    for (int i = base; i < base + 70 && pipeline.submit([i]() -> Result<StoredMessage> {
                                          return record("inbox", i);
                                        }).ok();
         ++i) {
    }
    Status finished = pipeline.finish();
    EXPECT_TRUE(failed.load());
    EXPECT_EQ(finished.ok(), c.stores_all);
    if (!finished.ok()) {
      EXPECT_EQ(finished.error().text(), "No space left on device");
    }
    expect_files_match_rows(*this, c.name);
    base += 70;
  }
  // The failed batches left nothing, the others everything.
  EXPECT_EQ(one("SELECT count(*) FROM attachments"),
            one("SELECT count(*) FROM messages WHERE CAST(remote_uid AS INTEGER) % 7 = 0"));

  // A batch whose transaction fails (record 703 names a folder that does not exist), and
  // records cancelled while their files wait.
  {
    Seen seen;
    StorePipelineOptions options;
    options.batch_messages = 5;
    StorePipeline pipeline(db(), options, collect(seen));
    for (int i = 700; i < 770; ++i) {
      if (!pipeline.submit([i]() -> Result<StoredMessage> {
            return record(i == 703 ? "nowhere" : "inbox", i);
          }).ok()) {
        break;
      }
    }
    EXPECT_FALSE(pipeline.finish().ok());
    expect_files_match_rows(*this, "failed transaction");
  }
  {
    Seen seen;
    StorePipelineOptions options;
    options.batch_messages = 100;
    options.fill_batches = true;
    WatchedBlobs blobs;
    StorePipeline pipeline(db(), options, collect(seen), blobs);
    for (int i = 800; i < 850; ++i) {
      ASSERT_TRUE(pipeline.submit([i]() -> Result<StoredMessage> { return record("inbox", i); }).ok());
    }
    {
      std::unique_lock<std::mutex> lock(blobs.mutex);
      blobs.changed.wait(lock, [&] { return blobs.staged == 7; });
    }
    pipeline.cancel(Error::message("Datenbank ist gesperrt."));
    EXPECT_FALSE(pipeline.finish().ok());
    expect_files_match_rows(*this, "cancelled");
  }
}

// A batch's files are synced while the batch before it commits. When that commit fails,
// the batch whose files are already in place is not stored either and leaves no file; a
// cancel between the two halves does the same.
TEST_F(StorePipelineTest, FilesSyncedWhileTheBatchBeforeCommitsGoWithTheirBatch) {
  // Counts the batches whose files are durable under their final names.
  class CountedBlobs : public StorageAttachmentBlobs {
   public:
    Result<std::vector<std::string>> store_batch(const std::filesystem::path& blob_dir,
                                                 const std::vector<BlobWrite>& writes,
                                                 std::optional<storage::KeyView> key) override {
      auto r = StorageAttachmentBlobs::store_batch(blob_dir, writes, key);
      std::lock_guard<std::mutex> lock(mutex);
      ++batches;
      changed.notify_all();
      return r;
    }
    bool wait_for_batches(int n) {
      std::unique_lock<std::mutex> lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(60), [&] { return batches >= n; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int batches = 0;  // GUARDED_BY(mutex)
  };
  struct Case {
    const char* name;
    bool second_batch_fails;  // else the run is cancelled once the first is reported
  };
  int base = 0;
  for (const Case& c : {Case{"the commit before fails", true}, Case{"cancelled", false}}) {
    SCOPED_TRACE(c.name);
    CountedBlobs blobs;
    StorePipelineOptions options;
    options.batch_messages = 5;  // records base+0, +7 and +14 have a file: one per batch
    options.fill_batches = true;
    options.worker_threads = 2;
    Seen seen;
    bool third_written_early = false;
    StorePipeline* running = nullptr;
    auto report = collect(seen);
    StorePipeline pipeline(
        db(), options,
        [&](std::span<const PipelineOutcome> batch) {
          // The first batch is reported on the commit thread before the second commits:
          // by then the third batch's files are written.
          if (batch.front().sequence == 0) {
            third_written_early = blobs.wait_for_batches(3);
            if (!c.second_batch_fails) running->cancel(Error::message("Abgebrochen."));
          }
          report(batch);
        },
        blobs);
    running = &pipeline;
    for (int i = base; i < base + 15; ++i) {
      const bool broken = c.second_batch_fails && i == base + 6;
      if (!pipeline.submit([i, broken]() -> Result<StoredMessage> {
            return record(broken ? "nowhere" : "inbox", i);
          }).ok()) {
        break;
      }
    }
    EXPECT_FALSE(pipeline.finish().ok());
    EXPECT_TRUE(third_written_early);
    ASSERT_EQ(seen.outcomes.size(), 15u);
    for (std::size_t i = 0; i < seen.outcomes.size(); ++i) {
      EXPECT_EQ(seen.outcomes[i].result.ok(), i < 5) << i;
    }
    EXPECT_EQ(one("SELECT count(*) FROM messages WHERE CAST(remote_uid AS INTEGER) >= " +
                  std::to_string(base)),
              "5");
    expect_files_match_rows(*this, c.name);
    base += 21;  // a multiple of 7: the next run's batches have one file each again
  }
}

// Files staged in the clear may not become the blob files of a store that turned to local
// encryption meanwhile: their batch fails as a batch whose files were being written
// then, and leaves no file. The next run stages encrypted files.
TEST_F(StorePipelineTest, FilesStagedBeforeEncryptionWasSwitchedOnFailTheirBatch) {
  WatchedBlobs blobs;
  StorePipelineOptions options;
  options.batch_messages = 100;
  options.fill_batches = true;
  Seen seen;
  auto pipeline = std::make_unique<StorePipeline>(db(), options, collect(seen), blobs);
  for (int i = 0; i < 21; i += 7) {
    ASSERT_TRUE(pipeline->submit([i]() -> Result<StoredMessage> { return record("inbox", i); }).ok());
  }
  {
    std::unique_lock<std::mutex> lock(blobs.mutex);
    blobs.changed.wait(lock, [&] { return blobs.staged == 3; });
  }
  std::array<std::uint8_t, storage::kKeySize> raw{};
  raw.fill(7);
  auto key = std::make_shared<storage::LockedKey>(std::span<std::uint8_t, storage::kKeySize>(raw));
  db().with_slot([&](storage::DbSlot& s) {
    s.encrypted = true;
    s.data_key = key;
    ++s.generation;
  });
  Status finished = pipeline->finish();
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error().text(), kEncryptionChangedText);
  EXPECT_EQ(one("SELECT count(*) FROM messages"), "0");
  EXPECT_TRUE(blob_files().empty());
  pipeline.reset();

  pipeline = std::make_unique<StorePipeline>(db(), options, collect(seen), blobs);
  ASSERT_TRUE(pipeline->submit([]() -> Result<StoredMessage> { return record("inbox", 7); }).ok());
  ASSERT_TRUE(pipeline->finish().ok());
  const std::set<std::string> files = blob_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.begin()->ends_with(".cvblob"));
  EXPECT_EQ(one("SELECT blob_path FROM attachments"), *files.begin());
}

// The files staged ahead for one batch share one sub-directory of the blob folder (one
// directory sync per batch), and the next batch takes the next directory.
TEST_F(StorePipelineTest, EachBatchsStagedFilesShareOneDirectory) {
  StorePipelineOptions options;
  options.batch_messages = 21;  // three files in each batch
  options.fill_batches = true;
  Seen seen;
  StorePipeline pipeline(db(), options, collect(seen));
  for (int i = 0; i < 63; ++i) {
    ASSERT_TRUE(pipeline.submit([i]() -> Result<StoredMessage> { return record("inbox", i); }).ok());
  }
  ASSERT_TRUE(pipeline.finish().ok());
  EXPECT_EQ(seen.batch_sizes, (std::vector<std::size_t>{21, 21, 21}));
  std::map<int, std::set<std::string>> dirs;  // by batch
  for (const std::string& row : column("SELECT m.remote_uid || ' ' || a.blob_path FROM messages m "
                                       "JOIN attachments a ON a.message_id = m.id")) {
    const int i = std::stoi(row.substr(0, row.find(' ')));
    const std::string path = row.substr(row.find(' ') + 1);
    ASSERT_EQ(path.find('/'), 2u) << path;
    dirs[i / 21].insert(path.substr(0, 2));
  }
  ASSERT_EQ(dirs.size(), 3u);
  std::set<std::string> all;
  for (const auto& [batch, in_batch] : dirs) {
    EXPECT_EQ(in_batch.size(), 1u) << "batch " << batch;
    all.insert(in_batch.begin(), in_batch.end());
  }
  EXPECT_EQ(all.size(), 3u);
}

// A bulk run stays in the write-ahead log but syncs every commit of it (a batch reported
// stored survives a power cut) and checkpoints rarely; the last of several runs ends with
// the log copied into the database and cut to nothing, and the store's own settings back,
// also when its batch failed. A pipeline of one batch leaves the settings alone.
TEST_F(StorePipelineTest, BulkRunsSyncEveryCommitAndLeaveNoLogBehind) {
  auto modes = [this] {
    return one("PRAGMA journal_mode") + "/" + one("PRAGMA synchronous") + "/" + autocheckpoint();
  };
  const std::filesystem::path log = db().plain_db_path.string() + "-wal";
  ASSERT_EQ(modes(), "wal/1/1000");
  std::vector<std::string> during;
  StorePipelineOptions options;
  options.batch_messages = 5;
  options.fill_batches = true;
  auto note = [&](std::span<const PipelineOutcome>) { during.push_back(modes()); };
  auto first = std::make_unique<StorePipeline>(db(), options, note);
  StorePipeline second(db(), options, note);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(first->submit([i]() -> Result<StoredMessage> { return record("inbox", i); }).ok());
  }
  ASSERT_TRUE(first->finish().ok());
  first.reset();
  EXPECT_EQ(modes(), "wal/2/16384");  // the second run still writes
  EXPECT_GT(std::filesystem::file_size(log), 0u);
  // Record 12 names a folder that does not exist: the second run's batch fails.
  for (int i = 10; i < 15; ++i) {
    ASSERT_TRUE(second.submit([i]() -> Result<StoredMessage> {
      return record(i == 12 ? "nowhere" : "inbox", i);
    }).ok());
  }
  EXPECT_FALSE(second.finish().ok());
  EXPECT_EQ(during, std::vector<std::string>(3, "wal/2/16384"));
  EXPECT_EQ(modes(), "wal/1/1000");
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  EXPECT_EQ(one("SELECT count(*) FROM messages"), "10");
  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");

  during.clear();
  options.wal_autocheckpoint_pages = 0;
  StorePipeline one_batch(db(), options, note);
  ASSERT_TRUE(one_batch.submit([]() -> Result<StoredMessage> { return record("inbox", 20); }).ok());
  ASSERT_TRUE(one_batch.finish().ok());
  EXPECT_EQ(during, std::vector<std::string>{"wal/1/1000"});
  EXPECT_EQ(modes(), "wal/1/1000");
}

// The rollback journal, kept for comparisons, still gives the log back at the end.
TEST_F(StorePipelineTest, ARunThroughTheRollbackJournalGivesTheLogBack) {
  auto modes = [this] {
    return one("PRAGMA journal_mode") + "/" + one("PRAGMA synchronous") + "/" +
           one("PRAGMA cache_size");
  };
  std::vector<std::string> during;
  StorePipelineOptions options;
  options.batch_messages = 5;
  options.fill_batches = true;
  options.rollback_journal = true;
  StorePipeline run(db(), options, [&](std::span<const PipelineOutcome>) { during.push_back(modes()); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(run.submit([i]() -> Result<StoredMessage> { return record("inbox", i); }).ok());
  }
  ASSERT_TRUE(run.finish().ok());
  EXPECT_EQ(during, std::vector<std::string>{"delete/2/-8192"});
  EXPECT_EQ(modes(), "wal/1/-32000");
}

}  // namespace
}  // namespace corvane::mail
