/*
 * Loads one stored message with its bodies, side records and attachments and turns it into JSON.
 * One query reads the summary and detail columns as a single row, a second one adds the
 * attachments, and up to three more decide whether the sender is a first contact, all on the same
 * borrowed connection. The readers find columns by position, so the SQL texts and the reading
 * functions have to change together. The command runs the database work as a blocking job and
 * builds the JSON after it.
 */
#include "mail/message_detail.h"

#include <utility>

#include "core/ascii.h"
#include "core/unicode.h"
#include "mail/body_text.h"
#include "mail/html_copy.h"
#include "mail/row_reader.h"
#include "runtime/executor.h"

namespace corvane::mail {
namespace {

using storage::Connection;
using storage::Statement;

// Continues kSummarySelectList, hence the leading comma. Its first column is read as index 21, so
// the summary list must have exactly 21 columns (0 to 20); one more there would shift every index
// in read_detail_columns. Values from message_bodies win over those in messages, and an empty text
// or '{}' counts as missing, while zugferd_json and crypto_info_json fall back only on NULL. The
// LEFT JOIN keeps a message that has no body row.
constexpr const char* kDetailColumns =
    ",\n"
    "m.cc_addrs, m.reply_to, m.in_reply_to,\n"
    "COALESCE(NULLIF(b.text_body, ''), m.text_body),\n"
    "COALESCE(NULLIF(b.html_body, ''), m.html_body),\n"
    "COALESCE(NULLIF(b.auth_badges_json, '{}'), m.auth_badges_json),\n"
    "COALESCE(b.zugferd_json, m.zugferd_json),\n"
    "COALESCE(NULLIF(b.raw_headers, ''), m.raw_headers),\n"
    "COALESCE(b.crypto_info_json, m.crypto_info_json)\n"
    "FROM messages m\n"
    "LEFT JOIN message_bodies b ON b.message_id = m.id\n"
    "JOIN accounts a ON a.id = m.account_id\n"
    "JOIN folders f ON f.id = m.folder_id\n"
    "WHERE m.id = ?1";

// The column order is that of the indices 0 to 6 in map_attachment_row. Without ORDER BY, no
// particular order of the attachments is promised.
constexpr const char* kAttachmentQuery =
    "SELECT id, message_id, file_name, content_type, size_bytes, is_inline, content_id\n"
    "FROM attachments WHERE message_id = ?1";

// EXISTS answers with one row holding 0 or 1 even when nothing matches, which is why exists_query
// looks at the value and not only at whether a row came.
constexpr const char* kContactQuery =
    "SELECT EXISTS(SELECT 1 FROM contacts WHERE LOWER(email) = LOWER(?1))";

// The message itself is excluded by its id, as it would otherwise match its own sender. Dates play
// no part: a later message from the same sender counts as well.
constexpr const char* kOtherMailQuery =
    "SELECT EXISTS(\n"
    "SELECT 1 FROM messages m2\n"
    "JOIN folders f2 ON f2.id = m2.folder_id\n"
    "WHERE m2.account_id = ?1\n"
    "AND m2.id != ?2\n"
    "AND LOWER(m2.from_addr) = LOWER(?3)\n"
    "AND f2.special_use NOT IN ('junk', 'trash')\n"
    ")";

// Starts from the few sent folders (CROSS JOIN fixes that order): led by the account index,
// the planner would otherwise test the pattern on every message of the account.
constexpr const char* kSentMailQuery =
    "SELECT EXISTS(\n"
    "SELECT 1 FROM folders f3\n"
    "CROSS JOIN messages m3 ON m3.folder_id = f3.id\n"
    "WHERE m3.account_id = ?1\n"
    "AND f3.special_use = 'sent'\n"
    "AND (LOWER(m3.to_addrs) LIKE ?2 ESCAPE '\\' OR LOWER(m3.cc_addrs) LIKE ?2 ESCAPE '\\')\n"
    ")";

// SQLite's LOWER and LIKE fold ASCII letters only, so the pattern is folded the same way:
// a sender "JÖRG@x" must still match "JÖRG@x" in the recipients.
std::string sent_mail_pattern(std::string_view sender) {
  std::string pattern = "%";
  for (char c : sender) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += ascii::lower(c);
  }
  pattern += "%";
  return pattern;
}

// True only when the statement ran and answered 1; a failure counts as no match.
template <class Bind>
bool exists_query(Connection& conn, const char* sql, Bind bind) {
  Result<Statement> stmt = conn.prepare_cached(sql);
  if (!stmt.ok()) return false;
  bind(*stmt);
  Result<bool> row = stmt->step();
  return row.ok() && *row && stmt->column_int64(0) != 0;
}

Result<MessageAttachment> map_attachment_row(const Statement& row) {
  using namespace detail;
  MessageAttachment a;
  CV_ASSIGN_OR_RETURN(a.id, read_text_column(row, 0));
  CV_ASSIGN_OR_RETURN(a.message_id, read_text_column(row, 1));
  CV_ASSIGN_OR_RETURN(a.file_name, read_text_column(row, 2));
  CV_ASSIGN_OR_RETURN(a.content_type, read_text_column(row, 3));
  CV_ASSIGN_OR_RETURN(a.size_bytes, read_int_column(row, 4));
  CV_ASSIGN_OR_RETURN(int64_t is_inline, read_int_column(row, 5));
  CV_ASSIGN_OR_RETURN(a.content_id, read_optional_text_column(row, 6));
  a.is_inline = is_inline != 0;
  return a;
}

// A row that cannot be read fails the whole call; the attachments read before it are not returned
// as a partial list.
Result<std::vector<MessageAttachment>> load_attachments(Connection& conn,
                                                        const std::string& message_id) {
  CV_ASSIGN_OR_RETURN(Statement stmt, conn.prepare_cached(kAttachmentQuery));
  stmt.bind_text(1, message_id);
  std::vector<MessageAttachment> out;
  while (true) {
    CV_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    CV_ASSIGN_OR_RETURN(MessageAttachment a, map_attachment_row(stmt));
    out.push_back(std::move(a));
  }
}

// The stored texts of columns 21-29 (zero-based) of the message query.
struct StoredDetailTexts {
  // These stay JSON text until load_with parses them into the records of MessageDetail.
  std::string auth_badges;
  std::optional<std::string> zugferd;
  std::optional<std::string> crypto;
};

Status read_detail_columns(const Statement& row, MessageDetail& d, StoredDetailTexts& texts) {
  using namespace detail;
  CV_ASSIGN_OR_RETURN(d.cc_addrs, read_text_column(row, 21));
  CV_ASSIGN_OR_RETURN(d.reply_to, read_text_column(row, 22));
  CV_ASSIGN_OR_RETURN(d.in_reply_to, read_text_column(row, 23));
  CV_ASSIGN_OR_RETURN(d.text_body, read_text_column(row, 24));
  // A marked row holds no HTML of its own: the HTML is made from the plain text, so column 24 must
  // have been read into `d.text_body` before this point.
  if (holds_html_copy_mark(row, 25)) {
    d.html_body = text_to_html_body(d.text_body);
  } else {
    CV_ASSIGN_OR_RETURN(d.html_body, read_text_column(row, 25));
  }
  CV_ASSIGN_OR_RETURN(texts.auth_badges, read_text_column(row, 26));
  CV_ASSIGN_OR_RETURN(texts.zugferd, read_optional_text_column(row, 27));
  CV_ASSIGN_OR_RETURN(d.raw_headers, read_text_column(row, 28));
  CV_ASSIGN_OR_RETURN(texts.crypto, read_optional_text_column(row, 29));
  return ok_status();
}

Result<std::optional<MessageDetail>> load_with(Connection& conn, const std::string& message_id) {
  CV_ASSIGN_OR_RETURN(Statement stmt,
                      conn.prepare_cached(std::string(kSummarySelectList) + kDetailColumns));
  stmt.bind_text(1, message_id);
  CV_ASSIGN_OR_RETURN(bool row, stmt.step());
  // Besides an unknown id this also covers a message whose account or folder row is missing,
  // because those two joins are inner ones.
  if (!row) return std::optional<MessageDetail>();
  MessageDetail d;
  StoredDetailTexts texts;
  CV_ASSIGN_OR_RETURN(d.summary, map_message_summary_row(stmt));
  CV_RETURN_IF_ERROR(read_detail_columns(stmt, d, texts));
  CV_ASSIGN_OR_RETURN(d.attachments, load_attachments(conn, message_id));
  d.auth_badges = read_auth_badges(texts.auth_badges);
  // An absent text leaves the record absent, which message_detail_to_json writes as null.
  if (texts.zugferd) d.zugferd = read_zugferd(*texts.zugferd);
  if (texts.crypto) d.crypto = read_crypto_info(*texts.crypto);
  // Needs `d.summary` filled, since sender, account and folder are taken from it.
  d.is_first_contact = is_first_contact(conn, d.summary);
  return std::optional<MessageDetail>(std::move(d));
}

// A side record as a JSON object; the writers fail only on text that is not UTF-8, which
// the strict readers never let through.
template <class Record, class Writer>
nlohmann::ordered_json record_json(const Record& record, Writer writer) {
  Result<std::string> text = writer(record);
  // Null stands for the failure: message_detail_to_json replaces it with default badges, while
  // zugferd and crypto go out as null.
  if (!text.ok()) return nullptr;
  return nlohmann::ordered_json::parse(*text, nullptr, false);
}

}  // namespace

// Looks for evidence that the sender is known and stops at the first it finds; the checks that
// need no query come first. As a failed query counts as no match, a database error tips the answer
// towards true.
bool is_first_contact(Connection& conn, const MessageSummary& s) {
  const std::string sender(unicode::trim_whitespace(s.from_addr));
  if (sender.empty()) return false;
  // Messages in these folders are the user's own, so their sender is no new contact.
  if (s.folder_special_use == "drafts" || s.folder_special_use == "sent") return false;
  if (ascii::iequals(sender, unicode::trim_whitespace(s.account_email))) {
    return false;
  }
  // Contacts are not tied to an account here, whereas the two queries below look only at mail of
  // the message's own account.
  if (exists_query(conn, kContactQuery, [&](Statement& st) { st.bind_text(1, sender); })) {
    return false;
  }
  if (exists_query(conn, kOtherMailQuery, [&](Statement& st) {
        st.bind_text(1, s.account_id).bind_text(2, s.id).bind_text(3, sender);
      })) {
    return false;
  }
  const std::string pattern = sent_mail_pattern(sender);
  // The last check, hence the negation: having written to the address before makes the sender
  // known even without any other mail from it.
  return !exists_query(conn, kSentMailQuery, [&](Statement& st) {
    st.bind_text(1, s.account_id).bind_text(2, pattern);
  });
}

nlohmann::ordered_json message_attachment_to_json(const MessageAttachment& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = a.id;
  j["messageId"] = a.message_id;
  j["fileName"] = a.file_name;
  j["contentType"] = a.content_type;
  j["sizeBytes"] = a.size_bytes;
  j["isInline"] = a.is_inline;
  j["contentId"] = a.content_id ? nlohmann::ordered_json(*a.content_id) : nullptr;
  return j;
}

nlohmann::ordered_json message_detail_to_json(const MessageDetail& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["summary"] = message_summary_to_json(d.summary);
  j["ccAddrs"] = d.cc_addrs;
  j["replyTo"] = d.reply_to;
  j["inReplyTo"] = d.in_reply_to;
  j["textBody"] = d.text_body;
  j["htmlBody"] = d.html_body;
  j["authBadges"] = record_json(d.auth_badges, auth_badges_to_json);
  // Keeps the badges an object for the reader of the JSON when the stored ones could not be
  // written.
  if (j["authBadges"].is_null()) j["authBadges"] = record_json(default_auth_badges(), auth_badges_to_json);
  j["zugferd"] = d.zugferd ? record_json(*d.zugferd, zugferd_to_json) : nullptr;
  j["crypto"] = d.crypto ? record_json(*d.crypto, crypto_info_to_json) : nullptr;
  nlohmann::ordered_json attachments = nlohmann::ordered_json::array();
  for (const MessageAttachment& a : d.attachments) attachments.push_back(message_attachment_to_json(a));
  j["attachments"] = std::move(attachments);
  j["rawHeaders"] = d.raw_headers;
  j["isFirstContact"] = d.is_first_contact;
  return j;
}

// Blocks the calling thread; get_message_detail_command therefore calls it inside run_blocking.
Result<std::optional<MessageDetail>> load_message_detail(storage::DbState& db,
                                                         const std::string& message_id) {
  return db.with_connection([&](Connection& conn) { return load_with(conn, message_id); });
}

Result<nlohmann::ordered_json> get_message_detail_command(storage::DbState& db,
                                                         const std::string& message_id) {
  CV_ASSIGN_OR_RETURN(std::optional<MessageDetail> detail,
                      runtime::run_blocking([&db, message_id] {
                        return load_message_detail(db, message_id);
                      }));
  // An unknown message answers null and is no error; a failed read has already returned above.
  if (!detail) return nlohmann::ordered_json(nullptr);
  return message_detail_to_json(*detail);
}

}  // namespace corvane::mail
