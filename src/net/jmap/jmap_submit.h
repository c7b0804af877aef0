// JMAP sending calls: the blob upload of a finished message, the one request that imports
// it as an Email and submits it (RFC 8621 Email/import and EmailSubmission/set), and the
// Mailbox/get and Identity/get lookups the submission needs. Texts are German only.
//
// Blocking; thread-safe. The only shared state is the session cache of the pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "net/account_ref.h"
#include "net/jmap/jmap_types.h"
#include "net/http/session_pool.h"

namespace corvane::net::jmap {

// Large messages on slow links: the upload ends only after this long without progress.
inline constexpr std::chrono::seconds kUploadStallTimeout{30};

// The session's upload URL with every "{accountId}" replaced by the percent-encoded id.
std::string upload_url_for_account(std::string_view upload_url, std::string_view account_id);

// POSTs `bytes` as message/rfc822 and returns the blob id. After a 401 the session is
// renewed once (replacing `session`) and the upload repeated. Errors: "JMAP Blob-Upload
// fehlgeschlagen", "JMAP Blob-Upload Wiederholung fehlgeschlagen" (transport), "JMAP
// Blob-Upload Fehler HTTP {status}: {body}", "JMAP Upload Antwort ungültig", "JMAP Upload
// lieferte keine blobId".
[[nodiscard]] Result<std::string> upload_jmap_blob(net::http::HttpSessionPool& pool,
                                                   const net::AccountRef& account,
                                                   std::string_view password, JmapSession& session,
                                                   std::string_view bytes);
// The same, taking the bytes over (a large message is not copied into the request).
[[nodiscard]] Result<std::string> upload_jmap_blob_owned(net::http::HttpSessionPool& pool,
                                                         const net::AccountRef& account,
                                                         std::string_view password,
                                                         JmapSession& session, std::string bytes);

// The mailboxes a submission files into, from Mailbox/get.
struct SubmitMailboxes {
  std::optional<std::string> sent;    // role "sent", else a name holding "sent"/"gesendet"
  std::optional<std::string> drafts;  // role "drafts"
};
[[nodiscard]] Result<SubmitMailboxes> lookup_submit_mailboxes(net::http::HttpSessionPool& pool,
                                                              const net::AccountRef& account,
                                                              std::string_view password,
                                                              const JmapSession& session);

// The identity whose e-mail equals `email` (ASCII case ignored), else the first listed;
// none when the list is empty.
[[nodiscard]] Result<std::optional<std::string>> lookup_submit_identity(
    net::http::HttpSessionPool& pool, const net::AccountRef& account, std::string_view password,
    const JmapSession& session, std::string_view email);

struct SubmitRequest {
  std::string blob_id;
  std::optional<std::string> drafts_id;
  std::string sent_id;
  std::optional<std::string> identity_id;
  std::string mail_from;
  std::vector<std::string> rcpt_to;  // at least one
  bool keep_copy = true;             // the submitted Email stays in Sent
  std::string received_at;           // RFC 3339, whole seconds, "Z"
};

// The two method calls of the request, as sent (for tests and logs).
nlohmann::json import_and_submit_calls(const SubmitRequest& request, std::string_view mail_account_id);

struct SubmitOutcome {
  Status status = ok_status();
  // Failure only: the answer itself said no (a method error or notCreated), so nothing
  // was sent. False when the request failed on the way or the answer does not show both
  // creations: the message may have gone out.
  bool refused_by_server = false;
};

// Succeeds only when the answer shows "imp0" created "send0" and "sub0" created "sub0".
// Errors: the text of jmap_call; "JMAP Email/import Fehler: {}", "JMAP Email/import
// abgelehnt: {}", "JMAP EmailSubmission/set Fehler: {}", "JMAP Versand abgelehnt: {}"
// (refusals, the server's arguments as compact JSON); "JMAP Versand nicht bestätigt: {}"
// when a creation is missing from the answer.
SubmitOutcome import_and_submit_email(net::http::HttpSessionPool& pool,
                                      const net::AccountRef& account, std::string_view password,
                                      const JmapSession& session, const SubmitRequest& request);

}  // namespace corvane::net::jmap
