#include "mail/einvoice.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <vector>

#include "core/unicode.h"

namespace corvane::mail {
namespace {

constexpr const char* kCiiFormat = "ZUGFeRD 2.2 / Factur-X";
constexpr const char* kUblFormat = "XRechnung (UBL)";

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// ---- XML ------------------------------------------------------------------------------

// The open elements' local names, innermost last.
class ElementStack {
 public:
  void push(std::string name) { names_.push_back(std::move(name)); }
  void pop() {
    if (!names_.empty()) names_.pop_back();
  }
  std::size_t size() const { return names_.size(); }
  const std::string& top() const { return names_.back(); }
  // The innermost elements are `path`, innermost last.
  bool ends_with(std::initializer_list<std::string_view> path) const {
    if (path.size() > names_.size()) return false;
    std::size_t i = names_.size() - path.size();
    for (std::string_view p : path) {
      if (names_[i++] != p) return false;
    }
    return true;
  }
  bool inside(std::string_view name) const {
    for (const std::string& n : names_) {
      if (n == name) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> names_;
};

struct LineDraft {
  std::optional<std::string> name;
  std::optional<std::string> quantity;
  std::optional<std::string> net_total;
};

class InvoiceBuilder {
 public:
  explicit InvoiceBuilder(bool cii) : cii_(cii) { invoice_.currency = "EUR"; }

  void text(const ElementStack& s, std::string value) {
    if (cii_) {
      cii_text(s, std::move(value));
    } else {
      ubl_text(s, std::move(value));
    }
  }

  void end_element(std::string_view closed) {
    if (closed == "InvoiceLine" || closed == "IncludedSupplyChainTradeLineItem") {
      if (line_.name && invoice_.lines.size() < kMaxInvoiceLines) {
        invoice_.lines.push_back({*line_.name, line_.quantity.value_or("1"),
                                  line_.net_total.value_or("")});
      }
      line_ = {};
    }
  }

  std::optional<mail::ZugferdInvoice> finish() {
    if (invoice_.invoice_number.empty() && invoice_.gross_total.empty()) return std::nullopt;
    invoice_.format = cii_ ? kCiiFormat : kUblFormat;
    return std::move(invoice_);
  }

 private:
  // A rule-first row takes the text only while its field is empty; otherwise the text is
  // offered to the rows below it.
  static bool first(std::string& field, std::string& value) {
    if (!field.empty()) return false;
    field = std::move(value);
    return true;
  }
  static bool first(std::optional<std::string>& field, std::string& value) {
    if (field && !field->empty()) return false;
    field = std::move(value);
    return true;
  }

  void cii_text(const ElementStack& s, std::string v) {
    mail::ZugferdInvoice& inv = invoice_;
    if (s.ends_with({"ExchangedDocument", "ID"}) && first(inv.invoice_number, v)) return;
    if (s.ends_with({"IssueDateTime", "DateTimeString"})) {
      std::string d = normalize_invoice_date(v);
      if (first(inv.issue_date, d)) return;
    }
    if (s.ends_with({"DueDateDateTime", "DateTimeString"})) {
      std::string d = normalize_invoice_date(v);
      if (first(inv.due_date, d)) return;
    }
    if (s.ends_with({"SellerTradeParty", "Name"}) && first(inv.seller_name, v)) return;
    if (s.ends_with({"BuyerTradeParty", "Name"}) && first(inv.buyer_name, v)) return;
    if (s.ends_with({"InvoiceCurrencyCode"})) {
      inv.currency = std::move(v);
      return;
    }
    constexpr std::string_view kSum = "SpecifiedTradeSettlementHeaderMonetarySummation";
    if (s.ends_with({kSum, "TaxBasisTotalAmount"})) {
      inv.net_total = std::move(v);
      return;
    }
    if (s.ends_with({kSum, "TaxTotalAmount"})) {
      inv.tax_total = std::move(v);
      return;
    }
    if (s.ends_with({kSum, "GrandTotalAmount"})) {
      inv.gross_total = std::move(v);
      return;
    }
    if (s.ends_with({"PayeePartyCreditorFinancialAccount", "IBANID"}) && first(inv.iban, v)) return;
    if (s.inside("IncludedSupplyChainTradeLineItem")) {
      if (s.ends_with({"SpecifiedTradeProduct", "Name"})) {
        line_.name = std::move(v);
      } else if (s.ends_with({"BilledQuantity"})) {
        line_.quantity = std::move(v);
      } else if (s.ends_with({"LineTotalAmount"})) {
        line_.net_total = std::move(v);
      }
    }
  }

  void ubl_text(const ElementStack& s, std::string v) {
    mail::ZugferdInvoice& inv = invoice_;
    if (s.size() == 2 && s.ends_with({"Invoice", "ID"}) && first(inv.invoice_number, v)) return;
    if (s.ends_with({"Invoice", "IssueDate"}) && first(inv.issue_date, v)) return;
    if (s.ends_with({"Invoice", "DueDate"}) && first(inv.due_date, v)) return;
    const bool named = s.ends_with({"Name"}) || s.ends_with({"RegistrationName"});
    if (named && s.inside("AccountingSupplierParty") && first(inv.seller_name, v)) return;
    if (named && s.inside("AccountingCustomerParty") && first(inv.buyer_name, v)) return;
    if (s.ends_with({"DocumentCurrencyCode"})) {
      inv.currency = std::move(v);
      return;
    }
    if (s.ends_with({"LegalMonetaryTotal", "TaxExclusiveAmount"})) {
      inv.net_total = std::move(v);
      return;
    }
    if (s.ends_with({"TaxTotal", "TaxAmount"}) && first(inv.tax_total, v)) return;
    if ((s.ends_with({"LegalMonetaryTotal", "PayableAmount"}) ||
         s.ends_with({"LegalMonetaryTotal", "TaxInclusiveAmount"})) &&
        first(inv.gross_total, v)) {
      return;
    }
    if (s.ends_with({"PayeeFinancialAccount", "ID"}) && first(inv.iban, v)) return;
    if (s.inside("InvoiceLine")) {
      if (s.ends_with({"Item", "Name"})) {
        line_.name = std::move(v);
      } else if (s.ends_with({"InvoicedQuantity"})) {
        line_.quantity = std::move(v);
      } else if (s.ends_with({"LineExtensionAmount"})) {
        line_.net_total = std::move(v);
      }
    }
  }

  bool cii_;
  mail::ZugferdInvoice invoice_;
  LineDraft line_;
};

// One reading of a document by libxml2's SAX2 push parser. Callbacks fire in document
// order while the parser runs, so everything before a syntax error has been seen when
// the parser stops there (a pull reader that parses ahead would lose those nodes).
struct SaxReading {
  explicit SaxReading(bool cii) : builder(cii) {}

  xmlParserCtxtPtr ctxt = nullptr;
  ElementStack stack;
  InvoiceBuilder builder;
  std::size_t events = 0;
  bool stopped = false;   // a syntax error ended the reading
  bool refused = false;   // a limit was reached: no invoice at all
  bool empty_pending = false;  // the element just started closes itself ("<a/>")
  std::string text;
  bool text_broken = false;  // held an entity reference that is not substituted

  bool active() const { return !stopped && !refused; }

  void refuse() {
    refused = true;
    xmlStopParser(ctxt);
  }
  // One event of the budget; false when it is used up.
  bool spend() {
    if (++events >= kMaxInvoiceEvents) {
      refuse();
      return false;
    }
    return true;
  }
  void flush_text() {
    if (!active()) return;
    std::string_view v = unicode::trim_whitespace(text);
    const bool broken = text_broken;
    std::string value(v);
    text.clear();
    text_broken = false;
    if (value.empty()) return;  // white space between markup is no event
    if (!spend()) return;
    if (!broken) builder.text(stack, std::move(value));
  }
};

std::string local_name(const xmlChar* qualified) {
  std::string_view name = qualified == nullptr ? "" : reinterpret_cast<const char*>(qualified);
  const std::size_t colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

SaxReading* reading_of(void* ctx) {
  return static_cast<SaxReading*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void on_start(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int, const xmlChar**, int,
              int, const xmlChar**) {
  SaxReading* r = reading_of(ctx);
  r->flush_text();
  if (!r->active() || !r->spend()) return;
  // The parser calls this before it looks at the end of the start tag: "/>" still lies
  // ahead for an element that closes itself, which counts as one event and opens nothing.
  const xmlParserInputPtr in = r->ctxt->input;
  if (in != nullptr && in->cur != nullptr && in->cur < in->end && in->cur[0] == '/') {
    r->empty_pending = true;
    return;
  }
  if (r->stack.size() >= kMaxInvoiceDepth) {
    r->refuse();
    return;
  }
  r->stack.push(local_name(localname));
}

void on_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  SaxReading* r = reading_of(ctx);
  r->flush_text();
  if (!r->active()) return;
  if (r->empty_pending) {
    r->empty_pending = false;
    return;
  }
  if (!r->spend()) return;
  std::string closed;
  if (r->stack.size() > 0) closed = r->stack.top();
  r->stack.pop();
  r->builder.end_element(closed);
}

void on_characters(void* ctx, const xmlChar* ch, int len) {
  SaxReading* r = reading_of(ctx);
  if (!r->active()) return;
  r->text.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}

void on_reference(void* ctx, const xmlChar*) {
  SaxReading* r = reading_of(ctx);
  if (r->active()) r->text_broken = true;
}

// CDATA sections, comments, processing instructions: one event each, nothing read.
void on_cdata(void* ctx, const xmlChar*, int) {
  SaxReading* r = reading_of(ctx);
  r->flush_text();
  if (r->active()) r->spend();
}
void on_comment(void* ctx, const xmlChar*) { on_cdata(ctx, nullptr, 0); }
void on_pi(void* ctx, const xmlChar*, const xmlChar*) { on_cdata(ctx, nullptr, 0); }
void on_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { on_cdata(ctx, nullptr, 0); }
void on_blank(void*, const xmlChar*, int) {}
void on_external_subset(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
// Nothing outside the document is ever read.
xmlParserInputPtr no_entity(void*, const xmlChar*, const xmlChar*) { return nullptr; }
// Declarations of the internal subset are not kept: the library's own handlers would add
// them to a document that is never built and print a complaint per declaration.
void no_entity_decl(void*, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {}
void no_attribute_decl(void*, const xmlChar*, const xmlChar*, int, int, const xmlChar*, xmlEnumerationPtr tree) {
  xmlFreeEnumeration(tree);  // handed over to the handler
}
void no_element_decl(void*, const xmlChar*, int, xmlElementContentPtr) {}
void no_notation_decl(void*, const xmlChar*, const xmlChar*, const xmlChar*) {}
void no_unparsed_entity_decl(void*, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*) {}
// What the library reports outside a parser context goes nowhere either.
void quiet_generic_error(void*, const char*, ...) {}

// Mail content never reaches standard error through the library's error printer; a
// fatal error ends the reading (namespace complaints about undeclared prefixes do not).
void on_error(void* ctx, xmlErrorPtr error) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (ctxt == nullptr || ctxt->_private == nullptr || error == nullptr) return;
  if (error->level == XML_ERR_FATAL) {
    SaxReading* r = reading_of(ctx);
    r->flush_text();
    r->stopped = true;
  }
}

struct CtxtFree {
  void operator()(xmlParserCtxt* c) const {
    if (c->myDoc) xmlFreeDoc(c->myDoc);
    xmlFreeParserCtxt(c);
  }
};

}  // namespace

std::string normalize_invoice_date(std::string_view date) {
  if (date.size() != 8) return std::string(date);
  for (char c : date) {
    if (c < '0' || c > '9') return std::string(date);
  }
  std::string out(date.substr(0, 4));
  out += '-';
  out += date.substr(4, 2);
  out += '-';
  out += date.substr(6, 2);
  return out;
}

std::optional<mail::ZugferdInvoice> parse_invoice_xml(std::string_view xml) {
  if (xml.size() > kMaxInvoiceXmlBytes) return std::nullopt;
  // The markers are ASCII, which making the bytes valid UTF-8 leaves as it is: bytes that
  // hold none of them (most attachments with "xml" in their type, such as office files)
  // are let go before they are copied and converted.
  if (!contains(xml, "<Invoice") && !contains(xml, ":Invoice") &&
      !contains(xml, "CrossIndustryInvoice")) {
    return std::nullopt;
  }
  const std::string text = unicode::to_valid_utf8(xml);
  const bool cii = contains(text, "CrossIndustryInvoice");

  xmlInitParser();
  xmlSAXHandler sax{};
  xmlSAXVersion(&sax, 2);
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_characters;
  sax.ignorableWhitespace = on_blank;
  sax.reference = on_reference;
  sax.cdataBlock = on_cdata;
  sax.comment = on_comment;
  sax.processingInstruction = on_pi;
  sax.internalSubset = on_doctype;
  sax.externalSubset = on_external_subset;
  sax.resolveEntity = no_entity;
  sax.entityDecl = no_entity_decl;
  sax.attributeDecl = no_attribute_decl;
  sax.elementDecl = no_element_decl;
  sax.notationDecl = no_notation_decl;
  sax.unparsedEntityDecl = no_unparsed_entity_decl;
  sax.serror = on_error;
  sax.warning = nullptr;
  sax.error = nullptr;
  sax.fatalError = nullptr;
  sax.startElement = nullptr;
  sax.endElement = nullptr;

  // The generic error printer is per thread: quiet for this reading, then put back.
  struct QuietGenericErrors {
    xmlGenericErrorFunc saved = xmlGenericError;
    void* saved_context = xmlGenericErrorContext;
    QuietGenericErrors() { xmlSetGenericErrorFunc(nullptr, quiet_generic_error); }
    ~QuietGenericErrors() { xmlSetGenericErrorFunc(saved_context, saved); }
  } quiet;

  SaxReading reading(cii);
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr));
  if (!ctxt) return std::nullopt;
  ctxt->_private = &reading;
  reading.ctxt = ctxt.get();
  // No DTD loading, no entity substitution, no network, no huge mode; the text is UTF-8
  // whatever its declaration says.
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                      XML_PARSE_IGNORE_ENC);
  xmlSwitchEncoding(ctxt.get(), XML_CHAR_ENCODING_UTF8);
  // A syntax error is judged below by what was read, not by this code.
  (void)xmlParseChunk(ctxt.get(), text.data(), static_cast<int>(text.size()), 1);
  if (reading.refused) return std::nullopt;
  // The end of the document and a syntax error alike keep what was read.
  reading.flush_text();
  if (reading.refused) return std::nullopt;
  return reading.builder.finish();
}

std::optional<mail::ZugferdInvoice> find_invoice_xml(std::string_view buffer) {
  if (!contains(buffer, "Invoice")) return std::nullopt;
  constexpr std::array<std::string_view, 5> kStarts = {
      "<?xml", "<rsm:CrossIndustryInvoice", "<CrossIndustryInvoice", "<ubl:Invoice", "<Invoice"};
  for (std::string_view start : kStarts) {
    const std::size_t at = buffer.find(start);
    if (at != std::string_view::npos) return parse_invoice_xml(buffer.substr(at));
  }
  return std::nullopt;
}

namespace {

struct Inflated {
  bool ok = false;       // the stream ended properly within the limit
  std::string bytes;     // at most limit + 1
};

// Inflates a zlib stream into a buffer that stops one byte past `limit`.
Inflated inflate_limited(std::string_view data, std::size_t limit) {
  Inflated out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::array<char, 65536> chunk;
  int rc = Z_OK;
  while (out.bytes.size() <= limit) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    const std::size_t room = std::min(chunk.size(), limit + 1 - out.bytes.size());
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    out.bytes.append(chunk.data(), room - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) break;  // data error, or no progress on truncated input
  }
  inflateEnd(&z);
  out.ok = rc == Z_STREAM_END && out.bytes.size() <= limit;
  return out;
}

bool has_zlib_header(std::string_view data) {
  const auto b0 = static_cast<unsigned char>(data[0]);
  const auto b1 = static_cast<unsigned char>(data[1]);
  return (b0 & 0x0F) == 8 && ((b0 << 8) | b1) % 31 == 0;
}

}  // namespace

std::optional<mail::ZugferdInvoice> find_invoice_in_pdf(std::string_view pdf) {
  if (pdf.size() < 5 || pdf.size() > kMaxInvoicePdfBytes || !pdf.starts_with("%PDF-")) {
    return std::nullopt;
  }
  constexpr std::array<std::string_view, 21> kMarkers = {
      "EmbeddedFile", "EmbeddedFiles", "/AF", "text/xml", "text#2Fxml", "text#2fxml",
      "application/xml", "application#2Fxml", "application#2fxml", "CrossIndustryInvoice",
      "factur-x", "Factur-X", "FACTUR-X", "zugferd", "ZUGFeRD", "ZUGFERD", "xrechnung",
      "XRechnung", "XRECHNUNG", ".xml", ".XML"};
  bool marked = false;
  for (std::string_view m : kMarkers) {
    if (contains(pdf, m)) {
      marked = true;
      break;
    }
  }
  if (!marked) return std::nullopt;

  if (auto raw = find_invoice_xml(pdf)) return raw;

  std::size_t total = 0;
  int streams = 0;
  std::size_t pos = 0;
  while (total < kMaxInflatedTotalBytes && pos < pdf.size() && streams < kMaxInflatedStreams) {
    const std::size_t kw = pdf.find("stream", pos);
    if (kw == std::string_view::npos) break;
    pos = kw + 6;
    if (kw >= 3 && pdf.substr(kw - 3, 3) == "end") continue;
    std::size_t data_start;
    if (pos < pdf.size() && pdf[pos] == '\n') {
      data_start = pos + 1;
    } else if (pos + 1 < pdf.size() && pdf[pos] == '\r' && pdf[pos + 1] == '\n') {
      data_start = pos + 2;
    } else {
      continue;
    }
    const std::size_t end = pdf.find("endstream", data_start);
    if (end == std::string_view::npos) break;
    pos = end + 9;
    const std::string_view data = pdf.substr(data_start, end - data_start);
    if (data.size() < 16 || data.size() > kMaxInflatedStreamBytes || !has_zlib_header(data)) {
      continue;
    }
    const std::size_t limit = std::min(kMaxInflatedStreamBytes, kMaxInflatedTotalBytes - total);
    Inflated inflated = inflate_limited(data, limit);
    if (inflated.ok && !inflated.bytes.empty()) {
      if (auto found = find_invoice_xml(inflated.bytes)) return found;
    }
    ++streams;
    total += inflated.bytes.size();
  }
  return std::nullopt;
}

}  // namespace corvane::mail
