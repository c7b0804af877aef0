// The migration's road for messages that go to a JMAP account by Email/import.
//
// Threads of the queue's own (as many as the server's maxConcurrentUpload allows, at most
// 4) upload the messages as blobs, taken in the order they came, while the owner converts
// the next items and imports what is uploaded: several e-mails
// go in one Email/import call (at most the server's maxObjectsInSet, and never more than
// 50), so the server's work per call is paid once per batch, and the next blobs go up
// while a batch is imported. A call goes out when a batch is full, when the messages held
// reach 100 or 32 MiB (their text and their records) and none is uploading any more, and
// at finish. At least one message is always taken, however large.
//
// Each e-mail's answer is its own: one the server refuses (notCreated) fails alone with
// "JMAP Email/import fehlgeschlagen: {SetError}", the others land. A failed upload fails
// its message only (a blob is no e-mail). A call whose answer did not come, or that holds
// no word on an e-mail, fails those e-mails with may_be_on_server: the server may have
// created them, and the owner looks for them by Message-ID before sending them again. A
// call the server refused as a whole (a method error, say a batch over a limit it did not
// state) is made again one e-mail per call, so that only an e-mail it will not take fails.
//
// Callbacks as pst/send_queue.h says: `noting` right before each Email/import call (the
// call is what may create the e-mails), `may_send` before it. The uploads stop with
// stop_sending, with a no of `may_send`, and with the account's stop token.
//
// Owned by one migration's thread; the upload thread touches only what the mutex guards.
// The pool outlives the queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/secret.h"
#include "net/account_ref.h"
#include "net/http/session_pool.h"
#include "pst/send_queue.h"

namespace corvane::pst {

inline constexpr std::size_t kImportBatchMessages = 50;
inline constexpr std::size_t kImportHeldMessages = 100;
inline constexpr std::uint64_t kImportHeldBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kImportUploaders = 4;

class PstJmapImportQueue final : public PstSendQueue {
 public:
  PstJmapImportQueue(net::http::HttpSessionPool& sessions, net::AccountRef account,
                     SecretString secret, Noting noting, Done on_done, MaySend may_send);
  ~PstJmapImportQueue() override;
  PstJmapImportQueue(const PstJmapImportQueue&) = delete;
  PstJmapImportQueue& operator=(const PstJmapImportQueue&) = delete;

  void add(PstAppendEntry entry) override;
  void finish() override;
  void stop_sending() override;
  bool dropped() const override { return dropped_; }

 private:
  struct Uploaded {
    PstAppendEntry entry;
    Result<std::string> blob;  // the blob id, or why the upload failed
    std::uint64_t held = 0;    // what the entry counted in held_bytes_
  };

  void upload_loop(std::stop_token stop);
  void start_uploaders();
  void stop_uploaders();
  // Takes the finished uploads (a failed one is done at once); with `wait`, first waits
  // for one when none has finished and one is still to come. False when none was to come.
  bool take_uploaded(bool wait);
  // Imports while a batch is full, or while the limits are reached and nothing uploads.
  void pump();
  void import_front(std::size_t count);
  void import_batch(std::vector<Uploaded> batch, bool noted);
  void fail(Uploaded& u, Error error, bool may_be_on_server);
  void drop_everything();
  std::size_t batch_size();
  bool uploads_pending();

  net::http::HttpSessionPool& sessions_;
  net::AccountRef account_;
  SecretString secret_;
  Noting noting_;
  Done on_done_;
  MaySend may_send_;
  bool dropped_ = false;
  std::optional<std::size_t> batch_;
  std::optional<std::string> mail_account_id_;
  std::deque<Uploaded> ready_;   // uploaded, not yet imported (owner's thread)
  std::size_t held_messages_ = 0;  // added and not yet done
  std::uint64_t held_bytes_ = 0;

  Mutex mu_;
  std::condition_variable_any changed_;
  std::deque<PstAppendEntry> to_upload_ GUARDED_BY(mu_);
  std::deque<Uploaded> uploaded_ GUARDED_BY(mu_);
  std::size_t uploading_ GUARDED_BY(mu_) = 0;  // taken by the thread, not yet in uploaded_
  bool stopping_ GUARDED_BY(mu_) = false;
  bool uploader_done_ GUARDED_BY(mu_) = false;  // an upload thread ended on a stop
  std::stop_source stop_uploads_;
  std::vector<std::jthread> uploaders_;  // started with the first message
};

}  // namespace corvane::pst
