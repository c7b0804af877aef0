// PST mail items as RFC 5322 / MIME messages (EML): the sender and recipient rules shared
// by every converter, the header texts, the one date rule of listing, detail and EML, and
// the writer itself. The writer is deterministic: one item always gives the same bytes
// (Message-ID and boundaries come from a digest of the item), except the Date header of an
// item without any date property.
//
// Header encoding: display names with specials are quoted, non-ASCII names and subjects
// are RFC 2047 encoded words of at most 75 characters, and generated header lines are
// folded at 78 characters where a blank allows it. The plain texts of PstMessage (to, cc,
// sender_name, subject) stay unencoded.
//
// Never fails once the item is open; missing parts take their defaults. Runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pst/attachments.h"
#include "pst/item.h"
#include "runtime/clock.h"

namespace corvane::pst {

struct PstRecipient {
  std::string display_name;
  std::optional<std::string> email_address;
  std::optional<std::string> address_type;
  std::optional<std::string> smtp_address;
  std::uint32_t recipient_type = 1;
};

struct PstMessage {
  std::string eml;
  std::string message_id;  // with angle brackets
  std::string subject;
  std::string sender_name;
  std::string sender_address;
  std::string to;
  std::string cc;
  std::string body_text;
  std::string body_html;
  std::string date_utc;
  std::vector<PstAttachment> attachments;
  bool is_read = false;
  bool is_flagged = false;
};

// Placeholder domains: parties known without an SMTP address, and the made-up
// Message-IDs and the sender that has no address at all.
inline constexpr std::string_view kPstPartyDomain = "pst-import.local";
inline constexpr std::string_view kPstInvalidDomain = "corvane-pst.invalid";

// `clock` dates a message that carries no time of its own.
PstMessage pst_message_to_eml(const PstItem& item, std::uint32_t depth,
                              PstAttachmentBudget& budget, const runtime::Clock& clock);

// Drops a leading 0x01 and the character after it, then trims.
std::string clean_pst_subject(std::string_view subject);

struct PstParty {
  std::string name;
  std::string address;
};
PstParty read_pst_sender(const PstItem& item);
PstParty format_pst_address(const std::optional<std::string>& name,
                            const std::optional<std::string>& smtp,
                            const std::optional<std::string>& email,
                            const std::optional<std::string>& type);

std::vector<PstRecipient> read_pst_recipients(const PstItem& item);
// The To and Cc texts ("Name <addr>, addr"); Bcc rows are dropped; the display texts
// 0x0E04 / 0x0E03 when a list is empty.
std::pair<std::string, std::string> build_pst_recipient_lists(
    const PstItem& item, const std::vector<PstRecipient>& recipients);

// Control characters (C0, DEL and C1) become blanks; trimmed.
std::string clean_header_text(std::string_view text);
// The cleaned text, as RFC 2047 "=?UTF-8?B?...?=" words of at most 75 characters joined
// by blanks (where a header may fold) when it holds non-ASCII or specials, else unchanged.
std::string encode_header_word(std::string_view text);

// The date every view of an item shows: the first present of delivery time, submit time,
// last modification and creation.
std::optional<PstUtcTime> pst_item_date(const PstItem& item);
inline constexpr std::uint16_t kPstDateProperties[] = {0x0E06, 0x0039, 0x3008, 0x3007};

// RFC 3339 in UTC with "+00:00", 0/3/6/9 fraction digits (the fewest that show every
// non-zero one); reaches the year 4500.
std::string format_pst_time(PstUtcTime t);
// "%Y-%m-%d" of the UTC day.
std::string format_pst_date(PstUtcTime t);
// The clock's wall time, for items that carry no time of their own.
PstUtcTime pst_time_now(const runtime::Clock& clock);

}  // namespace corvane::pst
