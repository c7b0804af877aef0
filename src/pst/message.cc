/*
 * Turns one item of a PST store into a PstMessage: display fields for subject, parties, date,
 * flags, bodies and attachments, plus a whole MIME message in `eml`. The item's properties are
 * read first; then header fields are written, then the body and attachment parts, each appended to
 * the same string. Stored transport headers go in ahead of the rest, and flags noted while copying
 * them decide which fields are still generated from properties. One SHA-256 digest of stored
 * values supplies both the fallback Message-ID and the MIME boundaries, so it has to exist before
 * either is built.
 */
#include "pst/message.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <chrono>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/unicode.h"
#include "mail/part_encoding.h"
#include "pst/body.h"
#include "pst/utf8.h"

namespace corvane::pst {
namespace {

// Longer stored headers are cut to this size, not refused; see copy_transport_headers.
constexpr std::size_t kTransportHeaderBytes = 262144;
constexpr std::size_t kMaxSenderAddress = 254;
constexpr std::size_t kMaxMessageId = 240;
constexpr std::size_t kMaxPlaceholderLocal = 64;
constexpr std::size_t kRecipientTableBytes = 8388608;
constexpr std::size_t kFoldColumn = 78;
// 39 bytes make 52 Base64 characters and a word of 64: within the 75 allowed, and short
// enough to follow "Subject: " on a line of at most 78.
constexpr std::size_t kEncodedWordInputBytes = 39;

std::string_view trim(std::string_view s) { return unicode::trim_whitespace(s); }

std::string strip_smtp_prefix(std::string_view address) {
  if (ascii::istarts_with(address, "smtp:")) address.remove_prefix(5);
  return std::string(address);
}

// Keeps the characters 33..126 without the double quote, "(", ")", ",", ";", "<", ">" and
// the backslash (and without any of `extra_drop`), at most `max` of them.
std::string keep_address_chars(std::string_view s, std::size_t max, bool keep_parens_commas) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126 || c == '"' || c == '<' || c == '>' || c == '\\') continue;
    // These four separate or annotate entries in an address list, so they must go from a mailbox
    // address. Message ids are not put in such a list and pass true to keep them.
    if (!keep_parens_commas && (c == '(' || c == ')' || c == ',' || c == ';')) continue;
    // Tested after the filter, so dropped characters do not count towards `max`.
    if (out.size() == max) break;
    out += ch;
  }
  return out;
}

// Builds the part before "@" for a party without a usable address. It takes what follows the last
// "/" or "=" of the stored address: "/O=ORG/CN=JDOE" gives "JDOE". If that is blank, the display
// name is used instead, and if no permitted character survives, the fixed word "unbekannt", so the
// result is never empty.
std::string placeholder_local_part(const std::optional<std::string>& email, std::string_view name) {
  std::string source;
  if (email) {
    const std::size_t cut = email->find_last_of("/=");
    source = cut == std::string::npos ? *email : email->substr(cut + 1);
  }
  if (trim(source).empty()) source = std::string(name);
  std::string local;
  for (char c : source) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) continue;
    if (local.size() == kMaxPlaceholderLocal) break;
    local += c;
  }
  // A local part may not begin or end with a dot, so "J.Doe." ends up as "J.Doe". The trimming
  // runs after the length cap, because the cut itself can leave a dot at the end.
  std::string_view t = local;
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return t.empty() ? std::string("unbekannt") : std::string(t);
}

// One "@" between a local part and a domain with a dot, and nothing that cannot stand in
// an address (blanks, brackets, quotes, commas).
bool looks_like_address(std::string_view s) {
  const std::size_t at = s.find('@');
  // An empty string leaves here, since find returns npos; the call to s.back() below relies on
  // that.
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
  if (s.find('.', at) == std::string_view::npos || s.back() == '.') return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c >= 127 || std::string_view("\"()<>[],;:\\").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// Days since 1970-01-01 to (year, month, day), proleptic Gregorian.
struct Civil {
  std::int64_t year;
  unsigned month, day;
};
// Counts in 400-year eras of 146097 days and in years that begin on 1 March, so that the leap day
// is the last day of a year. Day 0 shifts to 719468: era 4, day 135080 of the era, year 369 of the
// era, day 306 of that year, month index 10. That is 1 January, and the final step adds one to
// 1969 because January and February belong to the next calendar year.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // Division truncates towards zero, so a negative day is moved down first; `doe` then stays
  // within 0..146096 and the unsigned arithmetic below holds.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// Rounds towards minus infinity where "/" rounds towards zero. For times before 1970 this keeps
// the remainder positive: second -1 is day -1 with 86399 seconds, thus 23:59:59 of the day before.
// `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

std::string rfc2822_date(PstUtcTime t) {
  // Starts with Thursday because day 0, 1970-01-01, was one. Day -1 gives ((-1 % 7) + 7) % 7 = 6,
  // which is Wednesday.
  static const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t days = floor_div(t.seconds, 86400);
  const std::int64_t secs = t.seconds - days * 86400;
  const Civil c = civil_from_days(days);
  const auto weekday = static_cast<std::size_t>(((days % 7) + 7) % 7);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[weekday], c.day,
                     kMonths[c.month - 1], c.year, secs / 3600, (secs / 60) % 60, secs % 60);
}

// Hashes the stored message id, the subject, two stored times in whole seconds and the item's nid.
// Nothing comes from the clock, so converting the same item again gives the same digest, and with
// it the same fallback id and boundaries. Changing the order or the separators changes both for
// items converted earlier.
std::string digest_hex(const PstItem& item, std::string_view subject) {
  std::string input = pst_item_string(item, 0x1035).value_or("");
  auto secs = [&](std::uint16_t id) {
    // A missing time adds nothing, but its separators stay, so a value in the first place cannot
    // be confused with the same value in the second.
    auto t = pst_item_time(item, id);
    return t ? std::to_string(t->seconds) : std::string();
  };
  input += '|';
  input += subject;
  input += '|';
  input += secs(0x0039);
  input += '|';
  input += secs(0x0E06);
  input += '|';
  // Lowest byte first by shifting, so the digest does not depend on the byte order of the machine.
  // The nid tells apart items whose other inputs are equal.
  for (int i = 0; i < 4; ++i) input += static_cast<char>((item.nid >> (8 * i)) & 0xFF);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
  return hex_encode(std::span<const std::uint8_t>(md, sizeof md));
}

// Prefers the stored id, stripped of its angle brackets and of characters that have no place
// between them, and puts a single pair back. At least three characters with an "@" are required,
// the shortest being of the form "a@b"; otherwise the id is made from the first 32 digits of the
// digest.
std::string message_id_of(const PstItem& item, const std::string& digest) {
  if (auto stored = pst_item_string(item, 0x1035)) {
    std::string_view t = trim(*stored);
    while (!t.empty() && (t.front() == '<' || t.front() == '>')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '<' || t.back() == '>')) t.remove_suffix(1);
    const std::string kept = keep_address_chars(t, kMaxMessageId, true);
    if (kept.size() >= 3 && kept.find('@') != std::string::npos) return "<" + kept + ">";
  }
  return fmt::format("<pst.{}@{}>", digest.substr(0, 32), kPstInvalidDomain);
}

// Drops C0 controls but TAB, and C1 controls (and DEL).
std::string drop_controls(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    // Steps by character, not by byte: the continuation bytes of a UTF-8 character also lie in
    // 128..159 and would be mistaken for C1 controls.
    const Utf8Step s = utf8_step(line, i);
    if (!((s.c < 32 && s.c != '\t') || (s.c >= 127 && s.c <= 159))) out.append(line.substr(i, s.length));
    i += s.length;
  }
  return out;
}

// `text` holds complete field lines, each with its CRLF. A flag is set when that field is in
// `text`, and pst_message_to_eml then does not write its own.
struct CopiedHeaders {
  std::string text;
  bool from = false, to = false, cc = false, subject = false, date = false, message_id = false,
       in_reply_to = false, references = false;
};

// Ends the field collected in `current`, continuation lines included, by copying or dropping it as
// a whole. With nothing collected it does nothing, so it can be called before the first field and
// again after the last line.
void close_transport_header(CopiedHeaders& out, std::string& current, std::string& name) {
  if (current.empty()) return;
  // The content fields and MIME-Version described the message as it was transported; the EML gets
  // a new structure with its own, and a second set would contradict it. Bcc is left out here just
  // as recipient_parties leaves out Bcc rows.
  static const std::string_view kDropped[] = {
      "bcc", "content-id", "content-type", "mime-version", "content-base", "content-class",
      "content-language", "content-location", "content-disposition", "content-description",
      "content-transfer-encoding"};
  const std::string lower = ascii::lower(name);
  bool drop = false;
  for (std::string_view d : kDropped) drop = drop || lower == d;
  if (!drop) {
    out.text += current;
    if (lower == "from") out.from = true;
    if (lower == "to") out.to = true;
    if (lower == "cc") out.cc = true;
    if (lower == "subject") out.subject = true;
    if (lower == "date") out.date = true;
    if (lower == "message-id") out.message_id = true;
    if (lower == "in-reply-to") out.in_reply_to = true;
    if (lower == "references") out.references = true;
  }
  current.clear();
  name.clear();
}

// Rebuilds the stored header text field by field. A field stays open in `current` until the next
// valid field name or the end, since only then is it known that no continuation line follows.
// Without stored headers the result is empty with no flag set, and the caller generates each field
// itself.
CopiedHeaders copy_transport_headers(const PstItem& item) {
  CopiedHeaders out;
  auto stored = pst_item_string(item, 0x007D);
  if (!stored) return out;
  std::string_view raw = *stored;
  if (raw.size() > kTransportHeaderBytes) {
    // Moves back over continuation bytes (binary 10xxxxxx) so that the cut falls in front of a
    // character. Reading raw[cut] is in range because `raw` is longer than the limit.
    std::size_t cut = kTransportHeaderBytes;
    while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
    raw = raw.substr(0, cut);
  }
  // CRLF and a lone CR both become LF, so that the loop below has one kind of line end to look
  // for.
  std::string normalized;
  normalized.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      normalized += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      normalized += raw[i];
    }
  }
  std::string current, name;
  std::size_t start = 0;
  while (start <= normalized.size()) {
    std::size_t end = normalized.find('\n', start);
    if (end == std::string::npos) end = normalized.size();
    const std::string_view raw_line(normalized.data() + start, end - start);
    start = end + 1;
    // An empty line ends a header block, so what follows it is not read. The test uses the raw
    // line: one that becomes empty only through drop_controls is skipped below without ending the
    // block.
    if (raw_line.empty()) break;
    const std::string line = drop_controls(raw_line);
    if (line.empty()) continue;
    // A leading blank marks a continuation of the open field. It is kept with its own line break,
    // so the stored folding survives; with no field open the line is dropped.
    if (line[0] == ' ' || line[0] == '\t') {
      if (!current.empty()) current += line + "\r\n";
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view header_name = trim(std::string_view(line).substr(0, colon));
    bool valid = !header_name.empty() && header_name.size() <= 128;
    // Field names consist of printable ASCII without blanks. This also keeps out prose that merely
    // contains a colon, such as "See here: x".
    for (char c : header_name) valid = valid && c >= 33 && c <= 126;
    if (!valid) continue;
    close_transport_header(out, current, name);
    name = std::string(header_name);
    // Joins the trimmed name directly to the colon, so "Subject : x" is written as "Subject: x";
    // the value keeps its leading blank.
    current = name + ":" + line.substr(colon + 1) + "\r\n";
  }
  close_transport_header(out, current, name);
  return out;
}

bool has_non_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// RFC 2047 B-encoded words, each at most 75 characters and never splitting a character.
std::string encoded_words(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  // Each round takes whole characters up to 39 bytes. Twenty two-byte characters (40 bytes) give
  // one word of 19 characters and one with the last. The blank between words gives fold_header a
  // place to break, and readers ignore it between two encoded words.
  do {
    std::size_t end = i;
    while (end < text.size()) {
      const Utf8Step s = utf8_step(text, end);
      if (end + s.length - i > kEncodedWordInputBytes) break;
      end += s.length;
    }
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + base64_encode(text.substr(i, end - i)) + "?=";
    i = end;
  } while (i < text.size());
  return out;
}

// A display name as an RFC 5322 phrase: encoded words when it holds non-ASCII, a quoted
// string when it holds specials, else as it is.
std::string header_phrase(std::string_view name) {
  const std::string cleaned = clean_header_text(name);
  // Comes before the quoting: in Base64 the specials need no quotes, and an encoded word inside a
  // quoted string would not be decoded.
  if (has_non_ascii(cleaned)) return encoded_words(cleaned);
  // "Doe, Jane" has to be quoted, or its comma would split the address list. The "=" is in the set
  // so that a plain name that looks like an encoded word is quoted and stays literal.
  if (cleaned.find_first_of("()<>[]:;@\\,.\"=") == std::string::npos) return cleaned;
  std::string quoted = "\"";
  for (char c : cleaned) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Folds "Name: value" at blanks so that lines stay within 78 characters where a blank
// allows it; the blank starts the continuation line.
std::string fold_header(const std::string& line) {
  std::string out;
  std::size_t start = 0;
  // The blank after "Name:" is no place to fold, as it would leave the field name alone on its
  // line.
  const std::size_t first_blank = line.find(' ');
  while (line.size() - start > kFoldColumn) {
    std::size_t limit = start + kFoldColumn;
    std::size_t at = line.rfind(' ', limit);
    // A continuation starts with the blank it was folded at, so a hit at `start` would make no
    // progress. When the first 78 columns offer no usable blank, the next one beyond them is taken
    // and the line runs long; with none left, the rest goes out in one piece.
    if (at == std::string::npos || at <= start || at <= first_blank) {
      at = line.find(' ', limit);
      while (at != std::string::npos && at <= first_blank) at = line.find(' ', at + 1);
      if (at == std::string::npos) break;
    }
    out.append(line, start, at - start);
    out += "\r\n";
    start = at;
  }
  out.append(line, start, std::string::npos);
  return out + "\r\n";
}

// A name that merely repeats the address is left out, giving a bare address instead of the same
// text twice. The comparison uses the address before it is filtered.
std::string mailbox(const PstParty& party) {
  const std::string address = keep_address_chars(party.address, kMaxSenderAddress, false);
  if (party.name.empty() || ascii::iequals(party.name, party.address)) return address;
  return header_phrase(party.name) + " <" + address + ">";
}

// The address-list header of one recipient type: mailboxes from the recipient rows, or
// the display text when there are none.
std::string address_list_header(std::string_view header, const std::vector<PstParty>& parties,
                                const std::string& fallback_text) {
  std::string value;
  if (!parties.empty()) {
    for (const PstParty& p : parties) {
      if (!value.empty()) value += ", ";
      value += mailbox(p);
    }
  } else {
    value = clean_header_text(fallback_text);
    if (has_non_ascii(value)) value = encoded_words(value);
  }
  return fold_header(fmt::format("{}: {}", header, value));
}

// Encoded a thousand lines at a time (57 bytes make one line of 76 characters), so that
// the Base64 of a large attachment goes into the message text without a second copy of
// the whole encoding beside it.
void append_base64_lines(std::string& out, std::string_view data) {
  // Must stay a multiple of 57, and so of 3: every chunk but the last then encodes without padding
  // and ends on a full line. With another size, "=" or short lines would appear in the middle of
  // the content.
  constexpr std::size_t kChunk = 57 * 1024;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::string b64 = base64_encode(data.substr(at, kChunk));
    for (std::size_t i = 0; i < b64.size(); i += 76) {
      out.append(b64, i, 76);
      out += "\r\n";
    }
  }
}

// mail::crlf_lines appended; a nested message whose lines end in CRLF already (as our own
// writer makes them) is appended as it is, without a copy of it beside the text.
void append_crlf_lines(std::string& out, std::string_view bytes) {
  bool crlf_only = true;
  for (std::size_t i = 0; i < bytes.size() && crlf_only; ++i) {
    if (bytes[i] == '\r') {
      // Accepts a CR only with an LF right after it. The increment then steps over that LF, which
      // would otherwise count as a bare one in the next round.
      crlf_only = i + 1 < bytes.size() && bytes[i + 1] == '\n';
      ++i;
    } else if (bytes[i] == '\n') {
      crlf_only = false;
    }
  }
  if (!crlf_only) {
    out += mail::crlf_lines(bytes);
    return;
  }
  out.append(bytes);
  // The boundary line written next must begin on a line of its own. Empty content adds nothing, as
  // the part's header has already ended with a blank line.
  if (!bytes.empty() && !bytes.ends_with("\r\n")) out += "\r\n";
}

// The length append_base64_lines adds for `n` bytes.
std::size_t base64_lines_size(std::size_t n) {
  // For 100 bytes: 34 groups make 136 characters, which fill two lines, so 136 + 2 * 2 = 140. The
  // divisions round up; zero bytes give zero. Keep in step with the line length in
  // append_base64_lines.
  const std::size_t chars = (n + 2) / 3 * 4;
  return chars + (chars + 75) / 76 * 2;
}

constexpr std::string_view kTextPartHeader =
    "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
constexpr std::string_view kHtmlPartHeader =
    "Content-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";

// The encoded name of an attachment part's parameters.
std::string part_name(const PstAttachment& a) {
  // The callers put the result between double quotes without escaping it. That works because
  // encode_header_word turns a name holding a quote or a backslash into encoded words.
  return encode_header_word(sanitize_attachment_file_name(a.file_name));
}

std::string part_content_type(const PstAttachment& a) {
  return fold_header(fmt::format("Content-Type: {}; name=\"{}\"",
                                 normalize_attachment_mime_type(a.mime_type, a.file_name), part_name(a)));
}

// One attachment's part: its header fields and its content, Base64 or, for an attached
// message, the nested EML itself (see mail/part_encoding.h).
void write_attachment_part(std::string& out, const PstAttachment& a, bool related) {
  // Derived from the same two values as in part_content_type, so the transfer encoding chosen here
  // fits the type that is declared.
  const std::string type = normalize_attachment_mime_type(a.mime_type, a.file_name);
  const mail::PartEncoding encoding = mail::attachment_part_encoding(type);
  out += part_content_type(a);
  out += fmt::format("Content-Transfer-Encoding: {}\r\n", mail::part_encoding_name(encoding));
  if (related) {
    // The HTML refers to the part by this id in a "cid:" link, so related parts need it; other
    // attachments are written without one.
    out += fmt::format("Content-ID: <{}>\r\n", a.content_id.value_or("inline"));
    out += fold_header(fmt::format("Content-Disposition: inline; filename=\"{}\"", part_name(a)));
  } else {
    out += fold_header(fmt::format("Content-Disposition: attachment; filename=\"{}\"", part_name(a)));
  }
  out += "\r\n";
  if (encoding == mail::PartEncoding::kEightBit) {
    append_crlf_lines(out, a.data);
  } else {
    append_base64_lines(out, a.data);
  }
}

// Writes the HTML alone or, with related attachments, as the first part of a multipart/related,
// where readers look for the root document. Part contents end with CRLF, so each boundary starts
// on a new line.
void write_pst_html_part(std::string& out, const std::string& html,
                         const std::vector<const PstAttachment*>& related, const std::string& rel) {
  if (related.empty()) {
    out += kHtmlPartHeader;
    append_base64_lines(out, html);
    return;
  }
  out += fmt::format("Content-Type: multipart/related; boundary=\"{}\"\r\n\r\n", rel);
  out += fmt::format("--{}\r\n", rel);
  out += kHtmlPartHeader;
  append_base64_lines(out, html);
  for (const PstAttachment* a : related) {
    out += fmt::format("--{}\r\n", rel);
    write_attachment_part(out, *a, true);
  }
  out += fmt::format("--{}--\r\n", rel);
}

// Begins with its own Content-Type field, so the output can serve as a part inside multipart/mixed
// or directly finish the message header. With neither text nor HTML it still writes an empty text
// part. `related` is empty whenever `html` is, since the caller sorts attachments that way, so the
// last branch loses none.
void write_pst_body_part(std::string& out, const std::string& text, const std::string& html,
                         const std::vector<const PstAttachment*>& related, const std::string& alt,
                         const std::string& rel) {
  if (!text.empty() && !html.empty()) {
    out += fmt::format("Content-Type: multipart/alternative; boundary=\"{}\"\r\n\r\n", alt);
    out += fmt::format("--{}\r\n", alt);
    out += kTextPartHeader;
    // Plain text goes before HTML because the alternatives are listed in rising order of
    // preference.
    append_base64_lines(out, text);
    out += fmt::format("--{}\r\n", alt);
    write_pst_html_part(out, html, related, rel);
    out += fmt::format("--{}--\r\n", alt);
  } else if (!html.empty()) {
    write_pst_html_part(out, html, related, rel);
  } else {
    out += kTextPartHeader;
    append_base64_lines(out, text);
  }
}

}  // namespace

std::string clean_pst_subject(std::string_view subject) {
  // A subject that starts with the character 1 carries one more character of bookkeeping after it;
  // both are removed, so "\x01\x05Re: Plan" becomes "Re: Plan". The second is measured as UTF-8
  // because it may take more than one byte.
  if (subject.size() >= 2 && subject[0] == '\x01') {
    subject.remove_prefix(1);
    const Utf8Step s = utf8_step(subject, 0);
    subject.remove_prefix(std::min(s.length, subject.size()));
  }
  return std::string(trim(subject));
}

// Tries the sources from most to least reliable: the SMTP address, the general address unless its
// type is "EX", a display name that is itself an address, and last a made-up address under
// kPstPartyDomain. The address returned is not yet filtered for use in a header; mailbox and
// pst_message_to_eml do that with keep_address_chars.
PstParty format_pst_address(const std::optional<std::string>& name,
                            const std::optional<std::string>& smtp,
                            const std::optional<std::string>& email,
                            const std::optional<std::string>& type) {
  PstParty p;
  p.name = name ? std::string(trim(*name)) : std::string();
  if (smtp && trim(*smtp).find('@') != std::string_view::npos) {
    p.address = strip_smtp_prefix(trim(*smtp));
    return p;
  }
  const bool exchange = type && ascii::iequals(*type, "EX");
  if (email && trim(*email).find('@') != std::string_view::npos && !exchange) {
    p.address = strip_smtp_prefix(trim(*email));
    return p;
  }
  // Some archives keep a recipient's address only as its display name; making up an
  // address from it would send replies nowhere.
  if (looks_like_address(p.name)) {
    p.address = p.name;
    return p;
  }
  p.address = placeholder_local_part(email, p.name) + "@" + std::string(kPstPartyDomain);
  return p;
}

// Takes the first group of properties if its name or either address is present, otherwise the
// second. The groups are not mixed, so a name is not paired with the address of another party.
PstParty read_pst_sender(const PstItem& item) {
  auto s = [&](std::uint16_t id) { return pst_item_string(item, id); };
  if (s(0x0042) || s(0x5D02) || s(0x0065)) return format_pst_address(s(0x0042), s(0x5D02), s(0x0065), s(0x0064));
  return format_pst_address(s(0x0C1A), s(0x5D01), s(0x0C1F), s(0x0C1E));
}

// A missing or unreadable table gives an empty list, not an error, and callers then fall back to
// the display text. The reader is given limits on rows and bytes, so a huge table cannot take
// unbounded memory.
std::vector<PstRecipient> read_pst_recipients(const PstItem& item) {
  std::vector<PstRecipient> out;
  auto node = load_pst_subnodes(item.node(), kNidRecipientTable);
  if (!node.ok() || !*node) return out;
  auto table = read_pst_table(**node);
  if (!table.ok()) return out;
  const std::vector<std::uint16_t> wanted = {0x0C15, 0x3001, 0x3003, 0x3002, 0x39FE};
  for (const PstTableRow& row :
       read_pst_table_rows(*table, item.code_page, &wanted,
                           item.node().reader->limits().max_recipients, kRecipientTableBytes)) {
    PstRecipient r;
    r.display_name = pst_row_string(row, 0x3001).value_or("");
    r.email_address = pst_row_string(row, 0x3003);
    r.address_type = pst_row_string(row, 0x3002);
    r.smtp_address = pst_row_string(row, 0x39FE);
    // A row without a type keeps the value that PstRecipient starts with.
    if (auto t = pst_row_int(row, 0x0C15)) r.recipient_type = static_cast<std::uint32_t>(*t);
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// To (1) and Cc (2) parties of the rows; Bcc rows dropped.
std::pair<std::vector<PstParty>, std::vector<PstParty>> recipient_parties(
    const std::vector<PstRecipient>& recipients) {
  std::pair<std::vector<PstParty>, std::vector<PstParty>> out;
  for (const PstRecipient& r : recipients) {
    PstParty p = format_pst_address(r.display_name, r.smtp_address, r.email_address, r.address_type);
    // Only the low four bits hold the type; higher ones are ignored, so 0x10000002 counts as 2.
    // Types other than 2 and 3 are treated as To.
    const std::uint32_t type = r.recipient_type & 0xF;
    if (type == 3) continue;
    (type == 2 ? out.second : out.first).push_back(std::move(p));
  }
  return out;
}

// Plain text for display, with neither quoting nor encoding; mailbox makes the form used in
// headers.
std::string list_text(const std::vector<PstParty>& parties) {
  std::string out;
  for (const PstParty& p : parties) {
    if (!out.empty()) out += ", ";
    if (p.name.empty() || ascii::iequals(p.name, p.address)) {
      out += p.address;
    } else {
      out += fmt::format("{} <{}>", p.name, p.address);
    }
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> build_pst_recipient_lists(
    const PstItem& item, const std::vector<PstRecipient>& recipients) {
  auto [to, cc] = recipient_parties(recipients);
  std::string to_text = list_text(to), cc_text = list_text(cc);
  // Each list falls back on its own: rows that name only To recipients still leave Cc to the
  // stored display text.
  if (to_text.empty()) to_text = pst_item_string(item, 0x0E04).value_or("");
  if (cc_text.empty()) cc_text = pst_item_string(item, 0x0E03).value_or("");
  return {to_text, cc_text};
}

// Replaces controls by blanks, so a CR or LF in a stored value cannot begin a new header line, and
// the words around it stay apart: "A\r\nB" becomes "A  B". Blanks at the ends are trimmed.
std::string clean_header_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step s = utf8_step(text, i);
    if (s.c < 32 || (s.c >= 127 && s.c <= 159)) {
      out += ' ';
    } else {
      out.append(text.substr(i, s.length));
    }
    i += s.length;
  }
  return std::string(trim(out));
}

std::string encode_header_word(std::string_view text) {
  const std::string cleaned = clean_header_text(text);
  if (has_non_ascii(cleaned) || cleaned.find_first_of("\"(),;<=>\\") != std::string::npos) {
    return encoded_words(cleaned);
  }
  return cleaned;
}

// The order of kPstDateProperties is the order of preference; the first one present wins.
std::optional<PstUtcTime> pst_item_date(const PstItem& item) {
  for (std::uint16_t id : kPstDateProperties) {
    if (auto t = pst_item_time(item, id)) return t;
  }
  return std::nullopt;
}

PstUtcTime pst_time_now(const runtime::Clock& clock) {
  const auto ns = runtime::wall_nanos(clock).time_since_epoch().count();
  PstUtcTime t;
  // Flooring keeps the remainder within 0..999999999 even before 1970: -1 ns is second -1 with
  // 999999999 ns.
  t.seconds = floor_div(ns, 1000000000);
  t.nanoseconds = static_cast<std::uint32_t>(ns - t.seconds * 1000000000);
  return t;
}

std::string format_pst_date(PstUtcTime t) {
  const Civil c = civil_from_days(floor_div(t.seconds, 86400));
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string format_pst_time(PstUtcTime t) {
  const std::int64_t days = floor_div(t.seconds, 86400);
  const std::int64_t secs = t.seconds - days * 86400;
  std::string out = fmt::format("{}T{:02}:{:02}:{:02}", format_pst_date(t), secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (t.nanoseconds != 0) {
    // Writes the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 250000
    // gives ".000250" and 1500 gives ".000001500". Zero gives no fraction.
    if (t.nanoseconds % 1000000 == 0) {
      out += fmt::format(".{:03}", t.nanoseconds / 1000000);
    } else if (t.nanoseconds % 1000 == 0) {
      out += fmt::format(".{:06}", t.nanoseconds / 1000);
    } else {
      out += fmt::format(".{:09}", t.nanoseconds);
    }
  }
  return out + "+00:00";
}

// Reads the properties into `m`, then appends the EML directly to m.eml. Missing properties do not
// stop the conversion: a missing subject becomes empty, a missing date becomes the current time
// from `clock`, and missing flags mean unread and unflagged. `depth` and `budget` are handed on to
// read_pst_attachments.
PstMessage pst_message_to_eml(const PstItem& item, std::uint32_t depth, PstAttachmentBudget& budget,
                              const runtime::Clock& clock) {
  PstMessage m;
  m.subject = clean_pst_subject(pst_item_string(item, 0x0037).value_or(""));
  const PstParty sender = read_pst_sender(item);
  m.sender_name = sender.name;
  m.sender_address = keep_address_chars(trim(sender.address), kMaxSenderAddress, false);
  const std::vector<PstRecipient> recipients = read_pst_recipients(item);
  std::tie(m.to, m.cc) = build_pst_recipient_lists(item, recipients);
  const PstBody body = read_pst_body(item);
  m.body_text = body.text;
  m.body_html = body.html;
  const PstUtcTime date = pst_item_date(item).value_or(pst_time_now(clock));
  m.date_utc = format_pst_time(date);
  const std::int32_t flags = pst_item_int(item.properties, 0x0E07).value_or(0);
  m.is_read = (flags & 0x01) != 0;
  m.is_flagged = pst_item_int(item.properties, 0x1090) == 2;
  const std::string digest = digest_hex(item, m.subject);
  m.message_id = message_id_of(item, digest);
  m.attachments = read_pst_attachments(item, depth, budget, clock);

  std::string& out = m.eml;
  // Room for the whole text at once: grown by doubling, a message of large attachments
  // would for a moment need its old and its new buffer side by side.
  std::size_t room = 8192 + base64_lines_size(m.body_text.size()) +
                     base64_lines_size(m.body_html.size());
  for (const PstAttachment& a : m.attachments) {
    // An estimate for the reservation only; if it is too low, the string grows as usual. The name
    // counts fourfold because it is written twice and may be encoded.
    room += 1024 + a.file_name.size() * 4 +
            (a.is_embedded_message ? a.data.size() + a.data.size() / 32 : base64_lines_size(a.data.size()));
  }
  out.reserve(room);
  const CopiedHeaders copied = copy_transport_headers(item);
  out += copied.text;
  if (!copied.from) {
    // The address can be empty although a sender was found, when keep_address_chars has dropped
    // all of its characters. The From field still needs one, so a placeholder is used.
    const std::string address =
        m.sender_address.empty() ? fmt::format("unbekannt@{}", kPstInvalidDomain) : m.sender_address;
    const std::string name = clean_header_text(m.sender_name);
    if (!name.empty() && !ascii::iequals(name, address)) {
      out += fold_header(fmt::format("From: {} <{}>", header_phrase(name), address));
    } else {
      out += fmt::format("From: <{}>\r\n", address);
    }
  }
  const auto [to_parties, cc_parties] = recipient_parties(recipients);
  // With no rows of this type, `to_parties` is empty while m.to may hold the stored display text,
  // which address_list_header then writes instead.
  if (!copied.to && !m.to.empty()) out += address_list_header("To", to_parties, m.to);
  if (!copied.cc && !m.cc.empty()) out += address_list_header("Cc", cc_parties, m.cc);
  if (!copied.subject) {
    const std::string subject = clean_header_text(m.subject);
    // A plain subject containing "=?" could be read as an encoded word, so it is encoded itself
    // and comes back literally.
    const bool encode = has_non_ascii(subject) || subject.find("=?") != std::string::npos;
    out += fold_header("Subject: " + (encode ? encoded_words(subject) : subject));
  }
  if (!copied.date) out += fmt::format("Date: {}\r\n", rfc2822_date(date));
  if (!copied.message_id) out += fmt::format("Message-ID: {}\r\n", m.message_id);
  if (!copied.in_reply_to) {
    const std::string v = clean_header_text(pst_item_string(item, 0x1042).value_or(""));
    if (!v.empty()) out += fold_header("In-Reply-To: " + v);
  }
  if (!copied.references) {
    const std::string v = clean_header_text(pst_item_string(item, 0x1039).value_or(""));
    if (!v.empty()) out += fold_header("References: " + v);
  }
  // No blank line yet: the header goes on with the Content-Type field written below, either here
  // for multipart/mixed or by write_pst_body_part.
  out += "MIME-Version: 1.0\r\nX-Corvane-Import: PST-Desktop\r\n";

  const std::string html_lower = ascii::lower(m.body_html);
  // These point into m.attachments, which must not be changed until the parts are written.
  std::vector<const PstAttachment*> related, mixed;
  for (const PstAttachment& a : m.attachments) {
    // Related means that the HTML mentions the attachment's id in a "cid:" reference, compared
    // without regard to case. An attachment that has an id but is not mentioned goes to `mixed`,
    // so that it still appears as an ordinary attachment.
    const bool is_related = a.content_id && !m.body_html.empty() &&
                            html_lower.find("cid:" + ascii::lower(*a.content_id)) != std::string::npos;
    (is_related ? related : mixed).push_back(&a);
  }
  const std::string tag = digest.substr(0, 16);
  // The levels can be nested in each other, so each needs its own boundary. Base64 lines contain
  // no "-" and therefore cannot be taken for one.
  const std::string mix = "----=_CVPST_MIX_" + tag, alt = "----=_CVPST_ALT_" + tag,
                    rel = "----=_CVPST_REL_" + tag;
  if (mixed.empty()) {
    write_pst_body_part(out, m.body_text, m.body_html, related, alt, rel);
    return m;
  }
  out += fmt::format("Content-Type: multipart/mixed; boundary=\"{}\"\r\n\r\n", mix);
  out += fmt::format("--{}\r\n", mix);
  write_pst_body_part(out, m.body_text, m.body_html, related, alt, rel);
  for (const PstAttachment* a : mixed) {
    out += fmt::format("--{}\r\n", mix);
    write_attachment_part(out, *a, false);
  }
  out += fmt::format("--{}--\r\n", mix);
  return m;
}

}  // namespace corvane::pst
