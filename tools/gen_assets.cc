// Generates the embedded web interface: reads every file under a folder, compresses it with
// Brotli, places the paths in a perfect-hash table, hashes the pages' inline scripts for the
// content security policy, and writes one C++ source defining `AssetSource <name>()`.
//
//   gen_assets <folder> <output.cc> <function name>
//
// The output depends only on the files: the same folder gives the same source on every run.
// Files whose name begins with "." are skipped.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/perfect_hash.h"

namespace fs = std::filesystem;
using corvane::config::generate_perfect_hash;
using corvane::config::PerfectHash;

namespace {

struct File {
  std::string path;  // "/" + relative path
  std::string bytes;
  std::string compressed;
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "gen_assets: %s\n", text.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The text of every <script> element without a src attribute, as the browser hashes it.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string l = lower(html);
  std::size_t at = 0;
  while ((at = l.find("<script", at)) != std::string::npos) {
    std::size_t open_end = l.find('>', at);
    if (open_end == std::string::npos) break;
    std::string tag = l.substr(at, open_end - at);
    std::size_t close = l.find("</script", open_end);
    if (close == std::string::npos) break;
    bool external = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                    tag.find("\nsrc=") != std::string::npos;
    if (!external) out.push_back(html.substr(open_end + 1, close - open_end - 1));
    at = close;
  }
  return out;
}

std::string csp_sha256(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string c_literal(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

PerfectHash table_for(const std::vector<std::string>& keys) {
  std::vector<std::string_view> views(keys.begin(), keys.end());
  std::optional<PerfectHash> h = generate_perfect_hash(views);
  if (!h) die("no perfect hash found for the paths");
  return *h;
}

void write_displacements(std::ostream& o, const char* name, const PerfectHash& h) {
  o << "constexpr Displacement " << name << "[] = {";
  for (const auto& d : h.displacements) o << "{" << d.d1 << "u, " << d.d2 << "u}, ";
  if (h.displacements.empty()) o << "{0u, 0u}";
  o << "};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: gen_assets <folder> <output.cc> <function name>");
  const fs::path root = argv[1];
  const std::string name = argv[3];

  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    fs::path rel = fs::relative(entry.path(), root);
    bool hidden = false;
    for (const auto& part : rel) hidden = hidden || part.string().starts_with(".");
    if (hidden) continue;
    File f;
    f.path = "/" + rel.generic_string();
    f.bytes = read_file(entry.path());
    f.compressed = brotli(f.bytes);
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  // Inline scripts that every page has are allowed on every page; the others on their own.
  std::vector<const File*> pages;
  std::map<std::string, std::set<std::string>> page_hashes;
  for (const File& f : files) {
    if (!f.path.ends_with(".html")) continue;
    pages.push_back(&f);
    auto& set = page_hashes[f.path];
    for (const std::string& s : inline_scripts(f.bytes)) set.insert(csp_sha256(s));
  }
  std::set<std::string> global;
  if (!pages.empty()) {
    global = page_hashes[pages.front()->path];
    for (const File* p : pages) {
      std::set<std::string> kept;
      for (const std::string& h : global) {
        if (page_hashes[p->path].count(h)) kept.insert(h);
      }
      global = std::move(kept);
    }
  }

  std::vector<std::string> paths;
  for (const File& f : files) paths.push_back(f.path);
  PerfectHash assets = table_for(paths);
  std::vector<std::string> page_keys;
  for (const File* p : pages) page_keys.push_back(p->path);
  PerfectHash page_table = table_for(page_keys);

  std::ostringstream o;
  o << "// Generated by tools/gen_assets.cc from " << root.filename().string()
    << "/ when the program is built; do not edit.\n"
    << "#include \"config/assets.h\"\n\nnamespace corvane::config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    o << "// " << files[i].path << ": " << files[i].bytes.size() << " bytes, "
      << files[i].compressed.size() << " compressed\n";
    o << "constexpr std::uint8_t kData" << i << "[] = {";
    for (std::size_t j = 0; j < files[i].compressed.size(); ++j) {
      if (j % 24 == 0) o << "\n    ";
      o << static_cast<unsigned>(static_cast<unsigned char>(files[i].compressed[j])) << ",";
    }
    o << "\n};\n";
  }
  o << "\nconstexpr AssetEntry kEntries[] = {\n";
  for (std::size_t slot = 0; slot < assets.order.size(); ++slot) {
    std::size_t i = assets.order[slot];
    o << "    {" << c_literal(files[i].path) << ", std::span<const std::uint8_t>(kData" << i << ")},\n";
  }
  if (files.empty()) o << "    {\"\", {}},\n";
  o << "};\n";
  write_displacements(o, "kDisplacements", assets);
  o << "constexpr AssetTable kTable{" << assets.hash_key << "ull, "
    << (files.empty() ? "{}" : "kDisplacements") << ", "
    << (files.empty() ? "{}" : "kEntries") << "};\n\n";

  o << "constexpr CspHash kGlobalHashes[] = {\n";
  for (const std::string& h : global) o << "    {CspHashKind::kScript, " << c_literal(h) << "},\n";
  if (global.empty()) o << "    {CspHashKind::kScript, \"\"},\n";
  o << "};\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::vector<std::string> own;
    for (const std::string& h : page_hashes[pages[i]->path]) {
      if (!global.count(h)) own.push_back(h);
    }
    o << "constexpr CspHash kPageHashes" << i << "[] = {\n";
    for (const std::string& h : own) o << "    {CspHashKind::kScript, " << c_literal(h) << "},\n";
    if (own.empty()) o << "    {CspHashKind::kScript, \"\"},\n";
    o << "};\n";
    o << "constexpr std::size_t kPageHashCount" << i << " = " << own.size() << ";\n";
  }
  o << "constexpr PageHashes kPages[] = {\n";
  for (std::size_t slot = 0; slot < page_table.order.size(); ++slot) {
    std::size_t i = page_table.order[slot];
    o << "    {" << c_literal(pages[i]->path) << ", std::span<const CspHash>(kPageHashes" << i
      << ", kPageHashCount" << i << ")},\n";
  }
  if (pages.empty()) o << "    {\"\", {}},\n";
  o << "};\n";
  write_displacements(o, "kPageDisplacements", page_table);
  o << "constexpr PageHashTable kPageTable{" << page_table.hash_key << "ull, "
    << (pages.empty() ? "{}" : "kPageDisplacements") << ", "
    << (pages.empty() ? "{}" : "kPages") << "};\n\n}  // namespace\n\n"
    << "AssetSource " << name << "() {\n"
    << "  return AssetSource(&kTable, std::span<const CspHash>(kGlobalHashes, " << global.size()
    << "), &kPageTable);\n}\n\n}  // namespace corvane::config\n";

  // Rewritten only when it changes, so an unchanged web/ rebuilds nothing.
  const std::string text = o.str();
  fs::path out = argv[2];
  std::error_code ec;
  if (fs::exists(out, ec) && read_file(out) == text) return 0;
  fs::create_directories(out.parent_path(), ec);
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f.flush()) die("cannot write " + out.string());
  return 0;
}
