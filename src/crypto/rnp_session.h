// Internal to src/crypto: one RNP handle for one operation, and small owners of RNP's
// objects. RNP's log goes to a memory file of the session, which is handed to our logger
// (debug level) when the session ends. The library's internal parsers also print their
// diagnostics to the C stream stderr; route_log() (run by the first session) puts a
// filter in that stream's place which hands those lines to our logger as well and passes
// every other byte through unchanged.
//
// A session is used by one thread; sessions are independent of each other.
#pragma once

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/secret.h"

namespace corvane::crypto::rnp {

// Installs the stderr filter once per process; later calls do nothing.
void route_log();

// RNP's description of a result code ("Bad parameters", ...).
std::string error_text(rnp_result_t rc);

struct BufferFree {
  void operator()(char* p) const { rnp_buffer_destroy(p); }
};
using Buffer = std::unique_ptr<char, BufferFree>;

struct KeyFree {
  void operator()(rnp_key_handle_st* k) const { rnp_key_handle_destroy(k); }
};
using Key = std::unique_ptr<rnp_key_handle_st, KeyFree>;

struct UidFree {
  void operator()(rnp_uid_handle_st* u) const { rnp_uid_handle_destroy(u); }
};
using Uid = std::unique_ptr<rnp_uid_handle_st, UidFree>;

struct SigFree {
  void operator()(rnp_signature_handle_st* s) const { rnp_signature_handle_destroy(s); }
};
using Sig = std::unique_ptr<rnp_signature_handle_st, SigFree>;

struct InputFree {
  void operator()(rnp_input_st* i) const { rnp_input_destroy(i); }
};
using Input = std::unique_ptr<rnp_input_st, InputFree>;

struct OutputFree {
  void operator()(rnp_output_st* o) const { rnp_output_destroy(o); }
};
using Output = std::unique_ptr<rnp_output_st, OutputFree>;

// An input over bytes that must outlive it (no copy is made).
Result<Input> input_over(std::span<const std::uint8_t> bytes);
Result<Input> input_over(std::string_view text);

// A memory output and what was written to it. The bytes are wiped when the output goes.
class MemoryOutput {
 public:
  static Result<MemoryOutput> create();
  MemoryOutput() = default;
  MemoryOutput(MemoryOutput&&) noexcept = default;
  MemoryOutput& operator=(MemoryOutput&&) noexcept = default;
  ~MemoryOutput();
  rnp_output_t get() const { return out_.get(); }
  // A copy of what was written so far.
  std::string text() const;
  std::vector<std::uint8_t> bytes() const;
  SecretString secret_text() const;

 private:
  Output out_;
};

class Session {
 public:
  // A session with empty keyrings ("GPG" formats).
  static Result<Session> create();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  ~Session();

  rnp_ffi_t ffi() const { return ffi_; }

  // Imports the first key of binary packet data or armored text (RNP detects which), public
  // and, with `secret`, secret parts; the primary key imported. Error texts are RNP's.
  Result<Key> import_first_key(std::span<const std::uint8_t> data, bool secret);

 private:
  Session(rnp_ffi_t ffi, int log_fd) : ffi_(ffi), log_fd_(log_fd) {}
  void flush_log();

  rnp_ffi_t ffi_ = nullptr;
  int log_fd_ = -1;
};

// Texts of key properties that RNP hands out as allocated strings.
std::optional<std::string> take(char* p);

// The key's primary fingerprint as upper-case hex (RNP writes upper-case hex already).
Result<std::string> fingerprint(rnp_key_handle_t key);

// The user ids of the key in packet order, raw bytes; user attributes are left out.
std::vector<std::string> user_ids(rnp_key_handle_t key);

}  // namespace corvane::crypto::rnp
