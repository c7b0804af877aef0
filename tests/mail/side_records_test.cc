/*
 * Pins down the JSON text of three side records: authentication badges, invoice data and crypto
 * details. Writer output is first compared byte for byte, then fed back through the readers, and
 * last the readers get handwritten text with missing, extra or mistyped members. Unusable text
 * makes the badge reader fall back to default badges, while the other two readers return an empty
 * optional.
 */
#include "mail/side_records.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::mail {
namespace {

// Comparing whole strings fixes the key order and the absence of white space, and shows that an
// unset optional is written as null, not left out.
TEST(SideRecords, WritersProduceTheFixedByteForm) {
  AuthBadges badges{"pass", "fail", "none", std::nullopt};
  EXPECT_EQ(*auth_badges_to_json(badges),
            R"({"spf":"pass","dkim":"fail","dmarc":"none","dkimDomain":null})");
  badges.dkim_domain = "example.org";
  EXPECT_EQ(*auth_badges_to_json(badges),
            R"({"spf":"pass","dkim":"fail","dmarc":"none","dkimDomain":"example.org"})");

  ZugferdInvoice invoice;
  invoice.format = "XRechnung (UBL)";
  invoice.invoice_number = "R-1";
  invoice.issue_date = "2026-05-04";
  invoice.seller_name = "Müller \"GmbH\"";
  invoice.buyer_name = "B";
  invoice.currency = "EUR";
  invoice.net_total = "100.00";
  invoice.tax_total = "19.00";
  invoice.gross_total = "119.00";
  // The first literal uses the delimiter j because the text (UBL)" contains the two characters
  // that would end a plain raw string. The quotes around GmbH must come out escaped, while the
  // umlaut stays as it is.
  EXPECT_EQ(*zugferd_to_json(invoice),
            R"j({"format":"XRechnung (UBL)","invoiceNumber":"R-1","issueDate":"2026-05-04",)j"
            R"("dueDate":null,"sellerName":"Müller \"GmbH\"","buyerName":"B","currency":"EUR",)"
            R"("netTotal":"100.00","taxTotal":"19.00","grossTotal":"119.00","iban":null,)"
            R"("lines":[]})");
  invoice.lines.push_back({"Beratung", "1.5", "100.00"});
  invoice.due_date = "2026-06-01";
  // The full form is already fixed above, so only the changed parts are searched for: the due date
  // is now a text, and quantities and amounts stay texts as well, not numbers.
  EXPECT_NE(zugferd_to_json(invoice)->find(
                R"("dueDate":"2026-06-01")"), std::string::npos);
  EXPECT_NE(zugferd_to_json(invoice)->find(
                R"("lines":[{"name":"Beratung","quantity":"1.5","netTotal":"100.00"}])"),
            std::string::npos);

  CryptoMessageInfo info;
  info.protocol = "smime";
  info.signature_status = "unknown_key";
  info.encrypted = true;
  info.decrypted = true;
  // signed was not set and is written as false beside a signature status; the writer copies the
  // members and does not derive one from the other.
  EXPECT_EQ(*crypto_info_to_json(info),
            R"({"protocol":"smime","signed":false,"signatureStatus":"unknown_key",)"
            R"("encrypted":true,"decrypted":true,"signerEmail":null,"signerName":null,)"
            R"("fingerprint":null,"detail":null,"blockRemoteImages":false})");
}

TEST(SideRecords, WriterRefusesInvalidUtf8) {
  // The byte FF cannot occur in UTF-8. The writer has to return an error for it, not a text with
  // the byte replaced.
  AuthBadges badges{"pa\xffss", "none", "none", std::nullopt};
  EXPECT_FALSE(auth_badges_to_json(badges).ok());
}

TEST(SideRecords, RoundTripsThroughTheReaders) {
  AuthBadges badges{"pass", "pass", "fail", "example.org"};
  EXPECT_EQ(read_auth_badges(*auth_badges_to_json(badges)), badges);

  // Members are given by position, so reordering the struct would shift these values without a
  // compile error wherever the types match. Two lines are used so that their order is compared
  // too.
  ZugferdInvoice invoice{"ZUGFeRD 2.2 / Factur-X", "1", "2026", "2027", "S", "B", "EUR",
                         "1", "2", "3", "DE00", {{"a", "1", "2"}, {"b", "3", "4"}}};
  EXPECT_EQ(read_zugferd(*zugferd_to_json(invoice)), invoice);

  CryptoMessageInfo info{"openpgp", true, "valid", false, false, "a@b", "A", "FP", "ok", true};
  EXPECT_EQ(read_crypto_info(*crypto_info_to_json(info)), info);
}

TEST(SideRecords, AuthBadgeReaderCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // A missing or null domain is the same to the reader, and unknown keys are ignored. The other
  // results must be present and be texts, so "{}" is refused, as are a repeated key and anything
  // after the closing brace.
  const std::vector<Case> cases = {
      {"domain missing", R"({"spf":"pass","dkim":"none","dmarc":"none"})", true},
      {"domain null", R"({"spf":"pass","dkim":"none","dmarc":"none","dkimDomain":null})", true},
      {"unknown key", R"({"spf":"pass","dkim":"none","dmarc":"none","x":1})", true},
      {"old empty form", "{}", false},
      {"empty text", "", false},
      {"duplicate key", R"({"spf":"pass","spf":"fail","dkim":"none","dmarc":"none"})", false},
      {"wrong type", R"({"spf":1,"dkim":"none","dmarc":"none"})", false},
      {"trailing text", R"({"spf":"pass","dkim":"none","dmarc":"none"} x)", false},
      {"array", R"(["pass"])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_auth_badges_json(c.text).ok(), c.ok);
    if (!c.ok) {
      // parse_auth_badges_json reports the failure, while read_auth_badges hides it from its
      // caller and returns the default badges.
      EXPECT_EQ(read_auth_badges(c.text), default_auth_badges());
    }
  }
}

TEST(SideRecords, CryptoAndInvoiceReaderCases) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool block_remote_images;
  };
  // The members without the outer braces, so that each case can append its own before closing the
  // object.
  const std::string base =
      R"("protocol":"openpgp","signed":true,"signatureStatus":"valid","encrypted":false,)"
      R"("decrypted":false)";
  // A missing blockRemoteImages reads as false, which keeps older rows readable. A missing or
  // mistyped signed has no such fallback and rejects the whole record.
  const std::vector<Case> cases = {
      {"older row without blockRemoteImages", "{" + base + "}", true, false},
      {"with blockRemoteImages", "{" + base + R"(,"blockRemoteImages":true})", true, true},
      {"optional texts as null", "{" + base + R"(,"signerEmail":null,"detail":null})", true,
       false},
      {"missing signed", R"({"protocol":"smime","signatureStatus":"valid","encrypted":false,)"
                         R"("decrypted":false})", false, false},
      {"signed as string", R"({"protocol":"smime","signed":"yes","signatureStatus":"v",)"
                           R"("encrypted":false,"decrypted":false})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CryptoMessageInfo> info = read_crypto_info(c.text);
    // Stops the test on a mismatch.
    ASSERT_EQ(info.has_value(), c.ok);
    if (info) {
      EXPECT_EQ(info->block_remote_images, c.block_remote_images);
    }
  }
  EXPECT_FALSE(read_zugferd(R"({"format":"x"})").has_value());
  // The line has a name but no quantity or netTotal, and that rejects the whole invoice, not just
  // the line. The next check uses the same text with no lines and succeeds, so dueDate and iban
  // may be absent and the line alone is the cause.
  EXPECT_FALSE(read_zugferd(
      R"({"format":"f","invoiceNumber":"1","issueDate":"d","sellerName":"s","buyerName":"b",)"
      R"("currency":"EUR","netTotal":"1","taxTotal":"0","grossTotal":"1","lines":[{"name":"a"}]})")
                   .has_value());
  EXPECT_TRUE(read_zugferd(
      R"({"format":"f","invoiceNumber":"1","issueDate":"d","sellerName":"s","buyerName":"b",)"
      R"("currency":"EUR","netTotal":"1","taxTotal":"0","grossTotal":"1","lines":[]})")
                  .has_value());
}

}  // namespace
}  // namespace corvane::mail
