/*
 * Takes an outbox item from address fields to accepted JMAP submissions. Mailbox ids come from the
 * local database first and the identity from the session; the server is asked only when these lack
 * what is needed. The built copies are then uploaded and submitted one after another, with the
 * ledger carrying progress from one try to the next. Failures before that loop leave another road
 * open, while inside it the answer also depends on whether a copy was already accepted.
 */
#include "send/jmap_send.h"

#include "core/time.h"
#include "core/unicode.h"
#include "mail/folders.h"
#include "mail/outgoing/addresses.h"
#include "net/jmap/jmap_session.h"
#include "net/jmap/jmap_submit.h"
#include "send/outbox_sender.h"
#include "send/send_support.h"

namespace corvane::send {
namespace {


// The remote id of the account's local folder of that special use, unless it is the
// placeholder a folder gets before the server named it.
std::optional<std::string> local_mailbox_id(storage::DbState& db, const std::string& account_id,
                                            const char* special_use, std::string_view placeholder) {
  // A failed read, a missing folder and the placeholder all give nothing, so the caller treats
  // them alike.
  Result<std::optional<mail::MailFolder>> folder = mail::find_special_folder(db, account_id, special_use);
  if (!folder.ok() || !folder->has_value() || (*folder)->remote_id == placeholder) return std::nullopt;
  return (*folder)->remote_id;
}

// Pieces without a readable address are dropped silently, so a field holding only such text adds
// nothing.
void add_addresses(std::vector<std::string>& out, const std::string& field) {
  for (const std::string& piece : mail::split_address_list(field)) {
    std::string address = mail::extract_addr_spec(piece);
    if (!address.empty()) out.push_back(std::move(address));
  }
}

std::string received_at_now(runtime::Clock& clock) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch());
  std::string text = format_rfc3339_utc(static_cast<std::int64_t>(seconds.count()));
  // Rewrites a zero offset, so a time ending in "10:00:00+00:00" ends in "10:00:00Z". The length
  // test keeps the subtraction from wrapping on a short text.
  if (text.size() > 6 && text.compare(text.size() - 6, 6, "+00:00") == 0) {
    text.replace(text.size() - 6, 6, "Z");
  }
  return text;
}

// Everything before the submission request: its failure means nothing was sent.
JmapSendOutcome before_submission(Error error) { return {std::move(error), true}; }

}  // namespace

JmapSendOutcome send_via_jmap(net::http::HttpSessionPool& sessions, storage::DbState& db,
                              storage::CredentialVault& vault, const accounts::Account& account, std::string_view password,
                              const mail::OutboxItem& item, CopyLedger& ledger,
                              std::stop_token stop) {
  // Gathered only for the emptiness check; the submissions take their recipients from the built
  // copies.
  std::vector<std::string> recipients;
  add_addresses(recipients, item.to_addrs);
  add_addresses(recipients, item.cc_addrs);
  add_addresses(recipients, item.bcc_addrs);
  if (recipients.empty()) {
    return before_submission(Error::message("Keine Empfängeradresse angegeben.", ErrorKind::kMalformed));
  }
  // Signing and encryption come first: a missing key fails the item before any request.
  Result<std::vector<OutgoingTransmission>> copies = prepare_outgoing_transmissions(db, vault, account, item, sessions.clock());
  if (!copies.ok()) return before_submission(copies.error());

  net::AccountRef ref = account_ref(account);
  ref.stop = std::move(stop);
  Result<net::jmap::JmapSession> session = net::jmap::get_jmap_session(sessions, ref, password);
  if (!session.ok()) return before_submission(session.error());
  if (session->upload_url.empty()) {
    return before_submission(Error::message("JMAP Server stellt keine uploadUrl bereit."));
  }
  std::optional<std::string> sent = local_mailbox_id(db, account.id, "sent", "Sent");
  std::optional<std::string> drafts = local_mailbox_id(db, account.id, "drafts", "Drafts");
  // Only a missing Sent id triggers the lookup. When Drafts alone is missing, the request goes out
  // without a drafts id.
  if (!sent) {
    Result<net::jmap::SubmitMailboxes> found = net::jmap::lookup_submit_mailboxes(sessions, ref, password, *session);
    if (!found.ok()) return before_submission(found.error());
    sent = found->sent;
    if (!drafts) drafts = found->drafts;
  }
  if (!sent) return before_submission(Error::message("Kein Gesendet-Ordner im JMAP-Konto gefunden"));

  std::optional<std::string> identity = session->identity_id;
  if (!identity) {
    // Read before the lookup, so that the number handed to the cache does not hide a change made
    // while the request ran.
    const std::uint64_t generation = sessions.generation();
    Result<std::optional<std::string>> found =
        net::jmap::lookup_submit_identity(sessions, ref, password, *session, account.email);
    if (!found.ok()) return before_submission(found.error());
    identity = *found;
    if (identity) {
      net::jmap::JmapSession with_identity = *session;
      with_identity.identity_id = identity;
      net::jmap::cache_jmap_session(sessions, account.id, std::move(with_identity), generation);
    }
  }

  std::vector<OutgoingTransmission*> pending;
  for (OutgoingTransmission& copy : *copies) {
    // The pointers refer into `copies`, which must not be resized from here on. When every copy
    // was accepted earlier, the loop below does not run and the item counts as sent.
    if (!copy.recipients.empty() && !ledger.accepted(copy.recipients)) pending.push_back(&copy);
  }
  // If an earlier try delivered the To/Cc copy and only a Bcc copy is pending, this starts true:
  // the Bcc copy is not kept in Sent, and its failure is not safe to resend otherwise.
  bool submitted_before = ledger.any_accepted();
  for (std::size_t i = 0; i < pending.size(); ++i) {
    OutgoingTransmission& copy = *pending[i];
    // After one copy went out, no failure may let the item take another road.
    auto failed = [&](Error error, bool refused) -> JmapSendOutcome {
      return {std::move(error), refused && !submitted_before};
    };
    Result<std::string> blob = net::jmap::upload_jmap_blob(sessions, ref, password, *session, copy.bytes);
    // An upload alone delivers nothing, so it counts as refused and only earlier copies can forbid
    // another road.
    if (!blob.ok()) return failed(blob.error(), true);

    net::jmap::SubmitRequest request;
    request.blob_id = *blob;
    request.drafts_id = drafts;
    request.sent_id = *sent;
    request.identity_id = identity;
    request.mail_from = std::string(unicode::trim_whitespace(account.email));
    request.rcpt_to = copy.recipients;
    // The Sent mailbox keeps one copy of the message, the first.
    request.keep_copy = !submitted_before;
    request.received_at = received_at_now(sessions.clock());
    net::jmap::SubmitOutcome submitted = net::jmap::import_and_submit_email(sessions, ref, password, *session, request);
    if (!submitted.status.ok()) return failed(submitted.status.error(), submitted.refused_by_server);
    submitted_before = true;
    // The flag says whether more copies follow: with three pending it is true, true, then false.
    ledger.accept(copy.recipients, i + 1 < pending.size());
  }
  return {};
}

}  // namespace corvane::send
