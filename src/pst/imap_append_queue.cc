/*
 * Uploads converted messages to IMAP mailboxes and reports the outcome of those it tried through a
 * callback. Depending on the server, messages go one at a time, as pipelined single commands, or
 * in groups for one mailbox. Added entries collect in `waiting_`, move to `in_flight_` once sent,
 * and leave it in sending order as answers arrive; the in-flight counters must change together
 * with that queue. Messages are noted before their bytes go out, so that an interrupted run knows
 * which ones may have arrived. The owner ends with `finish`, which sends the rest and awaits every
 * answer.
 */
#include "pst/imap_append_queue.h"

#include <utility>

#include "core/time.h"
#include "core/unicode.h"
#include "net/imap/session.h"

namespace corvane::pst {

using net::imap::ImapAppendItem;
using net::imap::PooledSession;

net::imap::ImapAppendFlags pst_append_flags(bool seen, bool flagged, std::string_view date_utc) {
  net::imap::ImapAppendFlags flags{seen, flagged, std::nullopt};
  auto seconds = parse_rfc3339_unix_seconds(unicode::trim_whitespace(date_utc));
  // A date that does not parse, or that IMAP cannot express, is left out, and the server then
  // dates the message itself.
  if (seconds.ok() && net::imap::imap_date_time(*seconds)) flags.internal_date = *seconds;
  return flags;
}

// Tries at most twice, the second time only after a failure on a reused session, which may have
// gone stale in the pool. A failure on a fresh session is reported at once.
Result<net::imap::ImapAppendResult> append_one_over_imap(
    net::imap::ImapSessionPool& pool, const net::imap::ImapAccount& account,
    const net::imap::ImapAppendFlags& flags, std::string_view eml, std::string_view mailbox,
    std::stop_token stop, bool* may_be_on_server) {
  // Set first, so that a failed checkout, which sends nothing, also leaves a definite answer.
  if (may_be_on_server) *may_be_on_server = false;
  for (int attempt = 1;; ++attempt) {
    auto checked_out = pool.checkout_imap_session(account, stop);
    if (!checked_out.ok()) return std::move(checked_out).error();
    PooledSession pooled = std::move(checked_out).value();
    bool literal_started = false;
    auto appended =
        net::imap::imap_append_message(pooled.session, mailbox, flags, eml, &literal_started);
    if (appended.ok()) {
      pool.return_imap_session(account.id, std::move(pooled));
      return appended;
    }
    // The failed session is dropped with `pooled`. Once the literal began the server may
    // hold the message, and a second attempt could store it twice.
    const bool retry = attempt == 1 && pooled.reused && !literal_started &&
                       appended.error().kind() != ErrorKind::kCancelled;
    if (!retry) {
      if (may_be_on_server) *may_be_on_server = literal_started;
      return appended;
    }
  }
}

PstImapAppendQueue::PstImapAppendQueue(net::imap::ImapSessionPool& pool,
                                       net::imap::ImapAccount account, std::stop_token stop,
                                       Noting noting, Done on_done, MaySend may_send)
    : pool_(pool),
      account_(std::move(account)),
      stop_(std::move(stop)),
      noting_(std::move(noting)),
      on_done_(std::move(on_done)),
      may_send_(std::move(may_send)) {}

// A queue left with messages in flight (its owner stopped without finish) drops its
// connection; the outcome of those messages is what the owner noted before sending.
PstImapAppendQueue::~PstImapAppendQueue() {
  // The pipeline works on the session held in `session_`, so it has to go first.
  pipeline_.reset();
  session_.reset();
}

// Does nothing while a session is held, so it can be called before every send. Otherwise it checks
// one out, tests a reused one and builds the pipeline on it.
Status PstImapAppendQueue::ensure_session() {
  if (session_) return ok_status();
  for (int attempt = 1;; ++attempt) {
    auto checked_out = pool_.checkout_imap_session(account_, stop_);
    if (!checked_out.ok()) return std::move(checked_out).error();
    PooledSession pooled = std::move(checked_out).value();
    if (pooled.reused) {
      // A session the pool hands out without a probe may have been closed by the server
      // while it waited; finding that out now costs no message anything.
      Status alive = net::imap::imap_noop(pooled.session);
      if (!alive.ok()) {
        // Only a transport failure earns a second checkout; the dead session is dropped with
        // `pooled`.
        if (attempt == 1 && alive.error().kind() == ErrorKind::kTransport) continue;
        return alive;
      }
    }
    session_.emplace(std::move(pooled));
    // Built after the session has reached its final place, since the pipeline is given the session
    // inside `session_`.
    pipeline_.emplace(session_->session);
    // A reused session has just answered the NOOP. `send_command` retries only on a proven
    // session, so a fresh one that fails its first send is not tried again.
    session_proven_ = session_->reused;
    // Decided once, from the first session, and kept for later ones.
    if (mode_ == Mode::kUnknown) {
      mode_ = !net::imap::imap_can_pipeline_append(session_->session) ? Mode::kOneByOne
              : net::imap::imap_can_multiappend(session_->session)    ? Mode::kMulti
                                                                       : Mode::kPipelined;
    }
    return ok_status();
  }
}

// For use with nothing in flight: a session returned with answers outstanding would hand them to
// its next user. Without a session it does nothing.
void PstImapAppendQueue::give_back_session() {
  pipeline_.reset();
  if (session_) pool_.return_imap_session(account_.id, std::move(*session_));
  session_.reset();
}

void PstImapAppendQueue::add(PstAppendEntry entry) {
  if (mode_ == Mode::kUnknown) {
    // The server's capabilities decide the road; a failed checkout fails this message
    // alone, and the next one asks again.
    Status ready = ensure_session();
    if (!ready.ok()) {
      // The message text is released before the callback, which gets the record without it.
      entry.eml = std::string();
      on_done_({std::move(entry), std::move(ready), false});
      return;
    }
    // The one-by-one road checks out its own session per message, so the one used to ask for
    // capabilities goes back first.
    if (mode_ == Mode::kOneByOne) give_back_session();
  }
  if (mode_ == Mode::kOneByOne) {
    // A refusal drops the message without a callback; `dropped_` is the trace it leaves.
    if (!may_send_()) {
      dropped_ = true;
      return;
    }
    {
      // Moved in and out again: a large message's bytes are not copied for the note.
      std::vector<PstAppendEntry> one;
      one.push_back(std::move(entry));
      noting_(one);
      entry = std::move(one.front());
    }
    bool may_be_on_server = false;
    auto appended = append_one_over_imap(pool_, account_,
                                         pst_append_flags(entry.record.is_read, entry.record.is_flagged,
                                                          entry.record.received_at_utc),
                                         entry.eml, entry.mailbox, stop_, &may_be_on_server);
    entry.eml = std::string();
    if (!appended.ok()) {
      on_done_({std::move(entry), std::move(appended).error(), may_be_on_server});
      return;
    }
    if (appended->uid) entry.record.remote_uid = *appended->uid;
    on_done_({std::move(entry), ok_status(), false});
    return;
  }
  // Answers that are already here make room before deciding whether to send.
  take_arrived_answers();
  // A command names a single mailbox, taken from its first entry, so a change of mailbox closes
  // the group.
  if (!waiting_.entries.empty() && waiting_.entries.front().mailbox != entry.mailbox) {
    send_waiting();
  }
  waiting_.bytes += entry.eml.size();
  waiting_.entries.push_back(std::move(entry));
  // In pipelined mode each message is a command of its own. Otherwise a group grows only while
  // enough commands are under way; with room left it goes at once, even with one message.
  const bool full = mode_ == Mode::kPipelined || waiting_.entries.size() >= kAppendGroupMessages ||
                    waiting_.bytes >= kAppendGroupBytes;
  if (full || in_flight_.size() < kAppendGroupsInFlight) send_waiting();
}

// Awaiting an answer can put the messages of a refused group back in flight, so the loop tests the
// queue anew. It ends because single messages are not split again.
void PstImapAppendQueue::finish() {
  if (!waiting_.entries.empty()) send_waiting();
  while (!in_flight_.empty()) await_oldest();
  give_back_session();
}

// Discards what is waiting, without callbacks, but still collects the answers to what was sent.
void PstImapAppendQueue::stop_sending() {
  waiting_ = Command{};
  // Keeps `await_oldest` from sending a refused group again message by message; the group then
  // fails as a whole.
  resend_refused_ = false;
  while (!in_flight_.empty()) await_oldest();
  resend_refused_ = true;
  give_back_session();
}

// Takes answers from the front and stops at the first command still unanswered.
void PstImapAppendQueue::take_arrived_answers() {
  while (!in_flight_.empty()) {
    auto answered = pipeline_->oldest_answered();
    if (!answered.ok()) {
      drop_session(answered.error());
      return;
    }
    if (!*answered) return;
    await_oldest();
  }
}

void PstImapAppendQueue::send_waiting() {
  Command command = std::move(waiting_);
  // The move leaves the byte count behind, so a fresh command has to replace it or the next group
  // would start too large.
  waiting_ = Command{};
  send_command(std::move(command), true);
}

// `note` is false for messages sent again after a refused group, which have been noted before.
void PstImapAppendQueue::send_command(Command command, bool note) {
  // Room first: the oldest answers are awaited until this command fits beside the rest.
  const std::size_t commands = mode_ == Mode::kMulti ? kAppendGroupsInFlight : kAppendInFlightMessages;
  // An empty queue ends the loop whatever the size, so a command above the byte limit still goes,
  // alone.
  while (!in_flight_.empty() &&
         (in_flight_.size() >= commands ||
          in_flight_messages_ + command.entries.size() > kAppendInFlightMessages ||
          in_flight_bytes_ + command.bytes > kAppendInFlightBytes)) {
    await_oldest();
  }
  // Asked after the wait for room, as permission may have ended meanwhile. A refusal discards this
  // command and the waiting group without callbacks.
  if (!may_send_()) {
    waiting_ = Command{};
    dropped_ = true;
    return;
  }
  for (int attempt = 1;; ++attempt) {
    Status ready = ensure_session();
    if (!ready.ok()) {
      fail(command, ready.error(), false);
      return;
    }
    // Noted once a session is there and before the first byte goes out. A failed checkout thus
    // leaves no note, and a retry does not note twice.
    if (note) noting_(command.entries);
    note = false;
    std::vector<ImapAppendItem> items;
    items.reserve(command.entries.size());
    for (const PstAppendEntry& e : command.entries) {
      items.push_back(
          {e.eml, pst_append_flags(e.record.is_read, e.record.is_flagged, e.record.received_at_utc)});
    }
    bool literal_started = false;
    auto tag = pipeline_->send(command.entries.front().mailbox, items, &literal_started);
    if (tag.ok()) {
      session_proven_ = true;
      in_flight_messages_ += command.entries.size();
      in_flight_bytes_ += command.bytes;
      // Moved only after a successful send, because a retry still needs the entries.
      in_flight_.push_back(std::move(command));
      return;
    }
    const Error error = std::move(tag).error();
    // Worked out before `drop_session`, which clears `session_proven_`. Once a literal has begun,
    // a retry could store the message twice.
    const bool retry = attempt == 1 && session_proven_ && !literal_started &&
                       error.kind() != ErrorKind::kCancelled;
    // The earlier commands in flight lose their connection as well and are failed here; this
    // command is not among them yet.
    drop_session(error);
    if (!retry) {
      fail(command, error, literal_started);
      return;
    }
  }
}

// Needs at least one command in flight. Each call removes the oldest, or all of them when the
// connection fails, so loops over it make progress.
void PstImapAppendQueue::await_oldest() {
  auto answer = pipeline_->next_answer();
  if (!answer.ok()) {
    drop_session(answer.error());
    return;
  }
  // Taken out of the queue and the counters first, since sending its messages again may call back
  // into this method to make room.
  Command command = std::move(in_flight_.front());
  in_flight_.pop_front();
  in_flight_messages_ -= command.entries.size();
  in_flight_bytes_ -= command.bytes;
  if (!answer->outcome.ok()) {
    if (command.entries.size() > 1 && resend_refused_) {
      // The server stored none of them: each again alone, so that only the message it will
      // not take fails. They are noted as on their way already.
      for (PstAppendEntry& e : command.entries) {
        Command one;
        one.bytes = e.eml.size();
        one.entries.push_back(std::move(e));
        send_command(std::move(one), false);
      }
      return;
    }
    // A refusal is a definite answer, so the message is reported as not on the server.
    fail(command, answer->outcome.error(), false);
    return;
  }
  std::vector<net::imap::ImapAppendResult>& results = *answer->outcome;
  // Result i belongs to entry i of the command.
  for (std::size_t i = 0; i < command.entries.size(); ++i) {
    PstAppendEntry& e = command.entries[i];
    e.eml = std::string();
    // With UIDPLUS the row carries the server's UID, so the next synchronisation knows the
    // message instead of storing it again.
    if (results[i].uid) e.record.remote_uid = std::move(*results[i].uid);
    on_done_({std::move(e), ok_status(), false});
  }
}

void PstImapAppendQueue::drop_session(const Error& error) {
  // The queue is emptied and the counters reset before the callbacks run. These commands were sent
  // in full but not answered, so each is reported as possibly on the server.
  std::deque<Command> lost = std::move(in_flight_);
  in_flight_.clear();
  in_flight_messages_ = 0;
  in_flight_bytes_ = 0;
  pipeline_.reset();
  session_.reset();
  session_proven_ = false;
  for (Command& c : lost) fail(c, error, true);
}

// Reports the same error for every message of the command and releases the texts; the entries are
// moved out, so the command is spent afterwards.
void PstImapAppendQueue::fail(Command& command, const Error& error, bool may_be_on_server) {
  for (PstAppendEntry& e : command.entries) {
    e.eml = std::string();
    on_done_({std::move(e), error, may_be_on_server});
  }
}

}  // namespace corvane::pst
