// Our own look at an OpenPGP message before the OpenPGP library sees it: ASCII armor
// removed, the top-level packet headers read (old and new formats, partial body lengths),
// so that the structure can be judged (encrypted at all? integrity-protected?) and the
// recipients' key ids named without decrypting anything. Packet bodies are not parsed
// beyond the key id of a public-key encrypted session key.
//
// Pure and thread-safe. Errors are kMalformed with a short English text for the log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace corvane::crypto::pgp {

// Packet tags used here.
inline constexpr int kTagPkesk = 1;
inline constexpr int kTagSignature = 2;
inline constexpr int kTagSkesk = 3;
inline constexpr int kTagOnePassSig = 4;
inline constexpr int kTagCompressed = 8;
inline constexpr int kTagSymEncrypted = 9;  // no integrity protection
inline constexpr int kTagMarker = 10;
inline constexpr int kTagLiteral = 11;
inline constexpr int kTagPublicKey = 6;
inline constexpr int kTagPublicSubkey = 14;
inline constexpr int kTagSeipd = 18;
inline constexpr int kTagAead = 20;

using KeyId = std::array<std::uint8_t, 8>;

// The error text of an armor whose checksum line does not match its data.
inline constexpr std::string_view kArmorChecksumWrong = "OpenPGP armor checksum wrong";

// The binary data of an armored block whose first line is "-----BEGIN <label>-----";
// armor headers are skipped, the checksum line is checked when present.
[[nodiscard]] Result<std::vector<std::uint8_t>> dearmor(std::string_view text, std::string_view label);

struct Packet {
  int tag = 0;
  std::vector<std::uint8_t> body;  // partial chunks joined; empty for skipped bodies
  std::size_t body_length = 0;
};

// The top-level packets of binary data. Bodies are kept only for the tags in `keep`.
[[nodiscard]] Result<std::vector<Packet>> read_packets(const std::vector<std::uint8_t>& data,
                                                     const std::vector<int>& keep);

enum class MessageKind {
  kEncrypted,       // session-key packets followed by integrity-protected data
  kUnprotected,     // session-key packets followed by data without integrity protection
  kNotEncrypted,    // anything else (signed, literal, compressed, keys, ...)
};

struct MessageScan {
  MessageKind kind = MessageKind::kNotEncrypted;
  std::vector<KeyId> recipients;  // of the v3 PKESK packets, in packet order
  bool wildcard_recipient = false;  // an all-zero key id, or a session key of another version
};

// Fails when the data does not read as packets.
[[nodiscard]] Result<MessageScan> scan_message(const std::vector<std::uint8_t>& data);

// The v4 key ids of the primary key and every subkey of transferable public key packets.
std::vector<KeyId> key_ids_of(const std::vector<std::uint8_t>& key_packets);

}  // namespace corvane::crypto::pgp
