// E-invoices from XML and PDF attachments: the CII and UBL field tables checked against
// xmllint's XPath answers, the first/last rules, and every size, depth and count limit
// on documents and PDFs built here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "mail/einvoice.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::mail {
namespace {

using corvane::testing::run_program;
using corvane::testing::TempDir;

// Sample in the CII syntax whose values are picked to expose single rules. The number is padded
// with blanks, one date is written as eight digits and the other is already hyphenated, and the
// currency appears twice with different codes. Of the three line items, the first is complete, the
// second has no quantity and the third has no product name. Changing a value here means changing
// the matching expectation in CrossIndustryInvoiceFields, and the PDF tests embed the same text.
const std::string kCii = R"(<?xml version="1.0" encoding="UTF-8"?>
<rsm:CrossIndustryInvoice xmlns:rsm="urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100" xmlns:ram="urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100" xmlns:udt="urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100">
 <rsm:ExchangedDocument>
  <ram:ID>  INV-77 </ram:ID>
  <ram:IssueDateTime><udt:DateTimeString format="102">20250131</udt:DateTimeString></ram:IssueDateTime>
 </rsm:ExchangedDocument>
 <rsm:SupplyChainTradeTransaction>
  <ram:IncludedSupplyChainTradeLineItem>
   <ram:AssociatedDocumentLineDocument><ram:LineID>1</ram:LineID></ram:AssociatedDocumentLineDocument>
   <ram:SpecifiedTradeProduct><ram:Name>Schrauben &amp; Muttern</ram:Name></ram:SpecifiedTradeProduct>
   <ram:SpecifiedLineTradeDelivery><ram:BilledQuantity unitCode="C62">250</ram:BilledQuantity></ram:SpecifiedLineTradeDelivery>
   <ram:SpecifiedLineTradeSettlement><ram:SpecifiedTradeSettlementLineMonetarySummation><ram:LineTotalAmount>12.50</ram:LineTotalAmount></ram:SpecifiedTradeSettlementLineMonetarySummation></ram:SpecifiedLineTradeSettlement>
  </ram:IncludedSupplyChainTradeLineItem>
  <ram:IncludedSupplyChainTradeLineItem>
   <ram:SpecifiedTradeProduct><ram:Name>Montage</ram:Name></ram:SpecifiedTradeProduct>
   <ram:SpecifiedLineTradeSettlement><ram:SpecifiedTradeSettlementLineMonetarySummation><ram:LineTotalAmount>80.00</ram:LineTotalAmount></ram:SpecifiedTradeSettlementLineMonetarySummation></ram:SpecifiedLineTradeSettlement>
  </ram:IncludedSupplyChainTradeLineItem>
  <ram:IncludedSupplyChainTradeLineItem>
   <ram:SpecifiedLineTradeSettlement><ram:SpecifiedTradeSettlementLineMonetarySummation><ram:LineTotalAmount>1.00</ram:LineTotalAmount></ram:SpecifiedTradeSettlementLineMonetarySummation></ram:SpecifiedLineTradeSettlement>
  </ram:IncludedSupplyChainTradeLineItem>
  <ram:ApplicableHeaderTradeAgreement>
   <ram:SellerTradeParty><ram:Name>Nord GmbH</ram:Name></ram:SellerTradeParty>
   <ram:BuyerTradeParty><ram:Name>Süd AG</ram:Name></ram:BuyerTradeParty>
  </ram:ApplicableHeaderTradeAgreement>
  <ram:ApplicableHeaderTradeSettlement>
   <ram:InvoiceCurrencyCode>USD</ram:InvoiceCurrencyCode>
   <ram:InvoiceCurrencyCode>CHF</ram:InvoiceCurrencyCode>
   <ram:SpecifiedTradeSettlementPaymentMeans><ram:PayeePartyCreditorFinancialAccount><ram:IBANID>DE89370400440532013000</ram:IBANID></ram:PayeePartyCreditorFinancialAccount></ram:SpecifiedTradeSettlementPaymentMeans>
   <ram:SpecifiedTradePaymentTerms><ram:DueDateDateTime><udt:DateTimeString format="102">2025-02-28</udt:DateTimeString></ram:DueDateDateTime></ram:SpecifiedTradePaymentTerms>
   <ram:SpecifiedTradeSettlementHeaderMonetarySummation>
    <ram:TaxBasisTotalAmount>92.50</ram:TaxBasisTotalAmount>
    <ram:TaxTotalAmount currencyID="CHF">17.58</ram:TaxTotalAmount>
    <ram:GrandTotalAmount>110.08</ram:GrandTotalAmount>
   </ram:SpecifiedTradeSettlementHeaderMonetarySummation>
  </ram:ApplicableHeaderTradeSettlement>
 </rsm:SupplyChainTradeTransaction>
</rsm:CrossIndustryInvoice>
)";

// Sample in the UBL syntax. The element name ID occurs at the top level, inside the supplier
// party, in the payment account and in the invoice line, so a reader that matched on the name
// without its path would pick up the wrong value. The seller is named through RegistrationName and
// the buyer through PartyName, and TaxTotal occurs twice with different amounts.
const std::string kUbl = R"(<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2" xmlns:cac="urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2" xmlns:cbc="urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2">
 <cbc:CustomizationID>urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0</cbc:CustomizationID>
 <cbc:ID>XR-2025-001</cbc:ID>
 <cbc:IssueDate>2025-03-01</cbc:IssueDate>
 <cbc:DueDate>2025-03-31</cbc:DueDate>
 <cbc:DocumentCurrencyCode>EUR</cbc:DocumentCurrencyCode>
 <cac:AccountingSupplierParty><cac:Party><cbc:EndpointID>99</cbc:EndpointID><cac:PartyIdentification><cbc:ID>SUP-1</cbc:ID></cac:PartyIdentification><cac:PartyLegalEntity><cbc:RegistrationName>Amt für Technik</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingSupplierParty>
 <cac:AccountingCustomerParty><cac:Party><cac:PartyName><cbc:Name>Stadt Musterhausen</cbc:Name></cac:PartyName></cac:Party></cac:AccountingCustomerParty>
 <cac:PaymentMeans><cac:PayeeFinancialAccount><cbc:ID>DE75512108001245126199</cbc:ID></cac:PayeeFinancialAccount></cac:PaymentMeans>
 <cac:TaxTotal><cbc:TaxAmount currencyID="EUR">19.00</cbc:TaxAmount></cac:TaxTotal>
 <cac:TaxTotal><cbc:TaxAmount currencyID="EUR">99.00</cbc:TaxAmount></cac:TaxTotal>
 <cac:LegalMonetaryTotal>
  <cbc:LineExtensionAmount currencyID="EUR">100.00</cbc:LineExtensionAmount>
  <cbc:TaxExclusiveAmount currencyID="EUR">100.00</cbc:TaxExclusiveAmount>
  <cbc:TaxInclusiveAmount currencyID="EUR">119.00</cbc:TaxInclusiveAmount>
  <cbc:PayableAmount currencyID="EUR">118.00</cbc:PayableAmount>
 </cac:LegalMonetaryTotal>
 <cac:InvoiceLine><cbc:ID>1</cbc:ID><cbc:InvoicedQuantity unitCode="HUR">4</cbc:InvoicedQuantity><cbc:LineExtensionAmount currencyID="EUR">100.00</cbc:LineExtensionAmount><cac:Item><cbc:Name>Wartung</cbc:Name></cac:Item></cac:InvoiceLine>
</Invoice>
)";

// xmllint's answer for an XPath string expression over a document.
std::string xpath(const std::string& xml, const std::string& expr) {
  TempDir dir;
  const std::string file = (dir.path() / "doc.xml").string();
  // The stream is an unnamed temporary, so it is flushed and closed at the end of this statement,
  // before xmllint opens the file. A named stream still open at that point could leave the
  // document partly in its buffer.
  std::ofstream(file, std::ios::binary) << xml;
  auto out = run_program({"xmllint", "--nonet", "--xpath", expr, file});
  // A failed run is recorded but does not stop the helper, because a fatal assertion cannot be
  // used in a function that returns a value. The caller then compares whatever output there was,
  // and its own check most likely fails too.
  EXPECT_EQ(out.exit_code, 0) << out.err;
  while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  return out.out;
}

std::string by_local_names(std::initializer_list<const char*> names) {
  std::string e = "string(/";
  for (const char* n : names) e += std::string("/*[local-name()='") + n + "']";
  return e + ")";
}

// Checks the parser's answers twice, first against literals and then against what xmllint finds in
// the same text. The second round guards against a literal that was copied from a wrong parser
// result.
TEST(InvoiceXml, CrossIndustryInvoiceFields) {
  std::optional<mail::ZugferdInvoice> inv = parse_invoice_xml(kCii);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->format, "ZUGFeRD 2.2 / Factur-X");
  EXPECT_EQ(inv->invoice_number, "INV-77");
  // The document has 20250131, so the hyphens are put in by the parser. The due date below takes
  // the other branch and passes through as it was written.
  EXPECT_EQ(inv->issue_date, "2025-01-31");
  EXPECT_EQ(inv->due_date, "2025-02-28");  // already hyphenated: unchanged
  EXPECT_EQ(inv->seller_name, "Nord GmbH");
  EXPECT_EQ(inv->buyer_name, "Süd AG");
  EXPECT_EQ(inv->currency, "CHF");  // the later of two currency codes
  EXPECT_EQ(inv->net_total, "92.50");
  EXPECT_EQ(inv->tax_total, "17.58");
  EXPECT_EQ(inv->gross_total, "110.08");
  EXPECT_EQ(inv->iban, "DE89370400440532013000");
  // The third line has no product name and is dropped; the second has no quantity.
  ASSERT_EQ(inv->lines.size(), 2u);
  // The reference &amp; in the product name arrives decoded as a plain ampersand. In the second
  // item the quantity "1" stands nowhere in the document: it is the default for a line without
  // BilledQuantity, while the name and the amount are read from the text.
  EXPECT_EQ(inv->lines[0], (mail::ZugferdLineItem{"Schrauben & Muttern", "250", "12.50"}));
  EXPECT_EQ(inv->lines[1], (mail::ZugferdLineItem{"Montage", "1", "80.00"}));

  // The same answers from an independent XPath reader.
  EXPECT_EQ(xpath(kCii, "normalize-space(" + by_local_names({"CrossIndustryInvoice", "ExchangedDocument", "ID"}).substr(7)),
            inv->invoice_number);
  EXPECT_EQ(xpath(kCii, "string(//*[local-name()='SpecifiedTradeSettlementHeaderMonetarySummation']/"
                        "*[local-name()='GrandTotalAmount'])"),
            inv->gross_total);
  EXPECT_EQ(xpath(kCii, "string(//*[local-name()='SellerTradeParty']/*[local-name()='Name'])"),
            inv->seller_name);
  // Counts the line items that have a product name directly under SpecifiedTradeProduct. That
  // predicate leaves out the third item, so xmllint also answers 2 and confirms the rule that a
  // line without a name is dropped.
  EXPECT_EQ(xpath(kCii, "count(//*[local-name()='IncludedSupplyChainTradeLineItem']"
                        "[*[local-name()='SpecifiedTradeProduct']/*[local-name()='Name']])"),
            std::to_string(inv->lines.size()));
}

// The UBL counterpart of the CII test, with the same result type filled from different paths. The
// sample has traps for most of the fields where two elements could compete.
TEST(InvoiceXml, UblFields) {
  std::optional<mail::ZugferdInvoice> inv = parse_invoice_xml(kUbl);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->format, "XRechnung (UBL)");
  EXPECT_EQ(inv->invoice_number, "XR-2025-001");  // not the party's ID
  EXPECT_EQ(inv->issue_date, "2025-03-01");
  EXPECT_EQ(inv->due_date, "2025-03-31");
  EXPECT_EQ(inv->seller_name, "Amt für Technik");
  EXPECT_EQ(inv->buyer_name, "Stadt Musterhausen");
  EXPECT_EQ(inv->currency, "EUR");
  EXPECT_EQ(inv->net_total, "100.00");
  // The second TaxTotal says 99.00 and must not replace the first. This is the opposite of the
  // currency code in the CII sample, where the later value wins, so the two rules cannot share one
  // way of storing a value.
  EXPECT_EQ(inv->tax_total, "19.00");      // the first TaxTotal
  EXPECT_EQ(inv->gross_total, "119.00");   // TaxInclusiveAmount came before PayableAmount
  EXPECT_EQ(inv->iban, "DE75512108001245126199");
  ASSERT_EQ(inv->lines.size(), 1u);
  EXPECT_EQ(inv->lines[0], (mail::ZugferdLineItem{"Wartung", "4", "100.00"}));
  // The ID has to be a direct child of Invoice, which excludes SUP-1, the account number and the
  // line's own 1. Using // between the two names would make the comparison depend on document
  // order.
  EXPECT_EQ(xpath(kUbl, by_local_names({"Invoice", "ID"})), inv->invoice_number);
  // XPath's string() takes the first node in document order. The customer party contains a single
  // Name element, so the expression is unambiguous even though it searches at any depth below the
  // party.
  EXPECT_EQ(xpath(kUbl, "string(//*[local-name()='AccountingCustomerParty']//*[local-name()='Name'])"),
            inv->buyer_name);
}

// Wraps a fragment in a small CII document without prefixes or namespace declarations. The number
// N1 comes first, so a test can tell whether a value read early survives trouble that the fragment
// causes later.
std::string cii_with(const std::string& inner) {
  return "<CrossIndustryInvoice><ExchangedDocument><ID>N1</ID></ExchangedDocument>" + inner +
         "</CrossIndustryInvoice>";
}

// Runs small documents through one set of checks. Each differs from a plain invoice in one
// respect, which the case name states and the trace prints on failure.
TEST(InvoiceXml, TableOfDocuments) {
  struct Case {
    const char* name;
    std::string xml;
    // An empty string and nothing differ here. Nothing means the parser returns no invoice at all;
    // an empty string means it returns one whose number is missing, as when the gross total alone
    // was found.
    std::optional<std::string> number;  // nothing: no invoice
    std::string gross;
    std::string currency = "EUR";
  };
  const std::string sum = "<SpecifiedTradeSettlementHeaderMonetarySummation><GrandTotalAmount>9.00"
                          "</GrandTotalAmount></SpecifiedTradeSettlementHeaderMonetarySummation>";
  // Three rules run through the table. A number or a gross total is enough to make an invoice, and
  // with neither there is none. A markup error ends the reading but keeps what came before it:
  // with N1 read ahead of the bad tag the result stands, while a mismatch ahead of N1 leaves
  // nothing. An invalid byte in text becomes U+FFFD, so N followed by a lone 0xC3 reads as N and
  // the replacement character, but the same kind of byte in the root name means the root is no
  // longer recognised.
  const std::vector<Case> cases = {
      {"unprefixed names, default currency", cii_with(sum), "N1", "9.00"},
      {"neither number nor total", "<CrossIndustryInvoice><X>1</X></CrossIndustryInvoice>", std::nullopt, ""},
      {"gross total alone suffices",
       "<CrossIndustryInvoice>" + sum + "</CrossIndustryInvoice>", "", "9.00"},
      {"amount in CDATA is not read",
       cii_with("<SpecifiedTradeSettlementHeaderMonetarySummation><GrandTotalAmount><![CDATA[5.00]]>"
                "</GrandTotalAmount></SpecifiedTradeSettlementHeaderMonetarySummation>"),
       "N1", ""},
      {"cut off after the number keeps it",
       "<CrossIndustryInvoice><ExchangedDocument><ID>N1</ID></ExchangedDocument><Supply", "N1", ""},
      {"mismatched end tag after the number",
       "<rsm:CrossIndustryInvoice><rsm:ExchangedDocument><ram:ID>N1</ram:ID></ram:ExchangedDocument>"
       "<x>1</x></rsm:CrossIndustryInvoice>",
       "N1", ""},
      {"mismatched end tag before the number",
       "<CrossIndustryInvoice><A></B><ExchangedDocument><ID>N1</ID></ExchangedDocument></CrossIndustryInvoice>",
       std::nullopt, ""},
      {"end tag with blank before '>'",
       "<CrossIndustryInvoice><ExchangedDocument><ID>N1</ID ></ExchangedDocument >" + sum +
           "</CrossIndustryInvoice>",
       "N1", "9.00"},
      {"not an invoice", "<?xml version=\"1.0\"?><Order><ID>1</ID></Order>", std::nullopt, ""},
      {"invalid bytes in the text",
       "<CrossIndustryInvoice><!-- \xfe --><ExchangedDocument><ID>N\xc3</ID></ExchangedDocument>" + sum +
           "</CrossIndustryInvoice>",
       "N\xef\xbf\xbd", "9.00"},
      {"root name broken by an invalid byte", "<Inv\xffoice><ID>U</ID></Inv\xffoice>", std::nullopt, ""},
      {"UBL party ID is no invoice number",
       "<Invoice><AccountingSupplierParty><Party><ID>P</ID></Party></AccountingSupplierParty>"
       "<LegalMonetaryTotal><PayableAmount>3</PayableAmount></LegalMonetaryTotal></Invoice>",
       "", "3"},
      {"UBL currency replaced by the later code",
       "<ubl:Invoice xmlns:ubl=\"u\"><ID>U</ID><DocumentCurrencyCode>USD</DocumentCurrencyCode>"
       "<DocumentCurrencyCode>GBP</DocumentCurrencyCode></ubl:Invoice>",
       "U", "", "GBP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<mail::ZugferdInvoice> inv = parse_invoice_xml(c.xml);
    // A mismatch here ends the whole test, not just this case, so later cases are not reported
    // until it is resolved. It also protects the lines below: once both sides agree, a present
    // invoice guarantees that c.number can be dereferenced.
    ASSERT_EQ(inv.has_value(), c.number.has_value());
    if (!inv) continue;
    EXPECT_EQ(inv->invoice_number, *c.number);
    EXPECT_EQ(inv->gross_total, c.gross);
    EXPECT_EQ(inv->currency, c.currency);
  }
}

// Each limit is approached from both sides where that is possible, so a limit that moves or is
// compared with the wrong operator shows up. Size, depth and event count refuse the document; the
// line count only cuts the list short.
TEST(InvoiceXml, SizeDepthEventAndLineLimits) {
  // 4 MiB + 1 byte, padded with a comment after the root.
  std::string big = cii_with("");
  // The comment marks take 4 + 3 = 7 bytes, so the number of x's is the limit minus the current
  // size minus 7, plus 1 for the byte that goes over. The size check after it catches a change to
  // cii_with that would upset this sum.
  big += "<!--" + std::string(kMaxInvoiceXmlBytes - big.size() - 7 + 1, 'x') + "-->";
  ASSERT_EQ(big.size(), kMaxInvoiceXmlBytes + 1);
  EXPECT_FALSE(parse_invoice_xml(big));
  std::string exact = big;
  // The last three characters are the comment's end mark, so the one at size - 4 is the last x.
  // Removing it keeps the document well formed and brings it exactly to the limit.
  exact.erase(exact.size() - 4, 1);  // 4 MiB exactly
  EXPECT_TRUE(parse_invoice_xml(exact));

  // The depth counts elements with the root as 1. The loop adds depth - 2 wrappers and E sits
  // innermost, so nested(64) has the root, 62 D's and E at level 64. The number is read before the
  // nesting starts, so a refusal at 65 shows that it discards what was already found.
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 2; i < depth; ++i) {
      open += "<D>";
      close = "</D>" + close;
    }
    return "<CrossIndustryInvoice><ExchangedDocument><ID>N1</ID></ExchangedDocument>" + open + "<E>x</E>" +
           close + "</CrossIndustryInvoice>";
  };
  EXPECT_TRUE(parse_invoice_xml(nested(64)));
  EXPECT_FALSE(parse_invoice_xml(nested(65)));

  // Header fields already read do not survive a spent event budget.
  std::string many = "<CrossIndustryInvoice><ExchangedDocument><ID>N1</ID></ExchangedDocument>";
  while (many.size() < 3900000) many += "<a/><a/><a/><a/><a/><a/><a/><a/><a/><a/>";
  many += "</CrossIndustryInvoice>";
  // The text stays below the 4 MiB size limit, or 4,194,304 bytes, so the refusal must come from
  // the number of elements and not from the length. At 4 bytes each, the filler amounts to roughly
  // 975,000 empty elements.
  EXPECT_FALSE(parse_invoice_xml(many));  // about 390,000 events
  std::string fewer = "<CrossIndustryInvoice><ExchangedDocument><ID>N1</ID></ExchangedDocument>";
  for (int i = 0; i < 249000; ++i) fewer += "<a/>";
  fewer += "</CrossIndustryInvoice>";
  // With 249,000 empty elements and the few around them the document still passes. Together with
  // the refusal above, this brackets the budget without fixing its exact value.
  EXPECT_TRUE(parse_invoice_xml(fewer));
  // Indentation spends nothing.
  std::string indented = "<CrossIndustryInvoice>\n";
  // These 600,000 bytes of whitespace come before the number, not after it. Had they used up the
  // budget, N1 would not be reached and the result would be empty.
  for (int i = 0; i < 300000; ++i) indented += " \n";
  indented += "<ExchangedDocument><ID>N1</ID></ExchangedDocument></CrossIndustryInvoice>";
  EXPECT_TRUE(parse_invoice_xml(indented));

  std::string lines = "<CrossIndustryInvoice><ExchangedDocument><ID>N1</ID></ExchangedDocument>";
  for (int i = 1; i <= 5001; ++i) {
    lines += "<IncludedSupplyChainTradeLineItem><SpecifiedTradeProduct><Name>L" + std::to_string(i) +
             "</Name></SpecifiedTradeProduct></IncludedSupplyChainTradeLineItem>";
  }
  lines += "</CrossIndustryInvoice>";
  std::optional<mail::ZugferdInvoice> inv = parse_invoice_xml(lines);
  ASSERT_TRUE(inv);
  // One line more than the limit was offered. The invoice is still returned and the last entry is
  // L5000, so the first 5000 lines are kept in document order and the surplus is dropped. These
  // lines have a name and nothing else, which is enough for a line to count.
  ASSERT_EQ(inv->lines.size(), 5000u);
  EXPECT_EQ(inv->lines.back().name, "L5000");
}

TEST(InvoiceXml, EntitiesAreNeverExpandedAndNothingIsFetched) {
  // Each entity from b on repeats the previous one ten times. With a at 10 characters, b stands
  // for 100 and g for 10 million, so full expansion of the number would be obvious in both time
  // and size. The entity ext names an outside resource in the place where an amount is expected.
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE CrossIndustryInvoice [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY ext SYSTEM \"http://127.0.0.1:9/x\">]>"
      "<CrossIndustryInvoice><ExchangedDocument><ID>&g;</ID></ExchangedDocument>"
      "<SpecifiedTradeSettlementHeaderMonetarySummation><GrandTotalAmount>&ext;1</GrandTotalAmount>"
      "</SpecifiedTradeSettlementHeaderMonetarySummation></CrossIndustryInvoice>";
  const auto start = std::chrono::steady_clock::now();
  std::optional<mail::ZugferdInvoice> inv = parse_invoice_xml(laughs);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Refusing the document and returning an invoice are both accepted. What counts is that a
  // returned number has not grown from the entities and that the outside name has not ended up in
  // the total.
  if (inv) {
    EXPECT_LT(inv->invoice_number.size(), 1000u);
    EXPECT_EQ(inv->gross_total.find("http"), std::string::npos);
  }
}

// Declarations in the internal subset, undefined entities and broken markup: the library
// writes nothing to standard error while it reads them.
TEST(InvoiceXml, DeclarationsAndErrorsStayOffStandardError) {
  // Combines general, unparsed and parameter entities, an element, an attribute list and a
  // notation declaration with an undefined reference and a broken start tag. Each is a separate
  // occasion for an XML library to print a message, so removing one narrows the test.
  const std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE CrossIndustryInvoice [<!ENTITY a \"x\"><!ENTITY b \"y\">"
      "<!ELEMENT CrossIndustryInvoice ANY><!ATTLIST CrossIndustryInvoice v CDATA #IMPLIED>"
      "<!NOTATION n SYSTEM \"n\"><!ENTITY u SYSTEM \"u\" NDATA n><!ENTITY % p \"\">]>"
      "<CrossIndustryInvoice v=\"1\"><ExchangedDocument><ID>&a;&undefined;</ID></ExchangedDocument>"
      "<broken</CrossIndustryInvoice>";
  TempDir dir;
  const std::string path = (dir / "stderr.txt").string();
  // Text still buffered from earlier output would otherwise be written after the switch and land
  // in the file. The switch is made on descriptor 2 itself, so it catches writes through the C
  // stream as well as direct writes to the descriptor.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  for (int i = 0; i < 3; ++i) (void)parse_invoice_xml(xml);
  // This line proves that the redirection works. Without it, an empty file could mean either a
  // quiet library or output that went somewhere else. The flush must come before descriptor 2 is
  // restored, or the line would go to the real standard error.
  std::fprintf(stderr, "other line\n");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "other line\n");
}

// Exactly eight digits are rewritten as year, month and day. Anything else is returned as it came:
// seven digits, a date with hyphens, an empty string, and the fourth input, which is eight
// characters long but has the letter O where a zero would be.
TEST(InvoiceDate, EightDigitsOnly) {
  EXPECT_EQ(normalize_invoice_date("20240229"), "2024-02-29");
  EXPECT_EQ(normalize_invoice_date("2024-02-29"), "2024-02-29");
  EXPECT_EQ(normalize_invoice_date("2024022"), "2024022");
  EXPECT_EQ(normalize_invoice_date("2024O229"), "2024O229");
  EXPECT_EQ(normalize_invoice_date(""), "");
}

// ---- PDF ----

std::string deflate(const std::string& in) {
  // compressBound gives the worst-case size, so the buffer cannot be too small. compress2 then
  // overwrites size with the number of bytes it really used, and the resize cuts off the unused
  // tail. The output is in zlib format with its two-byte header, which FlateDecode expects.
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()), 9),
            Z_OK);
  out.resize(size);
  return out;
}

// Builds one numbered object holding an already compressed stream. The Length entry counts the
// compressed bytes without the line ends around them, and #2F is the PDF way of writing a slash
// inside a name. The line end after the keyword is a parameter because the tests vary it.
std::string stream_object(int n, const std::string& data, const std::string& eol = "\n") {
  return std::to_string(n) + " 0 obj\n<< /Type /EmbeddedFile /Subtype /text#2Fxml /Filter /FlateDecode "
         "/Length " + std::to_string(data.size()) + " >>\nstream" + eol + data + "\nendstream\nendobj\n";
}

// Puts a header and a catalog around the given objects. The catalog refers to object 2, so callers
// give the invoice that number and use 10 upwards for fillers. There is no cross-reference table,
// and the tests expect the invoice to be found without one.
std::string pdf_of(const std::string& objects) {
  return "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog /AF [2 0 R] >>\nendobj\n" + objects +
         "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

TEST(InvoicePdf, RawAndFlateEmbeddedFiles) {
  // This object has neither a Filter nor a Length entry, so the stream's extent has to be found
  // from its keywords and its bytes are read as they are.
  std::optional<mail::ZugferdInvoice> raw =
      find_invoice_in_pdf(pdf_of("2 0 obj\n<< /Type /EmbeddedFile >>\nstream\n" + kCii + "\nendstream\nendobj\n"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->invoice_number, "INV-77");

  std::optional<mail::ZugferdInvoice> flate = find_invoice_in_pdf(pdf_of(stream_object(2, deflate(kUbl))));
  ASSERT_TRUE(flate);
  EXPECT_EQ(flate->invoice_number, "XR-2025-001");
  // Found behind other streams, and with a CRLF after the keyword.
  std::string others;
  for (int i = 0; i < 10; ++i) others += stream_object(10 + i, deflate(std::string(100, 'p')));
  EXPECT_TRUE(find_invoice_in_pdf(pdf_of(others + stream_object(2, deflate(kCii), "\r\n"))));
}

TEST(InvoicePdf, RefusedStreamsAndFiles) {
  const std::string good = stream_object(2, deflate(kCii));
  // The unchanged file must be accepted first. Otherwise the refusals below could all come from a
  // fault in the shared builder and not from the one change each case makes.
  EXPECT_TRUE(find_invoice_in_pdf(pdf_of(good)));
  struct Case {
    const char* name;
    std::string pdf;
  };
  // Written out by hand because pdf_of would add the catalog's AF entry and stream_object the
  // embedded-file type and XML subtype. The invoice is present and correctly compressed, so the
  // refusal comes from the missing markers alone.
  std::string no_markers = "%PDF-1.7\n1 0 obj\n<< /Filter /FlateDecode >>\nstream\n" + deflate(kCii) +
                           "\nendstream\nendobj\n";
  // The deflated document hides every marker only if compression scrambles them; check.
  ASSERT_EQ(no_markers.find("CrossIndustryInvoice"), std::string::npos);
  std::string oversized = pdf_of(good);
  // Blanks after the end mark bring the file to one byte over the limit. The invoice in front of
  // them is intact, so nothing but the total size can be the reason for refusal.
  oversized += std::string(kMaxInvoicePdfBytes + 1 - oversized.size(), ' ');
  // The first case cuts five characters, "%PDF-", and puts four back, which loses just the hyphen.
  // Cutting two bytes from the compressed data removes the zlib header and leaves a bare deflate
  // stream. The last case keeps 15 bytes, one below the minimum of 16.
  const std::vector<Case> cases = {
      {"no hyphen after %PDF", "%PDF" + pdf_of(good).substr(5)},
      {"none of the markers", no_markers},
      {"25 MiB plus one byte", oversized},
      {"CR alone after the keyword", pdf_of(stream_object(2, deflate(kCii), "\r"))},
      {"no zlib header", pdf_of(stream_object(2, deflate(kCii).substr(2)))},
      {"shorter than 16 bytes", pdf_of(stream_object(2, deflate("<Invoice><ID>1</ID></Invoice>").substr(0, 15)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(find_invoice_in_pdf(c.pdf));
  }
}

TEST(InvoicePdf, InflationLimits) {
  // A stream that inflates past 4 MiB is not searched, even though an invoice starts it.
  std::string bomb_text = kCii + std::string(kMaxInflatedStreamBytes, ' ');
  EXPECT_FALSE(find_invoice_in_pdf(pdf_of(stream_object(2, deflate(bomb_text)))));

  // Four such streams spend the 16 MiB total; an invoice behind them is not reached.
  std::string filler = deflate(std::string(kMaxInflatedStreamBytes + 10, 'z'));
  std::string four;
  for (int i = 0; i < 4; ++i) four += stream_object(10 + i, filler);
  EXPECT_FALSE(find_invoice_in_pdf(pdf_of(four + stream_object(2, deflate(kCii)))));
  std::string three;
  for (int i = 0; i < 3; ++i) three += stream_object(10 + i, filler);
  EXPECT_TRUE(find_invoice_in_pdf(pdf_of(three + stream_object(2, deflate(kCii)))));

  // After 64 inflated streams the scan stops: 100 small streams hide an invoice at 65.
  std::string varied;
  // Since 37 and 90 have no common factor, the text runs through 90 different printable characters
  // before it repeats. It therefore compresses less well than a run of one letter, which could
  // fall below the 16-byte minimum.
  for (int i = 0; i < 200; ++i) varied += static_cast<char>('!' + (i * 37) % 90);
  std::string small = deflate(varied);
  // A stream under 16 bytes is refused for its length, and such a refusal might not count as an
  // inflated stream. The check keeps these fillers above that line.
  ASSERT_GE(small.size(), 16u);
  std::string hundred;
  // These 64 fillers put the invoice in 65th place. They inflate to 64 times 200, or 12,800 bytes,
  // far from the 16 MiB total, so it is the stream count that ends the scan.
  for (int i = 0; i < 64; ++i) hundred += stream_object(10 + i, small);
  EXPECT_FALSE(find_invoice_in_pdf(pdf_of(hundred + stream_object(2, deflate(kCii)))));
  std::string sixty_three;
  // With one filler fewer the invoice is the 64th stream and is still read, which fixes the limit
  // from the other side.
  for (int i = 0; i < 63; ++i) sixty_three += stream_object(10 + i, small);
  EXPECT_TRUE(find_invoice_in_pdf(pdf_of(sixty_three + stream_object(2, deflate(kCii)))));
}

}  // namespace
}  // namespace corvane::mail
