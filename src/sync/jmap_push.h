// JMAP push (RFC 8620 section 7.3) for accounts of kind "corvane" and "jmap": one
// supervisor for the life of the application keeps one listener per eligible account and
// stops them all while the store is locked or the application is offline. A listener
// holds one long GET on the session's event source, reads its "state" events and, when
// one announces a change the store has not seen, runs the account's synchronisation,
// tells the windows ("mail:updated", the badge) and notifies about new mail. Live
// connections are published in a PushState ("jmap:push-status").
//
// Every wait is on the injected clock and ends early on a stop request. Listeners and the
// supervisor run on threads of their own; nothing here holds a lock across a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "runtime/clock.h"
#include "runtime/desktop_services.h"
#include "runtime/sync.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "net/http/event_stream.h"
#include "sync/push_state.h"
#include "net/http/session_pool.h"

namespace corvane::sync {

inline constexpr std::size_t kPushLineBufferBytes = 1'048'576;
// The joined "data:" lines of one event: a stream of short data lines without an empty
// line would otherwise grow without bound.
inline constexpr std::size_t kPushEventDataBytes = 1'048'576;
// An event source answering 204 has no push: asked again after this long.
inline constexpr std::chrono::minutes kPushNoContentWait{30};
inline constexpr std::chrono::seconds kPushSilenceLimit{90};
inline constexpr std::chrono::seconds kPushLiveResetAfter{30};
inline constexpr std::chrono::seconds kPushFirstPass{1};
inline constexpr std::chrono::seconds kPushPassInterval{20};

// The event source URL with "{types}", "{closeafter}" and "{ping}" replaced (plain text,
// no encoding): all four data types, "no", "45".
std::string push_event_source_url(std::string_view event_source_url);

// The subset of the EventSource format the listener reads: "event:" and "data:" fields,
// events ended by an empty line; every other line is ignored.
class PushEventParser {
 public:
  // Appends a piece unless the buffered bytes plus the piece exceed the line buffer's
  // 1 MiB, in which case nothing is appended and the result is false.
  bool append(std::string_view piece);
  // The data of the next complete "state" event with data among the buffered lines, or
  // nothing when no complete line is left or the event's data outgrew 1 MiB (then
  // overflowed() is true and the parser reads nothing more).
  std::optional<std::string> next_state_data();
  bool overflowed() const { return overflowed_; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::string buffer_;
  std::string event_;
  std::string data_;
  bool overflowed_ = false;
};

// Whether a "state" event's data call for a synchronisation of the local account whose
// JMAP account is `mail_account_id`: an Email or Mailbox state that differs from the
// stored one (or cannot be compared) does; calendar or contact changes, another account's
// entry, or unreadable data do only when `seen` (a state event came before on this
// connection), because servers open every connection with the current states.
bool state_change_needs_sync(storage::DbState& db, const std::string& account_id,
                             const std::string& mail_account_id, std::string_view data, bool seen);

// What listeners need. Every reference must outlive the supervisor and its listeners.
struct PushContext {
  runtime::DesktopServices& desktop;
  storage::DbState& db;
  storage::CredentialVault& vault;
  net::http::HttpSessionPool& pool;
  runtime::Clock& clock;
  PushState& state;
  net::http::EventStreamTransport& transport;
  // Runs the account's synchronisation (run_account_sync) and returns its new-message
  // count or its failure.
  std::function<Result<std::int64_t>(const std::string& account_id, std::stop_token)> run_sync;
  // Recounts the unread badge; returns at once.
  std::function<void()> refresh_badge;
  // The jitter added to each back-off wait, below 1 s; when empty a random one, so that
  // listeners that failed together do not retry in lock-step.
  std::function<runtime::Clock::Duration()> jitter;
};

// One account's listener. A state event that calls for a synchronisation is handled after
// every event already received was read, so a burst of them costs one synchronisation.
// An event source that answers 204 offers no push: the listener does not count as live
// and asks again after kPushNoContentWait. Returns when the account no longer qualifies (missing,
// disabled, another kind), the store is locked, the application is offline, or on a stop.
void run_jmap_push_listener(const PushContext& ctx, const std::string& account_id,
                            std::stop_token stop);

// Keeps one listener per enabled "corvane" or "jmap" account: after 1 s, then every 20 s
// or when the sessions were reset or the store unlocked. While locked or offline it stops
// every listener and reports no live connection. Returns on a stop, after stopping and
// awaiting every listener.
void run_jmap_push_supervisor(const PushContext& ctx, runtime::Notifier& unlock_notifier,
                              std::stop_token stop);

// The HTTP client of the event streams: user agent "corvane-desktop/<version> (JMAP
// EventSource)", 15 s to connect, no overall limit, same-site redirects, the pool's test
// transport. Fails when the client cannot be built.
Result<std::shared_ptr<net::http::HttpClient>> build_push_http_client(
    const net::http::HttpSessionPool& pool);

}  // namespace corvane::sync
