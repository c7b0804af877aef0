#include "groupware/vcard.h"

#include "core/random.h"
#include "core/unicode.h"
#include "groupware/icalendar.h"
#include "mail/outgoing/addresses.h"

namespace corvane::groupware {
namespace {

void line(std::string& out, std::string_view text) {
  out.append(text);
  out.append("\r\n");
}

void stripped_line(std::string& out, std::string_view prefix, std::string_view value) {
  std::string l(prefix);
  mail::strip_line_breaks(l, value);
  line(out, l);
}

}  // namespace

std::string write_vcard(const std::vector<Contact>& contacts) {
  std::string out;
  for (const Contact& c : contacts) {
    line(out, "BEGIN:VCARD");
    line(out, "VERSION:3.0");
    stripped_line(out, "UID:", c.id);
    line(out, "FN:" + ics_escape(c.display_name));
    if (!c.email.empty()) stripped_line(out, "EMAIL;TYPE=INTERNET:", c.email);
    if (!c.phone.empty()) stripped_line(out, "TEL;TYPE=WORK,VOICE:", c.phone);
    if (!c.organization.empty()) line(out, "ORG:" + ics_escape(c.organization));
    if (!c.role.empty()) line(out, "TITLE:" + ics_escape(c.role));
    if (!c.notes.empty()) line(out, "NOTE:" + ics_escape(c.notes));
    line(out, "END:VCARD");
  }
  return out;
}

std::vector<Contact> parse_vcards(std::string_view text, std::string_view account_id) {
  struct Slots {
    std::string uid, fn, email, tel, org, title, note;
  };
  std::vector<Contact> out;
  bool inside = false;
  Slots s;
  for (const std::string& raw : unfold_content_lines(text)) {
    const std::string_view l = unicode::trim_whitespace(raw);
    if (detail::equals_ignoring_ascii_case(l, "BEGIN:VCARD")) {
      s = Slots{};
      inside = true;
      continue;
    }
    if (detail::equals_ignoring_ascii_case(l, "END:VCARD")) {
      if (!inside) continue;
      inside = false;
      if (s.fn.empty() && s.email.empty()) continue;
      Contact c;
      c.id = s.uid.empty() ? new_uuid_v4() : "vcf-" + std::string(account_id) + "-" + s.uid;
      c.account_id = std::string(account_id);
      c.display_name = s.fn.empty() ? s.email : s.fn;
      c.email = s.email;
      c.phone = s.tel;
      c.organization = s.org;
      c.role = s.title;
      c.notes = s.note;
      out.push_back(std::move(c));
      continue;
    }
    if (!inside) continue;
    const std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view head = l.substr(0, colon);
    const std::string name = detail::ascii_upper(head.substr(0, head.find(';')));
    std::string_view value = l.substr(colon + 1);
    if (name == "FN") {
      s.fn = unescape_content_value(value);
    } else if (name == "UID") {
      s.uid = std::string(unicode::trim_whitespace(value));
    } else if (name == "EMAIL") {
      if (s.email.empty()) s.email = std::string(unicode::trim_whitespace(value));
    } else if (name == "TEL") {
      if (s.tel.empty()) s.tel = std::string(unicode::trim_whitespace(value));
    } else if (name == "ORG") {
      while (!value.empty() && value.back() == ';') value.remove_suffix(1);
      s.org = unescape_content_value(value);
    } else if (name == "TITLE") {
      s.title = unescape_content_value(value);
    } else if (name == "NOTE") {
      s.note = unescape_content_value(value);
    }
  }
  return out;
}

}  // namespace corvane::groupware
