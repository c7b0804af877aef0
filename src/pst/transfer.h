// Copying one item of an open PST archive into one folder of a target account.
//
// The item is converted first (extract_pst_item, on the blocking pool). A message goes to
// the server (JMAP Email/import for "corvane" and "jmap" accounts, IMAP APPEND for
// "imap_smtp") unless the copy runs offline, the account has no secret, it is the demo
// account or the target folder exists only locally ("local-..." remote id); in every
// successful case the message comes back as a StoredMessage for the caller's batched
// local store. A contact, event, task or note is written to our server for "corvane"
// accounts (best effort: a failed write leaves it without remote href) and stored in the
// local tables at once: a new item (POST), or an update (PUT) of the copy an interrupted
// earlier run made, when the request names it. Nothing is written to the archive.
//
// A message bound for IMAP APPEND or JMAP Email/import may instead be handed back unsent
// (defer_imap_append): the migration's queue (pst/imap_append_queue.h,
// pst/jmap_import_queue.h) sends it together with others.
//
// Blocking; call from a task. One transfer uses one pooled IMAP session at a time and
// never runs beside another transfer of the same migration. Failures are German texts;
// no local record is made for a message whose server route failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"
#include "core/secret.h"
#include "mail/stored_message.h"
#include "pst/archive.h"
#include "pst/message.h"
#include "runtime/clock.h"
#include "storage/db_state.h"

namespace corvane::storage {
class CredentialVault;
}
namespace corvane::net::http {
class HttpSessionPool;
}
namespace corvane::net::imap {
class ImapSessionPool;
}

namespace corvane::pst {

struct PstTransferServices {
  std::shared_ptr<storage::DbState> db;
  std::shared_ptr<storage::CredentialVault> vault;
  std::shared_ptr<net::http::HttpSessionPool> sessions;
  std::shared_ptr<net::imap::ImapSessionPool> imap_pool;
  std::stop_token stop{};
  // Dates the items that carry no time of their own; null means runtime::system_clock().
  const runtime::Clock* clock = nullptr;
};

// Where a message of the item goes: the local folder id and its remote id (the IMAP
// mailbox name or JMAP mailbox id; "local-..." for a folder only this program has).
struct PstMailTarget {
  std::string folder_id;
  std::string remote_id;
};

struct PstTransferRequest {
  std::uint32_t nid = 0;
  std::string folder_item_kind;  // the PST folder's itemKind, the conversion's kind hint
  PstMailTarget target;          // empty folder_id: no mail folder chosen yet
  // Asked once when the item turns out to be a message and no target was chosen (an item
  // of mail in a contacts or calendar folder); its failure is the transfer's.
  std::function<Result<PstMailTarget>()> make_mail_target;
  // An item an interrupted earlier run put on the server. A message (folder and the
  // server's uid or e-mail id) is stored locally under them and nothing is sent again; a
  // contact, event, task or note (no folder; the server's name of the item) is sent as an
  // update of that item rather than as a new one.
  std::optional<std::pair<PstMailTarget, std::string>> already_sent;
  // Told the server's name of a contact, event, task or note right after the server's
  // answer, before the local row is written; the caller notes it for a later run.
  std::function<void(const std::string& href)> note_written;
  // An earlier run may have sent the message without noting it: the target mailbox is
  // searched for its Message-ID first (IMAP UID SEARCH, JMAP Email/query), and a hit is
  // taken as the copy.
  bool maybe_sent = false;
  // With maybe_sent: a message the search does not find comes back as kNotOnServerYet
  // instead of being sent, so that the caller can look again later. A killed run's last
  // commands may still be on their way into the server's mailbox when the next run starts.
  bool send_if_not_found = true;
  // A message that would be appended over IMAP or imported over JMAP comes back as
  // kAppendDeferred instead, for the run's queue (pst/send_queue.h).
  bool defer_imap_append = false;
};

struct PstTransferOutcome {
  enum class Kind { kQueuedMessage, kStored, kAppendDeferred, kNotOnServerYet };
  Kind kind = Kind::kStored;
  // kQueuedMessage: to be stored with the next batch. kAppendDeferred: the record under
  // the local id, for the batch once the server took the message.
  mail::StoredMessage message;
  std::string stored_kind;      // kStored: "contact", "calendar", "task" or "note"
  bool sent_to_server = false;  // kQueuedMessage: the server holds the message now
  std::string eml;              // kAppendDeferred: the bytes to append
  std::string mailbox;          // kAppendDeferred: the target folder's server name or mailbox id
};

struct PstTransferAccount {
  const accounts::Account* account = nullptr;
  const SecretString* secret = nullptr;  // null: none (offline, demo, not in the vault)
  bool offline = false;
};

inline constexpr const char* kNoUploadUrlText = "JMAP Server stellt keine uploadUrl bereit.";

[[nodiscard]] Result<PstTransferOutcome> transfer_pst_item(
    const PstTransferServices& services, const std::shared_ptr<const PstArchive>& archive,
    const PstTransferAccount& target, const PstTransferRequest& request);

// "local-pst-{archive id}-{nid decimal}".
std::string pst_local_mail_uid(std::string_view archive_id, std::uint32_t nid);

// The local record of a converted message (labels "PST-Import", neutral auth badges, the
// snippet from the plain text) under `remote_uid`. Takes the bodies and the attachment
// data over rather than copying them.
mail::StoredMessage pst_stored_message(PstMessage message, std::string_view account_id,
                                       std::string_view folder_id, std::string remote_uid);

// The first 160 characters of the text with every run of white space made one blank.
std::string pst_snippet(std::string_view text);

// An RFC 3339 time as the UTCDate JMAP requires ("YYYY-MM-DDTHH:MM:SSZ", fractions
// dropped, any offset applied); nothing when the text is not such a time.
std::optional<std::string> jmap_utc_date(std::string_view rfc3339);

// The Email/import call of one blob into one mailbox (call id "imp_call", creation id
// "imp0"); receivedAt only when `received_at` is given.
nlohmann::json email_import_call(std::string_view mail_account_id, std::string_view blob_id,
                                 std::string_view mailbox_id, bool seen, bool flagged,
                                 const std::optional<std::string>& received_at);
// The created e-mail's id in the answer, else the transfer's failure text.
Result<std::string> read_email_import_answer(const nlohmann::json& method_responses);

// One e-mail of an Email/import call of several (creation ids "imp0", "imp1", ... in order,
// call id "imp_call").
struct PstImportEmail {
  std::string blob_id;
  std::string mailbox_id;
  bool seen = false;
  bool flagged = false;
  std::optional<std::string> received_at;
};
nlohmann::json email_import_batch_call(std::string_view mail_account_id,
                                       const std::vector<PstImportEmail>& emails);

// What the answer says of each e-mail: its created id, or why not. An e-mail the answer
// names in neither "created" nor "notCreated" fails with "Unbekannter Fehler" and may be
// on the server.
struct PstImportAnswer {
  std::optional<std::string> id;
  Error error = Error::message("");
  bool may_be_on_server = false;
};
struct PstImportAnswers {
  // Set when the answer speaks of no e-mail on its own: "JMAP Email/import Antwort fehlt"
  // (no answer to the call; the server may have created them), or, with refused_whole,
  // "JMAP Email/import fehlgeschlagen: {arguments}" for a method error.
  std::optional<Error> whole;
  bool refused_whole = false;
  std::vector<PstImportAnswer> items;  // one per e-mail when `whole` is not set
};
PstImportAnswers read_email_import_answers(const nlohmann::json& method_responses,
                                           std::size_t count);

}  // namespace corvane::pst
