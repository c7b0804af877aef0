#include "net/http/public_suffix.h"

#include <libpsl.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane::net::http {
namespace {

// Public suffixes of three labels: object storage of one large cloud provider, compute
// and object storage of another.
constexpr std::array<std::string_view, 3> kThreeLabelSuffixes = {
    "storage.googleapis.com", "compute.amazonaws.com", "s3.amazonaws.com"};

constexpr std::array<std::string_view, 84> kTwoLabelSuffixes = {
    // country-code registry suffixes
    "co.uk", "org.uk", "ac.uk", "gov.uk", "me.uk", "net.uk", "ltd.uk", "plc.uk",
    "com.au", "net.au", "org.au", "edu.au", "gov.au", "id.au",
    "co.nz", "net.nz", "org.nz", "govt.nz", "ac.nz",
    "co.jp", "or.jp", "ne.jp", "ac.jp", "go.jp", "ed.jp",
    "com.br", "org.br", "net.br", "gov.br", "edu.br",
    "com.cn", "net.cn", "org.cn", "gov.cn", "edu.cn",
    "com.mx", "org.mx", "gob.mx", "com.tr", "org.tr", "gov.tr",
    "co.za", "org.za", "gov.za", "co.in", "net.in", "org.in", "gov.in",
    "co.il", "org.il", "co.kr", "or.kr", "com.sg", "com.hk", "com.tw", "com.ar",
    "com.pl", "net.pl", "org.pl", "com.es", "com.pt", "com.ua", "com.ru",
    "co.at", "or.at", "gv.at", "priv.at",
    // registrant communities
    "eu.org", "us.com", "uk.com",
    // shared hosting: object storage and compute, web apps, static pages, workers
    "blogspot.com", "cloudfront.net", "azurewebsites.net", "appspot.com", "herokuapp.com",
    "firebaseapp.com", "web.app", "github.io", "gitlab.io", "netlify.app", "vercel.app",
    "pages.dev", "workers.dev", "r2.dev"};
static_assert(!kTwoLabelSuffixes.back().empty() && !kThreeLabelSuffixes.back().empty(),
              "every suffix slot is filled");

std::string join_tail(const std::vector<std::string>& labels, std::size_t k) {
  std::string out;
  for (std::size_t i = labels.size() - k; i < labels.size(); ++i) {
    if (!out.empty()) out.push_back('.');
    out += labels[i];
  }
  return out;
}

int builtin_label_count(const std::vector<std::string>& labels) {
  if (labels.size() >= 3) {
    const std::string tail = join_tail(labels, 3);
    for (std::string_view s : kThreeLabelSuffixes) {
      if (tail == s) return 3;
    }
  }
  if (labels.size() >= 2) {
    const std::string tail = join_tail(labels, 2);
    for (std::string_view s : kTwoLabelSuffixes) {
      if (tail == s) return 2;
    }
  }
  return 1;
}

// The longest tail libpsl calls a public suffix (its rules, wildcards and exceptions
// included); 0 when it has no answer.
int library_label_count(const psl_ctx_t* data, const std::vector<std::string>& labels) {
  for (std::size_t k = labels.size(); k >= 1; --k) {
    const std::string tail = join_tail(labels, k);
    // libpsl reads C strings: a NUL would cut the name short and answer for another one.
    if (tail.find('\0') != std::string::npos) continue;
    if (psl_is_public_suffix(data, tail.c_str()) != 0) return static_cast<int>(k);
  }
  return 0;
}

std::shared_ptr<psl_ctx_st> adopt(psl_ctx_t* ctx) {
  if (ctx == nullptr) return nullptr;
  return std::shared_ptr<psl_ctx_st>(ctx, [](psl_ctx_t* c) { psl_free(c); });
}

}  // namespace

const PublicSuffixList& PublicSuffixList::system() {
  // psl_latest picks the newer of the library's built-in data and the distribution file.
  static const PublicSuffixList list(adopt(psl_latest(nullptr)));
  return list;
}

PublicSuffixList PublicSuffixList::from_file(const std::filesystem::path& file) {
  return PublicSuffixList(adopt(psl_load_file(file.c_str())));
}

PublicSuffixList PublicSuffixList::builtin_only() { return PublicSuffixList(nullptr); }

int PublicSuffixList::label_count(const std::vector<std::string>& labels) const {
  const int builtin = builtin_label_count(labels);
  if (data_ == nullptr) return builtin;
  return std::max(builtin, library_label_count(data_.get(), labels));
}

}  // namespace corvane::net::http
