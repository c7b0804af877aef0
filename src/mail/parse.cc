#include "mail/parse.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <glib.h>

#include "core/ascii.h"
#include "core/charset.h"
#include "core/mime_header.h"
#include "core/random.h"
#include "core/time.h"
#include "mail/body_text.h"
#include "mail/address_list.h"
#include "mail/mail_date.h"
#include "mail/mime_tree.h"
#include "mail/message_security.h"

namespace corvane::mail {
namespace {

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// A field that may occur at most once but occurs more often counts with its first
// occurrence, as other readers take it (and as the MIME tree takes Content-Type): the
// subject a user sees is the one every other program shows.
const mime::HeaderField* header(const MimeEntity& entity, std::string_view name) {
  return mime::first_field(entity.fields, name);
}

std::vector<Mailbox> mailboxes(const MimeEntity& message, std::string_view name) {
  const mime::HeaderField* field = header(message, name);
  if (field == nullptr) return {};
  return all_mailboxes(parse_address_list(field->value));
}

std::string address_text(const MimeEntity& message, std::string_view name) {
  std::string out;
  for (const Mailbox& m : mailboxes(message, name)) {
    if (!out.empty()) out += ", ";
    out += format_address(m.name, m.address);
  }
  return out;
}

std::optional<std::string> date_text(const MimeEntity& message) {
  const mime::HeaderField* field = header(message, "Date");
  if (field == nullptr) return std::nullopt;
  std::optional<std::int64_t> seconds = parse_mail_date(field->value);
  if (!seconds) return std::nullopt;
  return format_rfc3339_utc(*seconds);
}

// Bytes before the first empty line; the last header line's own line break is not included.
std::string header_block(std::string_view raw) {
  size_t lf = raw.find("\n\n");
  size_t crlf = raw.find("\r\n\r\n");
  size_t end = std::min(lf, crlf);
  if (end == std::string_view::npos) return "";
  GString_ valid(g_utf8_make_valid(raw.data(), static_cast<gssize>(end)));
  return valid.get();
}

struct PartInfo {
  std::string type;     // lower case
  std::string subtype;  // lower case
  std::string disposition;  // lower case, empty without Content-Disposition
  bool has_name = false;
};

mime::MimeParams disposition_of(const MimeEntity& entity) {
  const mime::HeaderField* field = header(entity, "Content-Disposition");
  return field == nullptr ? mime::MimeParams{} : mime::parse_mime_params(field->value);
}

PartInfo part_info(const MimeEntity& entity) {
  PartInfo info;
  info.type = entity.content_type.type;
  info.subtype = entity.content_type.subtype;
  mime::MimeParams disposition = disposition_of(entity);
  info.disposition = disposition.value;
  info.has_name = entity.content_type.param("name").has_value() ||
                  disposition.param("filename").has_value();
  return info;
}

bool is_inline_media(const PartInfo& info) {
  return info.type == "image" || info.type == "audio" || info.type == "video";
}

bool is_attached_message(const MimeEntity& entity) {
  const mime::MimeParams& type = entity.content_type;
  return type.type == "message" &&
         (type.subtype == "rfc822" || type.subtype == "global" || type.subtype == "news");
}

// A part with content of its own: neither a multipart nor an attached message.
bool is_leaf(const MimeEntity& entity) {
  return !entity.is_multipart() && !is_attached_message(entity);
}

using Part = const MimeEntity*;

// Sorts the MIME tree into text bodies, HTML bodies and attachments the way JMAP does it
// (RFC 8621, 4.1.4), so every source of mail gets the same bodies. Inline media also stay in
// the attachment list, so their bytes are kept.
class BodyWalker {
 public:
  std::vector<Part> text_body, html_body, attachments;

  void walk(const std::vector<Part>& parts, const std::string& multipart_type,
            bool in_alternative, std::vector<Part>* html, std::vector<Part>* text) {
    const size_t text_length = text ? text->size() : 0;
    const size_t html_length = html ? html->size() : 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const Part part = parts[i];
      PartInfo info = part_info(*part);
      if (part->is_multipart()) {
        if (part->too_deep) {
          attachments.push_back(part);
          continue;
        }
        std::vector<Part> children;
        for (const MimeEntity& child : part->children) children.push_back(&child);
        walk(children, info.subtype, in_alternative || info.subtype == "alternative", html,
             text);
        continue;
      }
      bool is_text = info.type == "text" && (info.subtype == "plain" || info.subtype == "html");
      bool body_like = is_leaf(*part) && (is_text || is_inline_media(info));
      bool is_inline = info.disposition != "attachment" && body_like &&
                       (i == 0 || (multipart_type != "related" &&
                                   (is_inline_media(info) || !info.has_name)));
      if (!is_inline) {
        attachments.push_back(part);
        continue;
      }
      if (multipart_type == "alternative") {
        if (is_text && info.subtype == "plain" && text) {
          text->push_back(part);
        } else if (is_text && info.subtype == "html" && html) {
          html->push_back(part);
        } else if (!is_text) {
          attachments.push_back(part);
        }
        continue;
      }
      std::vector<Part>* local_text = text;
      std::vector<Part>* local_html = html;
      if (in_alternative) {
        if (is_text && info.subtype == "plain") local_html = nullptr;
        if (is_text && info.subtype == "html") local_text = nullptr;
      }
      if (local_text) local_text->push_back(part);
      if (local_html) local_html->push_back(part);
      if (is_inline_media(info)) attachments.push_back(part);
    }
    if (multipart_type == "alternative" && text && html) {
      if (text_length == text->size() && html_length != html->size()) {
        for (size_t k = html_length; k < html->size(); ++k) text->push_back((*html)[k]);
      }
      if (html_length == html->size() && text_length != text->size()) {
        for (size_t k = text_length; k < text->size(); ++k) html->push_back((*text)[k]);
      }
    }
  }
};

enum class BodyKind { kText, kHtml, kOther };

BodyKind body_kind(const MimeEntity& entity) {
  if (!is_leaf(entity) || entity.content_type.type != "text") return BodyKind::kOther;
  return entity.content_type.subtype == "html" ? BodyKind::kHtml : BodyKind::kText;
}

std::string part_text(const MimeEntity& entity, BodyKind kind) {
  std::string bytes = transfer_decoded(entity);
  std::string label = entity.content_type.param("charset").value_or("");
  if (label.empty() && kind == BodyKind::kHtml) label = html_meta_charset(bytes);
  std::string text = charset::decode_to_utf8(bytes, label);
  // A byte-order mark is no part of the text.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

std::string join_bodies(const std::vector<Part>& parts, bool as_html) {
  std::string out;
  bool first = true;
  for (const Part part : parts) {
    BodyKind kind = body_kind(*part);
    if (kind == BodyKind::kOther) continue;
    std::string text = part_text(*part, kind);
    if (text.empty()) continue;
    if (as_html && kind == BodyKind::kText) text = text_to_html_body(text);
    if (!as_html && kind == BodyKind::kHtml) text = html_to_text(text);
    if (text.empty()) continue;
    if (!first) out += "\n";
    out += text;
    first = false;
  }
  return out;
}

bool identity_encoding(const MimeEntity& entity) {
  const mime::HeaderField* field = header(entity, "Content-Transfer-Encoding");
  if (field == nullptr) return true;
  std::string e = ascii::lower(mime::unfold(field->value));
  return e.empty() || e == "7bit" || e == "8bit" || e == "binary";
}

ParsedAttachment make_attachment(const MimeEntity& entity) {
  ParsedAttachment out;
  mime::MimeParams disposition = disposition_of(entity);
  std::optional<std::string> file_name = disposition.param("filename");
  if (!file_name) file_name = entity.content_type.param("name");
  out.file_name = safe_attachment_name(file_name.value_or("attachment.bin"));

  // Without a Content-Type header an attachment gets the neutral type, not text/plain.
  if (!entity.has_content_type || entity.content_type.value.empty()) {
    out.content_type = "application/octet-stream";
  } else {
    out.content_type = mime::header_bytes_to_text(entity.content_type.value);
  }

  if (is_attached_message(entity)) {
    // The inner message's bytes as they stand in the outer message.
    out.content = identity_encoding(entity) ? std::string(entity.body) : transfer_decoded(entity);
  } else if (entity.is_multipart()) {
    out.content = std::string(entity.whole);  // a multipart nested too deep, kept whole
  } else {
    out.content = transfer_decoded(entity);
  }
  // Disposition types are case-insensitive: "INLINE" is inline.
  out.is_inline = disposition.value == "inline";
  if (const mime::HeaderField* id = header(entity, "Content-ID")) {
    std::string content_id = mime::first_message_id(id->value);
    if (!content_id.empty()) out.content_id = std::move(content_id);
  }
  return out;
}

std::optional<ZugferdInvoice> find_invoice(const ParsedAttachment& attachment) {
  std::string name = ascii::lower(attachment.file_name);
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(),
                                                        suffix.size(), suffix) == 0;
  };
  std::string type_lower = ascii::lower(attachment.content_type);
  if (ends_with(".xml") || attachment.content_type.find("xml") != std::string::npos ||
      name.find("factur-x") != std::string::npos || name.find("zugferd") != std::string::npos ||
      name.find("xrechnung") != std::string::npos) {
    return security::parse_invoice_xml(attachment.content);
  }
  if (ends_with(".pdf") || type_lower == "application/pdf") {
    return security::find_invoice_in_pdf(attachment.content);
  }
  return std::nullopt;
}

void fill_headers(const MimeEntity& message, const runtime::Clock& clock, ParsedMessage& out) {
  const mime::HeaderField* id = header(message, "Message-ID");
  std::string message_id = id == nullptr ? "" : mime::first_message_id(id->value);
  if (!message_id.empty()) {
    out.message_id_header = "<" + message_id + ">";
  } else {
    out.message_id_header = "<" + new_uuid_v4() + "@" + std::string(kLocalMessageIdDomain) + ">";
  }

  const mime::HeaderField* subject = header(message, "Subject");
  out.subject = subject == nullptr ? "(Kein Betreff)" : mime::decode_header_text(subject->value);

  std::vector<Mailbox> from = mailboxes(message, "From");
  if (from.empty()) {
    out.from_addr = kPlaceholderSender;
  } else {
    out.from_name = from.front().name;
    out.from_addr = from.front().address;
  }
  out.to_addrs = address_text(message, "To");
  out.cc_addrs = address_text(message, "Cc");
  out.reply_to = address_text(message, "Reply-To");
  const mime::HeaderField* in_reply_to = header(message, "In-Reply-To");
  out.in_reply_to = in_reply_to == nullptr ? "" : mime::first_message_id(in_reply_to->value);
  out.received_at_utc =
      date_text(message).value_or(format_rfc3339_utc(runtime::wall_nanos(clock)));
}

}  // namespace

std::string format_address(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  // A name with specials ("Smith, Ann") goes into a quoted-string, or every reader would
  // see two addresses. The dot stays bare: RFC 5322's obsolete phrase allows it, and
  // "Ann J. Smith" is how such names have always been stored. Line breaks and other
  // control characters could end the header the text goes into; they become spaces.
  bool quote = name.front() == ' ' || name.back() == ' ';
  std::string cleaned;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) ch = ' ';
    if (std::string_view("()<>[]:;@\\,\"").find(ch) != std::string_view::npos) quote = true;
    cleaned.push_back(ch);
  }
  std::string out;
  if (quote) {
    out += '"';
    for (char ch : cleaned) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  } else {
    out = std::move(cleaned);
  }
  out += " <";
  out += address;
  out += ">";
  return out;
}

std::string safe_attachment_name(std::string_view name) {
  if (name.empty()) return "";  // no name stays no name (the caller's default applies)
  // A name steered from outside must not reach a path: only its last component counts.
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string cleaned;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) continue;
    // C1 controls are U+0080..U+009F, written as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    cleaned.push_back(name[i]);
  }
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return "attachment.bin";
  constexpr std::size_t kMaxBytes = 255;
  if (cleaned.size() <= kMaxBytes) return cleaned;
  // Cut the stem, keep a short extension, and never split a UTF-8 sequence.
  std::string extension;
  const std::size_t dot = cleaned.rfind('.');
  if (dot != std::string::npos && dot > 0 && cleaned.size() - dot <= 32) extension = cleaned.substr(dot);
  std::size_t stem = kMaxBytes - extension.size();
  while (stem > 0 && (static_cast<unsigned char>(cleaned[stem]) & 0xC0) == 0x80) --stem;
  return cleaned.substr(0, stem) + extension;
}

// Old Mac mailers end lines with a lone CR. Every reader of the tree splits at LF, so such a
// message is read as if its lines ended in CRLF; otherwise the whole header block is one
// line and the first field swallows the others.
std::optional<std::string> lines_ended_by_cr(std::string_view raw) {
  const size_t first_break = raw.find_first_of("\r\n");
  if (first_break == std::string_view::npos || raw[first_break] != '\r' ||
      (first_break + 1 < raw.size() && raw[first_break + 1] == '\n')) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(raw.size() + raw.size() / 32);
  for (size_t i = 0; i < raw.size(); ++i) {
    out.push_back(raw[i]);
    if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) out.push_back('\n');
  }
  return out;
}

Result<ParsedMessage> parse_raw_message(std::string_view raw, const runtime::Clock& clock) {
  if (raw.empty()) {
    return Error::message("Failed to parse RFC 5322 email", ErrorKind::kMalformed);
  }
  const std::optional<std::string> with_crlf = lines_ended_by_cr(raw);
  if (with_crlf) raw = *with_crlf;
  // The tree points into `raw`; bodies and attachments are copied out of it.
  const MimeEntity root = parse_mime_entity(raw, kMaxMimeDepth);

  ParsedMessage out;
  fill_headers(root, clock, out);

  BodyWalker walker;
  walker.walk({&root}, "mixed", false, &walker.html_body, &walker.text_body);
  out.text_body = join_bodies(walker.text_body, /*as_html=*/false);
  out.html_body = join_bodies(walker.html_body, /*as_html=*/true);
  out.snippet = make_snippet(out.text_body, out.html_body);
  out.raw_headers = header_block(raw);
  out.auth_badges = security::parse_authentication_results(out.raw_headers);

  for (const Part part : walker.attachments) {
    out.attachments.push_back(make_attachment(*part));
    if (!out.zugferd) out.zugferd = find_invoice(out.attachments.back());
  }
  return out;
}

}  // namespace corvane::mail
