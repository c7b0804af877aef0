/*
 * Writes contacts as vCard text, reads them back, and merges edits into a card kept from a server.
 * Export and merge both take their lines from managed_lines, so they produce the same properties
 * in the same order. A merge swaps only the properties whose bits are set in its field mask, the
 * kind of mask changed_contact_fields computes, and carries the card's other properties along.
 * Reading unfolds the text, joins quoted-printable continuations, then collects values between
 * BEGIN and END and builds the contact at END. The functions keep no state between calls.
 */
#include "groupware/vcard.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/random.h"
#include "core/unicode.h"
#include "groupware/icalendar.h"
#include "mail/outgoing/addresses.h"

namespace corvane::groupware {
namespace {

using detail::ContentLine;

// Lines are folded at 75 octets, except the quoted-printable ones of vCard 2.1 cards kept
// from a server: those break with a trailing "=" of their own, and their readers take a
// folded piece as a line of its own.
void line(std::string& out, std::string_view text) {
  // Only the part before the first colon is searched, so a note whose text mentions
  // QUOTED-PRINTABLE is still folded.
  const std::string head = ascii::upper(text.substr(0, text.find(':')));
  if (head.find("QUOTED-PRINTABLE") != std::string::npos) {
    out.append(text);
    out.append("\r\n");
    return;
  }
  append_content_line(out, text);
}

// A line break left inside a value would end the content line, and the rest would be read as
// another property.
std::string without_breaks(std::string_view text) {
  std::string out;
  mail::strip_line_breaks(out, text);
  return out;
}

// One email or phone entry. The type is lower case when it comes from typed_list and empty when
// the entry named none.
struct Typed {
  std::string type;
  std::string value;
};

// A typed list ([{"type":..., "value":...}]); entries without a text value are skipped.
std::vector<Typed> typed_list(const std::optional<std::string>& json_text) {
  std::vector<Typed> out;
  if (!json_text) return out;
  // With exceptions turned off, malformed JSON gives a discarded value, which is no array and so
  // ends as an empty list.
  nlohmann::json parsed = nlohmann::json::parse(*json_text, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& v : parsed) {
    if (!v.is_object()) continue;
    auto value = v.find("value");
    if (value == v.end() || !value->is_string()) continue;
    std::string text(unicode::trim_whitespace(value->get<std::string>()));
    if (text.empty()) continue;
    auto type = v.find("type");
    out.push_back({type != v.end() && type->is_string() ? ascii::lower(type->get<std::string>()) : "",
                   std::move(text)});
  }
  return out;
}

// The primary value first, then the list's other entries.
std::vector<Typed> with_primary(std::vector<Typed> list, const std::string& primary,
                                std::string_view primary_type) {
  // With primary B, the list [home A, work B] becomes [work B, home A]: an entry already present
  // keeps its own type, and primary_type serves only a value the list lacks. Without a primary the
  // list stays as it is.
  if (primary.empty()) return list;
  auto same = [&](const Typed& t) { return t.value == primary; };
  auto it = std::find_if(list.begin(), list.end(), same);
  // Copied out before the erase below, which invalidates the iterator.
  Typed first = it != list.end() ? *it : Typed{std::string(primary_type), primary};
  if (it != list.end()) list.erase(it);
  list.insert(list.begin(), first);
  return list;
}

std::string email_types(const std::string& type) {
  if (type == "work") return "INTERNET,WORK";
  if (type == "home") return "INTERNET,HOME";
  // INTERNET alone is what read_type turns back into "other", so an untyped address keeps its
  // meaning through a write and a read.
  return "INTERNET";
}

std::string tel_types(const std::string& type) {
  if (type == "home") return "HOME,VOICE";
  if (type == "cell" || type == "mobile") return "CELL,VOICE";
  if (type == "fax") return "FAX";
  // Phones of any other type, including "other" and an empty one, are written as work numbers and
  // come back as "work".
  return "WORK,VOICE";
}

// The first TYPE value we know, for the typed lists.
std::string read_type(const ContentLine& c, bool phone) {
  // Collects the types as one text, such as ",internet,work". The comma in front anchors a match
  // at the start of a type, so "network" does not count as "work".
  std::string all;
  for (const auto& [k, v] : c.params) {
    if (k == "TYPE") all += "," + ascii::lower(v);
    if (v.empty()) all += "," + ascii::lower(k);  // vCard 2.1 style: EMAIL;WORK:...
  }
  auto has = [&](std::string_view t) { return all.find(std::string(",") + std::string(t)) != std::string::npos; };
  // The kind of line is tested before the place: TYPE=WORK,FAX gives "fax", where the other order
  // would give "work".
  if (phone && has("cell")) return "cell";
  if (phone && has("fax")) return "fax";
  if (has("home")) return "home";
  if (has("work")) return "work";
  return phone ? "work" : "other";
}

std::string n_value(std::string_view display_name) {
  // "Family, Given" is taken as written; otherwise the last word is the family name.
  if (const std::size_t comma = display_name.find(','); comma != std::string_view::npos) {
    // N has five parts separated by semicolons: family, given, additional, prefix and suffix. The
    // parts are escaped one by one and the separators added afterwards, since escaping the joined
    // text would also escape the separators.
    return ics_escape(unicode::trim_whitespace(display_name.substr(0, comma))) + ";" +
           ics_escape(unicode::trim_whitespace(display_name.substr(comma + 1))) + ";;;";
  }
  std::vector<std::string> words;
  std::string cur;
  for (char c : display_name) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is cleared before the next word.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  if (words.empty()) return ";;;;";
  std::string given;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (!given.empty()) given.push_back(' ');
    given.append(words[i]);
  }
  // "A B C" gives "C;A B;;;", and a single word W becomes the family name with an empty given
  // name, "W;;;;".
  return ics_escape(words.back()) + ";" + ics_escape(given) + ";;;";
}

// "data:image/png;base64,XXXX" -> ("PNG", "XXXX"); nothing for any other text.
std::optional<std::pair<std::string, std::string>> photo_parts(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  const std::string_view u = unicode::trim_whitespace(*url);
  if (!u.starts_with("data:image/")) return std::nullopt;
  const std::size_t marker = u.find(";base64,");
  if (marker == std::string_view::npos) return std::nullopt;
  // 11 is the length of "data:image/" and 8, below, that of ";base64,".
  std::string type = ascii::upper(u.substr(11, marker - 11));
  std::string data = without_breaks(u.substr(marker + 8));
  if (type.empty() || data.empty()) return std::nullopt;
  return std::make_pair(std::move(type), std::move(data));
}

// Undoes the id that parse_vcards builds: "vcf-acc-u1" in account "acc" is written as UID "u1", so
// a card keeps its own UID through import and export. The size check keeps the UID from ending up
// empty when the id is nothing but the prefix; such an id, like any id without the prefix, is
// written whole.
std::string uid_for(const Contact& c) {
  const std::string prefix = "vcf-" + c.account_id + "-";
  if (!c.account_id.empty() && c.id.size() > prefix.size() && c.id.starts_with(prefix)) {
    return without_breaks(std::string_view(c.id).substr(prefix.size()));
  }
  return without_breaks(c.id);
}

// The properties this codec manages, in the order they are written (no UID).
std::vector<std::string> managed_lines(const Contact& c, bool version4) {
  std::vector<std::string> out;
  // FN and N are written even for an empty name, whereas the properties below appear only when
  // they have a value.
  out.push_back("FN:" + ics_escape(c.display_name));
  out.push_back("N:" + n_value(c.display_name));
  for (const Typed& e : with_primary(typed_list(c.emails_json), c.email, "other")) {
    out.push_back("EMAIL;TYPE=" + email_types(e.type) + ":" + without_breaks(e.value));
  }
  for (const Typed& t : with_primary(typed_list(c.phones_json), c.phone, "work")) {
    out.push_back("TEL;TYPE=" + tel_types(t.type) + ":" + without_breaks(t.value));
  }
  if (!c.organization.empty()) out.push_back("ORG:" + ics_escape(c.organization));
  if (!c.role.empty()) out.push_back("TITLE:" + ics_escape(c.role));
  if (!c.notes.empty()) out.push_back("NOTE:" + ics_escape(c.notes));
  // A photo that is not a Base64 image data URL, such as a link, produces no PHOTO line.
  if (auto photo = photo_parts(c.photo_data_url)) {
    if (version4) {
      out.push_back("PHOTO:data:image/" + ascii::lower(photo->first) + ";base64," + photo->second);
    } else {
      out.push_back("PHOTO;ENCODING=b;TYPE=" + photo->first + ":" + photo->second);
    }
  }
  return out;
}

bool is_card_line(std::string_view l, std::string_view keyword) {
  return ascii::iequals(unicode::trim_whitespace(l), keyword);
}

std::string name_of(std::string_view l) {
  std::optional<ContentLine> c = detail::split_content_line(unicode::trim_whitespace(l));
  // An empty name has no field bit in contact_field_of, so merge_vcard keeps a line it cannot
  // split.
  return c ? c->name : std::string();
}

// A PHOTO line as a data URL: vCard 4 writes one already; vCard 3 inline data is Base64
// with its image type as a parameter. Links to elsewhere are not fetched.
std::optional<std::string> read_photo(const ContentLine& c) {
  std::string value(unicode::trim_whitespace(c.value));
  if (value.starts_with("data:image/")) return value;
  // Without a Base64 encoding parameter the value may be a link, so it is not taken as image data.
  const std::optional<std::string> encoding = c.param("ENCODING");
  if (!encoding || (ascii::lower(*encoding) != "b" && ascii::lower(*encoding) != "base64")) return std::nullopt;
  std::string type = ascii::lower(c.param("TYPE").value_or("jpeg"));
  // Some cards write the full media type; "image/png" is cut to "png" because the prefix is added
  // again below.
  if (type.starts_with("image/")) type.erase(0, 6);
  if (type.empty() || value.empty()) return std::nullopt;
  value.erase(std::remove_if(value.begin(), value.end(), [](char ch) { return ch == ' '; }),
              value.end());
  return "data:image/" + type + ";base64," + value;
}

}  // namespace

std::string write_vcard(const std::vector<Contact>& contacts) {
  std::string out;
  for (const Contact& c : contacts) {
    line(out, "BEGIN:VCARD");
    line(out, "VERSION:3.0");
    line(out, "UID:" + uid_for(c));
    // The false matches VERSION:3.0 above and selects the vCard 3 form of PHOTO.
    for (const std::string& l : managed_lines(c, false)) line(out, l);
    line(out, "END:VCARD");
  }
  return out;
}

namespace {

// FN and N share one bit, so a changed name replaces both lines together. Names that are not
// managed give 0, which matches no mask, and that is how merge_vcard leaves them alone.
unsigned contact_field_of(std::string_view name) {
  static const std::vector<std::pair<std::string_view, unsigned>> kFields = {
      {"FN", kContactName},   {"N", kContactName},       {"EMAIL", kContactEmail},
      {"TEL", kContactPhone}, {"ORG", kContactOrg},      {"TITLE", kContactTitle},
      {"NOTE", kContactNote}, {"PHOTO", kContactPhoto}};
  for (const auto& [n, f] : kFields) {
    if (n == name) return f;
  }
  return 0;
}

// Order and type count as well as the values, so choosing another primary or relabelling a number
// is a change.
bool same_list(const std::vector<Typed>& a, const std::vector<Typed>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].value != b[i].value) return false;
  }
  return true;
}

}  // namespace

unsigned changed_contact_fields(const Contact& base, const Contact& edit) {
  unsigned f = 0;
  if (base.display_name != edit.display_name) f |= kContactName;
  // Both sides are normalised before they are compared. No list plus primary X equals a list
  // holding only X with type "other", and differences in JSON spacing do not count as an edit.
  if (!same_list(with_primary(typed_list(base.emails_json), base.email, "other"),
                 with_primary(typed_list(edit.emails_json), edit.email, "other"))) {
    f |= kContactEmail;
  }
  if (!same_list(with_primary(typed_list(base.phones_json), base.phone, "work"),
                 with_primary(typed_list(edit.phones_json), edit.phone, "work"))) {
    f |= kContactPhone;
  }
  if (base.organization != edit.organization) f |= kContactOrg;
  if (base.role != edit.role) f |= kContactTitle;
  if (base.notes != edit.notes) f |= kContactNote;
  // A missing photo and a blank one compare equal.
  auto photo = [](const std::optional<std::string>& p) {
    return std::string(unicode::trim_whitespace(p.value_or(std::string())));
  };
  if (photo(base.photo_data_url) != photo(edit.photo_data_url)) f |= kContactPhoto;
  return f;
}

std::optional<std::string> merge_vcard(std::string_view server_text, const Contact& contact,
                                       unsigned fields, SysNanos now) {
  // Works on the first complete card. Lines before its BEGIN and after its END, further cards
  // included, are carried over.
  const std::vector<std::string> lines = unfold_content_lines(server_text);
  std::size_t begin = lines.size(), end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (begin == lines.size() && is_card_line(lines[i], "BEGIN:VCARD")) begin = i;
    else if (begin != lines.size() && is_card_line(lines[i], "END:VCARD")) {
      end = i;
      break;
    }
  }
  // Without a BEGIN and a later END there is no card to merge into, and the caller gets nothing
  // instead of a partial text.
  if (begin == lines.size() || end == lines.size()) return std::nullopt;
  // The version has to be known before managed_lines runs, because it decides how PHOTO is
  // written.
  bool version4 = false;
  for (std::size_t i = begin + 1; i < end; ++i) {
    std::optional<ContentLine> c = detail::split_content_line(unicode::trim_whitespace(lines[i]));
    if (c && c->name == "VERSION" && unicode::trim_whitespace(c->value).starts_with("4")) {
      version4 = true;
    }
  }
  // Keeps only the new lines of the fields being changed. If the contact no longer has a phone and
  // the phone bit is set, nothing is kept here while the old TEL lines are dropped below, which
  // removes the number from the card.
  std::vector<std::string> ours;
  for (std::string& l : managed_lines(contact, version4)) {
    if ((fields & contact_field_of(name_of(l))) != 0) ours.push_back(std::move(l));
  }
  std::string out;
  for (std::size_t i = 0; i < begin; ++i) line(out, lines[i]);
  line(out, lines[begin]);
  bool placed = false;
  for (std::size_t i = begin + 1; i < end; ++i) {
    const std::string name = name_of(lines[i]);
    // VERSION and UID have no field bit, so this skip cannot swallow the lines that mark where the
    // new ones go.
    if ((fields & contact_field_of(name)) != 0) continue;
    // REV is renewed only if the card has one and the mask is not empty; none is added.
    if (name == "REV" && fields != 0) {
      // The time of this change, in the UTC form every vCard version reads.
      line(out, "REV:" + ics_datetime_utc(format_rfc3339_utc(now), now));
      continue;
    }
    line(out, lines[i]);
    if (!placed && (name == "VERSION" || name == "UID")) {
      // After VERSION (and UID when it follows directly) so the card starts as expected.
      const bool next_is_uid = i + 1 < end && name_of(lines[i + 1]) == "UID";
      // Waits one round so the new lines follow the UID. In a card ordered VERSION, FN, UID they
      // go right after VERSION, and the placed flag stops a second insertion at the UID.
      if (name == "VERSION" && next_is_uid) continue;
      for (const std::string& l : ours) line(out, l);
      placed = true;
    }
  }
  // A card with neither VERSION nor UID gets the new lines just before END.
  if (!placed) {
    for (const std::string& l : ours) line(out, l);
  }
  for (std::size_t i = end; i < lines.size(); ++i) line(out, lines[i]);
  return out;
}

namespace {

bool quoted_printable(const ContentLine& c) {
  for (const auto& [k, v] : c.params) {
    if (k == "ENCODING" && ascii::iequals(v, "QUOTED-PRINTABLE")) return true;
    if (k == "QUOTED-PRINTABLE" && v.empty()) return true;  // vCard 2.1: TEL;QUOTED-PRINTABLE:
  }
  return false;
}

// vCard 2.1 (phone exports) continues a quoted-printable value on the next line after a
// trailing "=" instead of folding it.
std::vector<std::string> join_soft_breaks(std::vector<std::string> lines) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string l = std::move(lines[i]);
    const std::size_t colon = l.find(':');
    // Only quoted-printable lines are joined. Base64 data may also end in "=", and joining there
    // would swallow the next property.
    const bool qp = colon != std::string::npos &&
                    ascii::upper(l.substr(0, colon)).find("QUOTED-PRINTABLE") != std::string::npos;
    // "NOTE;QUOTED-PRINTABLE:ab=" followed by "cd" becomes one line ending in "abcd". The loop
    // repeats while the joined text still ends in "=", and an "=" on the very last line stays.
    while (qp && !l.empty() && l.back() == '=' && i + 1 < lines.size()) {
      l.pop_back();
      l.append(lines[++i]);
    }
    out.push_back(std::move(l));
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Tells the decoder that this is no hex digit; 0 would be a valid digit.
  return -1;
}

// The quoted-printable value decoded, in the card's CHARSET (UTF-8 unless it names
// Latin-1), as valid UTF-8.
std::string decode_quoted_printable(const ContentLine& c) {
  std::string bytes;
  const std::string& v = c.value;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // "=41" gives the byte 0x41. An "=" without two hex digits behind it is kept as a plain
    // character.
    if (v[i] == '=' && i + 2 < v.size()) {
      const int hi = hex_value(v[i + 1]);
      const int lo = hex_value(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(v[i]);
  }
  const std::string charset = ascii::upper(c.param("CHARSET").value_or("UTF-8"));
  if (charset == "ISO-8859-1" || charset == "LATIN1" || charset == "WINDOWS-1252") {
    std::string utf8;
    // The bytes are read as unsigned, since a signed char of 0x80 or above would be negative and
    // pass for ASCII. Latin-1 values equal their code points, so 0xE9 becomes the two bytes 0xC3
    // 0xA9.
    for (unsigned char b : bytes) {
      if (b < 0x80) {
        utf8.push_back(static_cast<char>(b));
      } else {
        utf8.push_back(static_cast<char>(0xC0 | (b >> 6)));
        utf8.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
    return utf8;
  }
  // Checked only after all bytes are decoded, because one character can span several escapes, such
  // as "=C3=A9".
  return unicode::to_valid_utf8(bytes);
}

}  // namespace

namespace {

// The bytes of the image a photo data URL carries, from the length of its Base64 text.
std::size_t photo_bytes(const std::string& data_url) {
  const std::size_t comma = data_url.find(',');
  const std::size_t chars = comma == std::string::npos ? data_url.size() : data_url.size() - comma - 1;
  // Four Base64 characters carry three bytes. Padding is counted as data, so the result can be up
  // to two bytes too high: 8 characters ending in "==" count as 6 bytes but hold 4.
  return chars / 4 * 3;
}

}  // namespace

std::vector<Contact> parse_vcards(std::string_view text, std::string_view account_id,
                                  VcardReadCounts* counts) {
  // Values wait here until END, since properties may come in any order and a late KIND line can
  // still turn the whole card into a group.
  struct Slots {
    std::string uid, fn, email, tel, org, title, note;
    nlohmann::json emails = nlohmann::json::array(), phones = nlohmann::json::array();
    std::optional<std::string> photo;
    bool group = false, photo_too_large = false, too_many = false;
  };
  VcardReadCounts tally;
  std::vector<Contact> out;
  bool inside = false;
  Slots s;
  for (const std::string& raw : join_soft_breaks(unfold_content_lines(text))) {
    const std::string_view l = unicode::trim_whitespace(raw);
    if (ascii::iequals(l, "BEGIN:VCARD")) {
      if (inside) ++tally.skipped;  // the one before never ended
      s = Slots{};
      inside = true;
      continue;
    }
    if (ascii::iequals(l, "END:VCARD")) {
      if (!inside) continue;
      inside = false;
      // A group (a list of members) is no person; we keep no groups.
      if (s.group) continue;
      // A card needs a name or an email to become a contact. One with too many values is refused
      // whole, not shortened.
      if ((s.fn.empty() && s.email.empty()) || s.too_many) {
        ++tally.skipped;
        continue;
      }
      // Counted only for cards that are kept, so a skipped card does not add to both counts.
      if (s.photo_too_large) ++tally.photos_left_out;
      Contact c;
      // With a UID the id is the same on every read of the card by this account, so a repeated
      // import can be matched to the earlier one. Without a UID each read makes a new id.
      c.id = s.uid.empty() ? new_uuid_v4() : "vcf-" + std::string(account_id) + "-" + s.uid;
      c.account_id = std::string(account_id);
      c.display_name = s.fn.empty() ? s.email : s.fn;
      c.email = s.email;
      c.phone = s.tel;
      c.organization = s.org;
      c.role = s.title;
      c.notes = s.note;
      // The lists are kept when they add something the single fields do not show.
      if (s.emails.size() > 1) c.emails_json = s.emails.dump();
      if (s.phones.size() > 1) c.phones_json = s.phones.dump();
      c.photo_data_url = s.photo;
      out.push_back(std::move(c));
      continue;
    }
    if (!inside) continue;
    std::optional<ContentLine> c = detail::split_content_line(l);
    if (!c) continue;
    // Decoding has to come before the view of the value is taken below, because assigning a new
    // string would leave an earlier view dangling.
    if (quoted_printable(*c)) c->value = decode_quoted_printable(*c);
    const std::string& name = c->name;
    std::string_view value = c->value;
    if ((name == "KIND" || name == "X-ADDRESSBOOKSERVER-KIND") &&
        ascii::iequals(unicode::trim_whitespace(value), "group")) {
      s.group = true;
    } else if (name == "FN") {
      s.fn = unescape_content_value(value);
    } else if (name == "UID") {
      s.uid = std::string(unicode::trim_whitespace(value));
    } else if ((name == "EMAIL" || name == "TEL") &&
               s.emails.size() + s.phones.size() >= kMaxCardValues) {
      // Emails and phones share one limit, and blank values do not use it up. This test stands
      // before the EMAIL and TEL branches, so the values stop growing once the limit is reached.
      s.too_many = true;
    } else if (name == "EMAIL") {
      std::string v(unicode::trim_whitespace(value));
      // The first value that is not blank becomes the primary one; it also enters the list, which
      // keeps its type.
      if (s.email.empty()) s.email = v;
      if (!v.empty()) s.emails.push_back({{"type", read_type(*c, false)}, {"value", v}});
    } else if (name == "TEL") {
      std::string v(unicode::trim_whitespace(value));
      // vCard 4 may write numbers as tel: URIs; only the number is kept.
      if (v.starts_with("tel:")) v.erase(0, 4);
      if (s.tel.empty()) s.tel = v;
      if (!v.empty()) s.phones.push_back({{"type", read_type(*c, true)}, {"value", v}});
    } else if (name == "ORG") {
      while (!value.empty() && value.back() == ';') value.remove_suffix(1);
      // Empty parts at the end are already cut off, so "X;;" is read as "X".
      s.org = unescape_content_value(value);
    } else if (name == "TITLE") {
      s.title = unescape_content_value(value);
    } else if (name == "NOTE") {
      s.note = unescape_content_value(value);
    } else if (name == "PHOTO") {
      // Photos are held to the limit of a photo chosen here; the card comes without.
      if (!s.photo && !s.photo_too_large) {
        // The first usable photo wins. Once one was too large, later PHOTO lines are ignored too,
        // so the card counts once as having lost its photo.
        s.photo = read_photo(*c);
        if (s.photo && photo_bytes(*s.photo) > kMaxPhotoBytes) {
          s.photo.reset();
          s.photo_too_large = true;
        }
      }
    }
  }
  if (inside) ++tally.skipped;  // cut off inside a card
  // The counts are gathered locally and handed over at the end; a caller that does not want them
  // passes null.
  if (counts) *counts = tally;
  return out;
}

}  // namespace corvane::groupware
