// Address headers (From, To, Cc, Reply-To) read leniently: RFC 5322 mailboxes and groups,
// the obsolete forms (routes, empty list entries, comments anywhere), and what real mail
// also carries: an address written without angle brackets after its name ("Name
// addr@host"), an old-style name in a comment ("addr@host (Name)"), encoded words inside
// quoted names, raw 8-bit names. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::mail {

struct Mailbox {
  std::string name;     // display name, encoded words decoded; may be empty
  std::string address;  // "local@domain", or a lone local part; never empty
};

struct AddressEntry {
  bool is_group = false;
  Mailbox mailbox;               // when !is_group
  std::vector<Mailbox> members;  // when is_group
};

// The entries of one header value in order; entries without an address are left out
// (an empty group stays, with no members).
std::vector<AddressEntry> parse_address_list(std::string_view raw);

// Every mailbox of the list, group members included, in order.
std::vector<Mailbox> all_mailboxes(const std::vector<AddressEntry>& entries);

}  // namespace corvane::mail
