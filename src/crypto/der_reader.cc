/*
 * Parses BER and DER bytes into Element views and writes elements back in definite-length form.
 * read_at decodes one element and hands back what follows it; children_at repeats that over an
 * element's content, and join_octets and reencode_content recurse through children_at to flatten
 * or rewrite nested elements. The public functions start the depth count at 0, and each recursion
 * step adds one. Parsing yields views only; bytes are copied where a function returns a vector or
 * a string.
 */
#include "crypto/der_reader.h"

namespace corvane::crypto::der {
namespace {

Error malformed(const char* what) { return Error::message(what, ErrorKind::kMalformed); }

Result<Element> read_at(Bytes input, Bytes* rest, int depth) {
  if (depth > kMaxDerDepth) return malformed("ASN.1 nesting too deep");
  if (input.empty()) return malformed("ASN.1 element missing");
  std::size_t pos = 0;
  Element e;
  const std::uint8_t id = input[pos++];
  e.tag_class = static_cast<TagClass>(id >> 6);
  e.constructed = (id & 0x20) != 0;
  e.number = id & 0x1F;
  // Low five bits all set announce a tag number in the following bytes, seven bits each, high bit
  // meaning more. 9F 81 00 gives (1 << 7) | 0 = 128. At most four such bytes are taken, so the
  // number stays within 28 bits.
  if (e.number == 0x1F) {
    e.number = 0;
    std::uint8_t b;
    int n = 0;
    do {
      if (pos >= input.size() || ++n > 4) return malformed("ASN.1 tag number invalid");
      b = input[pos++];
      e.number = (e.number << 7) | (b & 0x7F);
    } while (b & 0x80);
  }
  if (pos >= input.size()) return malformed("ASN.1 length missing");
  const std::uint8_t first = input[pos++];
  if (first == 0x80) {
    if (!e.constructed) return malformed("ASN.1 indefinite length on a primitive element");
    e.indefinite = true;
    const std::size_t start = pos;
    // An indefinite length gives no size, so the end is found by parsing child after child until
    // two zero bytes stand where the next child would start. Searching for 00 00 directly would
    // stop inside a child whose content holds zeros.
    while (true) {
      if (pos + 2 > input.size()) return malformed("ASN.1 end-of-contents missing");
      if (input[pos] == 0 && input[pos + 1] == 0) break;
      Bytes after;
      Result<Element> child = read_at(input.subspan(pos), &after, depth + 1);
      if (!child.ok()) return child.error();
      // `after` is a suffix of `input`, so the difference in size is the offset just behind the
      // child.
      pos = input.size() - after.size();
    }
    e.content = input.subspan(start, pos - start);
    pos += 2;
  } else {
    std::size_t len = 0;
    if (first & 0x80) {
      const int n = first & 0x7F;
      if (n > 4 || n == 0x7F) return malformed("ASN.1 length too large");
      for (int i = 0; i < n; ++i) {
        if (pos >= input.size()) return malformed("ASN.1 length truncated");
        len = (len << 8) | input[pos++];
      }
    } else {
      len = first;
    }
    // pos never exceeds input.size() here, so the subtraction cannot wrap, while pos + len could
    // where std::size_t has 32 bits.
    if (len > input.size() - pos) return malformed("ASN.1 content truncated");
    e.content = input.subspan(pos, len);
    pos += len;
  }
  e.encoding = input.subspan(0, pos);
  if (rest) *rest = input.subspan(pos);
  return e;
}

Result<std::vector<Element>> children_at(const Element& e, int depth) {
  if (!e.constructed) return malformed("ASN.1 element is not constructed");
  std::vector<Element> out;
  Bytes rest = e.content;
  // Each parsed element consumes at least two bytes, identifier and length, so the loop ends.
  // Empty content gives an empty list.
  while (!rest.empty()) {
    Bytes after;
    CV_ASSIGN_OR_RETURN(Element child, read_at(rest, &after, depth + 1));
    out.push_back(child);
    rest = after;
  }
  return out;
}

// The outer tag is not checked, which lets implicitly tagged strings through; segments must be
// OCTET STRINGs. 24 80 04 02 AA BB 04 01 CC 00 00 appends AA BB CC. On failure `out` may hold a
// part of the value, which octet_string_value drops.
Status join_octets(const Element& e, std::vector<std::uint8_t>& out, int depth) {
  if (depth > kMaxDerDepth) return malformed("ASN.1 nesting too deep");
  if (!e.constructed) {
    out.insert(out.end(), e.content.begin(), e.content.end());
    return Status();
  }
  CV_ASSIGN_OR_RETURN(std::vector<Element> parts, children_at(e, depth));
  for (const Element& p : parts) {
    if (!p.is_universal(kOctetString)) return malformed("ASN.1 string segment is no OCTET STRING");
    CV_RETURN_IF_ERROR(join_octets(p, out, depth + 1));
  }
  return Status();
}

void put_length(std::vector<std::uint8_t>& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  std::uint8_t buf[8];
  int n = 0;
  while (len > 0) {
    buf[n++] = static_cast<std::uint8_t>(len & 0xFF);
    len >>= 8;
  }
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(buf[--n]);
}

// Expects an encoding that read_at accepted. For 9F 81 00 the loop passes 81, stops at 00, and the
// last increment counts it: 3 bytes.
std::size_t identifier_length(Bytes encoding) {
  std::size_t n = 1;
  if ((encoding[0] & 0x1F) == 0x1F) {
    while (n < encoding.size() && (encoding[n] & 0x80)) ++n;
    ++n;
  }
  return n;
}

// Works from the inside out, because a parent's length is known only once its children are
// rewritten. The result lacks e's own header, which the caller writes.
Result<std::vector<std::uint8_t>> reencode_content(const Element& e, int depth) {
  if (depth > kMaxDerDepth) return malformed("ASN.1 nesting too deep");
  if (!e.constructed) return std::vector<std::uint8_t>(e.content.begin(), e.content.end());
  CV_ASSIGN_OR_RETURN(std::vector<Element> parts, children_at(e, depth));
  std::vector<std::uint8_t> out;
  for (const Element& p : parts) {
    if (!p.constructed) {
      out.insert(out.end(), p.encoding.begin(), p.encoding.end());
      continue;
    }
    CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> inner, reencode_content(p, depth + 1));
    // The identifier octets stay as they were; only the length takes the definite form.
    const std::size_t id_len = identifier_length(p.encoding);
    out.insert(out.end(), p.encoding.begin(), p.encoding.begin() + static_cast<long>(id_len));
    put_length(out, inner.size());
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

}  // namespace

Result<Element> read_element(Bytes input, Bytes* rest) { return read_at(input, rest, 0); }

Result<Element> read_single(Bytes input) {
  Bytes rest;
  CV_ASSIGN_OR_RETURN(Element e, read_at(input, &rest, 0));
  if (!rest.empty()) return malformed("ASN.1 trailing bytes");
  return e;
}

Result<std::vector<Element>> children(const Element& e) { return children_at(e, 0); }

Result<std::vector<std::uint8_t>> octet_string_value(const Element& e) {
  std::vector<std::uint8_t> out;
  CV_RETURN_IF_ERROR(join_octets(e, out, 0));
  return out;
}

Result<std::string> oid_text(const Element& e) {
  if (!e.is_universal(kOid) || e.constructed || e.content.empty()) {
    return malformed("ASN.1 element is no OBJECT IDENTIFIER");
  }
  std::string out;
  std::uint64_t value = 0;
  bool first = true;
  int bytes = 0;
  for (std::size_t i = 0; i < e.content.size(); ++i) {
    const std::uint8_t b = e.content[i];
    if (bytes == 0 && b == 0x80) return malformed("ASN.1 OBJECT IDENTIFIER not minimal");
    // Nine bytes of seven bits are 63 bits, so `value` cannot overflow.
    if (++bytes > 9) return malformed("ASN.1 OBJECT IDENTIFIER arc too large");
    value = (value << 7) | (b & 0x7F);
    if (b & 0x80) {
      if (i + 1 == e.content.size()) return malformed("ASN.1 OBJECT IDENTIFIER truncated");
      continue;
    }
    if (first) {
      // The first encoded number holds two arcs as top * 40 + second: 42 becomes "1.2". Only top
      // arc 2 may have a second arc of 40 or more, so everything from 80 up belongs to it.
      const std::uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      out = std::to_string(top) + "." + std::to_string(value - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
    bytes = 0;
  }
  return out;
}

// A0 80 30 80 02 01 05 00 00 00 00 with tag byte 0x31 becomes 31 05 30 03 02 01 05.
Result<std::vector<std::uint8_t>> reencode_definite(const Element& e, std::uint8_t tag_byte) {
  CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> content, reencode_content(e, 0));
  std::vector<std::uint8_t> out;
  out.push_back(tag_byte);
  put_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace corvane::crypto::der
