// Release tool of the updater: makes key pairs, signs a feed, and makes an update package.
//
//   update_tool keygen <secret-key-file>
//       writes a new Ed25519 secret key (128 hex digits, mode 0600) and prints the public
//       key (64 hex digits) for CORVANE_UPDATE_FEED_KEY or CORVANE_UPDATE_PUBLISHER_KEY.
//   update_tool sign-feed <secret-key-file> <latest.json>
//       writes <latest.json>.sig: the Base64 signature of the file's exact bytes.
//   update_tool make-package <secret-key-file> <publisher> <team> <version> <install-root> <out.tar>
//       lists and signs the tree that `cmake --install` laid out in <install-root> (its
//       lib/corvane-desktop/ left out) and writes the package; prints its SHA-256 and
//       size for the manifest. Relative paths are taken from the working directory.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/encoding.h"
#include "updater/download.h"
#include "updater/package.h"

namespace {

using corvane::Result;

int usage() {
  std::fprintf(stderr,
               "usage: update_tool keygen <secret-key-file>\n"
               "       update_tool sign-feed <secret-key-file> <latest.json>\n"
               "       update_tool make-package <secret-key-file> <publisher> <team> <version> "
               "<install-root> <out.tar>\n");
  return 2;
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

bool load_secret(const std::string& path, std::array<std::uint8_t, 64>& key) {
  std::string text;
  if (!read_file(path, text)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  Result<std::vector<std::uint8_t>> bytes = corvane::hex_decode(text);
  if (!bytes.ok() || bytes->size() != 64) return false;
  std::memcpy(key.data(), bytes->data(), 64);
  return true;
}

int keygen(const std::string& path) {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::string text = corvane::hex_encode(sk) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  sodium_memzero(sk.data(), sk.size());
  if (!ok) return 1;
  std::printf("%s\n", corvane::hex_encode(pk).c_str());
  return 0;
}

int sign_feed(const std::string& key_path, const std::string& feed) {
  std::array<std::uint8_t, 64> sk{};
  if (!load_secret(key_path, sk)) {
    std::fprintf(stderr, "unreadable secret key %s\n", key_path.c_str());
    return 1;
  }
  std::string body;
  if (!read_file(feed, body)) {
    std::fprintf(stderr, "cannot read %s\n", feed.c_str());
    return 1;
  }
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(body.data()),
                       body.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  std::ofstream out(feed + ".sig", std::ios::binary | std::ios::trunc);
  out << corvane::base64_encode(sig) << "\n";
  return out ? 0 : 1;
}

int make_package(char** argv) {
  std::array<std::uint8_t, 64> sk{};
  if (!load_secret(argv[0], sk)) {
    std::fprintf(stderr, "unreadable secret key %s\n", argv[0]);
    return 1;
  }
  corvane::updater::FileList list;
  list.publisher = argv[1];
  list.team_id = argv[2];
  list.version = argv[3];
  Result<std::vector<corvane::updater::PackageFile>> files = corvane::updater::list_tree(argv[4]);
  if (!files.ok()) {
    std::fprintf(stderr, "%s\n", files.error().text().c_str());
    return 1;
  }
  list.files = *std::move(files);
  std::string text = corvane::updater::write_file_list(list);
  std::string sig = corvane::updater::sign_text(text, sk);
  sodium_memzero(sk.data(), sk.size());
  corvane::Status written = corvane::updater::write_package(argv[5], text, sig, argv[4]);
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  Result<corvane::updater::FileDigest> digest =
      corvane::updater::hash_file(argv[5], std::numeric_limits<std::uint64_t>::max());
  if (!digest.ok()) return 1;
  std::printf("%s %llu\n", corvane::hex_encode(digest->sha256).c_str(),
              static_cast<unsigned long long>(digest->size));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "keygen" && argc == 3) return keygen(argv[2]);
  if (cmd == "sign-feed" && argc == 4) return sign_feed(argv[2], argv[3]);
  if (cmd == "make-package" && argc == 8) return make_package(argv + 2);
  return usage();
}
