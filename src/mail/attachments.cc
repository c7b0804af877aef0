/*
 * Brings attachment bytes from a JMAP server into the local store, then serves them from the row
 * or from a blob file. Both commands first call load_attachment_bytes, where one caller runs
 * download_attachment while others wait on the same SharedLoad; a successful transfer ends in
 * cache_downloaded_attachment, which writes a blob file and points the row at it. Reading starts
 * with load_row, which takes the columns and the key together. stream_attachment then pushes
 * pieces into a sink that fills a string for the preview or writes the chosen target. Transfers
 * and file work run outside the database slot callbacks.
 */
#include "mail/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "accounts/account_store.h"
#include "core/ascii.h"
#include "core/encoding.h"
#include "core/mutex.h"
#include "core/random.h"
#include "core/secret.h"
#include "core/unicode.h"
#include "mail/parse.h"
#include "platform/file_replace.h"
#include "runtime/executor.h"
#include "storage/blob_files.h"
#include "storage/crypto_base.h"
#include "storage/locked_key.h"
#include "storage/settings.h"
#include "storage/vault.h"
#include "net/http/http_client.h"
#include "net/http/url.h"
#include "net/jmap/jmap_call.h"
#include "net/jmap/jmap_session.h"
#include "net/http/session_pool.h"

namespace corvane::mail {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using storage::Connection;

constexpr const char* kNoBlobKeyText = "Tresor ist gesperrt - Anhang kann nicht entschlüsselt werden.";
// This text stays internal: read_attachment_content recognises the error by its code kEnoughRead
// and turns it into a success.
constexpr const char* kEnoughText = "enough bytes read";

Error system_error(int err) { return Error::message(std::strerror(err)); }

// The row read for reading: its columns and, while local encryption is on, the blob key.
struct AttachmentRow {
  std::string file_name;
  std::string content_type;
  // Used as the attachment's bytes only while blob_path is empty; otherwise the bytes come from
  // the file.
  std::string content;
  std::string blob_path;
  // Stays empty when the slot has no data key. That is no error yet, because inline content and
  // plain files can be read without it; stream_attachment fails only when it meets an encrypted
  // file.
  std::optional<storage::KeyBytes> blob_key;
};

// An empty optional means that no row has this id, while a database failure is an error. The
// columns and the key are taken in one slot callback, so they describe the same state of the
// store; the file is opened later, outside it.
Result<std::optional<AttachmentRow>> load_row(storage::DbState& db, const std::string& id) {
  return db.with_slot([&](storage::DbSlot& slot) -> Result<std::optional<AttachmentRow>> {
    if (!slot.connection) return slot.no_connection_error();
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        slot.connection->prepare_cached(
                            "SELECT file_name, content_type, content, blob_path FROM "
                            "attachments WHERE id = ?1"));
    stmt.bind_text(1, id);
    CV_ASSIGN_OR_RETURN(bool found, stmt.step());
    if (!found) return std::optional<AttachmentRow>();
    AttachmentRow row;
    row.file_name = std::string(stmt.column_text(0));
    row.content_type = std::string(stmt.column_text(1));
    auto blob = stmt.column_blob(2);
    row.content.assign(reinterpret_cast<const char*>(blob.data()), blob.size());
    row.blob_path = std::string(stmt.column_text(3));
    if (slot.encrypted && slot.data_key) {
      row.blob_key = storage::derive_blob_subkey(slot.data_key->bytes());
    }
    return std::optional<AttachmentRow>(std::move(row));
  });
}

// Streams the attachment's bytes into `sink`; a sink error ends the stream with it.
using Sink = std::function<Status(std::string_view)>;
// Picks one of three sources: the row's content when there is no path, a decrypted file when the
// path ends in ".cvblob", or else a plain file. The sink may be called many times, and it has
// already received the earlier pieces when a later read fails, so its owner must discard partial
// output on error.
Status stream_attachment(storage::DbState& db, const AttachmentRow& row, const Sink& sink) {
  if (row.blob_path.empty()) return sink(row.content);
  CV_ASSIGN_OR_RETURN(fs::path path, storage::resolve_blob_path(db.blob_dir, row.blob_path));
  // The suffix has 7 characters, and the length test comes first because compare would throw for a
  // start position beyond the end. The file's own name decides, not the store's current encryption
  // state, so plain and encrypted files can exist side by side.
  const bool encrypted = row.blob_path.size() >= 7 &&
                         row.blob_path.compare(row.blob_path.size() - 7, 7, ".cvblob") == 0;
  if (encrypted) {
    if (!row.blob_key) return Error::message(kNoBlobKeyText);
    CV_ASSIGN_OR_RETURN(std::uint64_t n,
                        storage::decrypt_blob_to(path, row.blob_key->view(),
                                                 [&](storage::ByteView piece) {
                                                   return sink(std::string_view(
                                                       reinterpret_cast<const char*>(piece.data()),
                                                       piece.size()));
                                                 }));
    (void)n;  // the sink saw every byte; the count is for other callers
    return ok_status();
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  std::string buffer(65536, '\0');
  Status result = ok_status();
  // Reads pieces of up to 65536 bytes until read returns 0; a file of 150000 bytes typically
  // arrives as 65536, 65536 and 18928. Failures leave through break instead of return, so that the
  // descriptor is closed on these paths too.
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the call before it delivered data, so the same read is tried again.
      if (errno == EINTR) continue;
      result = system_error(errno);
      break;
    }
    if (n == 0) break;
    result = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!result.ok()) break;
  }
  ::close(fd);
  return result;
}

// One download shared by every caller that asks for the same attachment meanwhile.
struct SharedLoad {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Status result;
  std::size_t joiners = 0;  // guarded by the mutex of the store's SharedLoads
};
// The downloads running for the attachments of one store, kept with it.
struct SharedLoads {
  Mutex mu;
  // An entry exists only while its download runs, keyed by attachment id. It is no cache of
  // results: after it is erased, the next caller starts afresh and looks at the row again.
  std::map<std::string, std::shared_ptr<SharedLoad>> running GUARDED_BY(mu);
};

struct RemoteAttachment {
  std::string account_id;
  std::string file_name;
  std::string content_type;
  std::optional<std::string> remote_blob_id;
};

// Finds a row only if both its blob path and its inline content are empty. An empty optional
// therefore covers a missing attachment as well as one whose bytes are already local. A downloaded
// file of zero bytes still counts as local, since its row has a path.
Result<std::optional<RemoteAttachment>> find_remote_attachment(storage::DbState& db,
                                                               const std::string& id) {
  return db.with_connection([&](Connection& conn) -> Result<std::optional<RemoteAttachment>> {
    CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                        conn.prepare_cached("SELECT m.account_id, a.file_name, a.content_type, "
                                            "a.remote_blob_id\nFROM attachments a\n"
                                            "JOIN messages m ON m.id = a.message_id\n"
                                            "WHERE a.id = ?1 AND length(a.blob_path) = 0 AND "
                                            "length(a.content) = 0"));
    stmt.bind_text(1, id);
    CV_ASSIGN_OR_RETURN(bool found, stmt.step());
    if (!found) return std::optional<RemoteAttachment>();
    RemoteAttachment r{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                       std::string(stmt.column_text(2)), std::nullopt};
    if (!stmt.column_is_null(3)) r.remote_blob_id = std::string(stmt.column_text(3));
    return std::optional<RemoteAttachment>(std::move(r));
  });
}

// Resolves row, account, password and session in that order, collects the body in memory and hands
// it to cache_downloaded_attachment. Nothing is written to the store before a complete 2xx answer
// has arrived, so a failed transfer leaves the row as it was.
Status download_attachment(const MailServices& services, const std::string& attachment_id) {
  CV_ASSIGN_OR_RETURN(std::optional<RemoteAttachment> remote, runtime::run_blocking([&] {
                        return find_remote_attachment(*services.db, attachment_id);
                      }));
  // Nothing to fetch counts as success here. This test precedes the offline check, so an
  // attachment that is already local stays usable in offline mode.
  if (!remote || !remote->remote_blob_id) return ok_status();
  if (storage::offline_mode_on(*services.db)) {
    return Error::localized("Anhang ist noch nicht lokal geladen und Offline-Modus ist aktiv.",
                            "Attachment is not cached locally yet and offline mode is active.");
  }
  CV_ASSIGN_OR_RETURN(std::optional<accounts::Account> account, runtime::run_blocking([&] {
                        return accounts::load_account(*services.db, remote->account_id);
                      }));
  if (!account) {
    return Error::localized("Konto für Anhang nicht gefunden.", "Account for attachment not found.");
  }
  if (!services.vault) return Error::message("Tresor nicht initialisiert");
  CV_ASSIGN_OR_RETURN(std::optional<SecretString> password,
                      storage::vault_get_secret(*services.vault, account->id));
  if (!password) {
    return Error::localized("Zugangsdaten nicht im Tresor gefunden.", "Credentials not found in vault.");
  }
  const net::AccountRef ref = account_ref(*account);
  std::string buffer;
  // Runs at most twice. Only a 401 on the first attempt leads to a second one, with a session
  // fetched again after the account's sessions were invalidated; a second 401 falls through to the
  // HTTP status error below.
  for (int attempt = 1;; ++attempt) {
    CV_ASSIGN_OR_RETURN(net::jmap::JmapSession session,
                        net::jmap::get_jmap_session(*services.sessions, ref, password->view()));
    if (session.download_url.empty()) {
      return Error::message("JMAP Server stellt keine downloadUrl bereit.");
    }
    net::http::HttpRequest request(
        "GET", net::jmap::expand_download_url(
                   session.download_url, session.mail_account_id, *remote->remote_blob_id,
                   remote->file_name.empty() ? "attachment.bin" : remote->file_name,
                   remote->content_type.empty() ? "application/octet-stream"
                                                : remote->content_type));
    net::jmap::apply_jmap_auth(request, session.auth);
    // The cap is applied piece by piece: no more than the limit is ever held.
    request.max_body_bytes = kMaxAttachmentDownloadBytes + 1;
    // The refused first answer may have delivered body bytes, which must not end up in front of
    // the attachment's bytes.
    buffer.clear();
    request.on_body_chunk = [&buffer](std::string_view piece) -> Status {
      // The test runs before the append. With 52428000 bytes held, a piece of 800 reaches the cap
      // exactly and is accepted, while a piece of 801 is refused and the buffer does not grow.
      if (buffer.size() + piece.size() > kMaxAttachmentDownloadBytes) {
        return Error::message(kDownloadTooLargeText).with_code(ErrorCode::kAttachmentTooLarge);
      }
      buffer.append(piece);
      return ok_status();
    };
    // An announced length over the cap is refused before any body byte is read.
    request.on_response_head = [](int status, const std::vector<net::http::Header>& headers) -> Status {
      // The announced length of an error answer is ignored, so that its status, above all a 401,
      // can still be handled after the transfer.
      if (status < 200 || status > 299) return ok_status();
      for (const net::http::Header& h : headers) {
        if (ascii::lower(h.name) != "content-length") continue;
        std::uint64_t length = 0;
        const auto [end, ec] =
            std::from_chars(h.value.data(), h.value.data() + h.value.size(), length);
        // A number too large for 64 bits leaves length at 0, so the comparison alone would miss
        // it; it is treated as over the cap. A value that is not wholly a number is ignored here,
        // and the chunk callback still counts the real bytes.
        const bool overflow = ec == std::errc::result_out_of_range;
        if ((ec == std::errc() && end == h.value.data() + h.value.size() &&
             length > kMaxAttachmentDownloadBytes) ||
            overflow) {
          return Error::message(kDownloadTooLargeText).with_code(ErrorCode::kAttachmentTooLarge);
        }
      }
      return ok_status();
    };
    Result<net::http::HttpResponse> response = services.sessions->transfer_client().send(request);
    if (!response.ok()) {
      // The size refusal keeps its own text and code. Other transport failures get a general text
      // that tells the first attempt from the repeat, but keep their error kind.
      if (response.error().code() == ErrorCode::kAttachmentTooLarge) return std::move(response).error();
      return Error::message(attempt == 1 ? "JMAP Anhang-Download fehlgeschlagen"
                                         : "JMAP Anhang-Download Wiederholung fehlgeschlagen",
                            response.error().kind());
    }
    if (response->status == 401 && attempt == 1) {
      services.sessions->invalidate_account_sessions(account->id);
      continue;
    }
    if (response->status < 200 || response->status > 299) {
      return Error::message("JMAP Anhang-Download HTTP " + std::to_string(response->status),
                            ErrorKind::kRefused);
    }
    break;
  }
  return runtime::run_blocking(
      [&] { return cache_downloaded_attachment(*services.db, attachment_id, buffer); });
}

// Writes the attachment into `target` through a new temporary file beside it, renamed into
// place only when everything was written and synced.
Status save_to_file(storage::DbState& db, const AttachmentRow& row, const fs::path& target) {
  return platform::replace_user_file(
      target, [&](const platform::ByteSink& sink) { return stream_attachment(db, row, sink); });
}

}  // namespace

// Collects the streamed pieces in one string. A result longer than the limit tells the caller that
// the attachment is too big, without the rest being held in memory.
Result<std::optional<AttachmentContent>> read_attachment_content(storage::DbState& db,
                                                                 const std::string& attachment_id,
                                                                 std::optional<std::size_t> limit) {
  CV_ASSIGN_OR_RETURN(std::optional<AttachmentRow> row, load_row(db, attachment_id));
  if (!row) return std::optional<AttachmentContent>();
  AttachmentContent content{row->file_name, row->content_type, {}};
  Status read = stream_attachment(db, *row, [&](std::string_view piece) -> Status {
    // With a limit of 10 and 8 bytes held, a piece of 5 would make 13, more than 11, so 3 bytes
    // are taken and the stream is stopped at 11. A piece of 3 fits whole and gives 11 as well,
    // which the caller still sees as too long.
    if (limit && content.bytes.size() + piece.size() > *limit + 1) {
      content.bytes.append(piece.substr(0, *limit + 1 - content.bytes.size()));
      return Error::message(kEnoughText).with_code(ErrorCode::kEnoughRead);
    }
    content.bytes.append(piece);
    return ok_status();
  });
  // Stopping early is reported through the sink as an error, so this one code has to be let
  // through as success; other errors discard the partial bytes.
  if (!read.ok() && read.error().code() != ErrorCode::kEnoughRead) return std::move(read).error();
  return std::optional<AttachmentContent>(std::move(content));
}

// Whoever inserts the map entry becomes the downloader; callers that find one wait and return the
// same result, including its error. The map's mutex is released before the transfer, so loads of
// other attachments are not held up by it.
Status load_attachment_bytes(const MailServices& services, const std::string& attachment_id) {
  const std::shared_ptr<SharedLoads> kept = services.db->companion<SharedLoads>();
  SharedLoads& loads = *kept;
  std::shared_ptr<SharedLoad> load;
  bool first = false;
  {
    MutexLock lock(loads.mu);
    auto& slot = loads.running[attachment_id];
    if (!slot) {
      slot = std::make_shared<SharedLoad>();
      first = true;
    } else {
      ++slot->joiners;
    }
    // The pointer is copied while the map is locked, because slot refers into the map and the
    // downloader may erase that entry as soon as the lock is released.
    load = slot;
  }
  if (!first) {
    std::unique_lock lock(load->mu);
    // The predicate covers spurious wakeups and a download that finished before this wait began;
    // without it, such a caller could miss the notification and sleep on.
    load->cv.wait(lock, [&] { return load->done; });
    return load->result;
  }
  Status result = download_attachment(services, attachment_id);
  {
    MutexLock lock(loads.mu);
    // The entry goes before the waiters are woken. A caller arriving from here on starts its own
    // load, which finds local bytes after a success or tries again after a failure, instead of
    // joining a finished one.
    loads.running.erase(attachment_id);
  }
  {
    std::lock_guard lock(load->mu);
    // done and result change under one lock, so a woken waiter that sees done also sees the final
    // result.
    load->done = true;
    load->result = result;
  }
  load->cv.notify_all();
  return result;
}

// The caller running the download is not counted: three simultaneous callers give 2, a lone one
// gives 0, and so does an attachment with no running load.
std::size_t attachment_load_joiners(storage::DbState& db, const std::string& attachment_id) {
  const std::shared_ptr<SharedLoads> kept = db.companion<SharedLoads>();
  SharedLoads& loads = *kept;
  MutexLock lock(loads.mu);
  auto it = loads.running.find(attachment_id);
  return it == loads.running.end() ? 0 : it->second->joiners;
}

// Works in three steps: note the store's state and key, write the file outside the slot callback,
// then record it only if the state is still the same. Callers must pass the complete bytes, since
// their count becomes the row's size_bytes.
Status cache_downloaded_attachment(storage::DbState& db, const std::string& attachment_id,
                                   const std::string& bytes) {
  struct Noted {
    storage::SlotStamp stamp;
    std::optional<storage::KeyBytes> key;
  };
  CV_ASSIGN_OR_RETURN(Noted noted, db.with_slot([](storage::DbSlot& slot) -> Result<Noted> {
    if (!slot.connection) return slot.no_connection_error();
    Noted n{slot.stamp(), std::nullopt};
    if (slot.encrypted && slot.data_key) n.key = storage::derive_blob_subkey(slot.data_key->bytes());
    return n;
  }));
  std::optional<storage::KeyView> key;
  if (noted.key) key = noted.key->view();
  CV_ASSIGN_OR_RETURN(std::string path,
                      storage::store_attachment_blob(
                          db.blob_dir, attachment_id,
                          storage::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            bytes.size()),
                          key));
  bool vanished = false;
  Status recorded = db.with_slot([&](storage::DbSlot& slot) -> Status {
    // The file was written under the noted key and encryption state. Recording it after a change
    // could leave the row pointing at a file that the current key cannot open.
    if (!slot.unchanged_since(noted.stamp)) {
      return Error::message("Verschlüsselungsstatus hat sich während des Anhang-Cachings geändert.");
    }
    if (!slot.connection) return slot.no_connection_error();
    CV_ASSIGN_OR_RETURN(storage::Statement update,
                        slot.connection->prepare_cached(
                            "UPDATE attachments SET blob_path = ?2, size_bytes = ?3 WHERE id = ?1"));
    update.bind_text(1, attachment_id).bind_text(2, path).bind_int64(3, static_cast<std::int64_t>(bytes.size()));
    CV_RETURN_IF_ERROR(update.run());
    // An UPDATE that matches no row succeeds in SQL, so the change count is what reveals a deleted
    // attachment.
    vanished = slot.connection->changes() == 0;
    return ok_status();
  });
  // Cleanup uses the noted encryption flag, because that is the state the file was written in,
  // whatever the slot says now. A vanished row still returns success, since recorded is ok in that
  // case.
  if (!recorded.ok() || vanished) {
    // The file belongs to no row: a failed record, or the attachment was deleted meanwhile.
    // A file left behind is swept at the next start; the record's failure is what counts.
    Status removed = storage::remove_blob_file(db.blob_dir, path, noted.stamp.encrypted);
    (void)removed;
    return recorded;
  }
  db.encrypted_blob_bytes.fetch_add(bytes.size());
  return ok_status();
}

// Makes the bytes local, then checks the size twice: the stored size_bytes avoids reading an
// oversized file, and the real byte count decides afterwards, because the stored number may
// differ. Exactly 26214400 bytes pass both checks; one more is refused.
Result<ojson> get_attachment_base64_command(const MailServices& services,
                                            const std::string& attachment_id) {
  CV_RETURN_IF_ERROR(load_attachment_bytes(services, attachment_id));
  return runtime::run_blocking([&]() -> Result<ojson> {
    storage::DbState& db = *services.db;
    const Error not_found = Error::localized("Anhang nicht gefunden.", "Attachment not found.");
    CV_ASSIGN_OR_RETURN(std::optional<std::int64_t> size,
                        db.with_connection([&](Connection& conn) -> Result<std::optional<std::int64_t>> {
                          CV_ASSIGN_OR_RETURN(storage::Statement stmt,
                                              conn.prepare_cached(
                                                  "SELECT size_bytes FROM attachments WHERE id = ?1"));
                          stmt.bind_text(1, attachment_id);
                          CV_ASSIGN_OR_RETURN(bool found, stmt.step());
                          if (!found) return std::optional<std::int64_t>();
                          return std::optional<std::int64_t>(stmt.column_int64(0));
                        }));
    if (!size) return not_found;
    if (*size > kMaxAttachmentPreviewBytes) {
      return Error::localized(
          "Anhang ist für die Vorschau zu groß (> 25 MB). Bitte herunterladen.",
          "Attachment is too large for preview (> 25 MB). Please download it.");
    }
    CV_ASSIGN_OR_RETURN(std::optional<AttachmentContent> content,
                        read_attachment_content(db, attachment_id,
                                                static_cast<std::size_t>(kMaxAttachmentPreviewBytes)));
    // The row can disappear between the size query and this read, so its absence is handled a
    // second time.
    if (!content) return not_found;
    if (content->bytes.size() > static_cast<std::size_t>(kMaxAttachmentPreviewBytes)) {
      return Error::localized("Anhang ist für die Vorschau zu groß (> 25 MB).",
                              "Attachment is too large for preview (> 25 MB).");
    }
    return ojson{{"base64", base64_encode(std::string_view(content->bytes))},
                 {"contentType", content->content_type},
                 {"fileName", content->file_name}};
  });
}

// Loads the bytes before asking for a path, so a failed download is reported without opening the
// dialog. JSON null means that nothing was saved, either because there is no desktop or because
// the dialog was dismissed; a completed save returns a short text.
Result<ojson> pick_and_save_attachment_command(const MailServices& services,
                                               const std::string& attachment_id,
                                               const std::optional<std::string>& suggested_name,
                                               bool german) {
  CV_RETURN_IF_ERROR(load_attachment_bytes(services, attachment_id));
  return runtime::run_blocking([&]() -> Result<ojson> {
    runtime::DialogRequest dialog;
    dialog.kind = runtime::DialogKind::kSave;
    dialog.title = german ? "Anhang speichern" : "Save Attachment";
    // The name comes from the message (stores of earlier versions kept "../../x" as sent).
    dialog.suggested_name = (suggested_name && !unicode::trim_whitespace(*suggested_name).empty())
                                ? safe_attachment_name(*suggested_name)
                                : (german ? "anhang.bin" : "attachment.bin");
    if (services.desktop == nullptr) return ojson(nullptr);
    runtime::DialogAnswer answer = services.desktop->ask_dialog(dialog);
    if (!answer) return ojson(nullptr);
    // Exactly one absolute path with a file name is accepted; "/tmp/" fails because its filename
    // part is empty.
    if (answer->size() != 1 || !fs::path((*answer)[0]).is_absolute() ||
        fs::path((*answer)[0]).filename().empty()) {
      return Error::localized("Ausgewählter Speicherpfad ist ungültig.",
                              "Selected save path is invalid.");
    }
    const fs::path target = (*answer)[0];
    // The row is read after the dialog, which may stay open for long, so the path and key reflect
    // the store as it is when saving starts.
    CV_ASSIGN_OR_RETURN(std::optional<AttachmentRow> row, load_row(*services.db, attachment_id));
    if (!row) return Error::localized("Anhang nicht gefunden", "Attachment not found");
    CV_RETURN_IF_ERROR(save_to_file(*services.db, *row, target));
    return ojson(row->file_name + (german ? " gespeichert" : " saved"));
  });
}

}  // namespace corvane::mail
