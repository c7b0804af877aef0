// Main headers of the container: reading, wrapping and unwrapping the data key.
#include <argon2.h>

#include <cstring>
#include <fstream>

#include "core/random.h"
#include "core/secret.h"
#include "storage/page_vfs.h"
#include "storage/posix_io.h"
#include "storage/vfs_format.h"

namespace corvane::storage {

namespace {

const char kBadParams[] = "Ungültige oder beschädigte Argon2id-Header-Parameter.";
const char kBadFormat[] = "Ungültiges CVVFS02-Headerformat.";
const char kWrongPassword[] = "Falsches Master-Passwort oder beschädigte Datenbank.";

}  // namespace

// Memory is in KiB, so the range is 4 MiB to 512 MiB. The limits bound the work and memory that
// numbers read from a file can demand of Argon2.
bool kdf_params_acceptable(const KdfParams& params) {
  return params.memory_kib >= 4096 && params.memory_kib <= 524288 && params.iterations >= 1 &&
         params.iterations <= 20 && params.parallelism >= 1 && params.parallelism <= 16;
}

// Needs no password, so the fields are checked for format and range but not authenticated; that
// happens in open_vfs_header, when the sealed key is opened.
Result<ContainerHeader> parse_container_header(ByteView header) {
  if (header.size() < kVfsHeaderSize ||
      std::memcmp(header.data(), vfs_format::kMagic.data(), vfs_format::kMagic.size()) != 0) {
    return Error::message(kBadFormat);
  }
  ContainerHeader out;
  // The numbers are little-endian: bytes 00 00 01 00 here mean 65536 KiB, or 64 MiB.
  out.kdf.memory_kib = vfs_format::get_u32(header.data() + 8);
  out.kdf.iterations = vfs_format::get_u32(header.data() + 12);
  out.kdf.parallelism = vfs_format::get_u32(header.data() + 16);
  if (!kdf_params_acceptable(out.kdf)) return Error::message(kBadParams);
  std::memcpy(out.kdf_salt.data(), header.data() + 20, 32);
  std::memcpy(out.file_id.data(), header.data() + 112, 16);
  return out;
}

Result<ContainerHeader> read_container_header(const std::filesystem::path& path) {
  std::array<std::uint8_t, kVfsHeaderSize> bytes{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return io::os_error(errno);
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  // A file shorter than a header is reported as a format error, not as an OS error.
  if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
    return Error::message(kBadFormat);
  }
  return parse_container_header(bytes);
}

KeyBytes new_random_key() {
  KeyBytes key;
  random_bytes(key.mutable_view());
  return key;
}

// The same password, salt and parameters give the same key, which is how open_vfs_header recovers
// the key that wrap_dek_into_header sealed with. The range check comes before Argon2 runs, so it
// covers both callers.
Result<KeyBytes> derive_kek(std::string_view password, ByteView salt, const KdfParams& params) {
  if (!kdf_params_acceptable(params)) return Error::message(kBadParams);
  KeyBytes kek;
  const int rc = argon2_hash(params.iterations, params.memory_kib, params.parallelism,
                             password.data(), password.size(), salt.data(), salt.size(),
                             kek.mutable_view().data(), kKeySize, nullptr, 0, Argon2_id,
                             ARGON2_VERSION_13);
  if (rc != ARGON2_OK) {
    return Error::message(std::string("Argon2id key derivation failed: ") +
                          argon2_error_message(rc));
  }
  return kek;
}

// Layout: magic at 0, KDF parameters at 8, 12 and 16, salt at 20..51, nonce from 52, sealed key at
// 64..111, file id at 112..127. Bytes not written stay zero. Each call draws a new salt and nonce,
// so wrapping the same key twice gives different headers.
Result<std::array<std::uint8_t, kVfsHeaderSize>> wrap_dek_into_header(
    std::string_view password, KeyView dek, const FileId& file_id, const KdfParams& params) {
  std::array<std::uint8_t, kVfsHeaderSize> header{};
  std::memcpy(header.data(), vfs_format::kMagic.data(), vfs_format::kMagic.size());
  vfs_format::put_u32(header.data() + 8, params.memory_kib);
  vfs_format::put_u32(header.data() + 12, params.iterations);
  vfs_format::put_u32(header.data() + 16, params.parallelism);
  random_bytes(std::span<std::uint8_t>(header.data() + 20, 32));
  random_bytes(std::span<std::uint8_t>(header.data() + 52, kGcmNonceSize));
  // The file id, like the parameters and salt, must be in place before header_aad reads the header
  // below; otherwise the associated data would differ from what open_vfs_header computes, and the
  // key could not be opened.
  std::memcpy(header.data() + 112, file_id.data(), file_id.size());
  CV_ASSIGN_OR_RETURN(KeyBytes kek,
                      derive_kek(password, ByteView(header.data() + 20, 32), params));
  const auto aad = vfs_format::header_aad(header.data());
  GcmCipher cipher(kek.view());
  // The 48 bytes of output are the 32-byte key followed or accompanied by GCM's 16-byte tag.
  if (!cipher.seal(std::span<const std::uint8_t, kGcmNonceSize>(header.data() + 52, kGcmNonceSize),
                   aad, dek, std::span<std::uint8_t>(header.data() + 64, 48))) {
    return Error::message("DEK wrapping failed");
  }
  return header;
}

Result<OpenedHeader> open_vfs_header(ByteView header, std::string_view password) {
  if (header.size() < kVfsHeaderSize ||
      std::memcmp(header.data(), vfs_format::kMagic.data(), vfs_format::kMagic.size()) != 0) {
    return Error::message(kBadFormat);
  }
  // The parameters are taken without a range check here, since derive_kek refuses bad ones before
  // using them.
  ContainerHeader fields;
  fields.kdf.memory_kib = vfs_format::get_u32(header.data() + 8);
  fields.kdf.iterations = vfs_format::get_u32(header.data() + 12);
  fields.kdf.parallelism = vfs_format::get_u32(header.data() + 16);
  std::memcpy(fields.kdf_salt.data(), header.data() + 20, 32);
  std::memcpy(fields.file_id.data(), header.data() + 112, 16);
  CV_ASSIGN_OR_RETURN(KeyBytes kek, derive_kek(password, fields.kdf_salt, fields.kdf));
  const auto aad = vfs_format::header_aad(header.data());
  KeyBytes dek;
  GcmCipher cipher(kek.view());
  // A wrong password yields another key, and changed parameters, salt or file id change the
  // associated data. Either way the tag does not match, so the two cases cannot be told apart and
  // share one message.
  if (!cipher.open(std::span<const std::uint8_t, kGcmNonceSize>(header.data() + 52, kGcmNonceSize),
                   aad, ByteView(header.data() + 64, 48), dek.mutable_view())) {
    return Error::message(kWrongPassword);
  }
  return OpenedHeader{make_locked_key(dek.mutable_view()), fields};
}

}  // namespace corvane::storage
