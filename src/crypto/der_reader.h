// A small reader of ASN.1 BER/DER encodings, as CMS messages (S/MIME) carry them: definite
// and indefinite lengths, constructed strings (as streaming writers produce them), and
// the raw bytes of every element, so that a signature over an element's exact encoding
// can be checked. Nesting is bounded (kMaxDerDepth), lengths are checked against the
// input, and nothing is copied until a caller asks for a value.
//
// Pure and thread-safe; views point into the input, which must outlive them. Errors are
// kMalformed with a short English text for the log; callers decide what the user reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace corvane::crypto::der {

inline constexpr int kMaxDerDepth = 64;

using Bytes = std::span<const std::uint8_t>;

enum class TagClass : std::uint8_t { kUniversal = 0, kApplication = 1, kContext = 2, kPrivate = 3 };

// Universal tag numbers used by CMS.
inline constexpr std::uint32_t kInteger = 2;
inline constexpr std::uint32_t kBitString = 3;
inline constexpr std::uint32_t kOctetString = 4;
inline constexpr std::uint32_t kNull = 5;
inline constexpr std::uint32_t kOid = 6;
inline constexpr std::uint32_t kSequence = 16;
inline constexpr std::uint32_t kSet = 17;

struct Element {
  TagClass tag_class = TagClass::kUniversal;
  bool constructed = false;
  std::uint32_t number = 0;
  bool indefinite = false;
  Bytes encoding;  // the whole element: identifier, length, content (and end-of-contents)
  Bytes content;   // the content octets (for an indefinite length, without end-of-contents)

  bool is(TagClass c, std::uint32_t n) const { return tag_class == c && number == n; }
  bool is_universal(std::uint32_t n) const { return is(TagClass::kUniversal, n); }
  bool is_context(std::uint32_t n) const { return is(TagClass::kContext, n); }
};

// One element at the start of `input`; `rest` (when given) receives what follows it.
[[nodiscard]] Result<Element> read_element(Bytes input, Bytes* rest = nullptr);

// `input` must be exactly one element: trailing bytes fail.
[[nodiscard]] Result<Element> read_single(Bytes input);

// The elements inside a constructed element, in order.
[[nodiscard]] Result<std::vector<Element>> children(const Element& e);

// The value of an OCTET STRING (or of an implicitly tagged one): a primitive element's
// content, or the joined segments of a constructed one.
[[nodiscard]] Result<std::vector<std::uint8_t>> octet_string_value(const Element& e);

// An OBJECT IDENTIFIER in dotted form ("1.2.840.113549.1.7.2").
[[nodiscard]] Result<std::string> oid_text(const Element& e);

// The element in DER's definite-length form, with `tag_byte` as its first identifier
// octet (for example 0x31 to check a signature over signed attributes that arrived as
// [0]). Constructed contents are re-encoded throughout; primitive contents are kept.
[[nodiscard]] Result<std::vector<std::uint8_t>> reencode_definite(const Element& e,
                                                                std::uint8_t tag_byte);

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace corvane::crypto::der
