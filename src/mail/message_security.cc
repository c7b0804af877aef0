#include "mail/message_security.h"

namespace corvane::mail::security {

AuthBadges parse_authentication_results(std::string_view) { return default_auth_badges(); }

std::optional<ZugferdInvoice> parse_invoice_xml(std::string_view) { return std::nullopt; }

std::optional<ZugferdInvoice> find_invoice_in_pdf(std::string_view) { return std::nullopt; }

}  // namespace corvane::mail::security
