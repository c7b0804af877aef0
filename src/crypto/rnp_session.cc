#include "crypto/rnp_session.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/mutex.h"

namespace corvane::crypto::rnp {
namespace {

std::shared_ptr<spdlog::logger> rnp_log() {
  static std::shared_ptr<spdlog::logger> logger = log::component("rnp");
  return logger;
}

Error rnp_error(std::string_view what, rnp_result_t rc) {
  return Error::message(std::string(what) + ": " + error_text(rc));
}

// RNP's own lines: "[function() path/to/file.cpp:123] text".
bool is_rnp_line(std::string_view line) {
  if (line.empty() || line[0] != '[') return false;
  const std::size_t close = line.find("] ");
  if (close == std::string_view::npos) return false;
  const std::string_view head = line.substr(1, close - 1);
  const std::size_t call = head.find("() ");
  const std::size_t colon = head.rfind(':');
  if (call == std::string_view::npos || colon == std::string_view::npos || colon < call) return false;
  const std::string_view number = head.substr(colon + 1);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

struct StderrFilter {
  std::FILE* original = nullptr;
  Mutex mu;
  std::string pending GUARDED_BY(mu);  // the start of a line that may be RNP's
};

void pass_through(StderrFilter& f, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), f.original);
  std::fflush(f.original);
}

ssize_t filter_write(void* cookie, const char* buf, std::size_t size) {
  auto& f = *static_cast<StderrFilter*>(cookie);
  MutexLock lock(f.mu);
  f.pending.append(buf, size);
  while (!f.pending.empty()) {
    const std::size_t nl = f.pending.find('\n');
    if (f.pending[0] != '[') {
      // Not one of RNP's lines: out at once, up to its line end.
      const std::size_t take = nl == std::string::npos ? f.pending.size() : nl + 1;
      pass_through(f, std::string_view(f.pending).substr(0, take));
      f.pending.erase(0, take);
      continue;
    }
    if (nl == std::string::npos) {
      // RNP writes a line in three pieces; wait for its end, but never hold much.
      if (f.pending.size() > 8192) {
        pass_through(f, f.pending);
        f.pending.clear();
      }
      break;
    }
    const std::string line = f.pending.substr(0, nl);
    f.pending.erase(0, nl + 1);
    if (is_rnp_line(line)) {
      rnp_log()->debug("{}", line);
    } else {
      pass_through(f, line + "\n");
    }
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

void route_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* filter = new StderrFilter();  // lives for the process, like stderr itself
    filter->original = stderr;
    cookie_io_functions_t functions{nullptr, &filter_write, nullptr, nullptr};
    std::FILE* stream = fopencookie(filter, "w", functions);
    if (!stream) {
      delete filter;
      return;
    }
    std::setvbuf(stream, nullptr, _IONBF, 0);
    stderr = stream;
  });
}

std::string error_text(rnp_result_t rc) {
  const char* text = rnp_result_to_string(rc);
  return text ? std::string(text) : std::string("unknown error");
}

std::optional<std::string> take(char* p) {
  Buffer owned(p);
  if (!p) return std::nullopt;
  return std::string(p);
}

Result<Input> input_over(std::span<const std::uint8_t> bytes) {
  rnp_input_t in = nullptr;
  static const std::uint8_t kEmpty = 0;
  rnp_result_t rc = rnp_input_from_memory(&in, bytes.empty() ? &kEmpty : bytes.data(),
                                          bytes.size(), false);
  if (rc != RNP_SUCCESS) return rnp_error("input", rc);
  return Input(in);
}

Result<Input> input_over(std::string_view text) {
  return input_over(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<MemoryOutput> MemoryOutput::create() {
  rnp_output_t out = nullptr;
  rnp_result_t rc = rnp_output_to_memory(&out, 0);
  if (rc != RNP_SUCCESS) return rnp_error("output", rc);
  MemoryOutput m;
  m.out_ = Output(out);
  return m;
}

MemoryOutput::~MemoryOutput() {
  if (!out_) return;
  std::uint8_t* buf = nullptr;
  std::size_t len = 0;
  // The output may hold secret key packets or armor.
  if (rnp_output_memory_get_buf(out_.get(), &buf, &len, false) == RNP_SUCCESS && buf) {
    wipe_memory(buf, len);
  }
}

std::string MemoryOutput::text() const {
  std::uint8_t* buf = nullptr;
  std::size_t len = 0;
  if (rnp_output_memory_get_buf(out_.get(), &buf, &len, false) != RNP_SUCCESS || !buf) return {};
  return std::string(reinterpret_cast<const char*>(buf), len);
}

std::vector<std::uint8_t> MemoryOutput::bytes() const {
  std::uint8_t* buf = nullptr;
  std::size_t len = 0;
  if (rnp_output_memory_get_buf(out_.get(), &buf, &len, false) != RNP_SUCCESS || !buf) return {};
  return std::vector<std::uint8_t>(buf, buf + len);
}

SecretString MemoryOutput::secret_text() const {
  std::uint8_t* buf = nullptr;
  std::size_t len = 0;
  if (rnp_output_memory_get_buf(out_.get(), &buf, &len, false) != RNP_SUCCESS || !buf) {
    return SecretString();
  }
  return SecretString(std::string_view(reinterpret_cast<const char*>(buf), len));
}

Result<Session> Session::create() {
  route_log();
  rnp_ffi_t ffi = nullptr;
  rnp_result_t rc = rnp_ffi_create(&ffi, "GPG", "GPG");
  if (rc != RNP_SUCCESS) return rnp_error("rnp_ffi_create", rc);
  // RNP writes warnings to standard error unless told otherwise; a memory file of our
  // own takes them, and flush_log passes them to the logger. RNP owns the descriptor it
  // is given and closes it in rnp_ffi_destroy, so it gets a duplicate: the number we keep
  // stays ours to read and close, and no thread's newly opened file can be closed twice.
  int fd = memfd_create("rnp-log", MFD_CLOEXEC);
  if (fd >= 0) {
    const int given = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (given < 0 || rnp_ffi_set_log_fd(ffi, given) != RNP_SUCCESS) {
      // RNP took nothing; it then keeps writing to standard error, which route_log filters.
      if (given >= 0) ::close(given);
      ::close(fd);
      fd = -1;
    }
  } else {
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0 && rnp_ffi_set_log_fd(ffi, null_fd) != RNP_SUCCESS) ::close(null_fd);
    // RNP owns the null descriptor now (or it is closed): nothing of it is ours to read.
  }
  return Session(ffi, fd);
}

Session::Session(Session&& other) noexcept : ffi_(other.ffi_), log_fd_(other.log_fd_) {
  other.ffi_ = nullptr;
  other.log_fd_ = -1;
}

Session::~Session() {
  if (ffi_) rnp_ffi_destroy(ffi_);
  flush_log();
}

void Session::flush_log() {
  if (log_fd_ < 0) return;
  // rnp_ffi_destroy has closed its stream over its own duplicate (which shares the offset
  // and the contents with ours): read what it wrote from the start.
  std::string text;
  if (::lseek(log_fd_, 0, SEEK_SET) == 0) {
    char buf[4096];
    ssize_t n = 0;
    while (text.size() < 65536 && (n = ::read(log_fd_, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(log_fd_);
  log_fd_ = -1;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) rnp_log()->debug("{}", std::string_view(text).substr(start, end - start));
    start = end + 1;
  }
}

Result<Key> Session::import_first_key(std::span<const std::uint8_t> data, bool secret) {
  CV_ASSIGN_OR_RETURN(Input in, input_over(data));
  std::uint32_t flags = RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SINGLE;
  if (secret) flags |= RNP_LOAD_SAVE_SECRET_KEYS;
  char* results = nullptr;
  rnp_result_t rc = rnp_import_keys(ffi_, in.get(), flags, &results);
  std::optional<std::string> json = take(results);
  if (rc != RNP_SUCCESS) return Error::message(error_text(rc), ErrorKind::kMalformed);
  // The first primary key in the keyring is the one imported.
  rnp_identifier_iterator_t it = nullptr;
  if (rnp_identifier_iterator_create(ffi_, &it, "fingerprint") != RNP_SUCCESS) {
    return Error::message("no key", ErrorKind::kMalformed);
  }
  std::optional<Key> found;
  const char* ident = nullptr;
  while (!found && rnp_identifier_iterator_next(it, &ident) == RNP_SUCCESS && ident) {
    rnp_key_handle_t k = nullptr;
    if (rnp_locate_key(ffi_, "fingerprint", ident, &k) != RNP_SUCCESS || !k) continue;
    Key key(k);
    bool primary = false;
    if (rnp_key_is_primary(k, &primary) == RNP_SUCCESS && primary) found = std::move(key);
  }
  rnp_identifier_iterator_destroy(it);
  if (!found) return Error::message("no primary key found", ErrorKind::kMalformed);
  return std::move(*found);
}

Result<std::string> fingerprint(rnp_key_handle_t key) {
  char* fp = nullptr;
  rnp_result_t rc = rnp_key_get_fprint(key, &fp);
  std::optional<std::string> text = take(fp);
  if (rc != RNP_SUCCESS || !text) return rnp_error("fingerprint", rc);
  for (char& c : *text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return *text;
}

std::vector<std::string> user_ids(rnp_key_handle_t key) {
  std::vector<std::string> out;
  std::size_t count = 0;
  if (rnp_key_get_uid_count(key, &count) != RNP_SUCCESS) return out;
  for (std::size_t i = 0; i < count; ++i) {
    rnp_uid_handle_t h = nullptr;
    if (rnp_key_get_uid_handle_at(key, i, &h) != RNP_SUCCESS || !h) continue;
    Uid uid(h);
    std::uint32_t type = 0;
    if (rnp_uid_get_type(h, &type) != RNP_SUCCESS || type != RNP_USER_ID) continue;
    void* data = nullptr;
    std::size_t size = 0;
    if (rnp_uid_get_data(h, &data, &size) != RNP_SUCCESS) continue;
    out.emplace_back(static_cast<const char*>(data), size);
    rnp_buffer_destroy(data);
  }
  return out;
}

}  // namespace corvane::crypto::rnp
