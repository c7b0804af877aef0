/*
 * Pins the DER encoders to exact bytes. One table compares whole encodings with expected hex, one
 * checks the header at the sizes where the length field grows, and one hands object identifiers to
 * OpenSSL and expects the same dotted text back. Each encoder returns finished bytes, tag and
 * length included, so the results of the inner calls go straight into sequence, set_of, implicit
 * and explicit_tag.
 */
#include "crypto/der_writer.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"

namespace corvane::crypto::der {
namespace {

// The expected strings use lower-case digits, so hex_encode has to produce lower case; a mismatch
// then prints as readable hex.
std::string hex(const Bytes& b) { return hex_encode(b); }

TEST(DerWriter, EncodingsOfTheValuesWeWrite) {
  struct Case {
    std::string name;
    Bytes got;
    std::string want;
  };
  // DER integers are signed: 128 is 0x80, whose top bit would read as negative, so a zero byte
  // leads it, while 127 stays one byte. In an identifier the first two arcs share a number, 1.2
  // giving 40 * 1 + 2 = 0x2a, and later arcs are base 128, 840 giving 86 48. An implicit tag
  // replaces the inner tag but keeps its constructed bit: a set's 31 becomes a0, an octet string's
  // 04 becomes 80.
  const std::vector<Case> cases = {
      {"integer 0", integer(0), "020100"},
      {"integer 1", integer(1), "020101"},
      {"integer 127", integer(127), "02017f"},
      {"integer 128 gets a leading zero", integer(128), "02020080"},
      {"integer 256", integer(256), "02020100"},
      {"id-data", oid("1.2.840.113549.1.7.1"), "06092a864886f70d010701"},
      {"sha-256", oid("2.16.840.1.101.3.4.2.1"), "0609608648016503040201"},
      {"null", null(), "0500"},
      {"octet string", octet_string(Bytes{0xde, 0xad}), "0402dead"},
      {"sequence", sequence({integer(1), null()}), "300502010105 00"},
      {"explicit [0]", explicit_tag(0, integer(5)), "a003020105"},
      {"implicit [0] of a set stays constructed", implicit(0, set_of({integer(2)})), "a003020102"},
      {"implicit [0] of an octet string is primitive", implicit(0, octet_string(Bytes{1})), "800101"},
      {"set of sorts its elements", set_of({oid("1.2.840.113549.1.9.4"), oid("1.2.840.113549.1.9.3")}),
       "3116" "06092a864886f70d010903" "06092a864886f70d010904"},
      {"set in order keeps the order", set_in_order(std::vector<Bytes>{integer(2), integer(1)}), "3106020102020101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    // Spaces in an expected string only group the digits for the reader and are dropped before
    // comparing.
    for (char ch : c.want) {
      if (ch != ' ') want.push_back(ch);
    }
    EXPECT_EQ(hex(c.got), want);
  }
}

TEST(DerWriter, LengthsUseTheShortestForm) {
  struct Case {
    std::size_t size;
    std::string header;
  };
  // Up to 127 the length is one byte. From 128 on, a first byte of 0x80 plus the count of length
  // bytes comes before them: 70000 is 0x011170, three bytes, hence 83 01 11 70.
  for (const Case& c : std::vector<Case>{{0, "0400"}, {127, "047f"}, {128, "048180"}, {255, "0481ff"},
                                         {256, "04820100"}, {70000, "0483011170"}}) {
    SCOPED_TRACE(c.size);
    Bytes encoded = octet_string(Bytes(c.size, 0x41));
    // Two hex digits make one header byte, so size 128 expects 3 + 128 = 131 bytes. The assertion
    // comes first because the next line slices that many header bytes off the front.
    ASSERT_EQ(encoded.size(), c.size + c.header.size() / 2);
    EXPECT_EQ(hex(Bytes(encoded.begin(), encoded.begin() + static_cast<long>(c.header.size() / 2))), c.header);
  }
}

TEST(DerWriter, ObjectIdentifiersReadBackThroughOpenssl) {
  // In 2.999 the first two arcs combine to 2 * 40 + 999 = 1079, which needs two base-128 bytes, so
  // an encoder that stores them in a single byte fails here.
  for (const char* dotted : {"1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.1.42", "1.2.840.113549.1.9.16.2.47",
                             "2.999.1234567"}) {
    SCOPED_TRACE(dotted);
    Bytes encoded = oid(dotted);
    // d2i_ASN1_OBJECT advances the pointer it is given, so it gets a separate variable.
    const unsigned char* p = encoded.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(encoded.size()));
    ASSERT_NE(obj, nullptr);
    char buf[128];
    // The final 1 asks for dotted digits; with 0 OpenSSL would print the registered name of an
    // identifier it knows.
    OBJ_obj2txt(buf, sizeof buf, obj, 1);
    EXPECT_EQ(std::string(buf), dotted);
    ASN1_OBJECT_free(obj);
  }
}

}  // namespace
}  // namespace corvane::crypto::der
