// The three records that travel with a message besides its bodies: authentication results,
// an e-invoice, and the signature/encryption state. Their JSON texts are stored in columns
// of message_bodies and sent to the frontend unchanged, so the writers produce one fixed
// byte form: compact, keys in declaration order, every key present (absent values as null).
//
// All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "crypto/message_crypto.h"

namespace corvane::mail {

struct AuthBadges {
  std::string spf = "none";
  std::string dkim = "none";
  std::string dmarc = "none";
  std::optional<std::string> dkim_domain;  // domain of a passing DKIM check

  friend bool operator==(const AuthBadges&, const AuthBadges&) = default;
};

// spf, dkim and dmarc "none", no DKIM domain.
AuthBadges default_auth_badges();

struct ZugferdLineItem {
  std::string name;
  std::string quantity;   // the invoice's own text, never turned into a number
  std::string net_total;  // likewise

  friend bool operator==(const ZugferdLineItem&, const ZugferdLineItem&) = default;
};

struct ZugferdInvoice {
  std::string format;  // "ZUGFeRD 2.2 / Factur-X" or "XRechnung (UBL)"
  std::string invoice_number;
  std::string issue_date;
  std::optional<std::string> due_date;
  std::string seller_name;
  std::string buyer_name;
  std::string currency;
  std::string net_total;
  std::string tax_total;
  std::string gross_total;
  std::optional<std::string> iban;
  std::vector<ZugferdLineItem> lines;

  friend bool operator==(const ZugferdInvoice&, const ZugferdInvoice&) = default;
};

// The security state of a message is crypto's own record; the store keeps it as given.
using crypto::CryptoMessageInfo;

// Writers. They fail only when a text field is not valid UTF-8 (the error names the field
// kind, never its value).
Result<std::string> auth_badges_to_json(const AuthBadges& badges);
Result<std::string> zugferd_to_json(const ZugferdInvoice& invoice);
Result<std::string> crypto_info_to_json(const CryptoMessageInfo& info);

// Strict readers: the text must be one JSON object without duplicate keys and with every
// required key of the right type. Unknown keys are ignored.
Result<AuthBadges> parse_auth_badges_json(std::string_view text);
Result<ZugferdInvoice> parse_zugferd_json(std::string_view text);
Result<CryptoMessageInfo> parse_crypto_info_json(std::string_view text);

// The readers of stored columns: a text that does not read gives the default badges, or no
// invoice / crypto record.
AuthBadges read_auth_badges(std::string_view text);
std::optional<ZugferdInvoice> read_zugferd(std::string_view text);
std::optional<CryptoMessageInfo> read_crypto_info(std::string_view text);

}  // namespace corvane::mail
