/*
 * Sends messages in two stages: threads upload their text as blobs, and the owner's thread imports
 * the blobs in batches. An entry moves from to_upload_ through upload_loop to uploaded_, then by
 * take_uploaded to ready_, and leaves through import_batch or fail, which report it to on_done_.
 * The mutex guards the two exchange queues and the upload state, while ready_, the held counts and
 * the callbacks belong to the owner's thread. Each add also pumps the queue; finish is needed to
 * import the last partial batch, because destruction drops it.
 */
#include "pst/jmap_import_queue.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_email_set.h"
#include "net/jmap/jmap_session.h"
#include "net/jmap/jmap_submit.h"
#include "pst/transfer.h"

namespace corvane::pst {
namespace {

// What one message counts against the limits: its text (the record's size_bytes) until it
// is uploaded, and its record's bodies and attachment data until it is done.
std::uint64_t held_of(const mail::StoredMessage& r) {
  // A negative size counts as zero; cast directly, -1 would become 18446744073709551615 and block
  // the byte limit.
  std::uint64_t n = static_cast<std::uint64_t>(std::max<std::int64_t>(r.size_bytes, 0)) +
                    r.text_body.size() + r.html_body.size();
  for (const mail::StoredAttachment& a : r.attachments) n += a.content.size();
  return n;
}

}  // namespace

PstJmapImportQueue::PstJmapImportQueue(net::http::HttpSessionPool& sessions,
                                       net::AccountRef account, SecretString secret,
                                       Noting noting, Done on_done, MaySend may_send)
    : sessions_(sessions),
      account_(std::move(account)),
      secret_(std::move(secret)),
      noting_(std::move(noting)),
      on_done_(std::move(on_done)),
      may_send_(std::move(may_send)) {}

// Messages still held are dropped unsent; the owner noted none of them as on its way, as
// only an Email/import call can create them.
PstJmapImportQueue::~PstJmapImportQueue() { stop_uploaders(); }

void PstJmapImportQueue::start_uploaders() {
  // Threads are started once; the filled vector is the mark for it.
  if (!uploaders_.empty()) return;
  std::size_t count = kImportUploaders;
  auto session = net::jmap::get_jmap_session(sessions_, account_, secret_.view());
  if (session.ok() && session->max_concurrent_upload) {
    // A server limit of 10 gives 4 threads and a limit of 0 gives 1, since without a thread
    // nothing would ever drain to_upload_. With no session or no stated limit all 4 start.
    count = std::clamp<std::size_t>(static_cast<std::size_t>(*session->max_concurrent_upload), 1,
                                    kImportUploaders);
  }
  for (std::size_t i = 0; i < count; ++i) {
    uploaders_.emplace_back([this] { upload_loop(stop_uploads_.get_token()); });
  }
}

void PstJmapImportQueue::stop_uploaders() {
  {
    MutexLock lock(mu_);
    // Set under the mutex, so that a thread between its check and its wait cannot miss the change.
    // The lock is released before the joins, because the threads need it to end. A second call
    // finds nothing joinable and returns.
    stopping_ = true;
  }
  changed_.notify_all();
  stop_uploads_.request_stop();
  for (std::jthread& t : uploaders_) {
    if (t.joinable()) t.join();
  }
}

void PstJmapImportQueue::upload_loop(std::stop_token stop) {
  // A quit ends the upload in progress as well as the wait for the next one.
  std::stop_callback on_quit(account_.stop, [this] { stop_uploads_.request_stop(); });
  net::AccountRef ref = account_;
  // The upload runs on the queue's own token, so that stop_uploaders can end it without a quit of
  // the account.
  ref.stop = stop;
  std::optional<net::jmap::JmapSession> session;
  for (;;) {
    PstAppendEntry entry;
    {
      UniqueLock lock(mu_);
      changed_.wait(lock, stop, [this] {
        mu_.assert_held();
        return stopping_ || !to_upload_.empty();
      });
      // The first thread to see the stop hands everything still waiting back as cancelled.
      // uploader_done_ then tells the owner not to wait for more, and tells add that nobody will
      // take a new entry.
      if (stopping_ || stop.stop_requested()) {
        // What is left fails unsent (a quit): the owner's waits end on it.
        for (PstAppendEntry& left : to_upload_) {
          left.eml = std::string();
          uploaded_.push_back({std::move(left), Error::cancelled(), 0});
        }
        to_upload_.clear();
        uploader_done_ = true;
        lock.unlock();
        changed_.notify_all();
        return;
      }
      if (to_upload_.empty()) continue;  // another upload thread took it
      entry = std::move(to_upload_.front());
      to_upload_.pop_front();
      // Counted under the same lock as the removal; otherwise the owner could find the entry in
      // neither queue nor count and finish too early.
      ++uploading_;
    }
    // This error stands when the session names no upload URL. A failed session lookup replaces it
    // with its own error, and the next entry tries the lookup again.
    Result<std::string> blob = Error::message(kNoUploadUrlText, ErrorKind::kRefused);
    if (!session) {
      auto found = net::jmap::get_jmap_session(sessions_, ref, secret_.view());
      if (found.ok()) {
        session = std::move(found).value();
      } else {
        blob = std::move(found).error();
      }
    }
    if (session && !session->upload_url.empty()) {
      blob = net::jmap::upload_jmap_blob_owned(sessions_, ref, secret_.view(), *session,
                                               std::move(entry.eml));
    }
    entry.eml = std::string();
    {
      MutexLock lock(mu_);
      // Count and result change under one lock, so the message stays visible to uploads_pending
      // throughout.
      --uploading_;
      uploaded_.push_back({std::move(entry), std::move(blob), 0});
    }
    changed_.notify_all();
  }
}

void PstJmapImportQueue::fail(Uploaded& u, Error error, bool may_be_on_server) {
  held_messages_ -= 1;
  // The minimum keeps the unsigned total from wrapping below zero. The entry is moved out next, so
  // `u` must not be used after this call.
  held_bytes_ -= std::min(held_bytes_, u.held);
  on_done_({std::move(u.entry), Status(std::move(error)), may_be_on_server});
}

bool PstJmapImportQueue::uploads_pending() {
  MutexLock lock(mu_);
  return !uploaded_.empty() || (!uploader_done_ && (!to_upload_.empty() || uploading_ > 0));
}

bool PstJmapImportQueue::take_uploaded(bool wait) {
  std::deque<Uploaded> done;
  {
    UniqueLock lock(mu_);
    if (wait) {
      changed_.wait(lock, [this] {
        mu_.assert_held();
        return !uploaded_.empty() || (to_upload_.empty() && uploading_ == 0) || uploader_done_;
      });
    }
    if (uploaded_.empty()) return !uploader_done_ && (!to_upload_.empty() || uploading_ > 0);
    // The results are swapped out and handled without the lock, so on_done_ does not hold up the
    // upload threads.
    done.swap(uploaded_);
  }
  for (Uploaded& u : done) {
    // held_of reads the record and not the text, so this equals what add counted although the text
    // is already released.
    u.held = held_of(u.entry.record);
    if (!u.blob.ok()) {
      Error error = std::move(u.blob).error();
      fail(u, std::move(error), false);
      continue;
    }
    ready_.push_back(std::move(u));
  }
  return true;
}

std::size_t PstJmapImportQueue::batch_size() {
  if (batch_) return *batch_;
  auto session = net::jmap::get_jmap_session(sessions_, account_, secret_.view());
  // A failed lookup is not remembered: 50 is used for now and the session is asked again next
  // time. A stated limit of 20 gives 20, one of 500 gives 50.
  if (!session.ok()) return kImportBatchMessages;
  mail_account_id_ = session->mail_account_id;
  batch_ = std::min<std::size_t>(
      kImportBatchMessages,
      static_cast<std::size_t>(session->max_objects_in_set.value_or(kImportBatchMessages)));
  return *batch_;
}

void PstJmapImportQueue::add(PstAppendEntry entry) {
  if (dropped_) return;
  start_uploaders();
  held_messages_ += 1;
  // Must precede held_of, which takes the text's size from this field.
  entry.record.size_bytes = static_cast<std::int64_t>(entry.eml.size());
  held_bytes_ += held_of(entry.record);
  {
    MutexLock lock(mu_);
    // The upload threads have ended, so the entry goes straight to the results as cancelled; in
    // to_upload_ it would wait for good.
    if (uploader_done_) {
      entry.eml = std::string();
      uploaded_.push_back({std::move(entry), Error::cancelled(), 0});
    } else {
      to_upload_.push_back(std::move(entry));
    }
  }
  changed_.notify_all();
  pump();
}

void PstJmapImportQueue::pump() {
  while (!dropped_) {
    take_uploaded(false);
    if (!ready_.empty() && ready_.size() >= batch_size()) {
      import_front(batch_size());
      continue;
    }
    // Over the limits the owner waits here: for the uploads ahead, then for a call of
    // what they brought, until the next message fits.
    const bool over = held_messages_ > kImportHeldMessages ||
                      (held_messages_ > 1 && held_bytes_ > kImportHeldBytes);
    // The 101st held message is over the limit, the 100th is not. A message held alone never is,
    // even at 40 MiB.
    if (!over) return;
    if (uploads_pending()) {
      take_uploaded(true);
      // While uploads are still to come, waiting for a full batch saves calls; otherwise the
      // partial batch goes out.
      if (ready_.size() < batch_size() && uploads_pending()) continue;
    }
    // Can happen when the uploads waited for have failed; fail has already lowered the counts.
    if (ready_.empty()) return;
    import_front(std::min(ready_.size(), batch_size()));
  }
}

void PstJmapImportQueue::finish() {
  while (!dropped_) {
    const bool more = take_uploaded(true);
    while (!dropped_ && ready_.size() >= batch_size()) import_front(batch_size());
    // A round that took results goes on to another, so the loop ends only when nothing was taken
    // and nothing is pending.
    if (!more && !uploads_pending()) break;
  }
  while (!dropped_ && !ready_.empty()) import_front(std::min(ready_.size(), batch_size()));
}

void PstJmapImportQueue::drop_everything() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    // Emptied before the threads stop, so they find nothing to hand back as cancelled. An upload
    // in progress still delivers its result, which is why uploaded_ is cleared again after the
    // join. None of these messages reaches on_done_.
    to_upload_.clear();
    uploaded_.clear();
  }
  changed_.notify_all();
  stop_uploaders();
  {
    MutexLock lock(mu_);
    uploaded_.clear();
  }
  ready_.clear();
  held_messages_ = 0;
  held_bytes_ = 0;
}

void PstJmapImportQueue::stop_sending() {
  // Nothing is in flight once a call has returned: what waits is all there is.
  drop_everything();
}

void PstJmapImportQueue::import_front(std::size_t count) {
  // Asked before anything leaves ready_, so a no drops this batch along with the rest.
  if (!may_send_()) {
    dropped_ = true;
    drop_everything();
    return;
  }
  std::vector<Uploaded> batch;
  for (std::size_t i = 0; i < count && !ready_.empty(); ++i) {
    batch.push_back(std::move(ready_.front()));
    ready_.pop_front();
  }
  import_batch(std::move(batch), false);
}

void PstJmapImportQueue::import_batch(std::vector<Uploaded> batch, bool noted) {
  if (batch.empty()) return;
  if (!noted) {
    std::vector<PstAppendEntry> entries;
    entries.reserve(batch.size());
    for (const Uploaded& u : batch) {
      // The note carries only NID, mailbox and folder, which spares a copy of bodies and
      // attachments.
      PstAppendEntry e;
      e.nid = u.entry.nid;
      e.mailbox = u.entry.mailbox;
      e.record.folder_id = u.entry.record.folder_id;
      entries.push_back(std::move(e));
    }
    noting_(entries);
  }
  // Usually filled by batch_size already; still empty when its session lookup failed.
  if (!mail_account_id_) {
    auto session = net::jmap::get_jmap_session(sessions_, account_, secret_.view());
    if (!session.ok()) {
      // Nothing went out: the call was never made.
      for (Uploaded& u : batch) fail(u, session.error(), false);
      return;
    }
    mail_account_id_ = session->mail_account_id;
  }
  std::vector<PstImportEmail> emails;
  emails.reserve(batch.size());
  for (const Uploaded& u : batch) {
    const mail::StoredMessage& r = u.entry.record;
    std::optional<std::string> received_at;
    if (!unicode::trim_whitespace(r.received_at_utc).empty()) {
      // A date that cannot be converted goes out as stored, a blank one is left out.
      received_at = jmap_utc_date(r.received_at_utc).value_or(r.received_at_utc);
    }
    emails.push_back({*u.blob, u.entry.mailbox, r.is_read, r.is_flagged, received_at});
  }
  auto answer = net::jmap::jmap_call(sessions_, account_, secret_.view(),
                                     net::jmap::mail_capabilities(),
                                     nlohmann::json::array({email_import_batch_call(*mail_account_id_, emails)}));
  if (!answer.ok()) {
    // The request may have been carried out although no answer came.
    for (Uploaded& u : batch) fail(u, answer.error(), true);
    return;
  }
  PstImportAnswers answers = read_email_import_answers(answer->method_responses, batch.size());
  if (answers.whole) {
    // Single e-mails do not meet this condition again, so the repetition goes one level deep. They
    // pass `noted` as true because the batch was noted before.
    if (answers.refused_whole && batch.size() > 1) {
      // The call as a whole was refused: each e-mail once more on its own.
      for (Uploaded& u : batch) {
        std::vector<Uploaded> one;
        one.push_back(std::move(u));
        import_batch(std::move(one), true);
      }
      return;
    }
    // A refusal means nothing was created; any other failure of the whole answer leaves that open.
    for (Uploaded& u : batch) fail(u, *answers.whole, !answers.refused_whole);
    return;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Uploaded& u = batch[i];
    // Answers are matched by position, so `emails` must keep the order of `batch`.
    PstImportAnswer& a = answers.items[i];
    if (a.id) {
      held_messages_ -= 1;
      held_bytes_ -= std::min(held_bytes_, u.held);
      u.entry.record.remote_uid = std::move(*a.id);
      on_done_({std::move(u.entry), ok_status(), false});
    } else {
      fail(u, std::move(a.error), a.may_be_on_server);
    }
  }
}

}  // namespace corvane::pst
