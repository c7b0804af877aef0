// Which stored key a message to a recipient is encrypted with, and why a stored key cannot
// be used. The compose window's key check and the outgoing protection ask the same
// question, so that encryption is never offered with a key that sending then refuses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "crypto/key_store.h"
#include "runtime/clock.h"
#include "storage/db_state.h"

namespace corvane::crypto {

// Why a stored key cannot encrypt; the code is the frontend's ("revoked", "expired",
// "notYetValid", "noEncryptionKey", "unreadable").
enum class KeyProblem { kRevoked, kExpired, kNotYetValid, kNoEncryptionKey, kUnreadable };

std::string key_problem_code(KeyProblem problem);
// "widerrufen", "abgelaufen", "noch nicht gültig", "kein Schlüssel zum Verschlüsseln",
// "nicht lesbar" (and the English pair).
std::string key_problem_text(KeyProblem problem, bool german);

// The reason the row cannot encrypt at `clock`'s wall time, or nothing when it can.
std::optional<KeyProblem> recipient_key_problem(const CryptoKey& row, const runtime::Clock& clock);

struct RecipientKey {
  std::optional<CryptoKey> key;         // the first usable key in the default-key order
  std::optional<KeyProblem> problem;    // when keys exist but none is usable: the first's reason
  bool any_stored() const { return key.has_value() || problem.has_value(); }
};

// Among the keys of the address and protocol, in the order of the default-key rule, the
// first that can encrypt (so an expired newest certificate gives way to a valid older one).
[[nodiscard]] Result<RecipientKey> choose_recipient_key(storage::DbState& db, std::string_view address,
                                                      std::string_view protocol,
                                                      const runtime::Clock& clock);

// "Der OpenPGP-Schlüssel von {address} ist nicht verwendbar: {reason}." and its English pair.
Error unusable_recipient_key_error(std::string_view protocol, std::string_view address, KeyProblem problem);

}  // namespace corvane::crypto
