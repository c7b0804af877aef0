// The roads of a composed message (save as draft, scheduled sending and alias sending by
// our server, or the outbox with an immediate flush when online) and the quick reply of a
// reader window. The window and lock guards are the command layer's; everything after
// them is here.
//
// Requests that cannot be honoured as asked are refused with a German/English text and
// leave nothing behind: a scheduled time or another sender address where our server
// cannot take them or where the message is to be signed or encrypted (our server would
// send it unprotected), and an invalid alias. Signed and encrypted messages take the
// outbox road, which protects them just before transport. Nothing is ever sent at another
// time, under another address, or without the protection asked for.
//
// Blocking; one call per command task, several may run at once.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "send/compose_request.h"
#include "send/send_services.h"

namespace corvane::send {

// Where a composed message went. `ref` is the saved draft's id (kDraftSaved), the
// scheduled time as asked (kScheduled), the outbox item's id (kQueued, kSent), and empty
// when our server sent it under another address (kSentUnderAlias).
struct ComposeOutcome {
  enum class Road { kDraftSaved, kScheduled, kSentUnderAlias, kQueued, kSent };
  Road road = Road::kQueued;
  std::string ref;

  friend bool operator==(const ComposeOutcome&, const ComposeOutcome&) = default;
};

// The answer callers show and match on: "draft:{id}", "scheduled:{when}", "sent:alias",
// "queued:{id}" or "sent:{id}". The only place these texts are made.
std::string compose_answer(const ComposeOutcome& outcome);

// Emits "mail:updated" on every road that succeeds and "outbox:updated" (0) on the outbox
// road.
[[nodiscard]] Result<ComposeOutcome> compose_message(SendServices& services,
                                                     send::ComposeRequest request);

// Quick replies are at most this many bytes of UTF-8 after trimming.
inline constexpr std::size_t kQuickReplyMaxBytes = 65536;

// The reply's HTML: &, <, >, " escaped, CR removed, LF as "<br />", inside "<div>…</div>".
std::string quick_reply_html(std::string_view text);
// The first piece of an address list cut at ',' and ';' that is not blank, trimmed.
std::string first_listed_address(std::string_view text);
// "Re: {subject}" unless the subject already begins with "re:", "aw:", "antw:" or "wg:" in
// any case.
std::string quick_reply_subject(std::string_view subject);

// Queues the reply to `message_id` and, when online, flushes at once: kQueued or kSent.
// Refusals leave nothing queued.
[[nodiscard]] Result<ComposeOutcome> quick_reply(SendServices& services,
                                                 const std::string& message_id,
                                                 const std::string& text_body);

}  // namespace corvane::send
