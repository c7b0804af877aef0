// The vCard text codec of contacts: FN, UID, EMAIL, TEL, ORG, TITLE and NOTE in both
// directions.
//
// The writer puts out one vCard 3.0 card per contact (lines end in CR LF, never folded).
// The reader takes the cards of any text (version 3.0 or 4.0, LF or CR LF, folded lines).
// Pure, never fail, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "groupware/contacts.h"

namespace corvane::groupware {

// The cards of all contacts one after the other; the empty text for an empty list.
std::string write_vcard(const std::vector<Contact>& contacts);

// The cards with an FN or an EMAIL, in the order of their END:VCARD lines; ids are
// "vcf-<account>-<UID>" (a new UUID without UID), no remote href; the display name is
// the FN, else the address.
std::vector<Contact> parse_vcards(std::string_view text, std::string_view account_id);

}  // namespace corvane::groupware
