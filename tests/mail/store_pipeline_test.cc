#include "mail/store_pipeline.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mail_fixture.h"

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

}  // namespace
}  // namespace corvane::mail
