// What the migration hands the road that copies its messages to the server several at a
// time (IMAP APPEND in pst/imap_append_queue.h, JMAP Email/import in
// pst/jmap_import_queue.h), and what it gets back for each message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "mail/stored_message.h"

namespace corvane::pst {

struct PstAppendEntry {
  std::uint32_t nid = 0;
  std::string mailbox;          // the target folder's server name (IMAP) or mailbox id (JMAP)
  mail::StoredMessage record;   // folder_id, flags and date used; remote_uid the local id
  std::string eml;              // the bytes to send; emptied once sent
};

struct PstAppendDone {
  // On success remote_uid is the server's UID where APPENDUID named it, or the created
  // e-mail's id.
  PstAppendEntry entry;
  Status outcome;
  // A failure after bytes of the message went out: the server may hold it all the same.
  bool may_be_on_server = false;
};

// Callbacks, all on the owner's thread and never into the queue again: `noting` gets the
// messages of a command before it goes out, so that the owner can record them as possibly
// on the server first; `on_done` gets every message once, when its answer is known;
// `may_send` is asked right before each command goes out, and when it says no that
// command and all that waits are dropped unsent (they never come back).
class PstSendQueue {
 public:
  using Noting = std::function<void(const std::vector<PstAppendEntry>&)>;
  using Done = std::function<void(PstAppendDone)>;
  using MaySend = std::function<bool()>;

  virtual ~PstSendQueue() = default;
  // Takes one message; may send it and earlier ones.
  virtual void add(PstAppendEntry entry) = 0;
  // Sends what waits and awaits every answer.
  virtual void finish() = 0;
  // Sends nothing more: what waits is dropped, what is in flight answered.
  virtual void stop_sending() = 0;
  // Whether `may_send` has ever said no (and messages were dropped for it).
  virtual bool dropped() const = 0;
};

}  // namespace corvane::pst
