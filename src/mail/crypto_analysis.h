// The look at an incoming message's OpenPGP or S/MIME protection that every synchronised
// message gets before it is stored: the signature and encryption state, and the inner
// content when the message could be decrypted or unwrapped.
//
// Until the message-security readers are wired in behind this call, no message is found
// protected. Thread-safe; never fails (a message that cannot be analysed is unprotected).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mail/side_records.h"
#include "storage/db_state.h"
#include "storage/vault.h"

namespace corvane::mail {

struct CryptoAnalysis {
  CryptoMessageInfo info;
  // The decrypted or unwrapped MIME content that takes the place of the outer message's
  // bodies, snippet, attachments and e-invoice; nothing when there is none.
  std::optional<std::string> inner_mime;
};

// Nothing for a message without OpenPGP or S/MIME protection.
std::optional<CryptoAnalysis> analyze_message_crypto(std::string_view raw, storage::DbState& db,
                                                     storage::CredentialVault& vault);

}  // namespace corvane::mail
