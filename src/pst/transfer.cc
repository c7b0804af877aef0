/*
 * Carries one item of a PST archive into an account. transfer_pst_item extracts it on a blocking
 * task and branches on its type. A message is looked up on, sent to or deferred for the mail
 * server and comes back as a record for the caller to store, while contacts, events, tasks and
 * notes are written to the server if possible and then stored locally right here. The request's
 * already_sent and maybe_sent carry what an earlier run got done, so that a repeated run does not
 * send things twice. The JMAP builders and readers are pairs that share fixed keys: "imp_call" for
 * the call and "imp0", "imp1" and so on for its e-mails.
 */
#include "pst/transfer.h"

#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "accounts/imap_account.h"
#include "core/json.h"
#include "core/time.h"
#include "core/unicode.h"
#include "groupware/remote_stores.h"
#include "groupware/server_writes.h"
#include "mail/side_records.h"
#include "mail/write_back.h"
#include "pst/extract.h"
#include "pst/imap_append_queue.h"
#include "runtime/executor.h"
#include "net/imap/append.h"
#include "net/imap/messages.h"
#include "net/imap/pool.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_email_set.h"
#include "net/jmap/jmap_session.h"
#include "net/jmap/jmap_submit.h"

namespace corvane::pst {
namespace {

using accounts::AccountKind;

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Email/import of the message into the mailbox; the created e-mail's id.
// The message text goes into the upload (taken over, not copied).
Result<std::string> import_over_jmap(const PstTransferServices& services,
                                     const accounts::Account& account, std::string_view secret,
                                     PstMessage& message, std::string_view mailbox_id) {
  const net::AccountRef ref = mail::account_ref(account);
  CV_ASSIGN_OR_RETURN(net::jmap::JmapSession session,
                      net::jmap::get_jmap_session(*services.sessions, ref, secret));
  // Checked before the text is moved out, so the message is still whole after this refusal.
  if (session.upload_url.empty()) return Error::message(kNoUploadUrlText, ErrorKind::kRefused);
  CV_ASSIGN_OR_RETURN(std::string blob_id,
                      net::jmap::upload_jmap_blob_owned(*services.sessions, ref, secret, session,
                                                        std::move(message.eml)));
  // Stays unset for a blank date; receivedAt is then left out of the call.
  std::optional<std::string> received_at;
  if (!unicode::trim_whitespace(message.date_utc).empty()) {
    // JMAP takes a UTCDate ("Z"); a time it cannot read is sent as it is and left to the
    // server to judge.
    received_at = jmap_utc_date(message.date_utc).value_or(message.date_utc);
  }
  nlohmann::json calls = nlohmann::json::array();
  calls.push_back(email_import_call(session.mail_account_id, blob_id, mailbox_id,
                                    message.is_read, message.is_flagged, received_at));
  CV_ASSIGN_OR_RETURN(net::jmap::JmapCallResult answer,
                      net::jmap::jmap_call(*services.sessions, ref, secret, net::jmap::mail_capabilities(),
                                      calls));
  return read_email_import_answer(answer.method_responses);
}

// The e-mail an interrupted run may have imported already: an Email/query for the
// Message-ID in the mailbox, then the candidates' own Message-IDs compared in full, since
// a header filter matches text contained in the value. Nothing when none is equal.
Result<std::optional<std::string>> find_imported_over_jmap(const PstTransferServices& services,
                                                           const accounts::Account& account,
                                                           std::string_view secret,
                                                           std::string_view message_id,
                                                           std::string_view mailbox_id) {
  // The angle brackets come off for the comparison, since JMAP's messageId property lists the IDs
  // without them; the header filter below puts them back. "<a@b>" is thus searched as "<a@b>" and
  // compared as "a@b".
  std::string_view bare = unicode::trim_whitespace(message_id);
  if (bare.size() >= 2 && bare.front() == '<' && bare.back() == '>') {
    bare = bare.substr(1, bare.size() - 2);
  }
  // Without an ID there is nothing to search for, so this counts as not found and costs no
  // request.
  if (bare.empty()) return std::optional<std::string>();
  const net::AccountRef ref = mail::account_ref(account);
  CV_ASSIGN_OR_RETURN(net::jmap::JmapSession session,
                      net::jmap::get_jmap_session(*services.sessions, ref, secret));
  nlohmann::json filter = nlohmann::json::object();
  filter["header"] = nlohmann::json::array({"Message-ID", "<" + std::string(bare) + ">"});
  filter["inMailbox"] = mailbox_id;
  nlohmann::json query = nlohmann::json::object();
  query["accountId"] = session.mail_account_id;
  query["filter"] = filter;
  // Caps the candidates: at most 50 e-mails are fetched and compared.
  query["limit"] = 50;
  nlohmann::json get = nlohmann::json::object();
  // A back reference: the server fills in the ids from the result of the call tagged "find_q", so
  // query and fetch share one request. The tag must match the one given to Email/query below.
  get["#ids"] = {{"name", "Email/query"}, {"path", "/ids"}, {"resultOf", "find_q"}};
  get["accountId"] = session.mail_account_id;
  get["properties"] = nlohmann::json::array({"messageId"});
  nlohmann::json calls = nlohmann::json::array({nlohmann::json::array({"Email/query", query, "find_q"}),
                                                nlohmann::json::array({"Email/get", get, "find_g"})});
  CV_ASSIGN_OR_RETURN(net::jmap::JmapCallResult answer,
                      net::jmap::jmap_call(*services.sessions, ref, secret, net::jmap::mail_capabilities(),
                                      calls));
  auto found = net::jmap::find_method_response(answer.method_responses, "find_g");
  // A method that failed answers under the name "error" instead of "Email/get". That is returned
  // as a failure and kept apart from an empty search result.
  if (!found || found->first != "Email/get" || !found->second.is_object()) {
    return Error::message("JMAP Email/query Antwort fehlt", ErrorKind::kRefused);
  }
  auto list = found->second.find("list");
  if (list == found->second.end() || !list->is_array()) return std::optional<std::string>();
  for (const nlohmann::json& email : *list) {
    if (!email.is_object()) continue;
    auto id = email.find("id");
    auto ids = email.find("messageId");
    // An entry without a string id or a list of Message-IDs cannot be matched and is passed over.
    if (id == email.end() || !id->is_string() || ids == email.end() || !ids->is_array()) continue;
    for (const nlohmann::json& one : *ids) {
      if (one.is_string() && one.get<std::string>() == bare) {
        return std::optional<std::string>(id->get<std::string>());
      }
    }
  }
  return std::optional<std::string>();
}

// Only the kind is set; there is no record for the caller to store in this outcome.
PstTransferOutcome not_on_server_yet() {
  PstTransferOutcome out;
  out.kind = PstTransferOutcome::Kind::kNotOnServerYet;
  return out;
}

// The message handed back for the run's queue: its text and its record under the local id.
PstTransferOutcome deferred(PstMessage message, const accounts::Account& account,
                            const PstMailTarget& folder, std::string remote_uid,
                            std::int64_t eml_size) {
  PstTransferOutcome out;
  out.kind = PstTransferOutcome::Kind::kAppendDeferred;
  // The text leaves the message before the record is built, so pst_stored_message sees an empty
  // one and records size 0. The size measured earlier is put in afterwards.
  out.eml = std::move(message.eml);
  out.message = pst_stored_message(std::move(message), account.id, folder.folder_id,
                                   std::move(remote_uid));
  out.message.size_bytes = eml_size;
  out.mailbox = folder.remote_id;
  return out;
}

// Decides how a message reaches its folder: already sent, local only, found on the server,
// deferred to the queue, or sent now. It does not store the message itself; the caller gets the
// finished record, or the deferred text with its record.
Result<PstTransferOutcome> transfer_message(const PstTransferServices& services,
                                            const PstArchive& archive,
                                            const PstTransferAccount& target,
                                            const PstTransferRequest& request,
                                            PstMessage message) {
  const accounts::Account& account = *target.account;
  // Measured up front because the import and the deferral both move the text away.
  const auto eml_size = static_cast<std::int64_t>(message.eml.size());
  // An earlier run finished sending this message. Its folder and remote id are taken over as they
  // are, with no network access, and no target folder gets created for it. The text is still in
  // place, so the record's size is right without a correction.
  if (request.already_sent) {
    PstTransferOutcome out;
    out.kind = PstTransferOutcome::Kind::kQueuedMessage;
    out.message = pst_stored_message(std::move(message), account.id, request.already_sent->first.folder_id,
                                     request.already_sent->second);
    return out;
  }
  PstMailTarget folder = request.target;
  // An empty folder id means that the target does not exist yet. It is made only now, when a
  // message really needs it, and a failure to make it ends the transfer.
  if (folder.folder_id.empty()) {
    if (!request.make_mail_target) {
      return Error::message("Kein Zielordner für E-Mails", ErrorKind::kLocal);
    }
    CV_ASSIGN_OR_RETURN(folder, request.make_mail_target());
  }
  // The local id is the starting value and remains for messages that stay local or are deferred.
  // It is replaced once the server's id is known.
  std::string remote_uid = pst_local_mail_uid(archive.id, request.nid);
  // Any one of these keeps the message off the network: the target is offline, its folder exists
  // only locally, there is no secret, or it is a demo account.
  const bool local_only = target.offline || starts_with(folder.remote_id, "local-") ||
                          target.secret == nullptr || account.kind == AccountKind::kDemo;
  if (!local_only) {
    if (account.kind == AccountKind::kCorvane || account.kind == AccountKind::kJmap) {
      std::optional<std::string> found;
      if (request.maybe_sent) {
        // A failed look-up imports as if nothing were there: at worst one copy more.
        auto hit = find_imported_over_jmap(services, account, target.secret->view(),
                                           message.message_id, folder.remote_id);
        if (hit.ok()) found = std::move(*hit);
      }
      // The order of the branches counts. A hit wins, so nothing is sent again. Next comes the
      // caller's wish merely to learn that the message is missing, and only then deferring or
      // sending. A failed look-up arrives here just like a miss.
      if (found) {
        remote_uid = *found;
      } else if (request.maybe_sent && !request.send_if_not_found) {
        return not_on_server_yet();
      } else if (request.defer_imap_append) {
        return deferred(std::move(message), account, folder, std::move(remote_uid), eml_size);
      } else {
        CV_ASSIGN_OR_RETURN(remote_uid, import_over_jmap(services, account, target.secret->view(),
                                                         message, folder.remote_id));
      }
    } else {
      // The same decisions as for JMAP, with a Message-ID search in the IMAP folder as the
      // look-up. Here too a failed search counts as not found.
      std::optional<std::string> found;
      if (request.maybe_sent) {
        auto hit = net::imap::imap_find_uid_by_message_id(
            *services.imap_pool, accounts::imap_account(account), folder.remote_id,
            message.message_id, services.stop);
        if (hit.ok()) found = std::move(*hit);
      }
      if (found) {
        remote_uid = *found;
      } else if (request.maybe_sent && !request.send_if_not_found) {
        return not_on_server_yet();
      } else if (request.defer_imap_append) {
        return deferred(std::move(message), account, folder, std::move(remote_uid), eml_size);
      } else {
        CV_ASSIGN_OR_RETURN(
            net::imap::ImapAppendResult appended,
            append_one_over_imap(*services.imap_pool, accounts::imap_account(account),
                                 pst_append_flags(message.is_read, message.is_flagged, message.date_utc),
                                 message.eml,
                                 folder.remote_id, services.stop));
        // With UIDPLUS the row carries the server's UID, so the next synchronisation knows
        // the message instead of storing it again.
        if (appended.uid) remote_uid = *appended.uid;
      }
    }
  }
  // Reached by local messages and by those found or sent just now. sent_to_server is therefore
  // also true for a message that was merely found on the server.
  PstTransferOutcome out;
  out.kind = PstTransferOutcome::Kind::kQueuedMessage;
  out.sent_to_server = !local_only;
  out.message = pst_stored_message(std::move(message), account.id, folder.folder_id, std::move(remote_uid));
  // The JMAP import has emptied the text by now, which would leave the record with size 0.
  out.message.size_bytes = eml_size;
  return out;
}

// The groupware kinds: the best-effort write to our server, then the local upsert.
template <class Record, class ServerWrite, class LocalWrite>
Result<PstTransferOutcome> transfer_record(const PstTransferServices& services,
                                           const PstTransferAccount& target,
                                           const PstTransferRequest& request, Record record,
                                           const char* kind, const char* join_text,
                                           ServerWrite server_write, LocalWrite local_write) {
  const accounts::Account& account = *target.account;
  // Only an online account of this one kind with a secret gets the server write. Records for all
  // other accounts go straight to the local database.
  if (!target.offline && account.kind == AccountKind::kCorvane && target.secret != nullptr) {
    groupware::GroupwareServices gw{services.db, services.vault, services.sessions, nullptr};
    groupware::ServerAccount server{mail::account_ref(account), target.secret->clone()};
    // The copy an interrupted run of this archive made is updated in place; a second POST
    // would leave the item twice on the server. The local row alone cannot say so: its
    // id is the same for the same NID of another archive copied into this account.
    if (request.already_sent && !request.already_sent->second.empty()) {
      record.remote_href = request.already_sent->second;
    }
    auto href = server_write(gw, server, record);
    // Two things are checked: that the write succeeded, and that it gave an href at all.
    if (href.ok() && *href) {
      record.remote_href = **href;
      // Called before the local write, so the caller knows of the server copy even if storing the
      // record fails afterwards. A later run can then pass the href in as already_sent.
      if (request.note_written && !(**href).empty()) request.note_written(**href);
    }
  }
  storage::DbState& db = *services.db;
  // The lambda borrows db and record from this frame, which works because the result is awaited
  // right here.
  auto stored = runtime::run_blocking([&]() -> Status { return local_write(db, record); });
  if (!stored.ok()) {
    // A task that ended abnormally has its error wrapped in the text for this kind; an error
    // returned by the write itself is passed on unchanged.
    if (stored.error().code() == ErrorCode::kTaskAbnormalEnd) {
      return Error::message(fmt::format(fmt::runtime(join_text), stored.error().text()));
    }
    return std::move(stored).error();
  }
  PstTransferOutcome out;
  out.kind = PstTransferOutcome::Kind::kStored;
  out.stored_kind = kind;
  return out;
}

}  // namespace

// Depends on nothing but the archive and the item, so a repeated run arrives at the same id.
// Archive "a1" and NID 42 give "local-pst-a1-42".
std::string pst_local_mail_uid(std::string_view archive_id, std::uint32_t nid) {
  return fmt::format("local-pst-{}-{}", archive_id, nid);
}

// Builds a one-line preview of at most 160 code points. Runs of white space shrink to one blank
// and leading ones vanish: "  a \n b" becomes "a b". It steps by whole UTF-8 sequences, so the
// limit does not cut through a character.
std::string pst_snippet(std::string_view text) {
  std::string joined;
  std::size_t scalars = 0;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < text.size() && scalars < 160) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte alone. A stray continuation byte counts as one
    // character, and a sequence cut off by the end of the text is shortened to what is there.
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (i + n > text.size()) n = text.size() - i;
    const std::string_view ch = text.substr(i, n);
    i += n;
    bool blank = false;
    // Single bytes: the blank, tab to carriage return and the four separators 0x1C to 0x1F. The
    // longer sequences below are the Unicode spaces, with E2 80 80 to E2 80 8A covered as a range.
    if (n == 1) {
      blank = ch[0] == ' ' || (ch[0] >= '\t' && ch[0] <= '\r') || ch[0] == '\x1c' ||
              ch[0] == '\x1d' || ch[0] == '\x1e' || ch[0] == '\x1f';
    } else if (ch == "\xC2\x85" || ch == "\xC2\xA0" || ch == "\xE1\x9A\x80" ||
               ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9" || ch == "\xE2\x80\xAF" ||
               ch == "\xE2\x81\x9F" || ch == "\xE3\x80\x80" ||
               (n == 3 && static_cast<unsigned char>(ch[0]) == 0xE2 &&
                static_cast<unsigned char>(ch[1]) == 0x80 &&
                static_cast<unsigned char>(ch[2]) <= 0x8A)) {
      blank = true;
    }
    if (blank) {
      // The blank is only noted here and written once another character follows. Before the first
      // character there is nothing to separate, so none is noted.
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) {
      joined.push_back(' ');
      ++scalars;
      pending_blank = false;
      // The inserted blank counts towards the limit. If it was the 160th, the character already
      // read is left out.
      if (scalars >= 160) break;
    }
    joined.append(ch);
    ++scalars;
  }
  return joined;
}

// Takes the message by value and empties it: bodies and attachment contents are moved into the
// record, not copied.
mail::StoredMessage pst_stored_message(PstMessage m, std::string_view account_id,
                                       std::string_view folder_id, std::string remote_uid) {
  mail::StoredMessage s;
  s.account_id = std::string(account_id);
  s.folder_id = std::string(folder_id);
  s.remote_uid = std::move(remote_uid);
  s.message_id_header = m.message_id;
  s.subject = m.subject;
  s.from_name = m.sender_name;
  s.from_addr = m.sender_address;
  s.to_addrs = m.to;
  s.cc_addrs = m.cc;
  // Must come before the next statement, which moves the body text away.
  s.snippet = pst_snippet(m.body_text);
  s.text_body = std::move(m.body_text);
  s.html_body = std::move(m.body_html);
  s.auth_badges = mail::default_auth_badges();
  s.labels = {"PST-Import"};
  s.received_at_utc = m.date_utc;
  s.has_attachments = !m.attachments.empty();
  for (PstAttachment& a : m.attachments) {
    mail::StoredAttachment out;
    out.file_name = std::move(a.file_name);
    out.content_type = std::move(a.mime_type);
    // Read before the data is moved in the next line; afterwards the size would be lost.
    out.size_bytes = static_cast<std::int64_t>(a.data.size());
    out.content = std::move(a.data);
    out.content_id = std::move(a.content_id);
    out.is_inline = a.is_inline;
    s.attachments.push_back(std::move(out));
  }
  // Zero if the text was already handed on. Callers that did so overwrite this field.
  s.size_bytes = static_cast<std::int64_t>(m.eml.size());
  s.is_read = m.is_read;
  s.is_flagged = m.is_flagged;
  return s;
}

// Converts through Unix seconds, which shifts any offset to UTC: a time of 10:00:00+02:00 comes
// out as 08:00:00Z. Gives nothing for a time that cannot be parsed.
std::optional<std::string> jmap_utc_date(std::string_view rfc3339) {
  auto seconds = parse_rfc3339_unix_seconds(unicode::trim_whitespace(rfc3339));
  if (!seconds.ok()) return std::nullopt;
  std::string text = format_rfc3339_utc(*seconds);
  constexpr std::string_view kUtc = "+00:00";
  // Guards the cut below: only a text that really ends in the zero offset may have it replaced by
  // "Z".
  if (text.size() < kUtc.size() || text.substr(text.size() - kUtc.size()) != kUtc) {
    return std::nullopt;
  }
  text.resize(text.size() - kUtc.size());
  return text + "Z";
}

// Builds the name, arguments and tag triple of a JMAP call for a single e-mail. An unread,
// unflagged message gets an empty keywords object, since JMAP expresses both states by the
// presence of a keyword.
nlohmann::json email_import_call(std::string_view mail_account_id, std::string_view blob_id,
                                 std::string_view mailbox_id, bool seen, bool flagged,
                                 const std::optional<std::string>& received_at) {
  nlohmann::json email = nlohmann::json::object();
  email["blobId"] = blob_id;
  email["mailboxIds"] = nlohmann::json::object({{std::string(mailbox_id), true}});
  nlohmann::json keywords = nlohmann::json::object();
  if (seen) keywords["$seen"] = true;
  if (flagged) keywords["$flagged"] = true;
  email["keywords"] = keywords;
  if (received_at) email["receivedAt"] = *received_at;
  nlohmann::json args = nlohmann::json::object();
  args["accountId"] = mail_account_id;
  args["emails"] = nlohmann::json::object({{"imp0", email}});
  return nlohmann::json::array({"Email/import", args, "imp_call"});
}

// Success is an id under "created". Everything else becomes an error, with the server's own reason
// from "notCreated" when there is one. A method-level error has neither section and ends with the
// general text.
Result<std::string> read_email_import_answer(const nlohmann::json& method_responses) {
  auto found = net::jmap::find_method_response(method_responses, "imp_call");
  if (!found) return Error::message("JMAP Email/import Antwort fehlt", ErrorKind::kRefused);
  const nlohmann::json& args = found->second;
  if (args.is_object()) {
    auto created = args.find("created");
    if (created != args.end() && created->is_object()) {
      auto imp = created->find("imp0");
      if (imp != created->end() && imp->is_object()) {
        auto id = imp->find("id");
        if (id != imp->end() && id->is_string()) return id->get<std::string>();
      }
    }
  }
  std::string reason = "Unbekannter Fehler";
  if (args.is_object()) {
    auto not_created = args.find("notCreated");
    if (not_created != args.end() && not_created->is_object()) {
      auto imp = not_created->find("imp0");
      if (imp != not_created->end()) reason = imp->dump();
    }
  }
  return Error::message("JMAP Email/import fehlgeschlagen: " + reason, ErrorKind::kRefused);
}

// Numbers the e-mails by their position: two of them get the keys "imp0" and "imp1".
// read_email_import_answers relies on this numbering to assign the answers.
nlohmann::json email_import_batch_call(std::string_view mail_account_id,
                                       const std::vector<PstImportEmail>& emails) {
  nlohmann::json created = nlohmann::json::object();
  for (std::size_t i = 0; i < emails.size(); ++i) {
    const PstImportEmail& e = emails[i];
    // Reuses the single call so that both forms describe an e-mail alike. Index 1 holds the
    // arguments of the triple, and the e-mail is copied out before the temporary call goes away.
    nlohmann::json one = email_import_call(mail_account_id, e.blob_id, e.mailbox_id, e.seen,
                                           e.flagged, e.received_at)[1]["emails"]["imp0"];
    created["imp" + std::to_string(i)] = std::move(one);
  }
  nlohmann::json args = nlohmann::json::object();
  args["accountId"] = mail_account_id;
  args["emails"] = std::move(created);
  return nlohmann::json::array({"Email/import", args, "imp_call"});
}

// Either `whole` is set and there are no items, or there is exactly one item for each of the
// `count` e-mails, in the order they were sent. `count` must be the number given to the batch
// call.
PstImportAnswers read_email_import_answers(const nlohmann::json& method_responses,
                                           std::size_t count) {
  PstImportAnswers out;
  auto found = net::jmap::find_method_response(method_responses, "imp_call");
  if (!found) {
    out.whole = Error::message("JMAP Email/import Antwort fehlt", ErrorKind::kRefused);
    return out;
  }
  const nlohmann::json& args = found->second;
  // The server answered, but with an error in place of an import result. refused_whole tells this
  // apart from an answer that did not arrive, where it keeps its default.
  if (found->first != "Email/import" || !args.is_object()) {
    out.whole = Error::message("JMAP Email/import fehlgeschlagen: " + args.dump(), ErrorKind::kRefused);
    out.refused_whole = true;
    return out;
  }
  // Null for a section that is absent or not an object; JMAP permits null for both of them.
  auto section = [&](const char* key) -> const nlohmann::json* {
    auto it = args.find(key);
    return it != args.end() && it->is_object() ? &*it : nullptr;
  };
  const nlohmann::json* created = section("created");
  const nlohmann::json* not_created = section("notCreated");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string key = "imp" + std::to_string(i);
    PstImportAnswer a;
    if (created) {
      auto it = created->find(key);
      if (it != created->end() && it->is_object()) {
        auto id = it->find("id");
        if (id != it->end() && id->is_string()) a.id = id->get<std::string>();
      }
    }
    // An e-mail without an id is either listed as refused, or not mentioned at all. In the second
    // case its fate is unknown, so it is marked as possibly on the server.
    if (!a.id) {
      // The empty iterator only gives the expression a type. The condition below tests not_created
      // first and so does not compare it.
      auto refused = not_created ? not_created->find(key) : nlohmann::json::const_iterator();
      if (not_created && refused != not_created->end()) {
        a.error = Error::message("JMAP Email/import fehlgeschlagen: " + refused->dump(), ErrorKind::kRefused);
      } else {
        a.error = Error::message("JMAP Email/import fehlgeschlagen: Unbekannter Fehler", ErrorKind::kRefused);
        a.may_be_on_server = true;
      }
    }
    out.items.push_back(std::move(a));
  }
  return out;
}

// The entry point for one item. archive and target.account must not be null, as both are
// dereferenced without a check.
Result<PstTransferOutcome> transfer_pst_item(const PstTransferServices& services,
                                             const std::shared_ptr<const PstArchive>& archive,
                                             const PstTransferAccount& target,
                                             const PstTransferRequest& request) {
  const accounts::Account& account = *target.account;
  // Extraction runs as a blocking task and is awaited here, so the references captured by the
  // lambda stay valid. Without a clock in the services the system clock is used.
  auto extracted = runtime::run_blocking([&]() {
    return extract_pst_item(*archive, request.nid, request.folder_item_kind, account.id,
                            account.color, services.clock ? *services.clock : runtime::system_clock());
  });
  if (!extracted.ok()) {
    // As when storing a record, only an abnormal end of the task gets an added text; extraction
    // errors go to the caller as they are.
    if (extracted.error().code() == ErrorCode::kTaskAbnormalEnd) {
      return Error::message("PST-Extraktion fehlgeschlagen: " + extracted.error().text());
    }
    return std::move(extracted).error();
  }
  ExtractedPstItem item = std::move(extracted).value();
  // Messages take their own path, because they are returned for storing instead of being stored
  // here.
  if (auto* message = std::get_if<PstMessage>(&item)) {
    return transfer_message(services, *archive, target, request, std::move(*message));
  }
  // Each of the remaining branches supplies the name of the kind, its error text and the matching
  // pair of server and local upsert. Both functions of a pair must accept the same record type.
  if (auto* contact = std::get_if<groupware::Contact>(&item)) {
    return transfer_record(services, target, request, std::move(*contact), "contact",
                           "Kontakt-Speicherung fehlgeschlagen: {}",
                           groupware::upsert_server_contact, groupware::upsert_contact);
  }
  if (auto* event = std::get_if<groupware::CalendarEvent>(&item)) {
    return transfer_record(services, target, request, std::move(*event), "calendar",
                           "Termin-Speicherung fehlgeschlagen: {}",
                           groupware::upsert_server_calendar_event,
                           groupware::upsert_calendar_event);
  }
  if (auto* task = std::get_if<groupware::TaskItem>(&item)) {
    return transfer_record(services, target, request, std::move(*task), "task",
                           "Aufgaben-Speicherung fehlgeschlagen: {}", groupware::upsert_server_task,
                           groupware::upsert_task);
  }
  // Whatever is left is taken to be a note. A new alternative in the variant needs its own branch
  // above, or std::get throws here.
  auto& note = std::get<groupware::NoteItem>(item);
  return transfer_record(services, target, request, std::move(note), "note",
                         "Notiz-Speicherung fehlgeschlagen: {}", groupware::upsert_server_note,
                         groupware::upsert_note);
}

}  // namespace corvane::pst
