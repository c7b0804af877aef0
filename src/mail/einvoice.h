// E-invoices carried by mail: UN/CEFACT Cross Industry Invoice XML (ZUGFeRD, Factur-X) and
// OASIS UBL XML (XRechnung), as an attachment of their own or embedded in a PDF. Every
// input comes from a stranger's mail, so each stage is bounded: PDFs up to 25 MiB, at most
// 64 inflated streams of at most 4 MiB each and 16 MiB in all, XML up to 4 MiB, 64 levels
// deep and 250,000 reader events, at most 5,000 invoice lines. The XML reader never loads
// a DTD, never substitutes entities and never touches the network.
//
// Pure functions over bytes: thread-safe, never fail; no invoice found gives nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mail/side_records.h"

namespace corvane::mail {

inline constexpr std::size_t kMaxInvoicePdfBytes = 26214400;
inline constexpr std::size_t kMaxInvoiceXmlBytes = 4194304;
inline constexpr std::size_t kMaxInflatedStreamBytes = 4194304;
inline constexpr std::size_t kMaxInflatedTotalBytes = 16777216;
inline constexpr int kMaxInflatedStreams = 64;
inline constexpr std::size_t kMaxInvoiceDepth = 64;
inline constexpr std::size_t kMaxInvoiceEvents = 250000;
inline constexpr std::size_t kMaxInvoiceLines = 5000;

// The invoice of a PDF attachment: an uncompressed embedded XML file, else the first
// Flate stream whose inflated bytes hold one.
std::optional<mail::ZugferdInvoice> find_invoice_in_pdf(std::string_view pdf);

// The invoice of XML bytes (a buffer that begins with the document; bytes after it end
// the reading like a syntax error, keeping what was read). CII when the text names
// "CrossIndustryInvoice", else UBL. Nothing without an invoice number and a gross total.
std::optional<mail::ZugferdInvoice> parse_invoice_xml(std::string_view xml);

// Finds where invoice XML begins in any buffer (a whole PDF, an inflated stream) and
// parses from there.
std::optional<mail::ZugferdInvoice> find_invoice_xml(std::string_view buffer);

// "20240131" -> "2024-01-31"; any text that is not exactly eight ASCII digits unchanged.
std::string normalize_invoice_date(std::string_view date);

}  // namespace corvane::mail
