// What raw-message parsing asks of message security: authentication results and e-invoices.
// The readers themselves live in src/crypto (auth_results, einvoice).
//
// All functions are pure, thread-safe and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mail/side_records.h"

namespace corvane::mail::security {

// The verdicts of the topmost Authentication-Results field of a header block (or of one
// "Authentication-Results: ..." line); all "none" when there is none. Used where the
// receiving server is not known (imported files).
AuthBadges parse_authentication_results(std::string_view header_block);

// The same for mail fetched from an account's server: the topmost field counts only when
// its authentication service identifier is `authserv_domain` or a host below it; without
// a domain no field counts (see mail/authserv_domain.h).
AuthBadges parse_received_authentication_results(std::string_view header_block,
                                                 const std::optional<std::string>& authserv_domain);

// An invoice held in XML bytes (CII or UBL), or none.
std::optional<ZugferdInvoice> parse_invoice_xml(std::string_view bytes);

// An invoice embedded in a PDF, or none.
std::optional<ZugferdInvoice> find_invoice_in_pdf(std::string_view bytes);

}  // namespace corvane::mail::security
