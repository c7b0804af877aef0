/*
 * Turns one outgoing item into message bytes and the SMTP envelope that goes with them.
 * build_mime_message fills a single GMime message step by step: sender, id, subject, recipients,
 * reply headers and date first, then the part tree from build_body. Recipient addresses are
 * collected for the envelope in the same pass that writes their headers, which is how Bcc can
 * reach one and not the other. Two passes over the finished tree then settle the transfer
 * encodings, and only after them is the text written. GMime objects are reference-counted, so each
 * helper either hands its reference to the caller or drops it.
 */
#include "mail/outgoing/build_message.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <string_view>

#include <glib.h>
#include <gmime/gmime.h>

#include "core/domain.h"
#include "core/encoding.h"
#include "core/random.h"
#include "core/unicode.h"
#include "core/gmime_init.h"
#include "mail/outgoing/addresses.h"
#include "mail/outgoing/compose_attachment.h"
#include "mail/part_encoding.h"
#include "runtime/clock.h"

namespace corvane::mail {
namespace {

std::string_view trim(std::string_view s) { return unicode::trim_whitespace(s); }
bool is_blank(std::string_view s) { return trim(s).empty(); }

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
// Holds one owned reference. Containers such as a multipart take their own reference when an
// object is added, so the GPtr still drops its own at the end of the scope. Pointers that GMime
// only lends, as its get functions do, must not be put in here.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;


Error build_error(std::string text) { return Error::message(std::move(text), ErrorKind::kMalformed); }

// The text of one msg-id without its brackets: printable ASCII, no white space, no
// brackets inside. Anything else could break the header it goes into.
bool is_msg_id_content(std::string_view id) {
  if (id.empty()) return false;
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    // An '@' is not required; what matters is that the id cannot end its brackets or its header
    // line.
    if (c <= 0x20 || c >= 0x7F || ch == '<' || ch == '>') return false;
  }
  return true;
}

// "<id>" for an in_reply_to or Message-ID text, nullopt when it is blank or not one msg-id.
std::optional<std::string> normalize_msg_id(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  // "<id>" stays as it is; any other mix of brackets around the id is reduced to one pair.
  std::string_view inner = t;
  while (!inner.empty() && (inner.front() == '<' || inner.front() == '>')) inner.remove_prefix(1);
  while (!inner.empty() && (inner.back() == '<' || inner.back() == '>')) inner.remove_suffix(1);
  // Two ids in one text fail here: "<a@b> <c@d>" loses only its outer brackets, and the rest still
  // contains some.
  if (!is_msg_id_content(inner)) return std::nullopt;
  return "<" + std::string(inner) + ">";
}

Result<Mailbox> sender_mailbox(const accounts::Account& account) {
  const std::string_view address = trim(account.email);
  const std::string_view name = trim(account.display_name);
  if (name.empty()) {
    // Without a display name the address alone decides, and it has an error text of its own.
    std::optional<Mailbox> bare = parse_mailbox(address);
    if (!bare) return build_error("Ungültige Absenderadresse");
    return *bare;
  }
  std::string cleaned;
  for (char c : name) {
    // A quote or backslash left in the name could end or alter the quoted string built below, so
    // they are removed, as are line breaks.
    if (c != '"' && c != '\\' && c != '\r' && c != '\n') cleaned.push_back(c);
  }
  const std::string text = "\"" + cleaned + "\" <" + std::string(address) + ">";
  if (std::optional<Mailbox> named = parse_mailbox(text)) return *named;
  // A name that is still unreadable, for example because of another control character, is given up
  // rather than failing the message. The error remains for an address that cannot be read either.
  if (std::optional<Mailbox> bare = parse_mailbox(address)) return *bare;
  return build_error("Ungültige Absender-Mailbox");
}

void add_mailbox(InternetAddressList* list, const Mailbox& mailbox) {
  // A null name makes GMime write the address without a display name. The list takes its own
  // reference, so the one created here is dropped afterwards.
  InternetAddress* address = internet_address_mailbox_new(
      mailbox.name.empty() ? nullptr : mailbox.name.c_str(), mailbox.address.c_str());
  internet_address_list_add(list, address);
  g_object_unref(address);
}

// `text` only points at a field of the item, which must outlive this struct. The refused piece is
// appended directly to `error_prefix`, so the prefix has to end in a space.
struct RecipientField {
  GMimeAddressType type;
  const std::string* text;
  const char* error_prefix;
};

Status add_recipients(GMimeMessage* message, const RecipientField& field, bool write_header,
                      Envelope& envelope) {
  // The first unreadable piece ends the build, even if earlier ones are already in the message and
  // the envelope; the caller must then discard both. Repeats are not removed: an address in To and
  // Cc enters the envelope twice.
  for (const std::string& piece : split_address_list(*field.text)) {
    std::optional<Mailbox> mailbox = parse_mailbox(piece);
    if (!mailbox) return build_error(field.error_prefix + piece);
    if (write_header) add_mailbox(g_mime_message_get_addresses(message, field.type), *mailbox);
    envelope.to.push_back(mailbox->address);
  }
  return ok_status();
}

// The returned reference belongs to the caller. The wrapper is marked with the default encoding
// because `content` is raw, undecorated data; the transfer encoding set on the part later only
// decides how it is written out.
GMimePart* new_part(const char* type, const char* subtype, const std::string& content) {
  GMimePart* part = g_mime_part_new_with_type(type, subtype);
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(content.data(), content.size()));
  GPtr<GMimeDataWrapper> wrapper(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
  return part;
}

GMimeObject* text_part(const char* subtype, const std::string& text) {
  GMimePart* part = new_part("text", subtype, text);
  g_mime_object_set_content_type_parameter(GMIME_OBJECT(part), "charset", "utf-8");
  // GMime chooses by looking at the content, so the content must already be set, as new_part does.
  // The constraint keeps the result within 7-bit lines.
  g_mime_part_set_content_encoding(
      part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
  return GMIME_OBJECT(part);
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Leaves out white space, control characters, non-ASCII bytes and the separators that have a
    // meaning of their own in a MIME header.
    if (c <= 0x20 || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(ch) !=
                                       std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// "type/subtype" with optional ";name=value" parameters (tokens or quoted strings).
bool is_mime_type(std::string_view text) {
  const std::string_view t = trim(text);
  const std::size_t semi = t.find(';');
  const std::string_view essence = trim(t.substr(0, semi));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) ||
      !is_token(essence.substr(slash + 1))) {
    return false;
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : t.substr(semi + 1);
  // Each round consumes one name=value pair and the ';' after it. A trailing ';' leaves nothing to
  // read and is accepted; an empty value as in "a=" is not a token and is refused.
  while (!trim(rest).empty()) {
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos || !is_token(trim(rest.substr(0, eq)))) return false;
    std::string_view value = trim(rest.substr(eq + 1));
    std::size_t end;
    if (!value.empty() && value.front() == '"') {
      // Starts after the opening quote and steps over a backslash together with the character it
      // escapes, so a ';' or an escaped quote inside does not end the value. A final backslash can
      // carry `end` past the size, hence the >= below.
      end = 1;
      while (end < value.size() && value[end] != '"') end += value[end] == '\\' ? 2 : 1;
      if (end >= value.size()) return false;
      ++end;
    } else {
      end = value.find(';');
      if (end == std::string_view::npos) end = value.size();
      if (!is_token(trim(value.substr(0, end)))) return false;
    }
    std::string_view after = trim(value.substr(end));
    // Only another parameter may follow a value, so text directly after a closing quote is
    // refused.
    if (!after.empty() && after.front() != ';') return false;
    rest = after.empty() ? after : after.substr(1);
  }
  return true;
}

// File names go into header parameters: line breaks and NUL there would end the header.
std::string single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Each character becomes one space, so CR LF turns into two and the words stay apart.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool is_attached_message(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  return type != nullptr && g_mime_content_type_is_type(type, "message", "rfc822");
}

GMimeContentEncoding attached_message_encoding(const std::string& bytes) {
  // One byte from 0x80 up is enough for 8bit; empty content counts as ASCII.
  const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? GMIME_CONTENT_ENCODING_7BIT : GMIME_CONTENT_ENCODING_8BIT;
}

// Callback for g_mime_message_foreach, which visits the parts of the tree; everything but an
// attached message is left as the encoding pass set it.
void keep_attached_messages_as_they_are(GMimeObject*, GMimeObject* part, gpointer) {
  if (!GMIME_IS_PART(part) || !is_attached_message(part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return;
  GPtr<GMimeStream> memory(g_mime_stream_mem_new());
  // Writing through the wrapper gives the content itself, not the form the part's current transfer
  // encoding would produce, so the encoding is chosen from the real bytes.
  g_mime_data_wrapper_write_to_stream(content, memory.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  // The byte array belongs to the stream, so the bytes are copied while the stream is still alive.
  const std::string text(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_mime_part_set_content_encoding(GMIME_PART(part), attached_message_encoding(text));
}

// The result is an owned reference in a raw pointer, so the caller has to wrap it at once. Data
// that is not valid Base64 fails the whole message instead of sending it without the file.
Result<GMimeObject*> attachment_part(const ComposeAttachment& attachment) {
  Result<std::vector<std::uint8_t>> decoded = base64_decode(trim(attachment.content_base64));
  if (!decoded.ok()) {
    return build_error("Anhang '" + attachment.file_name + "' enthält ungültige Base64-Daten");
  }
  const std::string bytes(decoded->begin(), decoded->end());
  GMimePart* part = new_part("application", "octet-stream", bytes);
  // The check runs before GMime parses the type; if either step fails, the
  // application/octet-stream from new_part stays.
  if (is_mime_type(attachment.content_type)) {
    const std::string type(trim(attachment.content_type));
    GPtr<GMimeContentType> content_type(g_mime_content_type_parse(nullptr, type.c_str()));
    if (content_type) g_mime_object_set_content_type(GMIME_OBJECT(part), content_type.get());
  }
  g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
  // Must follow the content type: GMime stores the file name as a parameter there as well as in
  // the disposition, and replacing the type afterwards would lose it.
  g_mime_part_set_filename(part, single_line(attachment.file_name).c_str());
  if (attachment_part_encoding(attachment.content_type) == PartEncoding::kEightBit) {
    // An attached message goes as it is (its own parts carry their encodings): 7bit when
    // every byte is ASCII, else 8bit. Its line ends become CR LF with the rest of the text.
    g_mime_part_set_content_encoding(part, attached_message_encoding(bytes));
  } else {
    // Base64 also shields the data from the CR LF conversion at the end, which would otherwise
    // change line feeds inside a binary file.
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  }
  return GMIME_OBJECT(part);
}

Result<GPtr<GMimeObject>> build_body(const OutboxItem& item) {
  // Unreadable attachment lists mean no attachments, not a failed send.
  Result<std::vector<ComposeAttachment>> attachments = parse_compose_attachments(item.attachments_json);
  std::vector<GPtr<GMimeObject>> parts;
  if (attachments.ok()) {
    for (const ComposeAttachment& attachment : *attachments) {
      CV_ASSIGN_OR_RETURN(GMimeObject * part, attachment_part(attachment));
      // The vector takes over the reference, so parts already built are released if a later
      // attachment fails.
      parts.emplace_back(part);
    }
  }
  GPtr<GMimeObject> text;
  // HTML made up of white space alone counts as none, and the message gets a plain text part only.
  if (!is_blank(item.html_body)) {
    GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
    GPtr<GMimeObject> plain(text_part("plain", item.text_body));
    GPtr<GMimeObject> html(text_part("html", item.html_body));
    // The order matters: in multipart/alternative the preferred form comes last, so plain text
    // goes before HTML.
    g_mime_multipart_add(alternative, plain.get());
    g_mime_multipart_add(alternative, html.get());
    text.reset(GMIME_OBJECT(alternative));
  } else {
    text.reset(text_part("plain", item.text_body));
  }
  // Without attachments the text is the body itself; otherwise multipart/mixed holds the text
  // first and then the attachments in list order.
  if (parts.empty()) return text;
  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
  g_mime_multipart_add(mixed, text.get());
  for (const auto& part : parts) g_mime_multipart_add(mixed, part.get());
  return GPtr<GMimeObject>(GMIME_OBJECT(mixed));
}

std::string single_line_subject(std::string_view subject) { return single_line(subject); }

}  // namespace

std::string message_id_domain(std::string_view email) {
  const std::size_t at = email.find('@');
  if (at != std::string_view::npos) {
    std::string_view rest = email.substr(at + 1);
    rest = rest.substr(0, rest.find('@'));
    if (is_valid_domain(rest)) return std::string(rest);
  }
  return kOutgoingLocalDomain;
}

Result<BuiltMessage> build_mime_message(const accounts::Account& account, const OutboxItem& item,
                                        const runtime::Clock& clock, const BuildOverrides& overrides) {
  // GMime must be initialised before the first of its calls below.
  ensure_gmime();
  BuiltMessage built;
  CV_ASSIGN_OR_RETURN(Mailbox from, sender_mailbox(account));
  built.envelope.from = from.address;

  // FALSE asks for no preferred header order, so headers appear in the order they are set. Moving
  // one of the steps below moves its header in the message.
  GPtr<GMimeMessage> message(g_mime_message_new(FALSE));
  add_mailbox(g_mime_message_get_from(message.get()), from);

  std::optional<std::string> message_id;
  if (overrides.message_id) message_id = normalize_msg_id(*overrides.message_id);
  if (!message_id) message_id = "<" + new_uuid_v4() + "@" + message_id_domain(account.email) + ">";
  built.message_id = *message_id;
  // GMime expects the id without brackets and adds them itself: "<a@b>" is 5 long, and substr(1,
  // 3) gives "a@b".
  g_mime_message_set_message_id(message.get(),
                                message_id->substr(1, message_id->size() - 2).c_str());

  g_mime_message_set_subject(message.get(), single_line_subject(item.subject).c_str(), "utf-8");

  // The order of the rows sets the order of the headers and of the envelope, and decides which bad
  // address is reported first.
  const RecipientField fields[] = {
      {GMIME_ADDRESS_TYPE_TO, &item.to_addrs, "Ungültige An-Adresse: "},
      {GMIME_ADDRESS_TYPE_CC, &item.cc_addrs, "Ungültige CC-Adresse: "},
      {GMIME_ADDRESS_TYPE_BCC, &item.bcc_addrs, "Ungültige BCC-Adresse: "},
  };
  for (const RecipientField& field : fields) {
    // Bcc addresses reach the envelope only; the message text never names them.
    CV_RETURN_IF_ERROR(add_recipients(message.get(), field,
                                      field.type != GMIME_ADDRESS_TYPE_BCC, built.envelope));
  }
  // Can only be judged after all three fields, since a Bcc address alone is enough.
  if (built.envelope.to.empty()) {
    return build_error("Mindestens eine Empfängeradresse (An, CC oder BCC) ist erforderlich.");
  }

  if (overrides.reply_to) {
    // The list belongs to the message and is only borrowed here, so it is not released.
    InternetAddressList* reply_to =
        g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_REPLY_TO);
    for (const std::string& piece : split_address_list(*overrides.reply_to)) {
      std::optional<Mailbox> mailbox = parse_mailbox(piece);
      if (!mailbox) return build_error("Ungültige Reply-To-Adresse: " + piece);
      add_mailbox(reply_to, *mailbox);
    }
  }

  std::string references;
  if (item.in_reply_to) {
    if (std::optional<std::string> reply_id = normalize_msg_id(*item.in_reply_to)) {
      GMimeObject* object = GMIME_OBJECT(message.get());
      g_mime_object_set_header(object, "In-Reply-To", reply_id->c_str(), nullptr);
      references = *reply_id;
    }
  }
  if (overrides.references) {
    // The given ids replace the In-Reply-To id even when none of them is usable. With in_reply_to
    // "a@b" and the ids "c@d", "bad id" and "<e@f>", In-Reply-To stays "<a@b>" and References
    // becomes "<c@d> <e@f>".
    references.clear();
    for (const std::string& id : *overrides.references) {
      if (std::optional<std::string> normalized = normalize_msg_id(id)) {
        if (!references.empty()) references += ' ';
        references += *normalized;
      }
    }
  }
  if (!references.empty()) {
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "References", references.c_str(),
                             nullptr);
  }

  const std::int64_t date =
      overrides.date_unix.value_or(static_cast<std::int64_t>(runtime::wall_seconds(clock)));
  GDateTime* when = g_date_time_new_from_unix_utc(date);
  // GLib returns null for a time outside the range it can represent; the date is then not set here
  // and the build goes on.
  if (when != nullptr) {
    g_mime_message_set_date(message.get(), when);
    g_date_time_unref(when);
  }
  CV_ASSIGN_OR_RETURN(GPtr<GMimeObject> body, build_body(item));
  // The message takes its own reference to the body; the one in `body` is dropped when the
  // function returns.
  g_mime_message_set_mime_part(message.get(), body.get());

  GMimeObject* object = GMIME_OBJECT(message.get());
  if (g_mime_object_get_header(object, "MIME-Version") == nullptr) {
    g_mime_object_set_header(object, "MIME-Version", "1.0", nullptr);
  }
  // Needs the complete tree, so it runs after the body is set. It brings the parts to 7-bit
  // encodings, for servers that do not accept 8-bit text.
  g_mime_object_encode(object, GMIME_ENCODING_CONSTRAINT_7BIT);
  // The pass above would give an attached message quoted-printable, which MIME forbids for
  // it as it does Base64: it goes as it is.
  g_mime_message_foreach(message.get(), keep_attached_messages_as_they_are, nullptr);

  // The default options are shared by the whole process, so the line-end setting goes into a copy.
  GMimeFormatOptions* options = g_mime_format_options_clone(g_mime_format_options_get_default());
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  char* text = g_mime_object_to_string(object, options);
  g_mime_format_options_free(options);
  if (text == nullptr) return Error::message("failed to write the message");
  built.bytes = text;
  // The string was allocated by GLib and has to be released with g_free once it has been copied.
  g_free(text);
  return built;
}

}  // namespace corvane::mail
