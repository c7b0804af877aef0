#include "mail/store_pipeline.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "core/mutex.h"
#include "core/random.h"
#include "storage/bulk_writes.h"

namespace corvane::mail {
namespace {

std::size_t record_bytes(const StoredMessage& m) {
  std::size_t n = m.text_body.size() + m.html_body.size() + m.raw_headers.size();
  for (const StoredAttachment& a : m.attachments) n += a.content.size();
  return n;
}

}  // namespace

StorePipeline::StorePipeline(storage::DbState& db, StorePipelineOptions options,
                             BatchDone on_batch, AttachmentBlobs& blobs)
    : db_(db), options_(options), on_batch_(std::move(on_batch)), blobs_(blobs) {
  options_.worker_threads = std::max(1, options_.worker_threads);
  options_.batch_messages = std::max<std::size_t>(1, options_.batch_messages);
  options_.max_pending = std::max(options_.max_pending, options_.batch_messages);
  if (options_.wal_autocheckpoint_pages > 0) {
    storage::begin_bulk_writes(db_, options_.wal_autocheckpoint_pages, options_.rollback_journal);
  }
  options_.stage_attachments = options_.stage_attachments && blobs_.stages_ahead();
  random_bytes(std::span<std::uint8_t>(&first_blob_directory_, 1));
  renew_staging_key();
  for (int i = 0; i < options_.worker_threads; ++i) workers_.emplace_back([this] { worker_loop(); });
  store_thread_ = std::thread([this] { store_loop(); });
  commit_thread_ = std::thread([this] { commit_loop(); });
}

// A caller that wants the result calls finish() itself; a destructor has no one to tell.
StorePipeline::~StorePipeline() { (void)finish(); }

void StorePipeline::renew_staging_key() {
  if (!options_.stage_attachments) return;
  std::shared_ptr<const StagingKey> key;
  // Takes the database mutex for a moment; only ever between batches.
  Result<StagingKey> noted = note_staging_key(db_);
  if (noted.ok()) key = std::make_shared<const StagingKey>(std::move(noted).value());
  MutexLock lock(mutex_);
  staging_key_ = std::move(key);
}

Status StorePipeline::submit(Job job) {
  UniqueLock lock(mutex_);
  changed_.wait(lock, [&] {
    mutex_.assert_held();
    return slots_.size() < options_.max_pending || failure_;
  });
  if (failure_) return *failure_;
  if (closing_) return Error::message("store pipeline already finished");
  Slot slot;
  slot.sequence = next_sequence_++;
  slot.job = std::move(job);
  slots_.push_back(std::move(slot));
  changed_.notify_all();
  return ok_status();
}

Status StorePipeline::finish() {
  if (finished_) return final_status_;
  {
    MutexLock lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  store_thread_.join();
  commit_thread_.join();
  for (std::thread& t : workers_) t.join();
  finished_ = true;
  {
    MutexLock lock(mutex_);
    if (failure_) final_status_ = *failure_;
  }
  if (options_.wal_autocheckpoint_pages > 0) storage::end_bulk_writes(db_);
  return final_status_;
}

void StorePipeline::cancel(Error why) {
  {
    MutexLock lock(mutex_);
    if (!failure_) failure_ = std::move(why);
  }
  changed_.notify_all();
}

bool StorePipeline::batch_ready() const {
  if (slots_.empty() || !slots_.front().made) return false;
  // Without filling, and once nothing more will be stored, any ready front is taken.
  if (!options_.fill_batches || failure_) return true;
  // A queue full of failed jobs would otherwise never fill a batch, and submit() waits.
  if (slots_.size() >= options_.max_pending) return true;
  std::size_t records = 0;
  std::size_t bytes = 0;
  for (const Slot& slot : slots_) {
    if (!slot.made) return false;
    if (slot.made->ok()) {
      ++records;
      bytes += record_bytes(**slot.made);
    }
    if (records >= options_.batch_messages || bytes >= options_.batch_bytes) return true;
  }
  return closing_;
}

void StorePipeline::worker_loop() {
  UniqueLock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] {
      mutex_.assert_held();
      return unclaimed_from_ < slots_.size() || (closing_ && unclaimed_from_ >= slots_.size());
    });
    if (unclaimed_from_ >= slots_.size()) return;  // closing, nothing left to make
    Slot& slot = slots_[unclaimed_from_++];
    slot.claimed = true;
    Job job = std::move(slot.job);
    const std::uint64_t sequence = slot.sequence;
    // After a store failure nothing more is stored, so nothing more needs making.
    bool skip = failure_.has_value();
    std::shared_ptr<const StagingKey> key = staging_key_;
    lock.unlock();
    std::optional<Result<StoredMessage>> made;
    StagedAttachments staged;
    if (skip) {
      made.emplace(Error::message("skipped"));
    } else {
      made.emplace(job());
      // A record whose files cannot be written ahead keeps its bytes; its batch writes
      // them, and fails as it would have if that fails again.
      if (key && made->ok()) {
        const auto directory = static_cast<std::uint8_t>(
            first_blob_directory_ + sequence / options_.batch_messages);
        Result<StagedAttachments> written = stage_attachments(db_, **made, *key, blobs_, directory);
        if (written.ok()) staged = std::move(written).value();
      }
    }
    job = nullptr;
    lock.lock();
    // Slots before this one may have been stored and popped meanwhile (sequence numbers
    // in the queue are consecutive); this one cannot, as it was not made yet.
    Slot& done = slots_[sequence - slots_.front().sequence];
    done.made = std::move(made);
    done.staged = std::move(staged);
    changed_.notify_all();
  }
}

void StorePipeline::store_loop() {
  UniqueLock lock(mutex_);
  while (true) {
    // Wait for the first pending record, or for the end.
    changed_.wait(lock, [&] {
      mutex_.assert_held();
      return batch_ready() || (closing_ && slots_.empty());
    });
    if (slots_.empty()) break;
    // Take the ready records at the front, up to the batch bounds. A record still being
    // made is waited for; a record not yet submitted is not.
    std::vector<Slot> batch;
    std::size_t records = 0;
    std::size_t bytes = 0;
    while (records < options_.batch_messages && bytes < options_.batch_bytes) {
      if (slots_.empty()) break;
      if (!slots_.front().made) {
        changed_.wait(lock, [&] { mutex_.assert_held(); return slots_.front().made.has_value(); });
      }
      Slot& front = slots_.front();
      if (front.made->ok()) {
        ++records;
        bytes += record_bytes(**front.made);
      }
      batch.push_back(std::move(front));
      slots_.pop_front();
      --unclaimed_from_;
    }
    changed_.notify_all();  // room for submit()
    lock.unlock();
    WrittenSlots written = write_files(batch);
    lock.lock();
    // One batch waits for its commit at most: the files of the next are written while the
    // one before commits, never further ahead.
    changed_.wait(lock, [&] { mutex_.assert_held(); return !written_.has_value(); });
    written_ = std::move(written);
    changed_.notify_all();
  }
  files_done_ = true;
  changed_.notify_all();
}

StorePipeline::WrittenSlots StorePipeline::write_files(std::vector<Slot>& slots) {
  std::optional<Error> failure;
  {
    MutexLock lock(mutex_);
    failure = failure_;
  }
  WrittenSlots out;
  std::vector<StagedAttachments> staged;
  out.record_of.assign(slots.size(), SIZE_MAX);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!failure && slots[i].made->ok()) {
      out.record_of[i] = out.records.size();
      out.records.push_back(std::move(**slots[i].made));
      staged.push_back(std::move(slots[i].staged));
    } else {
      // Never to be stored: no file of it may stay.
      discard_staged(blobs_, slots[i].staged, db_.encryption_enabled.load());
    }
  }
  if (!out.records.empty()) {
    // write_batch_files owns the staged files from here on, whatever it returns.
    Result<WrittenBatch> files = write_batch_files(db_, out.records, blobs_, staged);
    if (files.ok()) {
      out.files = std::move(files).value();
    } else {
      out.failure = files.error();
    }
  }
  out.slots = std::move(slots);
  return out;
}

void StorePipeline::commit_loop() {
  UniqueLock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] {
      mutex_.assert_held();
      return written_.has_value() || files_done_;
    });
    if (!written_) return;
    WrittenSlots batch = std::move(*written_);
    written_.reset();
    changed_.notify_all();  // room for the next batch's files
    lock.unlock();
    commit_batch(batch);
    lock.lock();
  }
}

void StorePipeline::commit_batch(WrittenSlots& batch) {
  std::optional<Error> failure = batch.failure;
  {
    MutexLock lock(mutex_);
    // A batch whose files were written while the one before failed (or the run was
    // cancelled) is not stored either; its files go with it.
    if (failure_) failure = failure_;
  }
  std::optional<std::vector<StoreResult>> stored;
  if (!batch.records.empty()) {
    if (!failure) {
      Result<std::vector<StoreResult>> r = commit_written_batch(db_, batch.records, batch.files);
      if (r.ok()) {
        stored = std::move(r).value();
      } else {
        failure = r.error();
      }
    }
    batch.files = WrittenBatch();  // removes the files of a batch that was not committed
    renew_staging_key();
    if (failure) {
      MutexLock lock(mutex_);
      if (!failure_) failure_ = failure;
    }
    changed_.notify_all();
  }
  std::vector<Slot>& slots = batch.slots;
  std::vector<PipelineOutcome> outcomes;
  outcomes.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (failure) {
      outcomes.push_back({slots[i].sequence, *failure});
    } else if (batch.record_of[i] == SIZE_MAX) {
      outcomes.push_back({slots[i].sequence, slots[i].made->error()});
    } else {
      outcomes.push_back({slots[i].sequence, (*stored)[batch.record_of[i]]});
    }
  }
  batch.records.clear();
  if (on_batch_) on_batch_(outcomes);
}

}  // namespace corvane::mail
