// Test key pairs and configs for the updater tests: every run makes fresh keys, so no
// private key that any build trusts ever exists in the repository.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.h"
#include "updater/config.h"

namespace corvane::testing {

struct TestKeyPair {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};

  TestKeyPair() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
  }
  std::string public_hex() const { return hex_encode(pk); }
  std::array<std::uint8_t, 64> sign_raw(std::string_view message) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), sk.data());
    return sig;
  }
  std::string sign_bytes(std::string_view message) const {
    auto sig = sign_raw(message);
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  }
  std::string sign_hex(std::string_view message) const { return hex_encode(sign_raw(message)); }
  std::string sign_base64(std::string_view message) const { return base64_encode(sign_raw(message)); }
};

// A config for a feed at https://<host>/downloads/desktop/ running version 1.2.17.
inline updater::UpdaterConfig test_config(const TestKeyPair& feed, const TestKeyPair& publisher,
                                          std::string host = "updates.example.test") {
  updater::UpdaterConfig c;
  c.host = std::move(host);
  c.feed_key_hex = feed.public_hex();
  c.publisher_key_hex = publisher.public_hex();
  c.publisher = "Veldra GmbH";
  c.team_id = "V3LDR4GMBH";
  c.running_version = "1.2.17";
  c.platform_key = "linux-x86_64";
  return c;
}

}  // namespace corvane::testing
