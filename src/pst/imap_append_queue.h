// The migration's road for messages that go to an IMAP server by APPEND.
//
// Where the server announced LITERAL+, messages go out without waiting for the answer to
// each. With MULTIAPPEND as well, consecutive messages for one mailbox are gathered into
// one command (the server commits each command once, which is where a server that syncs
// every commit spends its time): a command goes out as soon as fewer than two are in
// flight, or when it holds 50 messages or 8 MiB, so its size follows the server's pace.
// Without MULTIAPPEND each message is a command of its own. At most 100 messages and
// 16 MiB are in flight. A command of several messages that the server refuses stored
// none of them; they are sent again one per command, so that only the message the server
// will not take fails. Without LITERAL+ every message goes alone and waits for its answer
// (append_one_over_imap), as it is added.
//
// Callbacks, all on the caller's thread and never into the queue again: `noting` gets a
// command's messages before any byte of it goes out, so that the caller can record them
// as possibly on the server first; `on_done` gets every message once, as soon as its
// answer has been read (answers that have arrived are taken at every add without
// waiting); `may_send` is asked right before each command goes out, and when it says no
// that command and all that waits are dropped unsent (they never come back).
// stop_sending drops what waits the same way.
//
// Sessions: one pooled session is held while messages are in flight; finish and
// stop_sending give it back. A session the pool hands out reused is probed with NOOP
// before the first command, so a connection the server closed meanwhile is replaced
// before any message is at stake. A command whose sending failed before any byte of its
// messages was written is tried once more on a fresh connection when the failed one had
// been working; once a byte went out the server may hold the message, and the failure
// stands (with may_be_on_server). A failed connection fails every command in flight on it
// the same way.
//
// Blocking; owned by one migration's thread, not thread-safe. The pool outlives it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mail/stored_message.h"
#include "net/imap/append.h"
#include "net/imap/pool.h"
#include "pst/send_queue.h"

namespace corvane::pst {

inline constexpr std::size_t kAppendGroupMessages = 50;
inline constexpr std::uint64_t kAppendGroupBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kAppendGroupsInFlight = 2;
inline constexpr std::size_t kAppendInFlightMessages = 100;
inline constexpr std::uint64_t kAppendInFlightBytes = 16 * 1024 * 1024;

// The flags and the date-time a migrated message is appended with: its own date (RFC 3339,
// as the PST's date rule gives it), so that the server and every client that sorts by
// arrival show the archive's dates rather than the day of the copy. A date that cannot be
// read sends none.
net::imap::ImapAppendFlags pst_append_flags(bool seen, bool flagged, std::string_view date_utc);

// One message alone: APPEND on a pooled session, waiting for the answer. A reused session
// that fails before the literal began was stale: one more attempt on a fresh connection.
// `may_be_on_server` (optional) is set when a failure came after the literal began.
Result<net::imap::ImapAppendResult> append_one_over_imap(
    net::imap::ImapSessionPool& pool, const net::imap::ImapAccount& account,
    const net::imap::ImapAppendFlags& flags, std::string_view eml, std::string_view mailbox,
    std::stop_token stop, bool* may_be_on_server = nullptr);

class PstImapAppendQueue final : public PstSendQueue {
 public:
  PstImapAppendQueue(net::imap::ImapSessionPool& pool, net::imap::ImapAccount account,
                     std::stop_token stop, Noting noting, Done on_done, MaySend may_send);
  ~PstImapAppendQueue() override;
  PstImapAppendQueue(const PstImapAppendQueue&) = delete;
  PstImapAppendQueue& operator=(const PstImapAppendQueue&) = delete;

  // Takes one message; may send it and earlier ones.
  void add(PstAppendEntry entry) override;
  // Sends what waits, awaits every answer and gives the session back.
  void finish() override;
  // Sends nothing more: drops what waits, awaits the answers of what is in flight (a
  // refused command is not sent again) and gives the session back.
  void stop_sending() override;
  // Whether `may_send` has ever said no (and messages were dropped for it).
  bool dropped() const override { return dropped_; }

 private:
  enum class Mode { kUnknown, kOneByOne, kPipelined, kMulti };
  struct Command {
    std::vector<PstAppendEntry> entries;
    std::uint64_t bytes = 0;
  };

  Status ensure_session();
  void give_back_session();
  void take_arrived_answers();
  void send_waiting();
  void send_command(Command command, bool note);
  void await_oldest();
  void drop_session(const Error& error);
  void fail(Command& command, const Error& error, bool may_be_on_server);

  net::imap::ImapSessionPool& pool_;
  net::imap::ImapAccount account_;
  std::stop_token stop_;
  Noting noting_;
  Done on_done_;
  MaySend may_send_;
  Mode mode_ = Mode::kUnknown;
  std::optional<net::imap::PooledSession> session_;
  std::optional<net::imap::ImapAppendPipeline> pipeline_;  // on session_; reset with it
  bool session_proven_ = false;  // the held session answered a NOOP or carried a command
  bool resend_refused_ = true;
  bool dropped_ = false;
  Command waiting_;
  std::deque<Command> in_flight_;
  std::size_t in_flight_messages_ = 0;
  std::uint64_t in_flight_bytes_ = 0;
};

}  // namespace corvane::pst
