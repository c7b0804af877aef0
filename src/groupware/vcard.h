// The vCard text codec of contacts.
//
// The writer puts out one vCard 3.0 card per contact (lines end in CR LF, folded at 75
// octets):
// UID (a contact read from a server keeps its UID: "vcf-<account>-<UID>" is written back
// as UID), FN, N (derived from the display name: the last word the family name, the rest
// the given names), one EMAIL per address and one TEL per number (the typed lists
// emailsJson/phonesJson, the primary email/phone first), ORG, TITLE, NOTE and PHOTO from
// an image data URL.
//
// The reader takes the cards of any text (version 2.1, 3.0 or 4.0, LF or CR LF, folded
// lines; quoted-printable values decoded in their CHARSET, with their soft line breaks;
// group cards, KIND:group or X-ADDRESSBOOKSERVER-KIND:group, are left out):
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

#include "core/time.h"
#include "groupware/contact_photos.h"
#include "groupware/contacts.h"
#include "groupware/icalendar.h"

namespace corvane::groupware {

// The cards of all contacts one after the other; the empty text for an empty list.
std::string write_vcard(const std::vector<Contact>& contacts);

// The parts of a contact the codec manages, as a set of bits.
enum ContactField : unsigned {
  kContactName = 1u << 0,   // FN and N
  kContactEmail = 1u << 1,  // every EMAIL
  kContactPhone = 1u << 2,  // every TEL
  kContactOrg = 1u << 3,    // ORG
  kContactTitle = 1u << 4,  // TITLE
  kContactNote = 1u << 5,   // NOTE
  kContactPhoto = 1u << 6,  // PHOTO
};
inline constexpr unsigned kAllContactFields = (1u << 7) - 1;

// The fields in which `edit` differs from `base` (the contact as the server had it); the
// addresses and numbers compare as the lists written (primary first, with their types).
unsigned changed_contact_fields(const Contact& base, const Contact& edit);

// The server's card with this contact's edit applied: the properties of the `fields`
// named (ungrouped) are replaced by the contact's, every other line stays as the server
// had it (N with its prefixes, a two-part ORG, typed numbers, linked photos), except that
// a REV of a changed card is renewed to `now`, so that other clients see the card
// changed. Nothing when the text holds no complete card.
std::optional<std::string> merge_vcard(std::string_view server_text, const Contact& contact,
                                       unsigned fields, SysNanos now);

// At most this many EMAIL and TEL values in one card.
inline constexpr std::size_t kMaxCardValues = 1000;

// What a read left out: cards refused (no FN and no EMAIL, cut off before END:VCARD,
// more than kMaxCardValues addresses and numbers), and photos over kMaxPhotoBytes (the
// limit of a photo chosen here), whose cards are read without them.
struct VcardReadCounts {
  std::size_t skipped = 0;
  std::size_t photos_left_out = 0;
};

// The cards with an FN or an EMAIL, in the order of their END:VCARD lines; ids are
// "vcf-<account>-<UID>" (a new UUID without UID), no remote href; the display name is
// the FN, else the address. `counts`, when given, learns what was left out.
std::vector<Contact> parse_vcards(std::string_view text, std::string_view account_id,
                                  VcardReadCounts* counts = nullptr);

}  // namespace corvane::groupware
