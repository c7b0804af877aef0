// The look at an incoming message's OpenPGP or S/MIME protection that every synchronised
// message gets before it is stored: the signature and encryption state, and the inner
// content when the message could be decrypted or unwrapped.
//
// OpenPGP (PGP/MIME encrypted or signed, inline armored or cleartext-signed text/plain)
// goes to crypto/openpgp_incoming.h, S/MIME (pkcs7-mime, multipart/signed with a pkcs7
// signature) to crypto/smime_incoming.h; anything else is unprotected. The sender handed
// to them is the one address of the only From field.
//
// Thread-safe; never fails (a message that cannot be analysed is unprotected).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/message_crypto.h"
#include "mail/side_records.h"
#include "storage/db_state.h"
#include "runtime/clock.h"
#include "storage/vault.h"

namespace corvane::mail {

using crypto::CryptoAnalysis;

// Nothing for a message without OpenPGP or S/MIME protection. Messages that
// may_be_protected() rules out are answered without further work. Keys and certificates
// are judged valid or expired at `clock`'s wall time.
std::optional<CryptoAnalysis> analyze_message_crypto(std::string_view raw, storage::DbState& db,
                                                     storage::CredentialVault& vault,
                                                     const runtime::Clock& clock);

// The cheap look at the structure that comes first: false when the top-level Content-Type
// is none of the protected kinds, or is text/plain (or missing) and the body nowhere holds
// "-----BEGIN PGP ". A message it rules out gets no analysis from
// analyze_message_crypto_unscreened either; true says only that the full look is needed.
bool may_be_protected(std::string_view raw);

// The full analysis without that first look; gives the same as analyze_message_crypto for
// every message.
std::optional<CryptoAnalysis> analyze_message_crypto_unscreened(std::string_view raw,
                                                                storage::DbState& db,
                                                                storage::CredentialVault& vault,
                                                                const runtime::Clock& clock);

}  // namespace corvane::mail
