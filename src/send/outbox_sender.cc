#include "send/outbox_sender.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "core/ascii.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/mime_header.h"
#include "core/mutex.h"
#include "core/time.h"
#include "core/unicode.h"
#include "send/outgoing_protection.h"
#include "mail/folders.h"
#include "mail/outgoing/addresses.h"
#include "mail/outgoing/compose_attachment.h"
#include "send/compose_request.h"
#include "send/outbox_store.h"
#include "mail/attachment_blobs.h"
#include "mail/store.h"
#include "send/jmap_send.h"
#include "send/send_support.h"
#include "net/server_api/server_request.h"
#include "net/smtp/smtp_transport.h"
#include "send/server_send_body.h"
#include "runtime/executor.h"
#include "storage/ui_language.h"

namespace corvane::send {
namespace {

using accounts::Account;
using accounts::AccountKind;
using mail::OutboxItem;

// What the sender keeps per store (storage::DbState::companion). Passes of one account
// run one after another (a second caller waits for the running pass to end); passes of
// different accounts run side by side, so a stalled server holds up no other account.
// `started` holds the accounts with a background pass queued or running. `next_try` maps
// an item id to the earliest time of its next try: memory only, by design.
struct OutboxPasses {
  Mutex mu;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks GUARDED_BY(mu);
  std::set<std::string, std::less<>> started GUARDED_BY(mu);
  std::map<std::string, runtime::Clock::TimePoint, std::less<>> next_try GUARDED_BY(mu);
};
// A reference into the store's companion, valid as long as the store.
OutboxPasses& outbox_passes(storage::DbState& db) { return *db.companion<OutboxPasses>(); }
std::shared_ptr<std::mutex> account_lock(storage::DbState& db, const std::string& account_id) {
  OutboxPasses& passes = outbox_passes(db);
  MutexLock lock(passes.mu);
  std::shared_ptr<std::mutex>& slot = passes.locks[account_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

bool gate_blocks(storage::DbState& db, const std::string& id, runtime::Clock::TimePoint now) {
  OutboxPasses& passes = outbox_passes(db);
  MutexLock lock(passes.mu);
  auto it = passes.next_try.find(id);
  return it != passes.next_try.end() && it->second > now;
}
void gate_set(storage::DbState& db, const std::string& id, runtime::Clock::TimePoint when) {
  OutboxPasses& passes = outbox_passes(db);
  MutexLock lock(passes.mu);
  passes.next_try[id] = when;
}
void gate_remove(storage::DbState& db, const std::string& id) {
  OutboxPasses& passes = outbox_passes(db);
  MutexLock lock(passes.mu);
  passes.next_try.erase(id);
}
void gate_clear(storage::DbState& db) {
  OutboxPasses& passes = outbox_passes(db);
  MutexLock lock(passes.mu);
  passes.next_try.clear();
}

std::string_view trim(std::string_view s) { return unicode::trim_whitespace(s); }


}  // namespace

std::string outgoing_snippet(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && unicode::is_whitespace(static_cast<char32_t>(c))) {
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  return std::string(unicode::truncate_scalars(out, 150));
}

namespace {



bool protection_requested(const mail::OutboxItem& item) {
  if (!item.crypto_json) return false;
  Result<send::MailCryptoSendOptions> options = send::parse_mail_crypto_send_options(*item.crypto_json);
  return options.ok() && options->protects();
}

struct EnvelopeAddresses {
  std::vector<std::string> main;  // To, then Cc
  std::vector<std::string> bcc;
};

Result<EnvelopeAddresses> smtp_recipients(const mail::OutboxItem& item) {
  EnvelopeAddresses out;
  struct Field {
    const std::string* text;
    const char* error_prefix;
    std::vector<std::string>* into;
  };
  const Field fields[] = {
      {&item.to_addrs, "Ungültige SMTP Empfängeradresse: ", &out.main},
      {&item.cc_addrs, "Ungültige SMTP Empfängeradresse: ", &out.main},
      {&item.bcc_addrs, "Ungültige SMTP BCC-Empfängeradresse: ", &out.bcc},
  };
  for (const Field& field : fields) {
    for (const std::string& piece : mail::split_address_list(*field.text)) {
      std::optional<mail::Mailbox> mailbox = mail::parse_mailbox(mail::extract_addr_spec(piece));
      if (!mailbox) return Error::message(field.error_prefix + piece, ErrorKind::kMalformed);
      field.into->push_back(mailbox->address);
    }
  }
  return out;
}

Status send_via_smtp(const net::http::HttpSessionPool& sessions, storage::DbState& db,
                     storage::CredentialVault& vault, const Account& account,
                     const SecretString& password, const mail::OutboxItem& item, CopyLedger& ledger,
                     std::stop_token stop) {
  const std::string host(trim(account.smtp_host.value_or(std::string())));
  if (host.empty()) return Error::message("SMTP-Host fehlt für " + account.email);
  const std::uint16_t port = account.smtp_port.value_or(587);
  const std::string user(account.username ? trim(*account.username) : std::string_view());
  const std::string login = user.empty() ? account.email : user;

  std::optional<mail::Mailbox> sender = mail::parse_mailbox(trim(account.email));
  if (!sender) return Error::message("Ungültige SMTP Envelope-Absenderadresse", ErrorKind::kMalformed);
  // Every address must read as a mailbox before anything is built or sent.
  CV_RETURN_IF_ERROR(smtp_recipients(item));

  const bool implicit_tls =
      (account.smtp_tls && ascii::iequals(*account.smtp_tls, "tls")) || port == 465;
  CV_ASSIGN_OR_RETURN(net::smtp::SmtpTransport transport, implicit_tls ? net::smtp::smtp_tls_transport(host)
                                                                  : net::smtp::smtp_starttls_transport(host));
  transport.port = port;
  transport.username = login;
  transport.password = password.clone();
  // Tests hand their CA to the session pool; production leaves it empty.
  if (!sessions.test_transport().extra_ca_file.empty()) {
    transport.ca_file = sessions.test_transport().extra_ca_file;
  }

  // Every copy is built (signed, encrypted) before the first goes out.
  CV_ASSIGN_OR_RETURN(std::vector<OutgoingTransmission> copies,
                      prepare_outgoing_transmissions(db, vault, account, item, sessions.clock()));
  std::vector<const OutgoingTransmission*> pending;
  for (const OutgoingTransmission& copy : copies) {
    if (!ledger.accepted(copy.recipients)) pending.push_back(&copy);
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const OutgoingTransmission& copy = *pending[i];
    net::smtp::SmtpEnvelope envelope{sender->address, {}};
    for (const std::string& address : copy.recipients) {
      // Every address passed smtp_recipients above; this only repeats its reading.
      if (std::optional<mail::Mailbox> mailbox = mail::parse_mailbox(address)) {
        envelope.to.push_back(mailbox->address);
      }
    }
    if (envelope.to.empty()) {
      return Error::message("SMTP Envelope ungültig: keine Empfänger", ErrorKind::kMalformed);
    }
    net::smtp::SmtpFailureCause cause;
    Status sent = net::smtp::smtp_send(transport, envelope, copy.bytes, stop, cause);
    if (!sent.ok()) {
      if (sent.error().kind() == ErrorKind::kCancelled) return sent;
      const std::string where = fmt::format("{}:{}", host, port);
      if (cause.german.empty()) cause = {sent.error().text(), sent.error().text()};
      return Error::localized("SMTP-Versand fehlgeschlagen über " + where + ": " + cause.german,
                              "SMTP sending failed via " + where + ": " + cause.english,
                              sent.error().kind())
          .with_detail(sent.error().text());
    }
    ledger.accept(copy.recipients, i + 1 < pending.size());
  }
  return ok_status();
}

Status send_via_server_api(net::http::HttpSessionPool& sessions, const Account& account,
                           std::string_view password, const mail::OutboxItem& item,
                           std::stop_token stop) {
  net::AccountRef ref = account_ref(account);
  ref.stop = std::move(stop);
  CV_RETURN_IF_ERROR(net::server_api::server_api_request(sessions, ref, password, "POST",
                                                    "/api/mail/send", server_send_body(item)));
  return ok_status();
}

Status send_item(net::http::HttpSessionPool& sessions, storage::DbState& db,
                 storage::CredentialVault& vault, const Account& account,
                 const SecretString& password, const mail::OutboxItem& item, CopyLedger& ledger,
                 std::stop_token stop) {
  switch (account.kind) {
    case AccountKind::kDemo:
      return ok_status();
    case AccountKind::kImapSmtp:
      return send_via_smtp(sessions, db, vault, account, password, item, ledger, stop);
    case AccountKind::kJmap:
      return send_via_jmap(sessions, db, vault, account, password.view(), item, ledger, stop).status;
    case AccountKind::kCorvane: {
      JmapSendOutcome jmap =
          send_via_jmap(sessions, db, vault, account, password.view(), item, ledger, stop);
      if (jmap.status.ok()) return ok_status();
      if (jmap.status.error().kind() == ErrorKind::kCancelled) return jmap.status;
      if (protection_requested(item)) {
        return Error::message("Ende-zu-Ende-Versand über JMAP fehlgeschlagen (Klartext-Fallback blockiert): " +
                              jmap.status.error().text());
      }
      // After a submission request that may have reached the server, a second road could
      // send the message twice: the item waits for its next try instead.
      if (!jmap.safe_to_resend_otherwise || ledger.any_accepted()) return jmap.status.error();
      spdlog::info("jmap send unavailable for {}, using the REST send: {}", account.id,
                   jmap.status.error().text());
      return send_via_server_api(sessions, account, password.view(), item, stop);
    }
  }
  return ok_status();
}

// The local Sent copy of an item, made ready before the item is sent (bodies, decoded
// attachments, their files already written), so that the server's acceptance is followed
// at once by the one transaction that stores the copy and removes the row: a crash can
// then no longer leave a sent item queued. Staged files that are never committed go.
class PreparedSentCopy {
 public:
  PreparedSentCopy(storage::DbState& db, const runtime::Clock& clock, const Account& account,
                   const mail::OutboxItem& item)
      : db_(db) {
    Result<std::optional<mail::MailFolder>> folder = mail::find_special_folder(db, account.id, "sent");
    if (!folder.ok() || !folder->has_value()) return;
    mail::StoredMessage m;
    m.account_id = account.id;
    m.folder_id = (*folder)->id;
    m.remote_uid = "local-sent-" + item.id;
    m.message_id_header = outbox_message_id(item);
    m.subject = item.subject;
    m.from_name = account.display_name;
    m.from_addr = account.email;
    m.to_addrs = item.to_addrs;
    m.cc_addrs = item.cc_addrs;
    m.in_reply_to = item.in_reply_to.value_or(std::string());
    m.snippet = outgoing_snippet(item.text_body);
    m.text_body = item.text_body;
    m.html_body = item.html_body;
    m.auth_badges = mail::default_auth_badges();
    m.received_at_utc = now_rfc3339(clock);
    m.is_read = true;
    m.size_bytes = static_cast<std::int64_t>(item.html_body.size());
    if (Result<std::vector<mail::ComposeAttachment>> list =
            mail::parse_compose_attachments(item.attachments_json);
        list.ok()) {
      for (const mail::ComposeAttachment& a : *list) {
        Result<std::vector<std::uint8_t>> bytes = base64_decode(trim(a.content_base64));
        if (!bytes.ok()) continue;
        mail::StoredAttachment part;
        part.file_name = a.file_name;
        part.content_type = a.content_type;
        part.content.assign(bytes->begin(), bytes->end());
        part.size_bytes = static_cast<std::int64_t>(part.content.size());
        m.attachments.push_back(std::move(part));
      }
    }
    m.has_attachments = !m.attachments.empty();
    if (!m.attachments.empty()) {
      // Written now, while nothing is sent; unstaged they are written by the store below.
      if (Result<mail::StagingKey> key = mail::note_staging_key(db); key.ok()) {
        Result<mail::StagedAttachments> staged =
            mail::stage_attachments(db, m, *key, mail::default_attachment_blobs());
        if (staged.ok()) staged_ = std::move(*staged);
      }
    }
    message_ = std::move(m);
  }
  ~PreparedSentCopy() {
    if (staged_) mail::discard_staged(mail::default_attachment_blobs(), *staged_, staged_->stamp.encrypted);
  }
  PreparedSentCopy(const PreparedSentCopy&) = delete;
  PreparedSentCopy& operator=(const PreparedSentCopy&) = delete;

  // Stores the copy and removes the item's row in one transaction; without a Sent folder
  // only the row goes. When the copy cannot be stored the row still goes (the message
  // was sent; only its copy is missing).
  void commit_with_row_removal(const std::string& item_id) {
    auto remove_row = [&item_id](storage::Connection& conn) -> Status {
      CV_ASSIGN_OR_RETURN(storage::Statement stmt, conn.prepare_cached("DELETE FROM outbox WHERE id = ?1"));
      stmt.bind_text(1, item_id);
      return stmt.run();
    };
    if (message_) {
      std::vector<mail::StagedAttachments> staged;
      if (staged_) staged.push_back(std::move(*staged_));
      staged_.reset();  // the store owns the files from here on
      Result<std::vector<mail::StoreResult>> stored =
          mail::store_messages(db_, {*message_}, mail::default_attachment_blobs(), staged, remove_row);
      if (stored.ok()) return;
      spdlog::warn("local sent copy of outbox item {} not stored: {}", item_id, stored.error().text());
    }
    if (Status deleted = send::delete_outbox_row(db_, item_id); !deleted.ok()) {
      spdlog::warn("sent outbox item {} not removed: {}", item_id, deleted.error().text());
    }
  }

 private:
  storage::DbState& db_;
  std::optional<mail::StoredMessage> message_;
  std::optional<mail::StagedAttachments> staged_;
};

}  // namespace

std::chrono::seconds outbox_retry_delay(std::int32_t attempts_before) {
  switch (attempts_before) {
    case 0: return std::chrono::seconds(30);
    case 1: return std::chrono::seconds(90);
    case 2: return std::chrono::seconds(240);
    default: return std::chrono::seconds(600);
  }
}

std::string outbox_message_id(const mail::OutboxItem& item) {
  return "<" + item.id + "@" + mail::kOutgoingLocalDomain + ">";
}

namespace {

// Every "<id>" of a header value, in order.
std::vector<std::string> angle_ids(std::string_view value) {
  std::vector<std::string> ids;
  const std::string text = mime::unfold(value);
  std::size_t at = 0;
  while ((at = text.find('<', at)) != std::string::npos) {
    const std::size_t close = text.find('>', at + 1);
    if (close == std::string::npos) break;
    ids.push_back(text.substr(at, close - at + 1));
    at = close + 1;
  }
  return ids;
}

}  // namespace

std::optional<std::vector<std::string>> reply_references(storage::DbState& db,
                                                         const mail::OutboxItem& item) {
  if (!item.in_reply_to || trim(*item.in_reply_to).empty()) return std::nullopt;
  const std::string parent_id(trim(*item.in_reply_to));
  Result<std::optional<std::string>> headers =
      db.with_connection([&](storage::Connection& conn) -> Result<std::optional<std::string>> {
        CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                            conn.prepare_cached("SELECT b.raw_headers FROM messages m JOIN message_bodies b "
                                                "ON b.message_id = m.id WHERE m.account_id = ?1 AND "
                                                "m.message_id_header = ?2 LIMIT 1"));
        stmt.bind_text(1, item.account_id).bind_text(2, parent_id);
        CV_ASSIGN_OR_RETURN(bool row, stmt.step());
        if (!row) return std::optional<std::string>();
        return std::optional<std::string>(std::string(stmt.column_text(0)));
      });
  std::vector<std::string> chain;
  if (headers.ok() && headers->has_value()) {
    const std::vector<mime::HeaderField> fields = mime::split_header_fields(**headers);
    if (const mime::HeaderField* refs = mime::first_field(fields, "References")) {
      chain = angle_ids(refs->value);
    }
    // A parent without References that answered one message threads through that one.
    if (chain.empty()) {
      if (const mime::HeaderField* parent_reply = mime::first_field(fields, "In-Reply-To")) {
        std::vector<std::string> ids = angle_ids(parent_reply->value);
        if (ids.size() == 1) chain = std::move(ids);
      }
    }
  }
  chain.push_back(parent_id);
  return chain;
}

Result<std::vector<OutgoingTransmission>> prepare_outgoing_transmissions(storage::DbState& db,
                                                                         storage::CredentialVault& vault,
                                                                         const Account& account,
                                                                         const mail::OutboxItem& item,
                                                                         const runtime::Clock& clock) {
  mail::BuildOverrides overrides;
  overrides.date_unix = static_cast<std::int64_t>(runtime::wall_seconds(clock));
  overrides.message_id = outbox_message_id(item);
  overrides.references = reply_references(db, item);
  std::vector<OutgoingTransmission> out;
  for (send::OutgoingCopy& copy : send::plan_outgoing_copies(item)) {
    CV_ASSIGN_OR_RETURN(std::string bytes, send::protect_outgoing_copy(db, vault, account, item, copy, clock, overrides));
    out.push_back({std::move(copy.delivered_to), std::move(bytes)});
  }
  return out;
}

namespace {

// One account's pass, under that account's lock; emits nothing.
Result<FlushCounts> account_pass(storage::DbState& db, storage::CredentialVault& vault,
                                 net::http::HttpSessionPool& sessions, const std::string& account_id,
                                 const FlushOptions& options) {
  std::shared_ptr<std::mutex> held = account_lock(db, account_id);
  std::lock_guard pass(*held);
  if (db.locked.load() || db.offline_mode.load()) return FlushCounts{};

  CV_ASSIGN_OR_RETURN(std::vector<mail::OutboxItem> items,
                      send::load_pending_outbox_items(db, options.retry_exhausted, account_id));
  if (items.empty()) return FlushCounts{};
  runtime::Clock& clock = sessions.clock();
  const bool german = storage::is_german_ui(db);
  FlushCounts counts;
  for (const mail::OutboxItem& item : items) {
    if (db.locked.load() || options.stop.stop_requested()) break;
    const bool exhausted = item.attempts >= send::kOutboxMaxAttempts;
    // Items that failed too often go again only when the user asks, and then at once.
    if (exhausted && !options.retry_exhausted) continue;
    if (!exhausted && item.attempts >= 1 && gate_blocks(db, item.id, clock.now())) continue;

    CV_ASSIGN_OR_RETURN(std::optional<Account> account, accounts::load_account(db, item.account_id));
    if (!account) {
      // Should the delete fail, the row stays and the next pass, finding no account again,
      // tries once more.
      (void)send::delete_outbox_row(db, item.id);
      gate_remove(db, item.id);
      continue;
    }
    CopyLedger ledger(db, item);
    std::optional<PreparedSentCopy> sent_copy;
    if (account->kind == AccountKind::kImapSmtp || account->kind == AccountKind::kDemo) {
      sent_copy.emplace(db, clock, *account, item);
    }
    Status outcome = ok_status();
    if (account->kind != AccountKind::kDemo) {
      CV_ASSIGN_OR_RETURN(std::optional<SecretString> password,
                          storage::vault_get_secret(vault, account->id));
      if (!password) {
        outcome = Error::message("Zugangsdaten für " + account->email + " nicht im Tresor gefunden.");
      } else {
        outcome = send_item(sessions, db, vault, *account, *password, item, ledger, options.stop);
      }
      // The password is wiped here, when its holder goes.
    }
    if (outcome.ok()) {
      // Right after the server's acceptance: the Sent copy and the row's removal in one
      // transaction, so a restart finds the item either queued or sent, never both.
      if (sent_copy) {
        sent_copy->commit_with_row_removal(item.id);
      } else if (Status deleted = send::delete_outbox_row(db, item.id); !deleted.ok()) {
        spdlog::warn("sent outbox item {} not removed: {}", item.id, deleted.error().text());
      }
      gate_remove(db, item.id);
      ++counts.sent;
      continue;
    }
    if (outcome.error().kind() == ErrorKind::kCancelled) {
      // Stopped, not refused: the item waits as it was for the next start, its tries
      // uncounted; copies a server accepted before the stop are in the ledger already.
      spdlog::info("outbox pass of {} stopped while sending item {}", account_id, item.id);
      break;
    }
    const std::string& failure = outcome.error().text(german);
    spdlog::warn("outbox item {} not sent: {}{}", item.id, failure,
                 outcome.error().detail().empty() ? "" : " (" + outcome.error().detail() + ")");
    // The failure is logged above; an unrecorded one leaves the item as it was, to be
    // tried again once the gate opens.
    (void)send::record_outbox_failure(db, item.id, failure, ledger.sets());
    gate_set(db, item.id, clock.now() + outbox_retry_delay(item.attempts));
    ++counts.failed;
  }
  return counts;
}

// The accounts that have items waiting (any attempts with `include_exhausted`). With none
// at all the retry gate is emptied.
Result<std::vector<std::string>> waiting_accounts(storage::DbState& db, bool include_exhausted) {
  CV_ASSIGN_OR_RETURN(std::vector<std::string> ids, send::pending_outbox_accounts(db, include_exhausted));
  if (ids.empty()) gate_clear(db);
  return ids;
}

bool nothing_to_do(storage::DbState& db, const FlushOptions& options) {
  // The hint counts only items that may still be tried; the user's pass looks anyway.
  return db.locked.load() || db.offline_mode.load() ||
         (!db.outbox_pending.load() && !options.retry_exhausted);
}

}  // namespace

Result<FlushCounts> flush_outbox(runtime::DesktopServices& desktop, storage::DbState& db,
                                 storage::CredentialVault& vault,
                                 net::http::HttpSessionPool& sessions, const FlushOptions& options) {
  if (nothing_to_do(db, options)) return FlushCounts{};
  FlushCounts counts;
  if (options.account_id) {
    CV_ASSIGN_OR_RETURN(counts, account_pass(db, vault, sessions, *options.account_id, options));
  } else {
    CV_ASSIGN_OR_RETURN(std::vector<std::string> accounts, waiting_accounts(db, options.retry_exhausted));
    // Side by side: each account's pass in a task of its own, all awaited.
    std::vector<runtime::TaskHandle<FlushCounts>> passes;
    for (const std::string& id : accounts) {
      passes.push_back(runtime::default_executor().spawn(
          "outbox-pass", [&db, &vault, &sessions, id, options] {
            return account_pass(db, vault, sessions, id, options);
          }));
    }
    std::optional<Error> first_failure;
    for (auto& pass : passes) {
      Result<FlushCounts> one = pass.get();
      if (!one.ok()) {
        if (!first_failure) first_failure = one.error();
        continue;
      }
      counts.sent += one->sent;
      counts.failed += one->failed;
    }
    if (counts.sent > 0 || counts.failed > 0) desktop.emit("outbox:updated", counts.sent);
    if (first_failure) return *first_failure;
    return counts;
  }
  if (counts.sent > 0 || counts.failed > 0) desktop.emit("outbox:updated", counts.sent);
  return counts;
}

void start_outbox_flushes(runtime::DesktopServices& desktop, storage::DbState& db,
                          storage::CredentialVault& vault, net::http::HttpSessionPool& sessions,
                          const std::function<void(OutboxTask)>& spawn) {
  if (nothing_to_do(db, {})) return;
  Result<std::vector<std::string>> accounts = waiting_accounts(db, false);
  if (!accounts.ok()) {
    spdlog::warn("outbox not flushed: {}", accounts.error().text());
    return;
  }
  for (const std::string& id : *accounts) {
    const std::shared_ptr<OutboxPasses> kept = db.companion<OutboxPasses>();
    {
      OutboxPasses& passes = *kept;
      MutexLock lock(passes.mu);
      // Already queued or running: that pass, or the next one, takes the new items too.
      if (!passes.started.insert(id).second) continue;
    }
    // Leaves `started` when the task has run or was dropped without running (which may
    // be after the store is gone: the mark holds the passes itself).
    std::shared_ptr<void> mark(nullptr, [kept, id](void*) {
      OutboxPasses& passes = *kept;
      MutexLock lock(passes.mu);
      passes.started.erase(id);
    });
    spawn([&desktop, &db, &vault, &sessions, id, mark](std::stop_token stop) {
      Result<FlushCounts> counts =
          flush_outbox(desktop, db, vault, sessions, FlushOptions::of_account(id, std::move(stop)));
      if (!counts.ok()) {
        spdlog::warn("outbox of {} not flushed: {}", id, counts.error().text());
      } else if (counts->sent > 0) {
        desktop.emit("mail:updated", nullptr);  // the Sent copies
      }
    });
  }
}

}  // namespace corvane::send
