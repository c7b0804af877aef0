/*
 * Builds DER values as byte vectors from the inside out: tlv puts tag and length before finished
 * content, and the other builders prepare that content and end in tlv, apart from concat and null.
 * A nested value must be complete before it is passed on, since its size goes into the enclosing
 * length.
 */
#include "crypto/der_writer.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <string>

namespace corvane::crypto::der {
namespace {

// The length bytes are collected lowest first and written in reverse: 300 becomes 82 01 2C, where
// 82 says that two bytes follow.
void append_length(Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::uint8_t digits[sizeof(std::size_t)];
  int n = 0;
  for (std::size_t v = length; v != 0; v >>= 8) digits[n++] = static_cast<std::uint8_t>(v & 0xFF);
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(digits[--n]);
}

// 840 splits into the groups 6 and 72 and is written as 86 48; the high bit marks every byte but
// the last. Ten groups hold a full 64-bit value, and zero still yields one byte.
void append_base128(Bytes& out, std::uint64_t value) {
  std::uint8_t groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

// The content bytes of a complete encoding (after its tag and length).
std::span<const std::uint8_t> content_of(const Bytes& encoding) {
  // Counts on a one-byte tag, which is what tlv writes.
  assert(encoding.size() >= 2);
  std::size_t header = 2;
  if (encoding[1] & 0x80) header += encoding[1] & 0x7F;
  return std::span<const std::uint8_t>(encoding).subspan(header);
}

}  // namespace

Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes out;
  // Ten bytes cover the largest header: the tag, the length's first byte and eight length bytes.
  out.reserve(content.size() + 10);
  out.push_back(tag);
  append_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes concat(std::span<const Bytes> parts) {
  Bytes out;
  std::size_t total = 0;
  for (const Bytes& p : parts) total += p.size();
  out.reserve(total);
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes sequence(std::span<const Bytes> items) { return tlv(kSequence, concat(items)); }
Bytes sequence(std::initializer_list<Bytes> items) {
  return sequence(std::span<const Bytes>(items.begin(), items.size()));
}

Bytes set_of(std::vector<Bytes> items) {
  // Lexicographic comparison of the encodings, the shorter first on a common prefix:
  // exactly std::vector's operator<.
  std::sort(items.begin(), items.end());
  return tlv(kSet, concat(items));
}

Bytes set_in_order(std::span<const Bytes> items) { return tlv(kSet, concat(items)); }

Bytes oid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  std::size_t start = 0;
  // The last arc sets start to size + 1, which ends the loop.
  while (start <= dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    std::uint64_t arc = 0;
    // Only the assert reads `end` and `ec`, so an NDEBUG build would otherwise see them unused.
    [[maybe_unused]] auto [end, ec] = std::from_chars(dotted.data() + start, dotted.data() + dot, arc);
    assert(ec == std::errc() && end == dotted.data() + dot);
    arcs.push_back(arc);
    start = dot + 1;
  }
  assert(arcs.size() >= 2 && arcs[0] <= 2);
  Bytes content;
  append_base128(content, arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) append_base128(content, arcs[i]);
  return tlv(kOid, content);
}

Bytes integer(std::uint64_t value) {
  Bytes content;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>((value >> shift) & 0xFF);
    if (content.empty() && byte == 0 && shift != 0) continue;
    // A set top bit would read as negative, so a zero byte goes first: 128 becomes 02 02 00 80.
    // Zero itself keeps one byte, 02 01 00.
    if (content.empty() && (byte & 0x80)) content.push_back(0);
    content.push_back(byte);
  }
  return tlv(kInteger, content);
}

Bytes octet_string(std::span<const std::uint8_t> bytes) { return tlv(kOctetString, bytes); }

Bytes null() { return Bytes{kNull, 0x00}; }

Bytes implicit(unsigned n, const Bytes& inner) {
  // Low tag bits of 31 would announce a multi-byte tag number, which the single tag byte cannot
  // carry.
  assert(n < 31 && !inner.empty());
  const bool constructed = (inner[0] & 0x20) != 0;
  return tlv(static_cast<std::uint8_t>(0x80 | (constructed ? 0x20 : 0) | n), content_of(inner));
}

Bytes explicit_tag(unsigned n, const Bytes& inner) {
  assert(n < 31);
  return tlv(static_cast<std::uint8_t>(0xA0 | n), inner);
}

}  // namespace corvane::crypto::der
