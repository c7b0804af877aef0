// Public suffixes: the label tails under which anyone may register a name (co.uk), including
// shared hosting where each tenant gets a name of its own (github.io). Two hosts under one
// public suffix but different names below it belong to different owners.
//
// A list asks libpsl's data first (the publicsuffix package's file, or the copy built into
// the library) and always our own short built-in list too: a host counts the longer of
// the two answers, so every built-in case holds whatever the data says. Without library
// data only the built-in list answers.
//
// Lists are immutable after construction; every member may be called from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct psl_ctx_st;

namespace corvane::net::http {

class PublicSuffixList {
 public:
  // libpsl's newest data, loaded once per process on first use.
  static const PublicSuffixList& system();
  // The data of one list file (the text form or libpsl's DAFSA form). A missing or
  // unreadable file leaves the built-in list alone, as when the library has no data.
  static PublicSuffixList from_file(const std::filesystem::path& file);
  // The built-in list alone.
  static PublicSuffixList builtin_only();

  // libpsl data was loaded.
  bool has_library_data() const { return data_ != nullptr; }

  // How many trailing labels form the public suffix of a host, at least 1 (a host of
  // unknown top-level domain has its last label as suffix; so has an empty label list).
  // Exact bytes: callers lower-case first.
  int label_count(const std::vector<std::string>& labels) const;

 private:
  explicit PublicSuffixList(std::shared_ptr<psl_ctx_st> data) : data_(std::move(data)) {}
  std::shared_ptr<psl_ctx_st> data_;  // null: no library data
};

}  // namespace corvane::net::http
