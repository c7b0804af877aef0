/*
 * Converts three message records to JSON text and back. Each writer fills an insertion-ordered
 * object and hands it to one dump helper; each strict parser checks the outer object first, then
 * takes its keys one by one and returns the first failure. The lenient readers wrap those parsers
 * and turn a failure into a default or an empty result. Writer and parser spell the keys
 * separately, so a renamed key has to change in both.
 */
#include "mail/side_records.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace corvane::mail {
namespace {

using Json = nlohmann::ordered_json;

Error malformed(std::string text) { return Error::message(std::move(text), ErrorKind::kMalformed); }

// One JSON object, no duplicate keys, nothing after it.
Result<Json> parse_object(std::string_view text) {
  CV_ASSIGN_OR_RETURN(Json value, json::parse_strict_ordered(text));
  if (!value.is_object()) return json::not_an_object_error();
  return value;
}

using json::optional_string;
using json::required_bool;
using json::required_string;

Json optional_value(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// serde-compatible compact form; refuses invalid UTF-8 instead of writing broken JSON.
Result<std::string> dump(const Json& value, const char* record) {
  try {
    // With its default error handler dump() throws on invalid UTF-8. The catch turns that into an
    // Error, so this exception does not leave the writers.
    return value.dump();
  } catch (const Json::exception&) {
    return Error::message(std::string("cannot write ") + record + " as JSON: invalid UTF-8");
  }
}

Result<ZugferdLineItem> read_line(const Json& line) {
  if (!line.is_object()) return malformed("invoice line is not an object");
  ZugferdLineItem item;
  // The macro returns from the function on a failure, so a half-filled item never reaches the
  // caller.
  CV_ASSIGN_OR_RETURN(item.name, required_string(line, "name"));
  CV_ASSIGN_OR_RETURN(item.quantity, required_string(line, "quantity"));
  CV_ASSIGN_OR_RETURN(item.net_total, required_string(line, "netTotal"));
  return item;
}

}  // namespace

AuthBadges default_auth_badges() { return AuthBadges{}; }

Result<std::string> auth_badges_to_json(const AuthBadges& badges) {
  // Json is the ordered variant, so keys are written in the order of these assignments, and moving
  // a line changes the stored bytes. Default badges give
  // {"spf":"none","dkim":"none","dmarc":"none","dkimDomain":null}.
  Json out = Json::object();
  out["spf"] = badges.spf;
  out["dkim"] = badges.dkim;
  out["dmarc"] = badges.dmarc;
  out["dkimDomain"] = optional_value(badges.dkim_domain);
  return dump(out, "auth badges");
}

Result<std::string> zugferd_to_json(const ZugferdInvoice& invoice) {
  // Created explicitly as an array so that an invoice without lines writes "lines":[]; a
  // default-constructed Json would write null.
  Json lines = Json::array();
  for (const ZugferdLineItem& item : invoice.lines) {
    Json line = Json::object();
    line["name"] = item.name;
    line["quantity"] = item.quantity;
    line["netTotal"] = item.net_total;
    lines.push_back(std::move(line));
  }
  Json out = Json::object();
  out["format"] = invoice.format;
  out["invoiceNumber"] = invoice.invoice_number;
  out["issueDate"] = invoice.issue_date;
  out["dueDate"] = optional_value(invoice.due_date);
  out["sellerName"] = invoice.seller_name;
  out["buyerName"] = invoice.buyer_name;
  out["currency"] = invoice.currency;
  out["netTotal"] = invoice.net_total;
  out["taxTotal"] = invoice.tax_total;
  out["grossTotal"] = invoice.gross_total;
  out["iban"] = optional_value(invoice.iban);
  out["lines"] = std::move(lines);
  return dump(out, "invoice");
}

Result<std::string> crypto_info_to_json(const CryptoMessageInfo& info) {
  Json out = Json::object();
  out["protocol"] = info.protocol;
  // The key is "signed" although the field is is_signed; parse_crypto_info_json looks for the same
  // key.
  out["signed"] = info.is_signed;
  out["signatureStatus"] = info.signature_status;
  out["encrypted"] = info.encrypted;
  out["decrypted"] = info.decrypted;
  out["signerEmail"] = optional_value(info.signer_email);
  out["signerName"] = optional_value(info.signer_name);
  out["fingerprint"] = optional_value(info.fingerprint);
  out["detail"] = optional_value(info.detail);
  out["blockRemoteImages"] = info.block_remote_images;
  return dump(out, "crypto info");
}

Result<AuthBadges> parse_auth_badges_json(std::string_view text) {
  CV_ASSIGN_OR_RETURN(Json object, parse_object(text));
  AuthBadges badges;
  CV_ASSIGN_OR_RETURN(badges.spf, required_string(object, "spf"));
  CV_ASSIGN_OR_RETURN(badges.dkim, required_string(object, "dkim"));
  CV_ASSIGN_OR_RETURN(badges.dmarc, required_string(object, "dmarc"));
  CV_ASSIGN_OR_RETURN(badges.dkim_domain, optional_string(object, "dkimDomain"));
  return badges;
}

Result<ZugferdInvoice> parse_zugferd_json(std::string_view text) {
  CV_ASSIGN_OR_RETURN(Json object, parse_object(text));
  ZugferdInvoice invoice;
  CV_ASSIGN_OR_RETURN(invoice.format, required_string(object, "format"));
  CV_ASSIGN_OR_RETURN(invoice.invoice_number, required_string(object, "invoiceNumber"));
  CV_ASSIGN_OR_RETURN(invoice.issue_date, required_string(object, "issueDate"));
  CV_ASSIGN_OR_RETURN(invoice.due_date, optional_string(object, "dueDate"));
  CV_ASSIGN_OR_RETURN(invoice.seller_name, required_string(object, "sellerName"));
  CV_ASSIGN_OR_RETURN(invoice.buyer_name, required_string(object, "buyerName"));
  CV_ASSIGN_OR_RETURN(invoice.currency, required_string(object, "currency"));
  CV_ASSIGN_OR_RETURN(invoice.net_total, required_string(object, "netTotal"));
  CV_ASSIGN_OR_RETURN(invoice.tax_total, required_string(object, "taxTotal"));
  CV_ASSIGN_OR_RETURN(invoice.gross_total, required_string(object, "grossTotal"));
  CV_ASSIGN_OR_RETURN(invoice.iban, optional_string(object, "iban"));
  // The pointer refers to the array inside object, so object has to stay alive and unchanged until
  // the loop below ends.
  CV_ASSIGN_OR_RETURN(const Json* lines, json::required_array(object, "lines"));
  for (const Json& line : *lines) {
    // One bad line fails the whole invoice. Skipping it would return a list of lines that no
    // longer matches the totals.
    CV_ASSIGN_OR_RETURN(ZugferdLineItem item, read_line(line));
    invoice.lines.push_back(std::move(item));
  }
  return invoice;
}

Result<CryptoMessageInfo> parse_crypto_info_json(std::string_view text) {
  CV_ASSIGN_OR_RETURN(Json object, parse_object(text));
  CryptoMessageInfo info;
  CV_ASSIGN_OR_RETURN(info.protocol, required_string(object, "protocol"));
  CV_ASSIGN_OR_RETURN(info.is_signed, required_bool(object, "signed"));
  CV_ASSIGN_OR_RETURN(info.signature_status, required_string(object, "signatureStatus"));
  CV_ASSIGN_OR_RETURN(info.encrypted, required_bool(object, "encrypted"));
  CV_ASSIGN_OR_RETURN(info.decrypted, required_bool(object, "decrypted"));
  CV_ASSIGN_OR_RETURN(info.signer_email, optional_string(object, "signerEmail"));
  CV_ASSIGN_OR_RETURN(info.signer_name, optional_string(object, "signerName"));
  CV_ASSIGN_OR_RETURN(info.fingerprint, optional_string(object, "fingerprint"));
  CV_ASSIGN_OR_RETURN(info.detail, optional_string(object, "detail"));
  // Rows written by older versions lack this key.
  CV_ASSIGN_OR_RETURN(std::optional<bool> block, json::optional_bool(object, "blockRemoteImages"));
  // Without a value the field keeps the default that CryptoMessageInfo gives it, so that default
  // decides how such rows behave.
  if (block) info.block_remote_images = *block;
  return info;
}

AuthBadges read_auth_badges(std::string_view text) {
  Result<AuthBadges> badges = parse_auth_badges_json(text);
  // The error is dropped here without a log entry. A caller that has to tell damaged text from
  // real "none" results needs parse_auth_badges_json instead.
  return badges.ok() ? std::move(badges).value() : default_auth_badges();
}

std::optional<ZugferdInvoice> read_zugferd(std::string_view text) {
  Result<ZugferdInvoice> invoice = parse_zugferd_json(text);
  if (!invoice.ok()) return std::nullopt;
  // Calling value() on the moved Result lets the invoice and its lines be moved out instead of
  // copied.
  return std::move(invoice).value();
}

std::optional<CryptoMessageInfo> read_crypto_info(std::string_view text) {
  Result<CryptoMessageInfo> info = parse_crypto_info_json(text);
  if (!info.ok()) return std::nullopt;
  return std::move(info).value();
}

}  // namespace corvane::mail
