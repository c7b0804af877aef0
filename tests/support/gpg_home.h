// gpg with a private, temporary home: the oracle that makes the OpenPGP keys the tests
// import and reads back what we generate. The home (and its agent) goes with the object.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace corvane::testing {

class GpgHome {
 public:
  GpgHome();
  ~GpgHome();  // stops the agent of this home
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  // gpg --homedir HOME --batch --yes --pinentry-mode loopback --passphrase '' <args>;
  // with `faked_time` (gpg's "YYYYMMDDTHHMMSS") gpg runs at that time.
  ProgramOutput gpg(const std::vector<std::string>& args, const std::string& faked_time = "") const;
  // The same with the given passphrase (a protected key).
  ProgramOutput gpg_with_passphrase(const std::vector<std::string>& args, const std::string& passphrase,
                                    const std::string& faked_time = "") const;

  // A new key with one user id; "0" for no expiry, else gpg's expiry text ("1y", "2d").
  // Returns its fingerprint (upper-case hex).
  std::string make_key(const std::string& user_id, const std::string& expire = "0",
                       const std::string& faked_time = "", const std::string& passphrase = "") const;

  std::string export_public(const std::string& fpr) const;
  std::string export_secret(const std::string& fpr, const std::string& passphrase = "") const;
  // `gpg --list-packets` of the given data.
  std::string list_packets(const std::string& data) const;
  // Writes `text` into a file of the home and returns its path.
  std::string write_file(const std::string& name, const std::string& text) const;

  const std::string& home() const { return home_; }

 private:
  TempDir dir_;
  std::string home_;
};

}  // namespace corvane::testing
