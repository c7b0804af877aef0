/*
 * Forwards to the readers in the enclosing mail namespace; the mail:: prefix is needed because the
 * bare name would find the wrapper here first.
 */
#include "mail/message_security.h"

#include "mail/auth_results.h"
#include "mail/einvoice.h"

namespace corvane::mail::security {

AuthBadges parse_authentication_results(std::string_view header_block) {
  return mail::parse_authentication_results(header_block);
}

AuthBadges parse_received_authentication_results(
    std::string_view header_block, const std::optional<std::string>& authserv_domain) {
  // Leaves before the reader runs, since its one-argument form would accept the topmost field.
  if (!authserv_domain) return default_auth_badges();
  return mail::parse_authentication_results(header_block, *authserv_domain);
}

std::optional<ZugferdInvoice> parse_invoice_xml(std::string_view bytes) {
  return mail::parse_invoice_xml(bytes);
}

std::optional<ZugferdInvoice> find_invoice_in_pdf(std::string_view bytes) {
  return mail::find_invoice_in_pdf(bytes);
}

}  // namespace corvane::mail::security
