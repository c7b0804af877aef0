/*
 * Runs the real gpg against a throwaway home directory, one process per call. The calls funnel
 * through gpg_with_passphrase(), which puts the common options before the caller's arguments.
 * State lives on disk in that home, so a key from make_key() can later be exported by its
 * fingerprint. make_key() throws when gpg fails, while the export and listing helpers return
 * whatever gpg printed.
 */
#include "support/gpg_home.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvane::testing {

GpgHome::GpgHome() {
  // The home is a subfolder of dir_, so files from write_file() land beside it, not among gpg's
  // own. Mode 0700 keeps gpg from warning about unsafe permissions.
  home_ = (dir_ / "g").string();
  ::mkdir(home_.c_str(), 0700);
}

// Runs before dir_ is destroyed, so the agent is told to stop while its home still exists.
GpgHome::~GpgHome() {
  (void)run_program({"gpgconf", "--homedir", home_, "--kill", "gpg-agent"});
}

ProgramOutput GpgHome::gpg_with_passphrase(const std::vector<std::string>& args,
                                           const std::string& passphrase,
                                           const std::string& faked_time) const {
  std::vector<std::string> argv = {"gpg", "--homedir", home_, "--batch", "--yes",
                                   "--no-tty", "--pinentry-mode", "loopback", "--passphrase",
                                   passphrase};
  if (!faked_time.empty()) {
    argv.push_back("--faked-system-time");
    // The trailing "!" freezes gpg's clock at that time instead of letting it run on from there.
    argv.push_back(faked_time + "!");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

ProgramOutput GpgHome::gpg(const std::vector<std::string>& args, const std::string& faked_time) const {
  return gpg_with_passphrase(args, "", faked_time);
}

std::string GpgHome::make_key(const std::string& user_id, const std::string& expire,
                              const std::string& faked_time, const std::string& passphrase) const {
  ProgramOutput made = gpg_with_passphrase(
      {"--quick-gen-key", user_id, "ed25519", "cert,sign", expire}, passphrase, faked_time);
  if (made.exit_code != 0) throw std::runtime_error("gpg --quick-gen-key: " + made.err);
  // Listed before the encryption subkey is added: a subkey has an fpr record too, and the loop
  // below keeps the last one it sees.
  ProgramOutput listed = gpg({"--with-colons", "--list-keys", user_id});
  std::istringstream lines(listed.out);
  std::string line;
  std::string fpr;
  while (std::getline(lines, line)) {
    if (line.rfind("fpr:", 0) == 0) {
      // fpr:::::::::FINGERPRINT:
      std::size_t end = line.rfind(':');
      // For "fpr:::::::::ABCD:" end is 16 and start is 11, so four characters from position 12 are
      // taken.
      std::size_t start = line.rfind(':', end - 1);
      fpr = line.substr(start + 1, end - start - 1);
    }
  }
  if (fpr.empty()) throw std::runtime_error("no fingerprint for " + user_id);
  // The encryption subkey, like any key made for mail.
  ProgramOutput sub = gpg_with_passphrase({"--quick-add-key", fpr, "cv25519", "encr", expire},
                                          passphrase, faked_time);
  if (sub.exit_code != 0) throw std::runtime_error("gpg --quick-add-key: " + sub.err);
  return fpr;
}

std::string GpgHome::export_public(const std::string& fpr) const {
  return gpg({"--armor", "--export", fpr}).out;
}

std::string GpgHome::export_secret(const std::string& fpr, const std::string& passphrase) const {
  return gpg_with_passphrase({"--armor", "--export-secret-keys", fpr}, passphrase).out;
}

std::string GpgHome::write_file(const std::string& name, const std::string& text) const {
  std::string path = (dir_ / name).string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string GpgHome::list_packets(const std::string& data) const {
  // Each call overwrites the same packets.in.
  std::string path = write_file("packets.in", data);
  return gpg({"--list-packets", path}).out;
}

}  // namespace corvane::testing
