#include "mail/parse.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <glib.h>
#include <gmime/gmime.h>

#include "core/random.h"
#include "core/time.h"
#include "mail/body_text.h"
#include "mail/gmime_init.h"
#include "mail/message_security.h"

namespace corvane::mail {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

GMimeParserOptions* parser_options() {
  static GMimeParserOptions* options = [] {
    ensure_gmime();
    GMimeParserOptions* o = g_mime_parser_options_new();
    // Undeclared 8-bit header text: UTF-8 when it is valid, else the usual Western charset.
    const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, fallback);
    g_mime_parser_options_set_allow_addresses_without_domain(o, TRUE);
    return o;
  }();
  return options;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
  return out;
}

// A header that occurs more than once counts with its last occurrence.
GMimeHeader* last_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (list == nullptr) return nullptr;
  GMimeHeader* found = nullptr;
  int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) found = header;
  }
  return found;
}

const char* raw_value(GMimeObject* object, const char* name) {
  GMimeHeader* header = last_header(object, name);
  return header == nullptr ? nullptr : g_mime_header_get_raw_value(header);
}

struct Mailbox {
  std::string name;
  std::string address;
};

void collect_mailboxes(InternetAddressList* list, bool inside_group, std::vector<Mailbox>& out) {
  int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      // Groups do not nest; a nested one is ignored rather than recursed into.
      if (!inside_group) {
        collect_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)),
                          true, out);
      }
      continue;
    }
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    if (addr == nullptr || *addr == '\0') continue;
    const char* name = internet_address_get_name(address);
    out.push_back({name == nullptr ? "" : name, addr});
  }
}

std::vector<Mailbox> mailboxes(GMimeObject* message, const char* header) {
  std::vector<Mailbox> out;
  const char* raw = raw_value(message, header);
  if (raw == nullptr) return out;
  GPtr<InternetAddressList> list(internet_address_list_parse(parser_options(), raw));
  if (list) collect_mailboxes(list.get(), false, out);
  return out;
}

std::string address_text(GMimeObject* message, const char* header) {
  std::string out;
  for (const Mailbox& m : mailboxes(message, header)) {
    if (!out.empty()) out += ", ";
    out += format_address(m.name, m.address);
  }
  return out;
}

std::optional<std::string> date_text(GMimeObject* message) {
  const char* raw = raw_value(message, "Date");
  if (raw == nullptr) return std::nullopt;
  GDateTime* date = g_mime_utils_header_decode_date(raw);
  if (date == nullptr) return std::nullopt;
  int64_t seconds = g_date_time_to_unix(date);
  g_date_time_unref(date);
  return format_rfc3339_utc(std::int64_t{seconds});
}

std::string in_reply_to(GMimeObject* message) {
  const char* raw = raw_value(message, "In-Reply-To");
  if (raw == nullptr) return "";
  GMimeReferences* refs = g_mime_references_parse(parser_options(), raw);
  std::string out;
  if (refs != nullptr && g_mime_references_length(refs) > 0) {
    out = g_mime_references_get_message_id(refs, 0);
  } else {
    out = g_strstrip(GString_(g_strdup(raw)).get());
  }
  if (refs != nullptr) g_mime_references_free(refs);
  return out;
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

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (wrapper == nullptr) return "";
  GPtr<GMimeStream> memory(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(wrapper, memory.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string serialized(GMimeObject* object) {
  GPtr<GMimeStream> memory(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(object, nullptr, memory.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

struct Part {
  GMimeObject* object;
  const char* parent_boundary;  // boundary of the enclosing multipart, or null at the top
};

struct PartInfo {
  std::string type;     // lower case
  std::string subtype;  // lower case
  bool is_attachment_disposition = false;
  bool has_name = false;
};

PartInfo part_info(GMimeObject* object) {
  PartInfo info;
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type != nullptr) {
    const char* t = g_mime_content_type_get_media_type(type);
    const char* s = g_mime_content_type_get_media_subtype(type);
    info.type = ascii_lower(t == nullptr ? "" : t);
    info.subtype = ascii_lower(s == nullptr ? "" : s);
    info.has_name = g_mime_content_type_get_parameter(type, "name") != nullptr;
  }
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  if (disposition != nullptr) {
    const char* d = g_mime_content_disposition_get_disposition(disposition);
    info.is_attachment_disposition = d != nullptr && g_ascii_strcasecmp(d, "attachment") == 0;
    info.has_name = info.has_name ||
                    g_mime_content_disposition_get_parameter(disposition, "filename") != nullptr;
  }
  return info;
}

bool is_inline_media(const PartInfo& info) {
  return info.type == "image" || info.type == "audio" || info.type == "video";
}

// Sorts the MIME tree into text bodies, HTML bodies and attachments the way JMAP does it
// (RFC 8621, 4.1.4), so every source of mail gets the same bodies. Inline media also stay in
// the attachment list, so their bytes are kept.
class BodyWalker {
 public:
  std::vector<Part> text_body, html_body, attachments;

  void walk(const std::vector<Part>& parts, const std::string& multipart_type,
            bool in_alternative, std::vector<Part>* html, std::vector<Part>* text, int depth) {
    const size_t text_length = text ? text->size() : 0;
    const size_t html_length = html ? html->size() : 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      const Part& part = parts[i];
      PartInfo info = part_info(part.object);
      if (GMIME_IS_MULTIPART(part.object)) {
        if (depth + 1 > kMaxMimeDepth) {
          attachments.push_back(part);
          continue;
        }
        auto* multipart = GMIME_MULTIPART(part.object);
        std::vector<Part> children;
        const char* boundary = g_mime_multipart_get_boundary(multipart);
        int count = g_mime_multipart_get_count(multipart);
        for (int c = 0; c < count; ++c) {
          children.push_back({g_mime_multipart_get_part(multipart, c), boundary});
        }
        walk(children, info.subtype, in_alternative || info.subtype == "alternative", html, text,
             depth + 1);
        continue;
      }
      bool is_text = info.type == "text" && (info.subtype == "plain" || info.subtype == "html");
      bool body_like = GMIME_IS_PART(part.object) && (is_text || is_inline_media(info));
      bool is_inline = !info.is_attachment_disposition && body_like &&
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

BodyKind body_kind(GMimeObject* object) {
  if (!GMIME_IS_PART(object)) return BodyKind::kOther;
  PartInfo info = part_info(object);
  if (info.type != "text") return BodyKind::kOther;
  return info.subtype == "html" ? BodyKind::kHtml : BodyKind::kText;
}

std::string part_text(GMimeObject* object) {
  const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
  return decode_to_utf8(decoded_content(GMIME_PART(object)), charset == nullptr ? "" : charset);
}

std::string join_bodies(const std::vector<Part>& parts, bool as_html) {
  std::string out;
  bool first = true;
  for (const Part& part : parts) {
    BodyKind kind = body_kind(part.object);
    if (kind == BodyKind::kOther) continue;
    std::string text = part_text(part.object);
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

// The inner message's bytes as they stand in the outer message: from its first header to the
// line break before the enclosing boundary (or the end of the input).
std::string attached_message_bytes(std::string_view raw, const Part& part) {
  GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part.object));
  if (inner == nullptr) return "";
  const char* encoding = raw_value(part.object, "Content-Transfer-Encoding");
  bool identity = true;
  if (encoding != nullptr) {
    std::string e = ascii_lower(g_strstrip(GString_(g_strdup(encoding)).get()));
    identity = e.empty() || e == "7bit" || e == "8bit" || e == "binary";
  }
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(inner));
  if (identity && headers != nullptr && g_mime_header_list_get_count(headers) > 0) {
    gint64 start = g_mime_header_get_offset(g_mime_header_list_get_header_at(headers, 0));
    if (start >= 0 && static_cast<uint64_t>(start) < raw.size()) {
      size_t end = raw.size();
      if (part.parent_boundary != nullptr) {
        std::string delimiter = std::string("\n--") + part.parent_boundary;
        size_t at = raw.find(delimiter, static_cast<size_t>(start));
        if (at != std::string_view::npos) end = (at > 0 && raw[at - 1] == '\r') ? at - 1 : at;
      }
      if (end > static_cast<size_t>(start)) {
        return std::string(raw.substr(static_cast<size_t>(start), end - start));
      }
    }
  }
  return serialized(GMIME_OBJECT(inner));
}

ParsedAttachment make_attachment(std::string_view raw, const Part& part) {
  GMimeObject* object = part.object;
  ParsedAttachment out;
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  const char* file_name = nullptr;
  if (disposition != nullptr) {
    file_name = g_mime_content_disposition_get_parameter(disposition, "filename");
  }
  if (file_name == nullptr) file_name = g_mime_object_get_content_type_parameter(object, "name");
  out.file_name = file_name == nullptr ? "attachment.bin" : file_name;

  // GMime assumes text/plain without a Content-Type header; an attachment gets the neutral type.
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (last_header(object, "Content-Type") == nullptr || type == nullptr) {
    out.content_type = "application/octet-stream";
  } else {
    const char* t = g_mime_content_type_get_media_type(type);
    const char* s = g_mime_content_type_get_media_subtype(type);
    out.content_type = t == nullptr ? "" : t;
    if (s != nullptr && *s != '\0') out.content_type += std::string("/") + s;
  }

  if (GMIME_IS_MESSAGE_PART(object)) {
    out.content = attached_message_bytes(raw, part);
  } else if (GMIME_IS_PART(object)) {
    out.content = decoded_content(GMIME_PART(object));
  } else {
    out.content = serialized(object);  // a multipart nested too deep, kept whole
  }
  if (disposition != nullptr) {
    const char* d = g_mime_content_disposition_get_disposition(disposition);
    out.is_inline = d != nullptr && std::string_view(d) == "inline";
  }
  const char* content_id = g_mime_object_get_content_id(object);
  if (content_id != nullptr) out.content_id = content_id;
  return out;
}

std::optional<ZugferdInvoice> find_invoice(const ParsedAttachment& attachment) {
  std::string name = ascii_lower(attachment.file_name);
  auto ends_with = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(),
                                                        suffix.size(), suffix) == 0;
  };
  std::string type_lower = ascii_lower(attachment.content_type);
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

void fill_headers(GMimeMessage* message, ParsedMessage& out) {
  GMimeObject* object = GMIME_OBJECT(message);
  const char* id_raw = raw_value(object, "Message-ID");
  GString_ id(id_raw == nullptr ? nullptr : g_mime_utils_decode_message_id(id_raw));
  if (id != nullptr && *id.get() != '\0') {
    out.message_id_header = std::string("<") + id.get() + ">";
  } else {
    out.message_id_header = "<" + new_uuid_v4() + "@" + std::string(kLocalMessageIdDomain) + ">";
  }

  GMimeHeader* subject = last_header(object, "Subject");
  const char* subject_text = subject == nullptr ? nullptr : g_mime_header_get_value(subject);
  out.subject = subject_text == nullptr ? "(Kein Betreff)" : subject_text;

  std::vector<Mailbox> from = mailboxes(object, "From");
  if (from.empty()) {
    out.from_addr = kPlaceholderSender;
  } else {
    out.from_name = from.front().name;
    out.from_addr = from.front().address;
  }
  out.to_addrs = address_text(object, "To");
  out.cc_addrs = address_text(object, "Cc");
  out.reply_to = address_text(object, "Reply-To");
  out.in_reply_to = in_reply_to(object);
  out.received_at_utc = date_text(object).value_or(format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())));
}

}  // namespace

std::string format_address(std::string_view name, std::string_view address) {
  if (name.empty()) return std::string(address);
  std::string out(name);
  out += " <";
  out += address;
  out += ">";
  return out;
}

Result<ParsedMessage> parse_raw_message(std::string_view raw) {
  GMimeParserOptions* options = parser_options();
  if (raw.empty()) {
    return Error::message("Failed to parse RFC 5322 email", ErrorKind::kMalformed);
  }
  // The memory stream copies the bytes; the parse result is released at the end of the call.
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
  if (!message) return Error::message("Failed to parse RFC 5322 email", ErrorKind::kMalformed);

  ParsedMessage out;
  fill_headers(message.get(), out);

  BodyWalker walker;
  if (GMimeObject* root = g_mime_message_get_mime_part(message.get())) {
    walker.walk({{root, nullptr}}, "mixed", false, &walker.html_body, &walker.text_body, 0);
  }
  out.text_body = join_bodies(walker.text_body, /*as_html=*/false);
  out.html_body = join_bodies(walker.html_body, /*as_html=*/true);
  out.snippet = make_snippet(out.text_body, out.html_body);
  out.raw_headers = header_block(raw);
  out.auth_badges = security::parse_authentication_results(out.raw_headers);

  for (const Part& part : walker.attachments) {
    out.attachments.push_back(make_attachment(raw, part));
    if (!out.zugferd) out.zugferd = find_invoice(out.attachments.back());
  }
  return out;
}

}  // namespace corvane::mail
