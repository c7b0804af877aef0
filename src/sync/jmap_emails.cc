/*
 * Turns a page of JMAP e-mail objects into stored messages. Small converters read addresses, body
 * text, keywords, dates, badges and attachments out of the JSON; the storing function calls them
 * for each e-mail, downloads the raw message where signatures, encryption or possible invoices
 * call for it, and submits one task per message to a pipeline that writes the page as one batch.
 * The count of new unread inbox mail is built in the pipeline's callback, so it is complete only
 * after the pipeline has finished.
 */
#include "sync/jmap_emails.h"

#include <cstdint>
#include <optional>
#include <span>

#include "core/ascii.h"
#include "core/json.h"
#include "core/unicode.h"
#include "mail/authserv_domain.h"
#include "mail/folders.h"
#include "mail/ingest.h"
#include "mail/message_changes.h"
#include "mail/message_security.h"
#include "mail/parse.h"
#include "mail/store.h"
#include "mail/store_pipeline.h"
#include "mail/write_back.h"
#include "net/jmap/jmap_download.h"
#include "sync/jmap_mail_sync.h"

namespace corvane::sync {
namespace {

using nlohmann::json;

constexpr const char* kFixedDate = "2026-01-01T00:00:00Z";
constexpr std::int64_t kInvoiceMaxBytes = 5'242'880;
constexpr std::int64_t kAnyPdfMaxBytes = 1'500'000;

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

using corvane::json::member;
using corvane::json::string_member;

std::int64_t integer_member(const json& object, std::string_view key) {
  // A member that is absent or not an integer, such as 12.5 or a string, reads as 0, so callers
  // cannot tell an unknown size from an empty one.
  const json* v = member(object, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return 0;
}

// The first element of an array member when it is a string.
std::optional<std::string> first_string(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v || !v->is_array() || v->empty() || !(*v)[0].is_string()) return std::nullopt;
  return (*v)[0].get<std::string>();
}

std::string received_at(const json& email) {
  // A receivedAt that is found but is not a string gives the fixed date straight away; sentAt is
  // tried only when receivedAt is not found.
  if (const json* r = member(email, "receivedAt")) {
    return r->is_string() ? r->get<std::string>() : std::string(kFixedDate);
  }
  if (const json* s = member(email, "sentAt"); s && s->is_string()) return s->get<std::string>();
  return kFixedDate;
}

// Only the topmost field counts, and only when the account's receiving server wrote it.
mail::AuthBadges auth_badges_of(const json& email,
                                const std::optional<std::string>& authserv_domain) {
  // The ":all" form is tried first, as an array whose first element is taken or as a single
  // string, then the plain property. Without any text the default badges are returned and the
  // parser is not run.
  std::string value;
  const json* all = member(email, "header:Authentication-Results:asText:all");
  if (all && all->is_array() && !all->empty() && (*all)[0].is_string()) {
    value = (*all)[0].get<std::string>();
  } else if (all && all->is_string()) {
    value = all->get<std::string>();
  } else if (const json* one = member(email, "header:Authentication-Results:asText");
             one && one->is_string()) {
    value = one->get<std::string>();
  }
  if (value.empty()) return mail::default_auth_badges();
  return mail::security::parse_received_authentication_results("Authentication-Results: " + value,
                                                               authserv_domain);
}

// The attachments JMAP describes; their bytes stay on the server.
std::vector<mail::StoredAttachment> described_attachments(const json& email) {
  std::vector<mail::StoredAttachment> out;
  const json* list = member(email, "attachments");
  if (!list || !list->is_array()) return out;
  for (const json& a : *list) {
    if (!a.is_object()) continue;
    const std::string blob = string_member(a, "blobId");
    if (blob.empty()) continue;
    mail::StoredAttachment s;
    s.file_name = string_member(a, "name");
    if (s.file_name.empty()) s.file_name = "attachment.bin";
    s.content_type = string_member(a, "type");
    if (s.content_type.empty()) s.content_type = "application/octet-stream";
    s.size_bytes = integer_member(a, "size");
    if (std::string cid = string_member(a, "cid"); !cid.empty()) s.content_id = std::move(cid);
    // A Content-ID alone marks the part as inline, because HTML bodies refer to embedded parts by
    // it; a part sent with disposition "attachment" and a cid therefore counts as inline too.
    s.is_inline = ascii::iequals(string_member(a, "disposition"), "inline") || s.content_id.has_value();
    s.remote_blob_id = blob;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// Returns the first entry's display name and the address text. With a single entry that text is
// the bare address; with several it is the non-empty addresses joined by ", ", those with a
// distinct name formatted together with it. Anything but an array gives two empty strings.
std::pair<std::string, std::string> parse_email_addresses(const json& value) {
  if (!value.is_array()) return {"", ""};
  std::vector<std::string> entries;
  std::string first_name, first_email;
  bool first = true;
  for (const json& e : value) {
    const std::string name(unicode::trim_whitespace(string_member(e, "name")));
    const std::string email(unicode::trim_whitespace(string_member(e, "email")));
    if (first) {
      first_name = name;
      first_email = email;
      first = false;
    }
    if (email.empty()) continue;
    if (!name.empty() && !ascii::iequals(name, email)) {
      entries.push_back(mail::format_address(name, email));
    } else {
      entries.push_back(email);
    }
  }
  // The test is on the array's length, not on the entries kept: two entries of which one has no
  // address still take the joined form.
  if (value.size() == 1) return {first_name, first_email};
  std::string joined;
  for (const std::string& e : entries) {
    if (!joined.empty()) joined += ", ";
    joined += e;
  }
  return {first_name, joined};
}

std::string body_value_text(const json& email, std::string_view list_name) {
  const json* values = member(email, "bodyValues");
  const json* list = member(email, list_name);
  if (!values || !values->is_object() || !list || !list->is_array()) return {};
  std::string out;
  // Tells whether a part has been written, which the length of out cannot: an empty first part
  // followed by "b" gives a newline and then "b", while a single part gets no newline.
  bool any = false;
  for (const json& part : *list) {
    const json* id = member(part, "partId");
    if (!id || !id->is_string()) continue;
    const json* value = member(*values, id->get_ref<const std::string&>());
    if (!value || !value->is_object()) continue;
    const json* text = member(*value, "value");
    if (!text || !text->is_string()) continue;
    if (any) out += '\n';
    out += text->get_ref<const std::string&>();
    any = true;
  }
  return out;
}

KeywordFlags keywords_to_flags(const json& keywords) {
  KeywordFlags out;
  if (!keywords.is_object()) return out;
  for (auto it = keywords.begin(); it != keywords.end(); ++it) {
    // A keyword counts only with the value true, so "$seen" set to false leaves the message
    // unread.
    if (!it.value().is_boolean() || !it.value().get<bool>()) continue;
    const std::string& k = it.key();
    if (k == "$seen") {
      out.is_read = true;
    } else if (k == "$flagged") {
      out.is_flagged = true;
    } else if (k.rfind(kLabelKeywordPrefix, 0) == 0 && k.size() > kLabelKeywordPrefix.size()) {
      // Our own label write-back: the label comes home as it was sent.
      out.labels.push_back(mail::keyword_to_label(k.substr(kLabelKeywordPrefix.size())));
    } else if (k.empty() || k.front() != '$') {
      // Keywords without a leading "$" become labels as they stand. With "$seen", "work" and
      // "$draft" all true, the message is read and labelled "work", and "$draft" sets nothing. The
      // empty test comes first because front() must not be called on an empty string.
      out.labels.push_back(k);
    }
  }
  return out;
}

// Decides from the JMAP properties alone, before anything is fetched. The content type and the
// attachment names and types are lower-cased first, so the words they are compared with must stay
// in lower case.
bool needs_raw_download(const json& email, std::string_view text_body) {
  const std::string content_type = ascii::lower(string_member(email, kContentTypeProperty));
  for (std::string_view marker : {"multipart/signed", "multipart/encrypted", "pkcs7-mime",
                                  "x-pkcs7-mime", "pkcs7-signature", "pgp-encrypted",
                                  "pgp-signature"}) {
    if (contains(content_type, marker)) return true;
  }
  if (contains(text_body, "-----BEGIN PGP ")) return true;
  const json* list = member(email, "attachments");
  if (!list || !list->is_array()) return false;
  for (const json& a : *list) {
    if (!a.is_object()) continue;
    const std::string n = ascii::lower(string_member(a, "name"));
    const std::string t = ascii::lower(string_member(a, "type"));
    const std::int64_t s = integer_member(a, "size");
    if (n == "smime.p7s" || n == "smime.p7m" || n == "signature.asc" || n == "encrypted.asc" ||
        contains(t, "pkcs7") || contains(t, "pgp")) {
      return true;
    }
    if ((ends_with(n, ".xml") || contains(t, "xml")) && s <= kInvoiceMaxBytes) return true;
    // A PDF with one of these words in its name qualifies up to 5,242,880 bytes, other PDFs up to
    // 1,500,000: at 3,000,000 bytes "rechnung.pdf" leads to a download and "scan.pdf" does not. A
    // size of 0 never qualifies.
    if ((ends_with(n, ".pdf") || t == "application/pdf") && s >= 1 && s <= kInvoiceMaxBytes) {
      for (std::string_view word : {"rechnung", "invoice", "zugferd", "factur", "xrechnung", "beleg"}) {
        if (contains(n, word)) return true;
      }
      if (s <= kAnyPdfMaxBytes) return true;
    }
  }
  return false;
}

Result<std::uint64_t> store_jmap_emails(const JmapStoreContext& ctx, const json& list) {
  storage::DbState& db = ctx.db;
  const std::string& account_id = ctx.account.id;
  // Looked up once for the page as the fallback folder. A failed lookup ends the call before
  // anything is stored, but an account without an inbox goes on.
  CV_ASSIGN_OR_RETURN(std::optional<mail::MailFolder> inbox,
                      mail::find_special_folder(db, account_id, "inbox"));
  const std::optional<std::string> authserv_domain =
      mail::receiving_authserv_domain(db, ctx.account);
  if (!list.is_array() || list.empty()) return std::uint64_t{0};
  // The page is stored as one batch (one transaction) in list order; mail downloaded raw is
  // parsed and its crypto analysed on worker threads while the next downloads run.
  mail::StorePipelineOptions options;
  options.batch_messages = list.size();
  options.batch_bytes = SIZE_MAX;
  options.fill_batches = true;
  options.max_pending = list.size();
  options.wal_autocheckpoint_pages = 0;  // one batch: no checkpoint to put off
  std::vector<char> counted;  // by sequence number: new would count (unread, inbox)
  // One entry is pushed per submitted message, so that the index equals the pipeline's sequence
  // number; an e-mail skipped earlier must push nothing. Reserving for the whole list keeps the
  // elements in place as more are added.
  counted.reserve(list.size());
  std::uint64_t count = 0;
  mail::StorePipeline pipeline(db, options, [&](std::span<const mail::PipelineOutcome> batch) {
    for (const mail::PipelineOutcome& o : batch) {
      if (o.result.ok() && o.result->is_new && counted[o.sequence]) ++count;
    }
  });
  {
    for (const json& email : list) {
      if (db.locked.load() || ctx.stop.stop_requested()) break;
      const std::string id = string_member(email, "id");
      if (id.empty()) continue;
      std::optional<MailboxFolder> folder = pick_email_folder(
          member(email, "mailboxIds") ? *member(email, "mailboxIds") : json(), ctx.folders);
      // Mail whose mailboxes are all unknown goes to the inbox and can then count as new there;
      // without an inbox it is skipped.
      if (!folder && inbox) folder = MailboxFolder{inbox->id, "inbox"};
      if (!folder) continue;

      mail::StoredMessage m;
      m.account_id = account_id;
      m.folder_id = folder->folder_id;
      m.remote_uid = id;
      m.message_id_header = first_string(email, "messageId").value_or(id);
      m.subject = string_member(email, "subject");
      if (m.subject.empty()) m.subject = "(Kein Betreff)";
      const json null_value;
      auto addresses = [&](std::string_view key) {
        const json* v = member(email, key);
        return parse_email_addresses(v ? *v : null_value);
      };
      std::tie(m.from_name, m.from_addr) = addresses("from");
      m.to_addrs = addresses("to").second;
      m.cc_addrs = addresses("cc").second;
      m.reply_to = addresses("replyTo").second;
      m.in_reply_to = first_string(email, "inReplyTo").value_or("");
      m.snippet = string_member(email, "preview");
      m.received_at_utc = received_at(email);
      m.size_bytes = integer_member(email, "size");
      const json* keywords = member(email, "keywords");
      KeywordFlags flags = keywords_to_flags(keywords ? *keywords : null_value);
      m.is_read = flags.is_read;
      m.is_flagged = flags.is_flagged;
      m.labels = std::move(flags.labels);
      m.text_body = body_value_text(email, "textBody");
      m.html_body = body_value_text(email, "htmlBody");
      m.auth_badges = auth_badges_of(email, authserv_domain);

      const bool download = needs_raw_download(email, m.text_body);
      Result<bool> exists = mail::find_message_id_by_remote_uid(db, account_id, id);
      // A lookup that fails counts as not stored: at worst a raw message is fetched again, whereas
      // the opposite guess would leave a new one without its download and its attachments.
      const bool stored = exists.ok() && *exists;
      // Stays empty when no download is needed, or when one brings nothing without a stop being
      // requested; the e-mail is then stored from its JMAP properties.
      std::optional<std::string> raw;
      if (download && !stored) {
        net::AccountRef ref = mail::account_ref(ctx.account);
        ref.stop = ctx.stop;
        raw = net::jmap::fetch_raw_email(ctx.pool, ctx.session, ref, ctx.password,
                                         string_member(email, "blobId"));
        // Stopped in the download: the e-mail waits for the next pass rather than be
        // stored without what the download would have brought.
        if (!raw && ctx.stop.stop_requested()) break;
      }
      std::vector<mail::StoredAttachment> described;
      if (!stored) described = described_attachments(email);
      std::optional<bool> has_attachment;
      if (const json* has = member(email, "hasAttachment"); has && has->is_boolean()) {
        has_attachment = has->get<bool>();
      }
      // Worked out before the submit, since m is moved into the task there and the callback needs
      // the entry once the message is reported.
      counted.push_back(!m.is_read && folder->special_use == "inbox" ? 1 : 0);
      // The task owns m, raw and described but only refers to db, ctx and authserv_domain, so
      // those must stay alive until the pipeline is done with its tasks.
      Status submitted = pipeline.submit(
          [&db, &ctx, &authserv_domain, m = std::move(m), raw = std::move(raw),
           described = std::move(described), has_attachment]() mutable
          -> Result<mail::StoredMessage> {
            // The raw message fills in what only it knows; one that does not parse leaves
            // the record as built from JMAP.
            const bool merged =
                raw && mail::ingest_raw_message(*raw, mail::IngestSource::kJmap,
                                                {db, ctx.vault, authserv_domain, ctx.clock}, m)
                           .ok();
            // A stored message keeps its attachment rows (described stays empty then).
            if (!merged) m.attachments = std::move(described);
            // Known attachments outrank the server's hasAttachment, which decides only when there
            // are none. For a message already stored neither raw nor described is filled, so the
            // server's value applies if it sent one.
            if (!m.attachments.empty()) {
              m.has_attachments = true;
            } else if (has_attachment) {
              m.has_attachments = *has_attachment;
            }
            return std::move(m);
          });
      if (!submitted.ok()) break;  // finish() reports it
    }
  }
  // Must come before count is read, because the callback adds to it as batches are reported. An
  // error that ended the loop at submit surfaces here, and then no count is returned.
  CV_RETURN_IF_ERROR(pipeline.finish());
  // What was converted is stored; the rest must not count as done, or the state that
  // follows the batch would skip it.
  if (ctx.stop.stop_requested()) return Error::cancelled();
  return count;
}

}  // namespace corvane::sync
