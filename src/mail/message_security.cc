#include "mail/message_security.h"

#include "crypto/auth_results.h"
#include "crypto/einvoice.h"

namespace corvane::mail::security {

AuthBadges parse_authentication_results(std::string_view header_block) {
  return crypto::parse_authentication_results(header_block);
}

AuthBadges parse_received_authentication_results(
    std::string_view header_block, const std::optional<std::string>& authserv_domain) {
  if (!authserv_domain) return default_auth_badges();
  return crypto::parse_authentication_results(header_block, *authserv_domain);
}

std::optional<ZugferdInvoice> parse_invoice_xml(std::string_view bytes) {
  return crypto::parse_invoice_xml(bytes);
}

std::optional<ZugferdInvoice> find_invoice_in_pdf(std::string_view bytes) {
  return crypto::find_invoice_in_pdf(bytes);
}

}  // namespace corvane::mail::security
