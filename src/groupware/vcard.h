// The vCard text codec of contacts.
//
// The writer puts out one vCard 3.0 card per contact (lines end in CR LF, never folded):
// UID (a contact read from a server keeps its UID: "vcf-<account>-<UID>" is written back
// as UID), FN, N (derived from the display name: the last word the family name, the rest
// the given names), one EMAIL per address and one TEL per number (the typed lists
// emailsJson/phonesJson, the primary email/phone first), ORG, TITLE, NOTE and PHOTO from
// an image data URL.
//
// The reader takes the cards of any text (version 3.0 or 4.0, LF or CR LF, folded lines):
// FN, UID, every EMAIL and TEL (the first non-empty one as email/phone, all of them in the
// typed lists), ORG, TITLE, NOTE and an inline PHOTO (as a data URL). Grouped names
// ("item1.EMAIL") are not read.
//
// Pure, never fail, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/contacts.h"

namespace corvane::groupware {

// The cards of all contacts one after the other; the empty text for an empty list.
std::string write_vcard(const std::vector<Contact>& contacts);

// The server's card with this contact's edit applied: the properties this codec manages
// (FN, N, EMAIL, TEL, ORG, TITLE, NOTE, PHOTO, ungrouped) are replaced by the contact's,
// everything else stays. Nothing when the text holds no complete card.
std::optional<std::string> merge_vcard(std::string_view server_text, const Contact& contact);

// The cards with an FN or an EMAIL, in the order of their END:VCARD lines; ids are
// "vcf-<account>-<UID>" (a new UUID without UID), no remote href; the display name is
// the FN, else the address.
std::vector<Contact> parse_vcards(std::string_view text, std::string_view account_id);

}  // namespace corvane::groupware
