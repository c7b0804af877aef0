#include "send/outbox_sender.h"

#include <unicode/utf8.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/account_store.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/time.h"
#include "core/unicode.h"
#include "send/outgoing_protection.h"
#include "mail/folders.h"
#include "mail/outgoing/addresses.h"
#include "mail/outgoing/compose_attachment.h"
#include "send/compose_request.h"
#include "send/outbox_store.h"
#include "mail/store.h"
#include "send/jmap_send.h"
#include "send/send_support.h"
#include "net/server_api/server_request.h"
#include "net/smtp/smtp_transport.h"
#include "send/server_send_body.h"

namespace corvane::send {
namespace {

using accounts::Account;
using accounts::AccountKind;
using mail::OutboxItem;

// Passes run one after another: a second caller waits for the running pass to end.
std::mutex& flush_lock() {
  static std::mutex lock;
  return lock;
}

// Item id -> the earliest time of its next try. Memory only, by design.
struct RetryGate {
  std::mutex mu;
  std::map<std::string, runtime::Clock::TimePoint, std::less<>> next_try;  // GUARDED_BY(mu)
};
RetryGate& retry_gate() {
  static RetryGate gate;
  return gate;
}

bool gate_blocks(const std::string& id, runtime::Clock::TimePoint now) {
  RetryGate& gate = retry_gate();
  std::lock_guard lock(gate.mu);
  auto it = gate.next_try.find(id);
  return it != gate.next_try.end() && it->second > now;
}
void gate_set(const std::string& id, runtime::Clock::TimePoint when) {
  RetryGate& gate = retry_gate();
  std::lock_guard lock(gate.mu);
  gate.next_try[id] = when;
}
void gate_remove(const std::string& id) {
  RetryGate& gate = retry_gate();
  std::lock_guard lock(gate.mu);
  gate.next_try.erase(id);
}
void gate_clear() {
  RetryGate& gate = retry_gate();
  std::lock_guard lock(gate.mu);
  gate.next_try.clear();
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
                     const SecretString& password, const mail::OutboxItem& item) {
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
      (account.smtp_tls && ascii_iequals(*account.smtp_tls, "tls")) || port == 465;
  CV_ASSIGN_OR_RETURN(net::smtp::SmtpTransport transport, implicit_tls ? net::smtp::smtp_tls_transport(host)
                                                                  : net::smtp::smtp_starttls_transport(host));
  transport.port = port;
  transport.username = login;
  transport.password = password.clone();
  // Tests hand their CA to the session pool; production leaves it empty.
  if (!sessions.test_transport().extra_ca_file.empty()) {
    transport.ca_file = sessions.test_transport().extra_ca_file;
  }

  CV_ASSIGN_OR_RETURN(std::vector<OutgoingTransmission> copies,
                      prepare_outgoing_transmissions(db, vault, account, item));
  for (const OutgoingTransmission& copy : copies) {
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
    Status sent = net::smtp::smtp_send(transport, envelope, copy.bytes);
    if (!sent.ok()) {
      return Error::message(fmt::format("SMTP-Versand fehlgeschlagen über {}:{}", host, port),
                            sent.error().kind())
          .with_detail(sent.error().text());
    }
  }
  return ok_status();
}

Status send_via_server_api(net::http::HttpSessionPool& sessions, const Account& account,
                           std::string_view password, const mail::OutboxItem& item) {
  CV_RETURN_IF_ERROR(net::server_api::server_api_request(sessions, account_ref(account), password, "POST",
                                                    "/api/mail/send", server_send_body(item)));
  return ok_status();
}

Status send_item(net::http::HttpSessionPool& sessions, storage::DbState& db,
                 storage::CredentialVault& vault, const Account& account,
                 const SecretString& password, const mail::OutboxItem& item) {
  switch (account.kind) {
    case AccountKind::kDemo:
      return ok_status();
    case AccountKind::kImapSmtp:
      return send_via_smtp(sessions, db, vault, account, password, item);
    case AccountKind::kJmap:
      return send_via_jmap(sessions, db, vault, account, password.view(), item).status;
    case AccountKind::kCorvane: {
      JmapSendOutcome jmap = send_via_jmap(sessions, db, vault, account, password.view(), item);
      if (jmap.status.ok()) return ok_status();
      if (protection_requested(item)) {
        return Error::message("Ende-zu-Ende-Versand über JMAP fehlgeschlagen (Klartext-Fallback blockiert): " +
                              jmap.status.error().text());
      }
      // After a submission request that may have reached the server, a second road could
      // send the message twice: the item waits for its next try instead.
      if (!jmap.safe_to_resend_otherwise) return jmap.status.error();
      spdlog::info("jmap send unavailable for {}, using the REST send: {}", account.id,
                   jmap.status.error().text());
      return send_via_server_api(sessions, account, password.view(), item);
    }
  }
  return ok_status();
}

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

Result<std::vector<OutgoingTransmission>> prepare_outgoing_transmissions(storage::DbState& db,
                                                                         storage::CredentialVault& vault,
                                                                         const Account& account,
                                                                         const mail::OutboxItem& item) {
  mail::BuildOverrides overrides;
  overrides.message_id = outbox_message_id(item);
  std::vector<OutgoingTransmission> out;
  for (send::OutgoingCopy& copy : send::plan_outgoing_copies(item)) {
    CV_ASSIGN_OR_RETURN(std::string bytes, send::protect_outgoing_copy(db, vault, account, item, copy, overrides));
    out.push_back({std::move(copy.delivered_to), std::move(bytes)});
  }
  return out;
}

void store_local_sent_copy(storage::DbState& db, const Account& account, const mail::OutboxItem& item) {
  Result<std::optional<mail::MailFolder>> folder = mail::find_special_folder(db, account.id, "sent");
  if (!folder.ok() || !folder->has_value()) return;
  std::vector<mail::ParsedAttachment> attachments;
  if (Result<std::vector<mail::ComposeAttachment>> list =
          mail::parse_compose_attachments(item.attachments_json);
      list.ok()) {
    for (const mail::ComposeAttachment& a : *list) {
      Result<std::vector<std::uint8_t>> bytes = base64_decode(trim(a.content_base64));
      if (!bytes.ok()) continue;
      mail::ParsedAttachment part;
      part.file_name = a.file_name;
      part.content_type = a.content_type;
      part.content.assign(bytes->begin(), bytes->end());
      attachments.push_back(std::move(part));
    }
  }
  Result<mail::StoreResult> stored = mail::build_and_store_message(
      db, account.id, (*folder)->id, "local-sent-" + item.id, outbox_message_id(item),
      item.subject, account.display_name, account.email, item.to_addrs, item.cc_addrs,
      item.in_reply_to.value_or(std::string()), outgoing_snippet(item.text_body),
      item.text_body, item.html_body, std::string(), mail::default_auth_badges(), std::nullopt,
      {}, now_rfc3339(), true, false, static_cast<std::int64_t>(item.html_body.size()),
      attachments);
  if (!stored.ok()) {
    spdlog::warn("local sent copy of outbox item {} not stored: {}", item.id, stored.error().text());
  }
}

Result<FlushCounts> flush_outbox(runtime::DesktopServices& desktop, storage::DbState& db,
                                 storage::CredentialVault& vault,
                                 net::http::HttpSessionPool& sessions) {
  if (db.locked.load() || db.offline_mode.load() || !db.outbox_pending.load()) return FlushCounts{};
  std::lock_guard pass(flush_lock());
  if (db.locked.load() || db.offline_mode.load()) return FlushCounts{};

  CV_ASSIGN_OR_RETURN(std::vector<mail::OutboxItem> items, send::load_pending_outbox_items(db));
  if (items.empty()) {
    gate_clear();
    return FlushCounts{};
  }
  runtime::Clock& clock = sessions.clock();
  FlushCounts counts;
  for (const mail::OutboxItem& item : items) {
    if (db.locked.load()) break;
    if (item.attempts >= send::kOutboxMaxAttempts) continue;
    if (item.attempts >= 1 && gate_blocks(item.id, clock.now())) continue;

    CV_ASSIGN_OR_RETURN(std::optional<Account> account, accounts::load_account(db, item.account_id));
    if (!account) {
      (void)send::delete_outbox_row(db, item.id);
      gate_remove(item.id);
      continue;
    }
    Status outcome = ok_status();
    if (account->kind != AccountKind::kDemo) {
      CV_ASSIGN_OR_RETURN(std::optional<SecretString> password,
                          storage::vault_get_secret(vault, account->id));
      if (!password) {
        outcome = Error::message("Zugangsdaten für " + account->email + " nicht im Tresor gefunden.");
      } else {
        outcome = send_item(sessions, db, vault, *account, *password, item);
      }
      // The password is wiped here, when its holder goes.
    }
    if (outcome.ok()) {
      if (account->kind == AccountKind::kImapSmtp || account->kind == AccountKind::kDemo) {
        store_local_sent_copy(db, *account, item);
      }
      if (Status deleted = send::delete_outbox_row(db, item.id); !deleted.ok()) {
        spdlog::warn("sent outbox item {} not removed: {}", item.id, deleted.error().text());
      }
      gate_remove(item.id);
      ++counts.sent;
      continue;
    }
    const std::string& failure = outcome.error().text();
    spdlog::warn("outbox item {} not sent: {}{}", item.id, failure,
                 outcome.error().detail().empty() ? "" : " (" + outcome.error().detail() + ")");
    (void)send::record_outbox_failure(db, item.id, failure);
    gate_set(item.id, clock.now() + outbox_retry_delay(item.attempts));
    ++counts.failed;
  }
  if (counts.sent > 0 || counts.failed > 0) desktop.emit("outbox:updated", counts.sent);
  return counts;
}

}  // namespace corvane::send
