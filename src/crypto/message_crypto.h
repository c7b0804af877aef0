// What the opening of an incoming message's OpenPGP or S/MIME protection finds: the
// signature and encryption state shown beside the message, and the inner content when it
// could be decrypted or unwrapped. The openers in this folder produce these; the mail
// store keeps them (mail/side_records.h writes and reads the stored column).
#pragma once

#include <optional>
#include <string>

namespace corvane::crypto {

struct CryptoMessageInfo {
  std::string protocol;  // "openpgp" or "smime"
  bool is_signed = false;
  std::string signature_status;  // "valid", "untrusted", "invalid", "unknown_key", ...
  bool encrypted = false;
  bool decrypted = false;
  std::optional<std::string> signer_email;
  std::optional<std::string> signer_name;
  std::optional<std::string> fingerprint;
  std::optional<std::string> detail;  // explanatory text for the user
  bool block_remote_images = false;

  friend bool operator==(const CryptoMessageInfo&, const CryptoMessageInfo&) = default;
};

struct CryptoAnalysis {
  CryptoMessageInfo info;
  // The decrypted or unwrapped MIME content that takes the place of the outer message's
  // bodies, snippet, attachments and e-invoice; nothing when there is none.
  std::optional<std::string> inner_mime;
};

}  // namespace corvane::crypto
