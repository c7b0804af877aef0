#include "storage/legacy_container.h"

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "core/files.h"
#include "core/random.h"
#include "core/secret.h"
#include "storage/atomic_file.h"
#include "storage/blob_files.h"
#include "storage/blob_migration.h"
#include "storage/blob_sweep.h"
#include "storage/encryption_files.h"
#include "storage/local_encryption.h"
#include "storage/posix_io.h"
#include "storage/schema.h"
#include "storage/vfs_format.h"

namespace corvane::storage {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 8> kLegacyMagic = {'C', 'V', 'E', 'N', 'C', '0', '1', 0};
constexpr std::size_t kLegacyHeaderSize = 64;

SharedKey locked_from(KeyView bytes) {
  std::array<std::uint8_t, kKeySize> raw;
  std::copy(bytes.begin(), bytes.end(), raw.begin());
  return make_locked_key(raw);
}

// The decrypted database image, in memory that is ours to wipe. SQLite reads it in place
// (never frees or grows it), so no copy of the plaintext outlives the conversion.
Result<SecretBytes> decrypt_legacy(const fs::path& path, std::string_view password,
                                   KdfParams& params, KeyBytes& key) {
  CV_ASSIGN_OR_RETURN(std::optional<std::string> read, io::read_file_if_exists(path));
  if (!read) return io::os_error(ENOENT).with_detail(path.string());
  const std::string& file = *read;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  if (file.size() < kLegacyHeaderSize + kGcmTagSize) return Error::message(kLegacyDamagedText);
  if (!std::equal(kLegacyMagic.begin(), kLegacyMagic.end(), bytes)) {
    return Error::message(kLegacyFormatText);
  }
  params.memory_kib = vfs_format::get_u32(bytes + 8);
  params.iterations = vfs_format::get_u32(bytes + 12);
  params.parallelism = vfs_format::get_u32(bytes + 16);
  CV_ASSIGN_OR_RETURN(key, derive_kek(password, ByteView(bytes + 20, 32), params));
  std::vector<std::uint8_t> plain(file.size() - kLegacyHeaderSize - kGcmTagSize);
  GcmCipher cipher(key.view());
  bool ok = cipher.open(std::span<const std::uint8_t, kGcmNonceSize>(bytes + 52, kGcmNonceSize),
                        ByteView(bytes, 52),
                        ByteView(bytes + kLegacyHeaderSize, file.size() - kLegacyHeaderSize),
                        plain);
  SecretBytes image(std::move(plain));  // wipes on every path out of here
  if (!ok) return Error::message(kLegacyWrongPasswordText);
  if (image.size() == 0) return Error::message(kLegacyEmptyText);
  return image;
}

}  // namespace

Result<ConvertedContainer> convert_legacy_container(const fs::path& legacy_path,
                                                    const fs::path& data_dir,
                                                    const fs::path& container_path,
                                                    const fs::path& blob_dir,
                                                    std::string_view password) {
  KdfParams params;
  KeyBytes key;
  CV_ASSIGN_OR_RETURN(SecretBytes image, decrypt_legacy(legacy_path, password, params, key));

  FileId file_id;
  random_bytes(file_id);
  CV_ASSIGN_OR_RETURN(enc::Header header, wrap_dek_into_header(password, key.view(), file_id, params));
  OpenedHeader opened;
  opened.dek = locked_from(key.view());
  CV_ASSIGN_OR_RETURN(opened.header, parse_container_header(header));

  const fs::path migrating = data_dir / kMigratingFileName;
  auto drop = [&] {
    unregister_db_key(data_dir);
    remove_file_if_exists(migrating);
    remove_file_if_exists(migrating.string() + "-journal");
    remove_blob_cleanup_list(data_dir);
  };
  BlobFileSet leftovers;
  {
    CV_ASSIGN_OR_RETURN(Connection memory,
                        Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                         SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
    // Read only and without FREEONCLOSE/RESIZEABLE: SQLite neither frees nor reallocates
    // our buffer, so the only plaintext copy is the one wiped below.
    std::uint8_t* data = image.data();
    // An image taken of a database in WAL mode says so in its header (read and write
    // versions 2); without its WAL file it is a complete rollback-mode database, which is
    // what an in-memory database can open.
    if (image.size() >= 20 && data[18] == 2 && data[19] == 2) data[18] = data[19] = 1;
    int rc = sqlite3_deserialize(memory.raw(), "main", data,
                                 static_cast<sqlite3_int64>(image.size()),
                                 static_cast<sqlite3_int64>(image.size()),
                                 SQLITE_DESERIALIZE_READONLY);
    if (rc != SQLITE_OK) return sqlite_error(memory.raw(), rc);
    CV_RETURN_IF_ERROR(memory.exec(
        "PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON; PRAGMA temp_store = MEMORY;"));

    CV_RETURN_IF_ERROR(write_file_atomic(migrating, header));
    if (Status reg = register_db_key(data_dir, opened.dek->bytes(), file_id); !reg.ok()) {
      drop();
      return reg.error();
    }
    Result<Connection> fresh = open_encrypted_database(migrating);
    if (!fresh.ok()) {
      drop();
      return std::move(fresh).error();
    }
    // An in-memory database has no WAL to leave; the backup copies the pages either way.
    (void)memory.exec("PRAGMA journal_mode = DELETE;");
    Status built = enc::backup_database(memory, *fresh);
    if (built.ok()) built = fresh->exec(kEncryptedPragmaBatch);
    if (built.ok()) built = migrate_schema(*fresh);
    if (!built.ok()) {
      { Connection closing = std::move(*fresh); }
      drop();
      return built.error();
    }
    KeyBytes blob_key = derive_blob_subkey(opened.dek->bytes());
    Result<std::vector<fs::path>> moved = migrate_attachments_to_blobs(*fresh, blob_dir, blob_key.view());
    if (!moved.ok()) {
      spdlog::warn("legacy container: attachments stay where they were: {}",
                   moved.error().text());
    }
    // What the new rows do not name (the plain files just converted among them) goes once
    // the new container is the store; listed before it takes its name, so that a crash
    // in between cannot keep them.
    Result<BlobFileSet> unused = find_unreferenced_blob_files(*fresh, blob_dir);
    Status listed = unused.ok() ? write_blob_cleanup_list(data_dir, file_id, *unused)
                                : Status(unused.error());
    if (!listed.ok()) {
      { Connection closing = std::move(*fresh); }
      drop();
      return listed.error();
    }
    leftovers = std::move(*unused);
    enc::shrink_and_close(std::move(*fresh));
  }
  image.clear();  // the memory database is closed: wipe the image now

  if (Status renamed = enc::rename_durably(migrating, container_path); !renamed.ok()) {
    drop();
    return renamed.error();
  }
  Result<Connection> conn = open_encrypted_database(container_path);
  if (!conn.ok()) {
    // The legacy file still holds everything; the next unlock starts over from it.
    unregister_db_key(data_dir);
    remove_file_if_exists(container_path);
    remove_blob_cleanup_list(data_dir);
    return std::move(conn).error();
  }
  remove_file_if_exists(legacy_path);
  run_blob_cleanup(data_dir, blob_dir, leftovers);
  return ConvertedContainer{std::move(*conn), std::move(opened)};
}

void remove_converted_legacy_container(const fs::path& legacy_path, std::string_view password,
                                       KeyView data_key) {
  const int fd = ::open(legacy_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::array<std::uint8_t, kLegacyHeaderSize> header{};
  Result<std::size_t> got = [&] {
    io::FdCloser closer(fd);
    return io::read_up_to(fd, header);
  }();
  if (!got.ok() || *got != header.size() ||
      !std::equal(kLegacyMagic.begin(), kLegacyMagic.end(), header.begin())) {
    return;
  }
  KdfParams params;
  params.memory_kib = vfs_format::get_u32(header.data() + 8);
  params.iterations = vfs_format::get_u32(header.data() + 12);
  params.parallelism = vfs_format::get_u32(header.data() + 16);
  Result<KeyBytes> key = derive_kek(password, ByteView(header.data() + 20, 32), params);
  if (!key.ok() || !secret_equals(key->view(), data_key)) return;
  spdlog::info("removing the older container that this one was converted from");
  if (::unlink(legacy_path.c_str()) == 0) io::sync_parent_dir_after_rename(legacy_path);
}

}  // namespace corvane::storage
