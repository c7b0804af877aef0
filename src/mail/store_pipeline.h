// The bulk write path: records are made ahead on a few worker threads (typically by
// parse_raw_message) while one store thread takes them in batches, in the order in which
// they were submitted, and writes each batch's attachment files, and one commit thread
// runs the batches' transactions in the same order. For the sources that bring many
// messages at once: the synchronisation, the EML/MBOX import and the PST migration.
//
// Every batch is one store_messages call in its two halves (write_batch_files, then
// commit_written_batch), so each keeps its rules: one transaction, all or nothing, blob
// files synced before the commit. What the pipeline adds is the overlap of making records
// with storing them, and of syncing one batch's files with the commit of the batch before,
// larger batches than a caller would form by hand, attachment bytes that wait for their
// batch in files rather than in memory, and the bulk settings of the store
// (storage/bulk_writes.h) while a run writes.
//
// Thread-safety: submit() and finish() may be called from one producer thread at a time;
// jobs run on the worker threads and the batch callback on the commit thread. Neither may
// call back into the same pipeline. The pipeline takes the database mutex only inside
// store_messages' halves and for the checkpoint setting, never while a job runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/result.h"
#include "mail/attachment_blobs.h"
#include "mail/store.h"
#include "mail/stored_message.h"
#include "storage/db_state.h"

namespace corvane::mail {

struct StorePipelineOptions {
  // Threads that run jobs ahead of the store thread.
  int worker_threads = 3;
  // A batch is stored once it holds this many records (failed jobs do not count), or when
  // the bytes it holds in memory (bodies, and attachments not staged) reach batch_bytes,
  // or when no further record is ready or on its way. Larger batches write fewer bytes per
  // message (every commit rewrites the index pages that its inserts touched, and adds a
  // full-text segment that later merges rewrite) but hold the database mutex longer and
  // keep more records in memory. With staged attachments a record holds a few KB.
  std::size_t batch_messages = 1000;
  std::size_t batch_bytes = std::size_t{16} << 20;
  // Jobs submitted and not yet stored; submit() waits while this many are pending. A little
  // above one batch, so that the workers make the next batch while one is stored.
  std::size_t max_pending = 1100;
  // Whether this is a bulk run: while it runs the plain store syncs each commit of its
  // write-ahead log and checkpoints the log every this many pages instead of SQLite's
  // 1000, and at the end (storage/bulk_writes.h). 0 leaves the store's settings alone (for
  // a pipeline of one batch, which has nothing to gain from switching).
  int wal_autocheckpoint_pages = 16384;
  // true writes a bulk run through a rollback journal instead (for comparing the two).
  bool rollback_journal = false;
  // A made record's attachment bytes go at once to their blob files (under temporary
  // names; the batch syncs and renames them, or removes them when it fails) instead of
  // waiting for the batch in memory. Only with a blob writer that stages ahead.
  bool stage_attachments = true;
  // When set, a batch is stored only once it is full (batch_messages records or
  // batch_bytes) or finish() was called, never early because the next record is not ready
  // yet. For callers whose batches are part of their contract (the import's batches of
  // 100, the synchronisation's one transaction per folder); when records trickle in (as
  // from a server), storing whatever is ready would make many small commits.
  bool fill_batches = false;
};

// The outcome of one submitted job, by its sequence number (0, 1, 2, ... in submission
// order): the stored (id, is-new) pair, or the failure of the job or of its batch.
struct PipelineOutcome {
  std::uint64_t sequence = 0;
  Result<StoreResult> result;
};

class StorePipeline {
 public:
  using Job = std::function<Result<StoredMessage>()>;
  // Called on the commit thread after each batch, with the outcomes of its jobs (failed
  // jobs included) in sequence order.
  using BatchDone = std::function<void(std::span<const PipelineOutcome>)>;

  StorePipeline(storage::DbState& db, StorePipelineOptions options, BatchDone on_batch,
                AttachmentBlobs& blobs = default_attachment_blobs());
  // Finishes the pipeline when finish() was not called; its result is dropped.
  ~StorePipeline();
  StorePipeline(const StorePipeline&) = delete;
  StorePipeline& operator=(const StorePipeline&) = delete;

  // Queues one job; waits while max_pending jobs are pending. A job that fails is reported
  // with its error and the others go on. Once a batch failed to store, nothing more is
  // stored: the outcomes of that batch and of every later job carry the store's error, and
  // submit() returns it.
  [[nodiscard]] Status submit(Job job);

  // Stores nothing more from now on: what is not stored yet is reported with `why`, and
  // submit() and finish() return it (or an earlier store failure). For a caller that has
  // to give up part-way, such as a synchronisation that finds the store locked.
  void cancel(Error why);

  // Waits until every submitted job has been stored or reported, stops the threads and
  // returns the first store failure (or success). Later calls return the same.
  [[nodiscard]] Status finish();

 private:
  struct Slot {
    std::uint64_t sequence = 0;
    Job job;
    bool claimed = false;
    std::optional<Result<StoredMessage>> made;
    StagedAttachments staged;  // files of made's attachments, written ahead
  };

  // A batch whose files are written, on its way to its commit.
  struct WrittenSlots {
    std::vector<Slot> slots;
    std::vector<StoredMessage> records;  // of the slots whose job made one
    std::vector<std::size_t> record_of;  // by slot: index into records, or SIZE_MAX
    WrittenBatch files;
    std::optional<Error> failure;  // of writing the files
  };

  void worker_loop();
  // Takes batches in order and writes their attachment files, one batch ahead of the
  // commits.
  void store_loop();
  WrittenSlots write_files(std::vector<Slot>& slots);
  // Commits the written batches in order and reports them.
  void commit_loop();
  void commit_batch(WrittenSlots& batch);
  void renew_staging_key();
  // Whether the store thread may take a batch now.
  bool batch_ready() const REQUIRES(mutex_);

  storage::DbState& db_;
  StorePipelineOptions options_;
  BatchDone on_batch_;
  AttachmentBlobs& blobs_;

  Mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Slot> slots_ GUARDED_BY(mutex_);  // in sequence order
  std::size_t unclaimed_from_ GUARDED_BY(mutex_) = 0;  // index into slots_
  std::uint64_t next_sequence_ GUARDED_BY(mutex_) = 0;
  bool closing_ GUARDED_BY(mutex_) = false;
  std::optional<Error> failure_ GUARDED_BY(mutex_);
  // What the workers stage attachment files with; renewed after every batch, none while
  // the store is locked or staging is off.
  std::shared_ptr<const StagingKey> staging_key_ GUARDED_BY(mutex_);
  bool finished_ = false;
  Status final_status_;
  // The blob sub-directory of the first batch's attachment files; each further batch of
  // batch_messages jobs takes the next, so that a batch's files share one directory (a
  // batch that failed jobs shifted may span two). Set before the threads start.
  std::uint8_t first_blob_directory_ = 0;

  // The batch whose files are written and whose commit has not begun; the commit thread
  // takes it. files_done_ once the store thread took the last batch.
  std::optional<WrittenSlots> written_ GUARDED_BY(mutex_);
  bool files_done_ GUARDED_BY(mutex_) = false;

  std::vector<std::thread> workers_;
  std::thread store_thread_;
  std::thread commit_thread_;
};

}  // namespace corvane::mail
