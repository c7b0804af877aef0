#include "mail/crypto_analysis.h"

namespace corvane::mail {

std::optional<CryptoAnalysis> analyze_message_crypto(std::string_view, storage::DbState&,
                                                     storage::CredentialVault&) {
  return std::nullopt;
}

}  // namespace corvane::mail
