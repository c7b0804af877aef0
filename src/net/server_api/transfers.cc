/*
 * Carries file bodies to and from the server over the session pool's transfer client, with one
 * repeat under a fresh token when the first answer is 401. An upload gives send_with_relogin a
 * `make` callable that builds a request for a token, and read_upload_answer turns the final
 * response into JSON or an error. A download puts callbacks into a DownloadSink and hands it to
 * streamed_get, which runs them as the answer arrives; what they share lives in locals of the
 * calling function. A file download then ends with sync, close and rename, in that order.
 */
#include "net/server_api/transfers.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/ascii.h"
#include "core/json.h"
#include "core/secret.h"
#include "core/server_text.h"
#include "core/unicode.h"
#include "platform/file_replace.h"
#include "platform/file_system.h"
#include "runtime/sync.h"
#include "net/http/url.h"
#include "net/server_api/server_request.h"

namespace corvane::net::server_api {
namespace {

using nlohmann::json;

constexpr const char* kOctetStream = "application/octet-stream";
// Upper bound for one read in upload_local_file; the HTTP client's buffer may be smaller, and then
// that size counts.
constexpr std::size_t kUploadPiece = 4096;

// Sets what uploads and downloads have in common; the caller adds the body, its type or the
// streaming callbacks. The token is copied into the header, so the view need not outlive this
// call.
net::http::HttpRequest bearer_request(const http::HttpSessionPool& pool, std::string method, std::string url,
                                      std::string_view token, std::stop_token stop) {
  net::http::HttpRequest request{std::move(method), std::move(url)};
  // The transfer client has no overall limit: a server that only trickles is cut off,
  // and a quit (the pool's transfer stop) or the caller's stop ends the transfer (a
  // partial download file goes with it).
  const http::TransferLimits limits = pool.transfer_limits();
  request.stall_timeout = limits.stall_timeout;
  request.stall_bytes_per_second = limits.bytes_per_second;
  request.stop = std::move(stop);
  // A redirect to another origin would carry the bearer token there, so redirects stay within the
  // origin of `url`.
  request.redirect_scope = net::http::RedirectScope::kSameOriginOnly;
  std::string auth = "Bearer ";
  auth += token;
  request.headers.push_back({"Authorization", std::move(auth)});
  // An empty value keeps the HTTP library's default Accept header out: only what the
  // transfer needs is sent.
  request.headers.push_back({"Accept", ""});
  return request;
}

// Rebuilds the error from its text and kind alone, so a caller can still tell a cancelled transfer
// from a broken one by its kind.
Error transport(const Error& e) { return Error::message(e.text(), e.kind()); }

// Builds and sends the request with the session's token; after a 401 once more with a
// fresh token. `make` builds a request for a token (each send starts from a fresh one,
// so a streamed body starts from its first byte again).
template <class Make>
Result<net::http::HttpResponse> send_with_relogin(http::HttpSessionPool& pool, const net::AccountRef& account,
                                             std::string_view password, const ServerSession& session,
                                             Make&& make, SecretString* used_token) {
  // `make` can fail by itself, for instance when the local file has no readable size; that error
  // goes back unchanged and nothing is sent.
  Result<net::http::HttpRequest> first = make(session.token.view());
  if (!first.ok()) return std::move(first).error();
  Result<net::http::HttpResponse> response = pool.transfer_client().send(*first);
  if (!response.ok()) return transport(response.error());
  // Any status but 401 is final here, a 500 as much as a 200; judging it is left to the caller.
  // The token is cloned because the session is const, and the caller needs the one that was really
  // sent to scrub it from the answer.
  if (response->status != 401) {
    *used_token = session.token.clone();
    return response;
  }
  CV_ASSIGN_OR_RETURN(SecretString fresh, relogin_after_unauthorized(pool, account, session.base_url,
                                                                   password, session.token.view()));
  // `make` runs a second time instead of `first` being sent again, because the old request holds
  // the refused token and, for a streamed file, a source that may be partly read.
  Result<net::http::HttpRequest> second = make(fresh.view());
  if (!second.ok()) return std::move(second).error();
  response = pool.transfer_client().send(*second);
  if (!response.ok()) return transport(response.error());
  *used_token = std::move(fresh);
  // A second 401 is returned like any other response, so there is no third attempt. On the error
  // returns above, *used_token is left as the caller passed it.
  return response;
}

// Success is decided by the status alone, and the body only shapes the result. `token` must be the
// one last sent, since a server may quote it in its error text.
Result<json> read_upload_answer(const net::http::HttpResponse& response, std::string_view token,
                                std::string_view password) {
  const std::string text = unicode::to_valid_utf8(response.body);
  if (response.status >= 200 && response.status <= 299) {
    Result<json> doc = corvane::json::parse_strict(text);
    if (doc.ok()) return std::move(doc).value();
    // An upload that was accepted must not fail because its answer is no JSON: a 204 with an empty
    // body ends here too.
    return json{{"ok", true}};
  }
  Result<json> doc = corvane::json::parse_strict(text);
  // The type checks come before the access: a body such as [1] or {"message": 5} takes the HTTP
  // status text below instead.
  if (doc.ok() && doc->is_object() && doc->contains("message") && (*doc)["message"].is_string()) {
    return Error::message("Upload fehlgeschlagen: " +
                              scrub_server_text((*doc)["message"].get_ref<const std::string&>(),
                                                {token, password}),
                          ErrorKind::kRefused);
  }
  return Error::message("Upload fehlgeschlagen (HTTP " + std::to_string(response.status) +
                            "): " + quote_server_body(text, {token, password}),
                        ErrorKind::kRefused);
}

std::string upload_content_type(std::string_view given) {
  // Trimming serves the test only. "  " gives the default, while " text/plain" is passed on with
  // its leading space.
  return unicode::trim_whitespace(given).empty() ? std::string(kOctetStream) : std::string(given);
}

std::string display_path(const std::filesystem::path& p) { return p.string(); }

// The printable-ASCII Content-Type of an answer, else application/octet-stream.
std::string answer_content_type(const std::vector<net::http::Header>& headers) {
  // The first Content-Type header decides, whatever the case of its name; later ones are not
  // looked at. One byte outside the permitted range discards the whole value, and an empty value
  // is returned empty.
  for (const net::http::Header& h : headers) {
    if (ascii::lower(h.name) != "content-type") continue;
    for (unsigned char c : h.value) {
      if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return kOctetStream;
    }
    return h.value;
  }
  return kOctetStream;
}

// Gives no value for a missing, empty, non-numeric or too large length, so callers must treat the
// result as a hint and count the bytes themselves. "+5" and "5, 5" are both refused because of
// their non-digits.
std::optional<std::uint64_t> content_length(const std::vector<net::http::Header>& headers) {
  for (const net::http::Header& h : headers) {
    if (ascii::lower(h.name) != "content-length") continue;
    const std::string_view v = unicode::trim_whitespace(h.value);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      // Checked before multiplying, with room for the largest digit: n may be at most
      // 1844674407370955160, which gives 18446744073709551609 with a final 9 and still fits. The
      // few values above that which would fit are refused as well.
      if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// What a streamed GET saw before and while its body arrived. A non-2xx status (other than
// the 401 that leads to one retry) ends the transfer before any body byte is read.
struct DownloadSink {
  // 0 means that no response head has arrived in the current send; streamed_get relies on this to
  // tell a status stop from a connection error.
  int status = 0;
  // Replaced with each head, so after a retry these are the headers of the second answer and not
  // those of the 401.
  std::vector<net::http::Header> headers;
  std::function<Status(const std::vector<net::http::Header>&)> on_head;  // 2xx only
  std::function<Status(std::string_view)> on_chunk;
};

// Does not reach the user: when this error ends a send, streamed_get looks at sink.status and
// makes its own text from the number.
constexpr const char* kStatusStop = "download stopped at status";

Result<int> streamed_get(http::HttpSessionPool& pool, const net::AccountRef& account,
                         std::string_view password, std::string_view api_path, DownloadSink& sink) {
  // The path is checked before the session is asked for, so a bad path costs no login and is never
  // joined to the base URL.
  CV_ASSIGN_OR_RETURN(std::string path, validate_api_path(api_path));
  CV_ASSIGN_OR_RETURN(ServerSession session, get_server_session(pool, account, password));
  // Joins the pool's stop and the account's. It is kept in this scope, outside `make`, because
  // both sends take their token from it.
  const runtime::EitherStop stop(pool.transfer_stop(), account.stop);
  const std::string url = session.base_url + path;
  auto make = [&](std::string_view token) -> Result<net::http::HttpRequest> {
    net::http::HttpRequest request = bearer_request(pool, "GET", url, token, stop.token());
    // Lifts the client's own body limit. Any bound comes from the sink: the in-memory download
    // counts its bytes in on_chunk, the file download has none.
    request.max_body_bytes = SIZE_MAX;
    // Status and headers are stored before the status is judged, since the code after the send
    // needs them even when this callback returns an error.
    request.on_response_head = [&sink](int status, const std::vector<net::http::Header>& headers) -> Status {
      sink.status = status;
      sink.headers = headers;
      if (status < 200 || status > 299) return Error::message(kStatusStop, ErrorKind::kRefused);
      return sink.on_head ? sink.on_head(headers) : ok_status();
    };
    request.on_body_chunk = [&sink](std::string_view chunk) { return sink.on_chunk(chunk); };
    return request;
  };
  auto send = [&](std::string_view token) -> Result<int> {
    // Without this reset, a retry that fails before its head arrives would still show the 401 of
    // the first send and be reported as a status instead of a transport error.
    sink.status = 0;
    // Used below without a check, as this `make` has no failing path.
    Result<net::http::HttpRequest> request = make(token);
    Result<net::http::HttpResponse> response = pool.transfer_client().send(*request);
    // Two cases meet here. With a stored 404 the callback stopped the transfer, and 404 is
    // returned as a normal result; with 0 or a 2xx the error is a real one, from the connection or
    // from the sink's own callbacks, and is passed on.
    if (!response.ok()) {
      // The head callback's own stop: the status decides.
      if (sink.status != 0 && (sink.status < 200 || sink.status > 299)) return sink.status;
      return transport(response.error());
    }
    return response->status;
  };
  CV_ASSIGN_OR_RETURN(int status, send(session.token.view()));
  if (status == 401) {
    CV_ASSIGN_OR_RETURN(SecretString fresh, relogin_after_unauthorized(pool, account, session.base_url,
                                                                     password, session.token.view()));
    CV_ASSIGN_OR_RETURN(status, send(fresh.view()));
  }
  // Also catches a 401 from the second send, which is then reported as "HTTP 401".
  if (status < 200 || status > 299) {
    return Error::message("Download fehlgeschlagen (HTTP " + std::to_string(status) + ")",
                          ErrorKind::kRefused);
  }
  return status;
}

// ".<name>.<token>.part" beside the target: hidden while the transfer runs.
std::filesystem::path hidden_transfer_name(const std::filesystem::path& target, std::string_view token) {
  // `token` is a name part supplied by create_temporary_beside, not the session's token. Target
  // "dir/a.txt" with "x1" gives "dir/.a.txt.x1.part"; staying in the same directory lets the final
  // rename work within one file system.
  return target.parent_path() / ("." + target.filename().string() + "." + std::string(token) + ".part");
}

}  // namespace

std::string upload_path(std::string_view space_id, std::string_view remote_path) {
  // Each value is encoded on its own, so that an "&" or "#" in a file name cannot start another
  // parameter or cut the query short.
  return "/api/files/content?space=" + net::http::percent_encode_component(space_id) +
         "&path=" + net::http::percent_encode_component(remote_path) + "&overwrite=1";
}

Result<json> upload_server_file(http::HttpSessionPool& pool, const net::AccountRef& account,
                                std::string_view password, std::string_view space_id,
                                std::string_view remote_path, std::string_view content_type,
                                std::string body) {
  const std::string type = upload_content_type(content_type);
  CV_ASSIGN_OR_RETURN(ServerSession session, get_server_session(pool, account, password));
  const runtime::EitherStop stop(pool.transfer_stop(), account.stop);
  const std::string url = session.base_url + upload_path(space_id, remote_path);
  auto make = [&](std::string_view token) -> Result<net::http::HttpRequest> {
    net::http::HttpRequest request = bearer_request(pool, "PUT", url, token, stop.token());
    request.headers.push_back({"Content-Type", type});
    request.body = body;  // kept, so that the retry sends the same bytes
    return request;
  };
  SecretString used;
  Result<net::http::HttpResponse> response = send_with_relogin(pool, account, password, session, make, &used);
  // Must come after both possible sends: `make` copies from this buffer by reference, and the
  // retry would otherwise find it wiped.
  wipe_string(body);
  if (!response.ok()) return std::move(response).error();
  return read_upload_answer(*response, used.view(), password);
}

Result<json> upload_local_file(http::HttpSessionPool& pool, const net::AccountRef& account,
                               std::string_view password, std::string_view space_id,
                               std::string_view remote_path, std::string_view content_type,
                               const std::filesystem::path& local) {
  const std::string type = upload_content_type(content_type);
  platform::FileSystem& fs = platform::real_file_system();
  auto open_local = [&]() -> Result<std::shared_ptr<platform::File>> {
    Result<std::unique_ptr<platform::File>> file = fs.open(local, platform::OpenOptions{});
    if (!file.ok()) {
      return Error::message("Datei konnte nicht geöffnet werden: " + display_path(local),
                            ErrorKind::kLocal);
    }
    // Turned into a shared pointer because first_file and the body source of a request hold the
    // same open file.
    return std::shared_ptr<platform::File>(std::move(file).value());
  };
  // The file is opened before the session, so a missing file makes no request.
  CV_ASSIGN_OR_RETURN(std::shared_ptr<platform::File> first_file, open_local());
  CV_ASSIGN_OR_RETURN(ServerSession session, get_server_session(pool, account, password));
  const runtime::EitherStop stop(pool.transfer_stop(), account.stop);
  const std::string url = session.base_url + upload_path(space_id, remote_path);
  bool first = true;
  auto make = [&](std::string_view token) -> Result<net::http::HttpRequest> {
    // The first send uses the handle opened above; later calls open the file anew. The size is
    // then read again as well, so a retry announces the length the file has at that moment.
    std::shared_ptr<platform::File> file = first_file;
    if (!first) {
      CV_ASSIGN_OR_RETURN(file, open_local());
    }
    first = false;
    CV_ASSIGN_OR_RETURN(std::uint64_t size, file->size());
    net::http::HttpRequest request = bearer_request(pool, "PUT", url, token, stop.token());
    request.headers.push_back({"Content-Type", type});
    // Shared, so that copies of the body source advance one common position; each request gets its
    // own, starting at 0.
    auto offset = std::make_shared<std::uint64_t>(0);
    request.body_source_size = size;
    // Returns the next piece, and 0 once `size` bytes have gone out. A file of 10000 bytes with a
    // large enough buffer goes out as 4096, 4096 and 1808 bytes, then 0.
    request.body_source = [file, offset, size](char* buffer, std::size_t max) -> Result<std::size_t> {
      // The length announced is the length sent, even if the file grows meanwhile.
      const std::uint64_t left = size - std::min(size, *offset);
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(left, std::min(max, kUploadPiece)));
      if (want == 0) return std::size_t{0};
      CV_ASSIGN_OR_RETURN(std::size_t n,
                          file->read_at(*offset, std::span(reinterpret_cast<std::uint8_t*>(buffer), want)));
      // Bytes are still owed here, so a read of 0 means the file became shorter. Returning 0 would
      // look like a regular end with fewer bytes than announced. A short read above 0 is fine, as
      // the offset moves by what was read.
      if (n == 0) return Error::message("Datei wurde während des Uploads gekürzt.", ErrorKind::kLocal);
      *offset += n;
      return n;
    };
    return request;
  };
  SecretString used;
  CV_ASSIGN_OR_RETURN(net::http::HttpResponse response,
                      send_with_relogin(pool, account, password, session, make, &used));
  return read_upload_answer(response, used.view(), password);
}

Result<DownloadedBytes> download_server_bytes(http::HttpSessionPool& pool, const net::AccountRef& account,
                                              std::string_view password, std::string_view api_path) {
  DownloadedBytes out;
  DownloadSink sink;
  sink.on_head = [&out](const std::vector<net::http::Header>& headers) -> Status {
    out.body.clear();
    // An announced length over the limit is refused before any body byte is kept: 26214400 passes,
    // 26214401 does not. Without a usable length, the count in on_chunk is the bound.
    if (auto n = content_length(headers); n && *n > kMaxDirectTransferBytes) {
      return Error::message(kTooLargeForPreviewText, ErrorKind::kRefused);
    }
    return ok_status();
  };
  sink.on_chunk = [&out](std::string_view chunk) -> Status {
    // Tested before appending, so the buffer itself does not grow past the limit even when the
    // announced length was too low.
    if (out.body.size() + chunk.size() > kMaxDirectTransferBytes) {
      return Error::message(kTooLargeForPreviewText, ErrorKind::kRefused);
    }
    out.body.append(chunk);
    return ok_status();
  };
  Result<int> got = streamed_get(pool, account, password, api_path, sink);
  if (!got.ok()) return std::move(got).error();
  out.content_type = answer_content_type(sink.headers);
  return out;
}

Result<std::uint64_t> download_server_file(http::HttpSessionPool& pool, const net::AccountRef& account,
                                           std::string_view password, std::string_view api_path,
                                           const std::filesystem::path& target) {
  platform::FileSystem& fs = platform::real_file_system();
  // A bare name such as "a.txt" has an empty parent path; "." gives the directory sync at the end
  // something to open.
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path()
                                                             : std::filesystem::path(".");
  std::filesystem::path temp;
  std::unique_ptr<platform::File> file;
  std::uint64_t written = 0;
  DownloadSink sink;
  sink.on_head = [&](const std::vector<net::http::Header>&) -> Status {
    // Made only once a 2xx answer arrived; a retry after 401 never gets here twice.
    if (file) return ok_status();
    Result<platform::NewTemporary> made =
        platform::create_temporary_beside(fs, target, hidden_transfer_name, 0644);
    if (!made.ok()) {
      return Error::message("Zieldatei konnte nicht erstellt werden: " + display_path(target),
                            ErrorKind::kLocal);
    }
    temp = std::move(made->path);
    file = std::move(made->file);
    return ok_status();
  };
  // `written` is both the next file offset and the final result, and it moves only after a write
  // has succeeded. The file exists by then, because the head callback runs before the first chunk.
  sink.on_chunk = [&](std::string_view chunk) -> Status {
    CV_RETURN_IF_ERROR(file->write_at(
        written, std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size())));
    written += chunk.size();
    return ok_status();
  };
  // Closes and removes the temporary file if there is one, then passes the error through. `file`
  // tells whether `temp` names anything: before a 2xx head both are empty and nothing is removed.
  auto fail = [&](Error e) -> Result<std::uint64_t> {
    if (file) {
      // The download's own error is the one reported; a hidden partial file left behind
      // never stands under the target name.
      (void)file->close();
      file.reset();
      (void)fs.remove(temp);
    }
    return e;
  };
  Result<int> got = streamed_get(pool, account, password, api_path, sink);
  if (!got.ok()) return fail(std::move(got).error());
  if (!file) {
    // A 2xx answer without a head callback cannot happen; an empty body still makes a file.
    Status made = sink.on_head(sink.headers);
    if (!made.ok()) return fail(std::move(made).error());
  }
  // The data is flushed before the rename; the other way round, a crash could leave the target
  // name on a file whose contents never reached the disk.
  if (Status s = file->sync(); !s.ok()) return fail(std::move(s).error());
  if (Status s = file->close(); !s.ok()) return fail(std::move(s).error());
  file.reset();
  // `file` is already empty at this point, so fail() would skip the removal; the temporary file is
  // therefore removed right here.
  if (Status s = fs.rename(temp, target); !s.ok()) {
    (void)fs.remove(temp);  // as above
    return std::move(s).error();
  }
  // The file is complete and synced under its name; as for every replaced store file,
  // a directory that does not sync is logged (only a crash right now could lose the name).
  if (Status synced = fs.sync_dir(dir); !synced.ok()) {
    spdlog::warn("directory sync after a download failed: {}", synced.error().text());
  }
  return written;
}

// Works on the UTF-8 bytes: all the dropped characters are three bytes long and start with 0xE2, a
// value that cannot occur inside another character. For "a", U+202E, "b" (61 E2 80 AE 62) the
// result is "ab".
std::string drop_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The length test keeps the two look-aheads within the text; a cut-off 0xE2 at the end is
    // copied as it is. Other characters with this lead byte, such as the euro sign (E2 82 AC),
    // fail the tests below and are kept.
    if (b0 == 0xE2 && i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      const bool lrm_rlm = b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F);         // U+200E, U+200F
      const bool embeddings = b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE;        // U+202A..U+202E
      const bool isolates = b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9;          // U+2066..U+2069
      if (lrm_rlm || embeddings || isolates) {
        // Skips two bytes here and the third through the loop's own increment.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace corvane::net::server_api
