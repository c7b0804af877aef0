// The BER/DER reader: lengths of every form, indefinite lengths and constructed strings
// as streaming CMS writers produce them (checked against the openssl CLI's BER and DER
// forms of one message), object identifiers, re-encoding, and the bounds on bad input.
#include <gtest/gtest.h>

#include "crypto/cms_verify.h"
#include "crypto/der_reader.h"
#include "smime_fixtures.h"

namespace corvane::crypto::der {
namespace {

std::vector<std::uint8_t> b(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(DerReader, TableOfEncodings) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    bool ok;
    std::size_t content_size = 0;
  };
  std::vector<std::uint8_t> long_form(4 + 256, 'x');
  long_form[0] = 0x04;
  long_form[1] = 0x82;
  long_form[2] = 0x01;
  long_form[3] = 0x00;
  const std::vector<Case> cases = {
      {"short definite", b({0x04, 0x02, 'h', 'i'}), true, 2},
      {"long definite", long_form, true, 256},
      {"indefinite constructed", b({0x24, 0x80, 0x04, 0x01, 'a', 0x04, 0x01, 'b', 0x00, 0x00}), true, 6},
      {"nested indefinite", b({0x30, 0x80, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00}), true, 4},
      {"high tag number", b({0xBF, 0x81, 0x00, 0x00}), true, 0},
      {"indefinite primitive", b({0x04, 0x80, 'a', 0x00, 0x00}), false},
      {"end-of-contents missing", b({0x30, 0x80, 0x04, 0x01, 'a'}), false},
      {"content truncated", b({0x04, 0x05, 'a'}), false},
      {"length truncated", b({0x04, 0x82, 0x01}), false},
      {"length of five octets", b({0x04, 0x85, 0, 0, 0, 0, 1, 'a'}), false},
      {"trailing bytes", b({0x05, 0x00, 0x05, 0x00}), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Element> e = read_single(c.input);
    ASSERT_EQ(e.ok(), c.ok);
    if (e.ok()) {
      EXPECT_EQ(e->content.size(), c.content_size);
    }
  }
  Result<Element> tagged = read_single(b({0xBF, 0x81, 0x00, 0x00}));
  ASSERT_TRUE(tagged.ok());
  EXPECT_EQ(tagged->tag_class, TagClass::kContext);
  EXPECT_EQ(tagged->number, 128u);
}

TEST(DerReader, NestingIsBounded) {
  auto nested = [](int depth) {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < depth; ++i) v.insert(v.end(), {0x30, 0x80});
    for (int i = 0; i < depth; ++i) v.insert(v.end(), {0x00, 0x00});
    return v;
  };
  EXPECT_TRUE(read_single(nested(kMaxDerDepth)).ok());
  EXPECT_FALSE(read_single(nested(kMaxDerDepth + 2)).ok());
  // Deep nesting must fail, not exhaust the stack.
  EXPECT_FALSE(read_single(nested(100000)).ok());
}

TEST(DerReader, StringsOidsAndReencoding) {
  const std::vector<std::uint8_t> segments =
      b({0x24, 0x80, 0x04, 0x01, 'a', 0x24, 0x80, 0x04, 0x02, 'b', 'c', 0x00, 0x00, 0x00, 0x00});
  Result<Element> s = read_single(segments);
  ASSERT_TRUE(s.ok());
  Result<std::vector<std::uint8_t>> joined = octet_string_value(*s);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(std::string(joined->begin(), joined->end()), "abc");
  EXPECT_FALSE(octet_string_value(*read_single(b({0x24, 0x03, 0x02, 0x01, 0x00}))).ok());

  struct Oid {
    std::vector<std::uint8_t> der;
    std::optional<std::string> want;
  };
  const std::vector<Oid> oids = {
      {b({0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02}), "1.2.840.113549.1.7.2"},
      {b({0x06, 0x03, 0x55, 0x1d, 0x25}), "2.5.29.37"},
      {b({0x06, 0x02, 0x88, 0x37}), "2.999"},
      {b({0x06, 0x02, 0x80, 0x01}), std::nullopt},  // not minimal
      {b({0x06, 0x01, 0x86}), std::nullopt},        // truncated arc
  };
  for (const Oid& o : oids) {
    Result<std::string> got = oid_text(*read_single(o.der));
    ASSERT_EQ(got.ok(), o.want.has_value());
    if (got.ok()) {
      EXPECT_EQ(*got, *o.want);
    }
  }

  // [0] IMPLICIT SET OF with an indefinite length, re-encoded as the DER SET OF that a
  // signature over signed attributes covers.
  const std::vector<std::uint8_t> ber_attrs = b({0xA0, 0x80, 0x30, 0x80, 0x06, 0x01, 0x2a, 0x00, 0x00, 0x00, 0x00});
  Result<Element> attrs = read_single(ber_attrs);
  ASSERT_TRUE(attrs.ok());
  Result<std::vector<std::uint8_t>> der = reencode_definite(*attrs, 0x31);
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(*der, b({0x31, 0x05, 0x30, 0x03, 0x06, 0x01, 0x2a}));
}

TEST(DerReader, OpensslBerAndDerCarryTheSameContent) {
  testing::OpensslMaker m;
  m.cert("s", "s@example.org", {"extendedKeyUsage=emailProtection"});
  m.write("in.txt", "Hallo BER\r\n");
  m.run({"cms", "-sign", "-nodetach", "-stream", "-binary", "-outform", "DER", "-in", m.path("in.txt"), "-signer",
         m.path("s.pem"), "-inkey", m.path("s.key"), "-out", m.path("ber")});
  m.run({"cms", "-cmsout", "-inform", "DER", "-in", m.path("ber"), "-outform", "DER", "-out", m.path("der")});
  const std::string ber = m.read("ber");
  const std::string der_text = m.read("der");
  ASSERT_NE(ber, der_text);  // the streamed form uses indefinite lengths
  for (const std::string* form : {&ber, &der_text}) {
    Result<CmsContentInfo> ci = parse_cms_content_info(as_bytes(*form));
    ASSERT_TRUE(ci.ok()) << ci.error().text();
    EXPECT_EQ(ci->content_type, kOidSignedData);
    Result<CmsSignedData> sd = decode_signed_data(ci->content);
    ASSERT_TRUE(sd.ok()) << sd.error().text();
    EXPECT_EQ(sd->econtent_type, kOidData);
    ASSERT_TRUE(sd->econtent);
    Result<std::vector<Element>> inner = children(*sd->econtent);
    ASSERT_TRUE(inner.ok());
    Result<std::vector<std::uint8_t>> value = octet_string_value(inner->front());
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(std::string(value->begin(), value->end()), "Hallo BER\r\n");
    ASSERT_EQ(sd->signer_infos.size(), 1u);
    EXPECT_EQ(sd->signer_infos[0].digest_oid, "2.16.840.1.101.3.4.2.1");
    EXPECT_TRUE(sd->signer_infos[0].signed_attrs);
    EXPECT_EQ(sd->certificates.size(), 1u);
  }
}

}  // namespace
}  // namespace corvane::crypto::der
