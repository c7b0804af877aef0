// A test certificate authority made by the openssl CLI in a temporary folder, issuing RSA
// (or other) S/MIME certificates for an address; and the key-store rows and vault entries
// of own and contact keys made by gpg and openssl, for the outgoing-protection tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/key_store.h"
#include "storage/db_state.h"
#include "storage/vault.h"
#include "support/gpg_home.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::testing {

struct SmimeIdentity {
  std::string cert_path;  // PEM
  std::string key_path;   // PEM (PKCS#8)
  std::string cert_pem;
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_pkcs8_der;
  std::vector<std::uint8_t> key_pkcs1_der;  // empty for a key that is not RSA
};

class SmimeCa {
 public:
  SmimeCa();  // throws std::runtime_error when openssl fails
  const std::string& ca_path() const { return ca_pem_; }
  std::string path(const std::string& name) const;

  // A certificate for `email` (subject emailAddress and subjectAltName) signed by the CA.
  // `key` is openssl's -newkey argument ("rsa:2048", "ec" with `ec_curve`).
  SmimeIdentity issue(const std::string& name, const std::string& email, const std::string& key = "rsa:2048");
  // The same certificate re-signed by the CA with a validity that ended yesterday.
  SmimeIdentity expire(const SmimeIdentity& identity, const std::string& name);

  // openssl <args>, throwing when it fails.
  ProgramOutput openssl(const std::vector<std::string>& args) const;
  // openssl <args> whatever its exit code.
  ProgramOutput try_openssl(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::string ca_pem_;
  std::string ca_key_;
  int serial_ = 100;
};

std::string read_file_text(const std::string& path);
void write_file_text(const std::string& path, const std::string& text);

// Stores an own OpenPGP key of `gpg` (secret in the vault) or a contact's public key; the
// row's address is `email`. Returns the stored row.
crypto::CryptoKey store_own_pgp_key(storage::DbState& db, storage::CredentialVault& vault,
                                    const GpgHome& gpg, const std::string& fpr, const std::string& email);
crypto::CryptoKey store_contact_pgp_key(storage::DbState& db, const GpgHome& gpg, const std::string& fpr,
                                        const std::string& email);
// Stores an own S/MIME identity (through a PKCS#12 file and its import) or a contact's
// certificate.
crypto::CryptoKey store_own_smime_key(storage::DbState& db, storage::CredentialVault& vault,
                                      const SmimeCa& ca, const SmimeIdentity& identity, const std::string& email);
crypto::CryptoKey store_contact_smime_key(storage::DbState& db, const SmimeIdentity& identity,
                                          const std::string& email);

}  // namespace corvane::testing
