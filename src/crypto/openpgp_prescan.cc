/*
 * Splits OpenPGP data into packets and draws conclusions from their framing without any
 * decryption. dearmor produces the binary form that the other functions take; read_packets walks
 * the headers, and scan_message and key_ids_of both build on it, naming the tags whose bodies they
 * want copied. Each length is compared with the bytes that remain before it is used, and the first
 * broken header fails the whole read, so a returned packet list accounts for the input to its end.
 */
#include "crypto/openpgp_prescan.h"

#include <openssl/sha.h>

#include <algorithm>

#include "core/encoding.h"

namespace corvane::crypto::pgp {
namespace {

Error malformed(const char* what) { return Error::message(what, ErrorKind::kMalformed); }

// The armor checksum of OpenPGP, computed bit by bit from the most significant end; empty data
// would give the start value.
std::uint32_t crc24(const std::vector<std::uint8_t>& data) {
  std::uint32_t crc = 0xB704CE;
  for (std::uint8_t b : data) {
    crc ^= static_cast<std::uint32_t>(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // A bit that has moved up to position 24 is cancelled by the polynomial's own top bit, which
      // brings crc back within 24 bits.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// Removes the "\r" left over from splitting CRLF text at "\n". Leading blanks stay, so an indented
// BEGIN or END line does not match.
std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return line;
}

// A new-format body length; `partial` is set for a partial length.
Result<std::size_t> new_length(const std::vector<std::uint8_t>& d, std::size_t& pos, bool& partial) {
  partial = false;
  if (pos >= d.size()) return malformed("OpenPGP length missing");
  const std::uint8_t b0 = d[pos++];
  if (b0 < 192) return static_cast<std::size_t>(b0);
  if (b0 < 224) {
    if (pos >= d.size()) return malformed("OpenPGP length truncated");
    // Two-byte form, for 192 to 8383: C1 10 gives ((193 - 192) << 8) + 16 + 192 = 464.
    return static_cast<std::size_t>(((b0 - 192) << 8) + d[pos++] + 192);
  }
  if (b0 == 255) {
    if (pos + 4 > d.size()) return malformed("OpenPGP length truncated");
    std::size_t len = (static_cast<std::size_t>(d[pos]) << 24) | (static_cast<std::size_t>(d[pos + 1]) << 16) |
                      (static_cast<std::size_t>(d[pos + 2]) << 8) | d[pos + 3];
    pos += 4;
    return len;
  }
  partial = true;
  // First bytes 224 to 254 give a power of two: EA has the low five bits 10, so the chunk is 1024
  // bytes long and another length follows it.
  return static_cast<std::size_t>(1) << (b0 & 0x1F);
}

}  // namespace

Result<std::vector<std::uint8_t>> dearmor(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(trim_line(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Blank lines may come before the BEGIN line; any other text there is refused.
  std::size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;
  if (i >= lines.size() || lines[i] != begin) return malformed("OpenPGP armor header missing");
  ++i;
  // Armor headers up to the first blank line ("Version: ...", "Comment: ...").
  while (i < lines.size() && !lines[i].empty()) {
    if (lines[i].find(": ") == std::string_view::npos) break;  // no blank line: data starts
    ++i;
  }
  if (i < lines.size() && lines[i].empty()) ++i;
  std::string b64;
  std::optional<std::string> checksum;
  bool ended = false;
  for (; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    // Reading stops at the matching END line, so whatever follows the block is ignored.
    if (l == end) {
      ended = true;
      break;
    }
    // Four base64 characters after "=" encode the three checksum bytes. Padding at the end of a
    // data line does not match, as that line does not start with "=".
    if (l.starts_with("=") && l.size() == 5) {
      checksum = std::string(l.substr(1));
      continue;
    }
    b64 += l;
  }
  // A text cut off before its END line is refused, not decoded as far as it goes.
  if (!ended) return malformed("OpenPGP armor tail missing");
  CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> data, base64_decode(b64));
  if (data.empty()) return malformed("OpenPGP armor empty");
  if (checksum) {
    CV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> crc, base64_decode(*checksum));
    // The three bytes form a big-endian 24-bit number. A mismatch carries its own error code, so a
    // caller can tell it from other malformed input.
    if (crc.size() != 3 ||
        ((static_cast<std::uint32_t>(crc[0]) << 16) | (crc[1] << 8) | crc[2]) != crc24(data)) {
      return Error::message(std::string(kArmorChecksumWrong), ErrorKind::kMalformed)
          .with_code(ErrorCode::kArmorChecksumWrong);
    }
  }
  return data;
}

Result<std::vector<Packet>> read_packets(const std::vector<std::uint8_t>& d, const std::vector<int>& keep) {
  std::vector<Packet> out;
  std::size_t pos = 0;
  while (pos < d.size()) {
    const std::uint8_t h = d[pos++];
    if (!(h & 0x80)) return malformed("OpenPGP packet header invalid");
    Packet p;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    if (h & 0x40) {
      p.tag = h & 0x3F;
      bool partial = true;
      // Chunks repeat until a length that is not partial, which closes the body. E9 followed by
      // 512 bytes, then 05 followed by 5 bytes, is one packet with body_length 517. Data ending
      // after a partial chunk fails in new_length.
      while (partial) {
        CV_ASSIGN_OR_RETURN(std::size_t len, new_length(d, pos, partial));
        // pos never exceeds the size here, so the subtraction cannot wrap; adding pos and len
        // instead could overflow.
        if (len > d.size() - pos) return malformed("OpenPGP packet truncated");
        chunks.emplace_back(pos, len);
        pos += len;
      }
    } else {
      p.tag = (h >> 2) & 0x0F;
      const int type = h & 0x03;
      std::size_t len = 0;
      if (type == 3) {
        len = d.size() - pos;  // indeterminate: to the end of the data
      } else {
        // Length types 0, 1 and 2 mean 1, 2 and 4 big-endian bytes.
        const int n = type == 0 ? 1 : type == 1 ? 2 : 4;
        if (pos + static_cast<std::size_t>(n) > d.size()) return malformed("OpenPGP length truncated");
        for (int k = 0; k < n; ++k) len = (len << 8) | d[pos++];
      }
      if (len > d.size() - pos) return malformed("OpenPGP packet truncated");
      chunks.emplace_back(pos, len);
      pos += len;
    }
    if (p.tag == 0) return malformed("OpenPGP packet tag 0");
    const bool kept = std::find(keep.begin(), keep.end(), p.tag) != keep.end();
    for (auto [start, len] : chunks) {
      // Counted for skipped bodies too, so a packet with an empty body vector still shows its true
      // size.
      p.body_length += len;
      if (kept) p.body.insert(p.body.end(), d.begin() + static_cast<long>(start),
                              d.begin() + static_cast<long>(start + len));
    }
    out.push_back(std::move(p));
  }
  if (out.empty()) return malformed("OpenPGP data empty");
  return out;
}

Result<MessageScan> scan_message(const std::vector<std::uint8_t>& data) {
  // Only the session-key packets are copied; the encrypted data, usually the bulk of a message, is
  // merely measured.
  CV_ASSIGN_OR_RETURN(std::vector<Packet> packets, read_packets(data, {kTagPkesk}));
  MessageScan scan;
  std::size_t i = 0;
  while (i < packets.size() && packets[i].tag == kTagMarker) ++i;
  std::size_t esk = 0;
  for (; i < packets.size(); ++i) {
    const Packet& p = packets[i];
    if (p.tag == kTagPkesk) {
      ++esk;
      // A version 3 body starts with the version byte and the eight-byte key id, hence at least 9
      // bytes. A shorter body has no readable id and is treated as a wildcard below.
      if (p.body.size() >= 9 && p.body[0] == 3) {
        KeyId id;
        std::copy(p.body.begin() + 1, p.body.begin() + 9, id.begin());
        if (std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; })) {
          scan.wildcard_recipient = true;
        } else {
          scan.recipients.push_back(id);
        }
      } else {
        scan.wildcard_recipient = true;
      }
    } else if (p.tag == kTagSkesk) {
      ++esk;
    } else if (p.tag != kTagMarker) {
      // Leaves i at the first packet after the session keys, the one that decides the kind.
      break;
    }
  }
  // Without a session-key packet, or with nothing after the session keys, the kind stays
  // kNotEncrypted, even if the data begins with an encrypted-data packet.
  if (esk == 0 || i >= packets.size()) return scan;
  const int tag = packets[i].tag;
  if (tag == kTagSeipd || tag == kTagAead) {
    scan.kind = MessageKind::kEncrypted;
  } else if (tag == kTagSymEncrypted) {
    scan.kind = MessageKind::kUnprotected;
  }
  return scan;
}

std::vector<KeyId> key_ids_of(const std::vector<std::uint8_t>& key_packets) {
  std::vector<KeyId> out;
  Result<std::vector<Packet>> packets = read_packets(key_packets, {kTagPublicKey, kTagPublicSubkey});
  // Unreadable packets give an empty list, which a caller cannot tell from data without version 4
  // keys.
  if (!packets.ok()) return out;
  for (const Packet& p : *packets) {
    if (p.tag != kTagPublicKey && p.tag != kTagPublicSubkey) continue;
    // The length has to fit the two-byte field hashed below, hence the upper bound.
    if (p.body.empty() || p.body[0] != 4 || p.body.size() > 0xFFFF) continue;
    // A version 4 fingerprint is SHA-1 over 0x99, the two-byte body length and the body, whatever
    // header format the packet itself used. A body of 269 bytes gives the prefix 99 01 0D.
    std::vector<std::uint8_t> hashed = {0x99, static_cast<std::uint8_t>(p.body.size() >> 8),
                                        static_cast<std::uint8_t>(p.body.size() & 0xFF)};
    hashed.insert(hashed.end(), p.body.begin(), p.body.end());
    std::uint8_t fpr[SHA_DIGEST_LENGTH];
    SHA1(hashed.data(), hashed.size(), fpr);
    KeyId id;
    // The key id is the last 8 of the fingerprint's 20 bytes.
    std::copy(fpr + 12, fpr + 20, id.begin());
    out.push_back(id);
  }
  return out;
}

}  // namespace corvane::crypto::pgp
