#include "storage/vault_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "storage/atomic_file.h"
#include "storage/posix_io.h"

namespace corvane::storage {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

bool only_white_space(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::vector<std::uint8_t> entry_aad(std::string_view name) {
  std::vector<std::uint8_t> aad(labels::kVaultEntry.size() + name.size());
  std::memcpy(aad.data(), labels::kVaultEntry.data(), labels::kVaultEntry.size());
  if (!name.empty()) std::memcpy(aad.data() + labels::kVaultEntry.size(), name.data(), name.size());
  return aad;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical form: the bits the padding leaves over must be zero.
    if ((padding == 1 && (n & 0xff) != 0) || (padding == 2 && (n & 0xffff) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>(n >> 16));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

Result<VaultEntries> read_vault_file(const std::filesystem::path& path) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> content, io::read_file_if_exists(path));
  VaultEntries entries;
  if (!content || only_white_space(*content)) return entries;
  nlohmann::json doc = nlohmann::json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Error::message(kVaultCorruptText);
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) return Error::message(kVaultCorruptText);
    entries.emplace(it.key(), it.value().get<std::string>());
  }
  return entries;
}

Status write_vault_file(const std::filesystem::path& path, const VaultEntries& entries) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, text] : entries) doc[name] = text;
  const std::string text = doc.dump(2);
  return write_file_atomic(path, as_bytes(text));
}

Result<SecretText> decrypt_vault_entry(KeyView key, std::string_view name,
                                       std::string_view base64) {
  std::optional<std::string> raw = base64_decode(base64);
  if (!raw) return Error::message("corrupt vault entry");
  SecretText guard(std::move(*raw));  // wipes the sealed bytes on every path
  const std::string_view sealed_all = guard.view();
  if (sealed_all.size() < kGcmNonceSize + 1) return Error::message("corrupt vault entry length");

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sealed_all.data());
  std::span<const std::uint8_t, kGcmNonceSize> nonce(bytes, kGcmNonceSize);
  ByteView sealed(bytes + kGcmNonceSize, sealed_all.size() - kGcmNonceSize);
  if (sealed.size() < kGcmTagSize) return Error::message("vault decryption failed");

  std::string plain(sealed.size() - kGcmTagSize, '\0');
  std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size());
  GcmCipher cipher(key);
  const std::vector<std::uint8_t> aad = entry_aad(name);
  if (!cipher.open(nonce, aad, sealed, out) && !cipher.open(nonce, {}, sealed, out)) {
    platform::wipe_string(plain);
    return Error::message("vault decryption failed");
  }
  if (!valid_utf8(plain)) {
    platform::wipe_string(plain);
    return Error::message("corrupt utf8 in vault entry");
  }
  return SecretText(std::move(plain));
}

Result<std::string> encrypt_vault_entry(KeyView key, std::string_view name,
                                        std::string_view secret) {
  std::vector<std::uint8_t> sealed(kGcmNonceSize + secret.size() + kGcmTagSize);
  std::span<std::uint8_t, kGcmNonceSize> nonce(sealed.data(), kGcmNonceSize);
  if (!fill_random(nonce).ok()) return Error::message("vault encryption failed");
  GcmCipher cipher(key);
  if (!cipher.seal(nonce, entry_aad(name), as_bytes(secret),
                   std::span<std::uint8_t>(sealed).subspan(kGcmNonceSize))) {
    return Error::message("vault encryption failed");
  }
  return base64_encode(sealed);
}

Result<std::optional<SecretText>> read_vault_entry(const std::filesystem::path& path,
                                                   KeyView key, std::string_view name) {
  CV_ASSIGN_OR_RETURN(VaultEntries entries, read_vault_file(path));
  auto it = entries.find(std::string(name));
  if (it == entries.end()) return std::optional<SecretText>();
  CV_ASSIGN_OR_RETURN(SecretText secret, decrypt_vault_entry(key, name, it->second));
  return std::optional<SecretText>(std::move(secret));
}

Status write_vault_entry(const std::filesystem::path& path, KeyView key,
                         std::string_view name, std::string_view secret) {
  CV_ASSIGN_OR_RETURN(VaultEntries entries, read_vault_file(path));
  CV_ASSIGN_OR_RETURN(std::string text, encrypt_vault_entry(key, name, secret));
  entries.insert_or_assign(std::string(name), std::move(text));
  return write_vault_file(path, entries);
}

KeyBytes derive_vault_subkey(KeyView data_key) {
  return derive_labelled_key(labels::kVaultSubkey, {data_key});
}

KeyBytes derive_legacy_local_key(ByteView content) {
  return derive_labelled_key(labels::kLegacyKeyFile, {content});
}

}  // namespace corvane::storage
