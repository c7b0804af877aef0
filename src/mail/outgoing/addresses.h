// Small text functions of the sending side: splitting recipient lists, reading the bare
// address out of an address text, reading a mailbox, and cleaning single-line values.
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::mail {

// Splits an address-list text at ',' and ';' that stand outside double quotes and outside
// angle brackets. Inside quotes a backslash protects the next character. Pieces are
// trimmed; empty pieces are dropped.
std::vector<std::string> split_address_list(std::string_view text);

// The bare address of an address text: the trimmed text between the last '<' and the last
// '>' when the '<' stands before the '>', else the trimmed text without leading and
// trailing single and double quotes.
std::string extract_addr_spec(std::string_view text);

// The distinct bare addresses of address-list texts: each text split with
// split_address_list, each piece's extract_addr_spec lower-cased, empty ones dropped, first
// appearance first.
std::vector<std::string> distinct_addresses(const std::vector<std::string>& texts);

// Appends every character of `input` to `output` except NUL, CR and LF.
void strip_line_breaks(std::string& output, std::string_view input);

// One mailbox: a display name (possibly empty) and an address.
struct Mailbox {
  std::string name;
  std::string address;
  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// Reads one mailbox: "local@domain", "<local@domain>", or a display name (plain words or
// a quoted string) followed by "<local@domain>". The address must be a dot-atom or quoted
// local part and a host name or address literal as domain. nullopt when the text is none
// of these (control characters anywhere, a second address, text after the '>', ...).
std::optional<Mailbox> parse_mailbox(std::string_view text);

}  // namespace corvane::mail
