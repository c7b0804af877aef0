// A small DER encoder for the CMS structures we write ourselves (SignedData with exactly
// the attributes we choose, EnvelopedData). Values are built bottom-up as complete TLV
// byte strings and nested by the constructed forms. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::crypto::der {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

// One TLV: the tag byte, the definite length (short form below 128, else long form with
// the fewest bytes) and the content.
Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> content);

// The concatenation of complete encodings, in order.
Bytes concat(std::span<const Bytes> parts);

Bytes sequence(std::span<const Bytes> items);
Bytes sequence(std::initializer_list<Bytes> items);
// A SET OF: the element encodings sorted as DER requires (byte-wise, a shorter encoding
// that is a prefix of a longer one first).
Bytes set_of(std::vector<Bytes> items);
// A SET whose elements are written in the given order (for lists whose order matters to
// the reader, such as recipient infos).
Bytes set_in_order(std::span<const Bytes> items);

// An OBJECT IDENTIFIER from its dotted form ("1.2.840.113549.1.7.1"). The text must be a
// valid identifier of at least two arcs; the callers pass constants.
Bytes oid(std::string_view dotted);
// A non-negative INTEGER in its minimal two's-complement form.
Bytes integer(std::uint64_t value);
Bytes octet_string(std::span<const std::uint8_t> bytes);
Bytes null();
// [n] IMPLICIT over the content of `inner` (a complete encoding whose tag is replaced):
// constructed when `inner` is constructed.
Bytes implicit(unsigned n, const Bytes& inner);
// [n] EXPLICIT: a constructed context tag around the complete encoding `inner`.
Bytes explicit_tag(unsigned n, const Bytes& inner);

}  // namespace corvane::crypto::der
