// What raw-message parsing asks of message security: authentication results and e-invoices.
// The answers here are the safe defaults (no verdicts, no invoice) until the security readers
// are wired in behind these same calls.
//
// All functions are pure, thread-safe and never fail.
#pragma once

#include <optional>
#include <string_view>

#include "mail/side_records.h"

namespace corvane::mail::security {

// The verdicts of the message's Authentication-Results header; all "none" when unknown.
AuthBadges parse_authentication_results(std::string_view header_block);

// An invoice held in XML bytes (CII or UBL), or none.
std::optional<ZugferdInvoice> parse_invoice_xml(std::string_view bytes);

// An invoice embedded in a PDF, or none.
std::optional<ZugferdInvoice> find_invoice_in_pdf(std::string_view bytes);

}  // namespace corvane::mail::security
